// LoadLibrary-based dynamic libraries.
#include "platform/DynLib.h"

#include <utility>

#include "WinText.h"

namespace DynLib {

namespace {
thread_local std::string tLastError;
void Remember() { tLastError = WinText::LastErrorText(); }
}  // namespace

Handle Load(const std::string& name) {
  if (name.empty()) {
    tLastError = "nome de biblioteca vazio";
    return nullptr;
  }
  // The library's own folder comes first when it is named with a path, so that the DLLs it needs
  // beside it are found there; a bare name is searched for the usual way.
  const std::wstring wide = WinText::Wide(name);
  const bool withPath = name.find_first_of("\\/") != std::string::npos;
  HMODULE h = LoadLibraryExW(wide.c_str(), nullptr, withPath ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
  if (!h) Remember();
  return reinterpret_cast<Handle>(h);
}

Handle Loaded(const std::string& name) {
  if (name.empty()) return nullptr;
  HMODULE h = nullptr;
  // Takes no reference.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, WinText::Wide(name).c_str(), &h)) return nullptr;
  return reinterpret_cast<Handle>(h);
}

void* Symbol(Handle handle, const std::string& name) {
  if (!handle) return nullptr;
  FARPROC p = GetProcAddress(reinterpret_cast<HMODULE>(handle), name.c_str());
  if (!p) Remember();
  return reinterpret_cast<void*>(p);
}

bool Release(Handle handle) {
  if (!handle) return false;
  if (!FreeLibrary(reinterpret_cast<HMODULE>(handle))) {
    Remember();
    return false;
  }
  return true;
}

std::string LastError() { return tLastError; }

}  // namespace DynLib
