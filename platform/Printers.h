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

// The file the PDF program leaves in its data folder naming the job it handed to the printing
// system: the printer on the first line, the job id on the second.
inline constexpr const char* kJobFileName = "cups-job";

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
  // Length of one page; 0 when the page is as long as what is drawn (preview, in-memory pages).
  int paperLengthHundredthsMm = 0;
  // Roll paper that the printer takes in any length: the receipt is one page as long as itself.
  // Otherwise a receipt longer than a page goes on over several pages of paperLength.
  bool continuous = false;
  // Paper width and page length in dots at dpiY.
  int PaperWidthDots() const { return ToDots(paperWidthHundredthsMm); }
  int PaperLengthDots() const { return ToDots(paperLengthHundredthsMm); }

 private:
  int ToDots(int hundredthsMm) const {
    return static_cast<int>((static_cast<long long>(hundredthsMm) * dpiY * 2 + 2540) / 5080);  // rounded
  }
};

// Rolls of receipt printers are narrower than this (58 to 112 mm); sheets are wider.
inline constexpr int kWidestRollHundredthsMm = 12000;

// The destination's default resolution and paper; the defaults above for what it does not tell
// (or when the scheduler cannot be asked).
PageSetup DefaultPageSetup(const std::string& printer);

// A job handed to the printing system, to be followed until it ends.
struct TJobRef {
  std::string printer;
  int id = 0;
};

enum class TJobEnd { Completed, Failed, Unfinished };
struct TJobOutcome {
  TJobEnd end = TJobEnd::Unfinished;
  std::string reason;  // the printing system's words, when it did not complete
};

// One look at a job: Unfinished while it waits or prints. A job that stopped with errors is
// cancelled, so that it does not hold the printer's queue.
TJobOutcome JobState(const TJobRef& job);

// A document on an installed printer: drawn on the canvas it gives, then sent; destroyed unsent,
// it is abandoned. Here the page becomes a PDF job of the scheduler; on Windows it is drawn on the
// printer's own device context (StartDoc ... EndDoc).
class TPrintJob {
 public:
  // Opens a document titled title on the installed printer of that exact name; throws
  // std::runtime_error with the system's reason.
  static std::unique_ptr<TPrintJob> Begin(const std::string& printer, const std::string& title);
  virtual ~TPrintJob() = default;
  // The resolution and paper of this document's pages.
  virtual PageSetup Setup() const = 0;
  // The canvas of the pages, in the printer's dots (kept by the caller until End or abandon).
  virtual std::unique_ptr<Canvas::TCanvas> CreateCanvas() = 0;
  // Sends what canvas drew, heightDots deep (the length of a continuous page); throws
  // std::runtime_error. The job to follow, when the printing system lets it be followed.
  virtual std::optional<TJobRef> End(Canvas::TCanvas& canvas, int heightDots) = 0;
};

// One job made of a PDF document in memory. Returns the job id; throws std::runtime_error with
// the scheduler's reason.
int SubmitPdf(const std::string& printer, std::string_view pdf, const std::string& title, const Options& options = {});

// One job made of a file (its type detected by the scheduler). Returns the job id; throws
// std::runtime_error with the scheduler's reason.
int PrintFile(const std::string& printer, const std::string& file, const std::string& title, const Options& options);

}  // namespace Printers
