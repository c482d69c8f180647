// SolveroPdfPrint: prints one PDF file on a CUPS printer, for the service's print queue. Takes
// the command line of the PDF program the queue drives:
//   SolveroPdfPrint -print-to <printer> [-print-settings <list>] -silent -exit-when-done
//                   -data-dir <folder> <file.pdf>
// Exit codes: 0 printed (the job was accepted), 3 print settings not understood, 1 anything else,
// with a one-line reason on standard error. The job accepted is named in <folder>/cups-job (the
// printer, then the job id), so that the print queue can follow it until it ends.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/Printers.h"

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kBadSettings = 3;
constexpr const char* kTitle = "Cupom Fiscal";

int Fail(const std::string& reason) {
  std::cerr << "SolveroPdfPrint: " << reason << '\n';
  return kFailed;
}

bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The comma-separated print settings as CUPS options; false for an item it does not know.
bool SettingsToOptions(const std::string& settings, Printers::Options& options, std::string& unknown) {
  std::string pages;
  std::size_t start = 0;
  while (start <= settings.size()) {
    std::size_t end = settings.find(',', start);
    if (end == std::string::npos) end = settings.size();
    std::string item = settings.substr(start, end - start);
    start = end + 1;
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (item.empty()) {
      if (end == settings.size()) break;
      continue;
    }
    if (item == "fit") {
      options.emplace_back("print-scaling", "fit");
      options.emplace_back("fit-to-page", "true");
    } else if (item == "noscale") {
      // As the document is: neither scaled nor turned to the paper's orientation.
      options.emplace_back("print-scaling", "none");
      options.emplace_back("pdfAutoRotate", "false");
    } else if (item == "shrink") {
      options.emplace_back("print-scaling", "auto-fit");
    } else if (item == "portrait") {
      options.emplace_back("orientation-requested", "3");
    } else if (item == "landscape") {
      options.emplace_back("orientation-requested", "4");
    } else if (item.size() > 1 && item.back() == 'x' && AllDigits(item.substr(0, item.size() - 1))) {
      options.emplace_back("copies", item.substr(0, item.size() - 1));
    } else if (const std::size_t dash = item.find('-');
               AllDigits(item) || (dash != std::string::npos && AllDigits(item.substr(0, dash)) &&
                                   AllDigits(item.substr(dash + 1)))) {
      pages += (pages.empty() ? "" : ",") + item;
    } else {
      unknown = item;
      return false;
    }
  }
  if (!pages.empty()) options.emplace_back("page-ranges", pages);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string printer, settings, file, dataDir;
  bool haveSettings = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-print-to" || a == "-print-settings" || a == "-data-dir") {
      if (i + 1 >= args.size()) return Fail("falta o valor de " + a);
      const std::string& value = args[++i];
      if (a == "-print-to") printer = value;
      if (a == "-data-dir") dataDir = value;
      if (a == "-print-settings") {
        settings = value;
        haveSettings = true;
      }
    } else if (a == "-silent" || a == "-exit-when-done") {
      // Always silent, always ends when the job is handed over.
    } else if (!a.empty() && a[0] == '-') {
      return Fail("opção desconhecida " + a);
    } else if (file.empty()) {
      file = a;
    } else {
      return Fail("mais de um arquivo informado");
    }
  }
  if (printer.empty()) return Fail("impressora não informada (-print-to)");
  if (file.empty()) return Fail("arquivo não informado");

  Printers::Options options;
  std::string unknown;
  if (haveSettings && !SettingsToOptions(settings, options, unknown)) {
    std::cerr << "SolveroPdfPrint: -print-settings desconhecido: " << unknown << '\n';
    return kBadSettings;
  }
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail("arquivo não encontrado: " + file);

  // An unknown destination would fail later with a misleading reason: look it up first.
  const std::optional<std::string> destination = Printers::Find(printer);
  if (!destination) return Fail("impressora não encontrada: " + printer);
  int job = 0;
  try {
    job = Printers::PrintFile(*destination, file, kTitle, options);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  if (!dataDir.empty()) {
    // Best effort: without it the job is not followed.
    std::ofstream out(dataDir + "/" + Printers::kJobFileName);
    out << *destination << '\n' << job << '\n';
  }
  return kOk;
}
