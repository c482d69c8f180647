// Printers of the machine: CUPS destinations found by name, their page set-up, and print jobs.
// Stands in for the Windows printer list and spooler. CUPS_SERVER chooses the scheduler as usual.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Printers {

// The program that prints PDF files for the print queue, next to the executable, and the
// library it needs beside it ("" when it needs none here).
inline constexpr const char* kPdfProgramFile = "SolveroPdfPrint";
inline constexpr const char* kPdfProgramName = "SolveroPdfPrint";
inline constexpr const char* kPdfProgramLibrary = "";

// Used when a destination does not say.
inline constexpr int kDefaultDpi = 203;
inline constexpr int kDefaultPaperWidthHundredthsMm = 8000;

using Options = std::vector<std::pair<std::string, std::string>>;

// Names of the installed destinations, in CUPS's order.
std::vector<std::string> Names();

// The installed name that equals name ignoring the case of the letters A to Z.
std::optional<std::string> Find(std::string_view name);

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

// One job made of a PDF document in memory. Returns the job id; throws std::runtime_error with
// the scheduler's reason.
int SubmitPdf(const std::string& printer, std::string_view pdf, const std::string& title, const Options& options = {});

// One job made of a file (its type detected by the scheduler). Returns the job id; throws
// std::runtime_error with the scheduler's reason.
int PrintFile(const std::string& printer, const std::string& file, const std::string& title, const Options& options);

}  // namespace Printers
