// Stands in for a system program in the installer's test (wine's icacls does nothing): appends its
// command line, UTF-8, as one line to the file named by SOLVERO_REGISTRO_CHAMADAS and exits with 0.
#include <windows.h>

#include <cstdio>
#include <string>

int main() {
  wchar_t arquivo[MAX_PATH];
  if (!GetEnvironmentVariableW(L"SOLVERO_REGISTRO_CHAMADAS", arquivo, MAX_PATH)) return 1;
  const wchar_t* linha = GetCommandLineW();
  const int n = WideCharToMultiByte(CP_UTF8, 0, linha, -1, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, linha, -1, utf8.data(), n, nullptr, nullptr);
  FILE* f = _wfopen(arquivo, L"ab");
  if (!f) return 1;
  std::fprintf(f, "%s\n", utf8.c_str());
  std::fclose(f);
  return 0;
}
