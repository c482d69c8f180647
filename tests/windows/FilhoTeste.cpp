// Child program of the Windows process tests.
//   filho_teste exit <code>            ends with that code
//   filho_teste sleep <ms>             sleeps, then ends with 0
//   filho_teste args <file> <args...>  writes its arguments to file, one per line
//   filho_teste neto <file> <ms>       starts "sleep <ms>" as its own child, writes that child's id to
//                                      file and sleeps <ms>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  const std::string acao = argv[1];
  if (acao == "exit") return std::atoi(argv[2]);
  if (acao == "sleep") {
    Sleep(static_cast<DWORD>(std::atoi(argv[2])));
    return 0;
  }
  if (acao == "args") {
    // The arguments as the system split them, in UTF-8.
    int n = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
    std::FILE* f = std::fopen(argv[2], "wb");
    if (!f || !wide) return 101;
    for (int i = 3; i < n; ++i) {
      char utf8[4096];
      const int len = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, utf8, sizeof utf8, nullptr, nullptr);
      std::fprintf(f, "%s\n", len > 0 ? utf8 : "");
    }
    std::fclose(f);
    LocalFree(wide);
    return 0;
  }
  if (acao == "neto" && argc >= 4) {
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string line = std::string("\"") + self + "\" sleep " + argv[3];
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(self, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
      return 102;
    std::FILE* f = std::fopen(argv[2], "wb");
    if (!f) return 103;
    std::fprintf(f, "%lu", pi.dwProcessId);
    std::fclose(f);
    Sleep(static_cast<DWORD>(std::atoi(argv[3])));
    return 0;
  }
  return 100;
}
