// Printers of the machine: CUPS destinations found by name, their page set-up, and print jobs.
// Stands in for the Windows printer list and spooler. CUPS_SERVER chooses the scheduler as usual.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Canvas {
class TCanvas;
}

namespace Printers {

// The program that prints PDF files for the print queue, next to the executable, and the
// library it needs beside it ("" when it needs none here).
#ifdef _WIN32
inline constexpr const char* kPdfProgramFile = "SumatraPDF.exe";
inline constexpr const char* kPdfProgramName = "SumatraPDF";
inline constexpr const char* kPdfProgramLibrary = "libmupdf.dll";
#else
inline constexpr const char* kPdfProgramFile = "SolveroPdfPrint";
inline constexpr const char* kPdfProgramName = "SolveroPdfPrint";
inline constexpr const char* kPdfProgramLibrary = "";
#endif

// Used when a destination does not say.
inline constexpr int kDefaultDpi = 203;
inline constexpr int kDefaultPaperWidthHundredthsMm = 8000;

using Options = std::vector<std::pair<std::string, std::string>>;

// Names of the installed destinations, in CUPS's order.
std::vector<std::string> Names();

// The installed name that equals name ignoring the case of the letters A to Z.
inline std::optional<std::string> Find(std::string_view name) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const std::string& installed : Names())
    if (std::equal(installed.begin(), installed.end(), name.begin(), name.end(),
                   [&](char a, char b) { return lower(a) == lower(b); }))
      return installed;
  return std::nullopt;
}

struct PageSetup {
  int dpiX = kDefaultDpi;
  int dpiY = kDefaultDpi;
  int paperWidthHundredthsMm = kDefaultPaperWidthHundredthsMm;
  // Paper width in dots at dpiY.
  int PaperWidthDots() const;
};

// The destination's default resolution and paper width; the defaults above for what it does not
// tell (or when the scheduler cannot be asked).
PageSetup DefaultPageSetup(const std::string& printer);

// A document on an installed printer: drawn on the canvas it gives, then sent; destroyed unsent,
// it is abandoned. Here the page becomes a PDF job of the scheduler; on Windows it is drawn on the
// printer's own device context (StartDoc ... EndDoc).
class TPrintJob {
 public:
  // Opens a document titled title on the installed printer of that exact name; throws
  // std::runtime_error with the system's reason.
  static std::unique_ptr<TPrintJob> Begin(const std::string& printer, const std::string& title);
  virtual ~TPrintJob() = default;
  // The resolution and paper width of this document's page.
  virtual PageSetup Setup() const = 0;
  // The canvas of the page, in the printer's dots (kept by the caller until End or abandon).
  virtual std::unique_ptr<Canvas::TCanvas> CreateCanvas() = 0;
  // Sends what canvas drew, heightDots deep (the page length, where the document chooses it);
  // throws std::runtime_error.
  virtual void End(Canvas::TCanvas& canvas, int heightDots) = 0;
};

// One job made of a PDF document in memory. Returns the job id; throws std::runtime_error with
// the scheduler's reason.
int SubmitPdf(const std::string& printer, std::string_view pdf, const std::string& title, const Options& options = {});

// One job made of a file (its type detected by the scheduler). Returns the job id; throws
// std::runtime_error with the scheduler's reason.
int PrintFile(const std::string& printer, const std::string& file, const std::string& title, const Options& options);

}  // namespace Printers
