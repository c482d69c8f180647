// CUPS destinations and jobs through libcups.
#include "Printers.h"

#include "Canvas.h"

#include <cups/cups.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace Printers {

namespace {

struct DestList {
  cups_dest_t* dests = nullptr;
  int count = 0;
  DestList() { count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests); }
  ~DestList() { cupsFreeDests(count, dests); }
  DestList(const DestList&) = delete;
  DestList& operator=(const DestList&) = delete;
};

std::runtime_error CupsError(const std::string& what) {
  const char* reason = cupsLastErrorString();
  return std::runtime_error(what + (reason && *reason ? std::string(": ") + reason : std::string()));
}

struct CupsOptions {
  cups_option_t* options = nullptr;
  int count = 0;
  explicit CupsOptions(const Options& from) {
    for (const auto& [name, value] : from) count = cupsAddOption(name.c_str(), value.c_str(), count, &options);
  }
  ~CupsOptions() { cupsFreeOptions(count, options); }
  CupsOptions(const CupsOptions&) = delete;
  CupsOptions& operator=(const CupsOptions&) = delete;
};

// "203dpi", "300x600dpi", "80dpcm": the vertical resolution in dots per inch (0 when unreadable).
void ParseResolution(const char* text, int& x, int& y) {
  if (!text) return;
  int a = 0, b = 0;
  char units[8] = {};
  const int n = std::sscanf(text, "%dx%d%7s", &a, &b, units);
  if (n < 3) {
    b = 0;
    if (std::sscanf(text, "%d%7s", &a, units) < 2) return;
    b = a;
  }
  const std::string u = units;
  if (u == "dpcm") {
    a = static_cast<int>(std::lround(a * 2.54));
    b = static_cast<int>(std::lround(b * 2.54));
  } else if (u != "dpi") {
    return;
  }
  if (a > 0 && b > 0) {
    x = a;
    y = b;
  }
}

}  // namespace

int PageSetup::PaperWidthDots() const {
  return static_cast<int>(std::lround(static_cast<double>(paperWidthHundredthsMm) * dpiY / 2540.0));
}

std::vector<std::string> Names() {
  DestList list;
  std::vector<std::string> names;
  for (int i = 0; i < list.count; ++i)
    if (!list.dests[i].instance) names.emplace_back(list.dests[i].name);
  return names;
}

PageSetup DefaultPageSetup(const std::string& printer) {
  PageSetup setup;
  std::unique_ptr<cups_dest_t, void (*)(cups_dest_t*)> dest(
      cupsGetNamedDest(CUPS_HTTP_DEFAULT, printer.c_str(), nullptr), [](cups_dest_t* d) { cupsFreeDests(1, d); });
  if (!dest) return setup;

  // A resolution chosen for the queue (lpoptions) first, then the printer's default.
  ParseResolution(cupsGetOption("printer-resolution", dest->num_options, dest->options), setup.dpiX, setup.dpiY);
  std::unique_ptr<cups_dinfo_t, void (*)(cups_dinfo_t*)> info(cupsCopyDestInfo(CUPS_HTTP_DEFAULT, dest.get()),
                                                              cupsFreeDestInfo);
  if (!info) return setup;
  if (!cupsGetOption("printer-resolution", dest->num_options, dest->options)) {
    if (ipp_attribute_t* res = cupsFindDestDefault(CUPS_HTTP_DEFAULT, dest.get(), info.get(), "printer-resolution")) {
      ipp_res_t units = IPP_RES_PER_INCH;
      int y = 0;
      const int x = ippGetResolution(res, 0, &y, &units);
      if (units == IPP_RES_PER_CM) {
        setup.dpiX = static_cast<int>(std::lround(x * 2.54));
        setup.dpiY = static_cast<int>(std::lround(y * 2.54));
      } else if (x > 0 && y > 0) {
        setup.dpiX = x;
        setup.dpiY = y;
      }
    }
  }
  cups_size_t size{};
  if (cupsGetDestMediaDefault(CUPS_HTTP_DEFAULT, dest.get(), info.get(), 0, &size) && size.width > 0)
    setup.paperWidthHundredthsMm = size.width;
  return setup;
}

int SubmitPdf(const std::string& printer, std::string_view pdf, const std::string& title, const Options& options) {
  CupsOptions cupsOptions(options);
  const int job = cupsCreateJob(CUPS_HTTP_DEFAULT, printer.c_str(), title.c_str(), cupsOptions.count, cupsOptions.options);
  if (job <= 0) throw CupsError("Não foi possível criar o trabalho de impressão");
  if (cupsStartDocument(CUPS_HTTP_DEFAULT, printer.c_str(), job, title.c_str(), CUPS_FORMAT_PDF, 1) != HTTP_STATUS_CONTINUE) {
    cupsCancelJob2(CUPS_HTTP_DEFAULT, printer.c_str(), job, 0);
    throw CupsError("Não foi possível enviar o documento");
  }
  std::size_t sent = 0;
  while (sent < pdf.size()) {
    const std::size_t n = std::min<std::size_t>(pdf.size() - sent, 65536);
    if (cupsWriteRequestData(CUPS_HTTP_DEFAULT, pdf.data() + sent, n) != HTTP_STATUS_CONTINUE) {
      cupsFinishDocument(CUPS_HTTP_DEFAULT, printer.c_str());
      cupsCancelJob2(CUPS_HTTP_DEFAULT, printer.c_str(), job, 0);
      throw CupsError("Não foi possível enviar o documento");
    }
    sent += n;
  }
  if (cupsFinishDocument(CUPS_HTTP_DEFAULT, printer.c_str()) > IPP_STATUS_OK_EVENTS_COMPLETE)
    throw CupsError("O trabalho de impressão não foi aceito");
  return job;
}

namespace {

// The page is kept as drawings and sent as one PDF job the size of the receipt.
class TCupsJob final : public TPrintJob {
 public:
  TCupsJob(std::string printer, std::string title)
      : fPrinter(std::move(printer)), fTitle(std::move(title)), fSetup(DefaultPageSetup(fPrinter)) {}
  PageSetup Setup() const override { return fSetup; }
  std::unique_ptr<Canvas::TCanvas> CreateCanvas() override { return Canvas::TCanvas::ForDocument(); }
  void End(Canvas::TCanvas& canvas, int heightDots) override {
    SubmitPdf(fPrinter, canvas.ToPdf(fSetup.PaperWidthDots(), heightDots, fSetup.dpiY), fTitle);
  }

 private:
  std::string fPrinter, fTitle;
  PageSetup fSetup;
};

}  // namespace

std::unique_ptr<TPrintJob> TPrintJob::Begin(const std::string& printer, const std::string& title) {
  return std::make_unique<TCupsJob>(printer, title);
}

int PrintFile(const std::string& printer, const std::string& file, const std::string& title, const Options& options) {
  CupsOptions cupsOptions(options);
  const int job =
      cupsPrintFile2(CUPS_HTTP_DEFAULT, printer.c_str(), file.c_str(), title.c_str(), cupsOptions.count, cupsOptions.options);
  if (job <= 0) throw CupsError("Não foi possível imprimir \"" + file + "\"");
  return job;
}

}  // namespace Printers
