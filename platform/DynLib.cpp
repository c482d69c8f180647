// dlopen-based dynamic libraries.
#include "DynLib.h"

#include <dlfcn.h>

#include <utility>

namespace DynLib {

namespace {
thread_local std::string tLastError;
void Remember() {
  const char* e = dlerror();
  tLastError = e ? e : "";
}
}  // namespace

Handle Load(const std::string& name) {
  // dlopen("") would hand back the program itself.
  if (name.empty()) {
    tLastError = "nome de biblioteca vazio";
    return nullptr;
  }
  Handle h = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) Remember();
  return h;
}

Handle Loaded(const std::string& name) {
  if (name.empty()) return nullptr;
  Handle h = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);  // RTLD_NOLOAD still counts a reference; give it back
  return h;
}

void* Symbol(Handle handle, const std::string& name) {
  if (!handle) return nullptr;
  dlerror();
  void* p = dlsym(handle, name.c_str());
  if (!p) Remember();
  return p;
}

bool Release(Handle handle) {
  if (!handle) return false;
  if (dlclose(handle) != 0) {
    Remember();
    return false;
  }
  return true;
}

std::string LastError() { return tLastError; }

}  // namespace DynLib
