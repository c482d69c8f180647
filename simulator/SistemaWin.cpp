// The stand-in's file-system services on Windows: the DLL's own file (GetModuleHandleEx by
// address), folders, and writes forced to disk before they count.
#include "Sistema.h"

#include <windows.h>

namespace clisitef_sim {

namespace {

// Any object of this library: its address tells which module it came from.
const char kMarca = 0;

std::wstring Largo(const std::string& texto) {
  if (texto.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, texto.data(), static_cast<int>(texto.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, texto.data(), static_cast<int>(texto.size()), out.data(), n);
  return out;
}

std::string Utf8(const std::wstring& texto) {
  if (texto.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, texto.data(), static_cast<int>(texto.size()), nullptr, 0, nullptr,
                                    nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, texto.data(), static_cast<int>(texto.size()), out.data(), n, nullptr, nullptr);
  return out;
}

bool EhPasta(const std::wstring& pasta) {
  const DWORD a = GetFileAttributesW(pasta.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

std::string PastaDaBiblioteca() {
  HMODULE modulo = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&kMarca), &modulo))
    return ".";
  wchar_t caminho[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(modulo, caminho, static_cast<DWORD>(std::size(caminho)));
  if (n == 0 || n >= std::size(caminho)) return ".";
  const std::string texto = Utf8(std::wstring(caminho, n));
  const size_t barra = texto.find_last_of("\\/");
  return barra == std::string::npos ? "." : texto.substr(0, barra);
}

bool CriaPastas(const std::string& pasta) {
  const std::wstring largo = Largo(pasta);
  for (size_t fim = largo.find_first_of(L"\\/", 1);; fim = largo.find_first_of(L"\\/", fim + 1)) {
    const std::wstring parte = largo.substr(0, fim);
    // "C:" alone is a drive, not a folder to create.
    if (!parte.empty() && parte.back() != L':' && !CreateDirectoryW(parte.c_str(), nullptr) &&
        GetLastError() != ERROR_ALREADY_EXISTS)
      return false;
    if (fim == std::wstring::npos) break;
  }
  return EhPasta(largo);
}

// NTFS writes a rename's folder entry itself; a folder cannot be flushed on its own here.
bool SincronizaPasta(const std::string& pasta) { return EhPasta(Largo(pasta)); }

bool GravaDuravel(const std::string& destino, const std::string& conteudo) {
  const std::wstring temporario = Largo(destino + ".tmp");
  HANDLE h = CreateFileW(temporario.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD escrito = 0;
  const bool ok = WriteFile(h, conteudo.data(), static_cast<DWORD>(conteudo.size()), &escrito, nullptr) &&
                  escrito == conteudo.size() && FlushFileBuffers(h);
  const bool fechado = CloseHandle(h);
  if (!ok || !fechado ||
      !MoveFileExW(temporario.c_str(), Largo(destino).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DeleteFileW(temporario.c_str());
    return false;
  }
  return true;
}

}  // namespace clisitef_sim
