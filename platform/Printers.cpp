// CUPS destinations and jobs through libcups.
#include "Printers.h"

#include "Canvas.h"

#include <cups/cups.h>
#include <cups/pwg.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace Printers {

namespace {

// Owns the list libcups returns for every destination and frees it when the scope ends. It is not
// copyable, so the list is freed once.
struct DestList {
  cups_dest_t* dests = nullptr;
  int count = 0;
  // cupsGetDests2 returns the number of entries and sets dests; a count of 0 leaves Names with an
  // empty list.
  DestList() { count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests); }
  ~DestList() { cupsFreeDests(count, dests); }
  DestList(const DestList&) = delete;
  DestList& operator=(const DestList&) = delete;
};

// The message gets libcups' last error text after a colon, or stands alone when there is none, so
// it must be built straight after the failing call.
std::runtime_error CupsError(const std::string& what) {
  const char* reason = cupsLastErrorString();
  return std::runtime_error(what + (reason && *reason ? std::string(": ") + reason : std::string()));
}

struct CupsOptions {
  cups_option_t* options = nullptr;
  int count = 0;
  explicit CupsOptions(const Options& from) {
    // cupsAddOption returns the new count and may reallocate options, so both are taken back on
    // each pair.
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
  // "300x600dpi" fills all three fields. "203dpi" stops at the missing x, and the second scan
  // reads 203 and "dpi", with the vertical value made equal to it.
  const int n = std::sscanf(text, "%dx%d%7s", &a, &b, units);
  if (n < 3) {
    b = 0;
    if (std::sscanf(text, "%d%7s", &a, units) < 2) return;
    b = a;
  }
  const std::string u = units;
  // Dots per centimetre become dots per inch: 80dpcm gives lround(203.2) = 203. Any unit other
  // than dpi or dpcm leaves x and y unchanged.
  if (u == "dpcm") {
    a = static_cast<int>(std::lround(a * 2.54));
    b = static_cast<int>(std::lround(b * 2.54));
  } else if (u != "dpi") {
    return;
  }
  // Only positive values replace x and y, so the caller's values survive text such as "0dpi".
  if (a > 0 && b > 0) {
    x = a;
    y = b;
  }
}

}  // namespace

std::vector<std::string> Names() {
  DestList list;
  std::vector<std::string> names;
  // Entries with an instance name are skipped, so each queue is listed once, under its own name.
  for (int i = 0; i < list.count; ++i)
    if (!list.dests[i].instance) names.emplace_back(list.dests[i].name);
  return names;
}

namespace {

using DestPtr = std::unique_ptr<cups_dest_t, void (*)(cups_dest_t*)>;
using InfoPtr = std::unique_ptr<cups_dinfo_t, void (*)(cups_dinfo_t*)>;

DestPtr NamedDest(const std::string& printer) {
  // The deleter checks for null, so an unknown printer gives an empty pointer that callers test.
  return DestPtr(cupsGetNamedDest(CUPS_HTTP_DEFAULT, printer.c_str(), nullptr), [](cups_dest_t* d) {
    if (d) cupsFreeDests(1, d);
  });
}

// The size of a media keyword ("iso_a4_210x297mm", "custom_80x297mm_80x297mm"), in hundredths of mm.
bool MediaSize(const char* keyword, int& width, int& length) {
  // PWG keywords are tried first, then legacy names. Sizes come back in hundredths of a
  // millimetre, so A4 gives 21000 by 29700.
  if (!keyword || !*keyword) return false;
  pwg_media_t* media = pwgMediaForPWG(keyword);
  if (!media) media = pwgMediaForLegacy(keyword);
  if (!media || media->width <= 0 || media->length <= 0) return false;
  width = media->width;
  length = media->length;
  return true;
}

// The queue's default paper as the scheduler states it: a paper chosen for the queue (lpoptions)
// first, then the printer's media-col-default and media-default. (cupsGetDestMediaDefault is not
// used: it answers US Letter for queues whose driver defaults to A4 or to a roll.)
bool DefaultMedia(cups_dest_t* dest, cups_dinfo_t* info, int& width, int& length) {
  if (MediaSize(cupsGetOption("media", dest->num_options, dest->options), width, length)) return true;
  // The media-col default is a collection whose media-size holds x-dimension and y-dimension. Both
  // must be positive for the size to count.
  if (ipp_attribute_t* col = cupsFindDestDefault(CUPS_HTTP_DEFAULT, dest, info, "media-col")) {
    if (ipp_t* value = ippGetCollection(col, 0)) {
      if (ipp_attribute_t* size = ippFindAttribute(value, "media-size", IPP_TAG_BEGIN_COLLECTION)) {
        ipp_t* dims = ippGetCollection(size, 0);
        ipp_attribute_t* x = dims ? ippFindAttribute(dims, "x-dimension", IPP_TAG_INTEGER) : nullptr;
        ipp_attribute_t* y = dims ? ippFindAttribute(dims, "y-dimension", IPP_TAG_INTEGER) : nullptr;
        if (x && y && ippGetInteger(x, 0) > 0 && ippGetInteger(y, 0) > 0) {
          width = ippGetInteger(x, 0);
          length = ippGetInteger(y, 0);
          return true;
        }
      }
    }
  }
  // Last comes the printer's media keyword default, parsed like the queue's own choice.
  ipp_attribute_t* media = cupsFindDestDefault(CUPS_HTTP_DEFAULT, dest, info, "media");
  return media && MediaSize(ippGetString(media, 0, nullptr), width, length);
}

// The longest custom page the printer takes (0 when it takes no custom sizes).
int LongestCustomPage(cups_dest_t* dest, cups_dinfo_t* info) {
  ipp_attribute_t* supported = cupsFindDestSupported(CUPS_HTTP_DEFAULT, dest, info, "media");
  for (int i = 0; supported && i < ippGetCount(supported); ++i) {
    const char* keyword = ippGetString(supported, i, nullptr);
    int width = 0, length = 0;
    // Only a custom_max_ keyword states the upper limit, and its length is returned:
    // custom_max_80x3276mm gives 327600.
    if (keyword && std::strncmp(keyword, "custom_max_", 11) == 0 && MediaSize(keyword, width, length)) return length;
  }
  return 0;
}

}  // namespace

PageSetup DefaultPageSetup(const std::string& printer) {
  PageSetup setup;
  DestPtr dest = NamedDest(printer);
  // An unknown printer gives the PageSetup defaults unchanged.
  if (!dest) return setup;

  // A resolution chosen for the queue (lpoptions) first, then the printer's default.
  ParseResolution(cupsGetOption("printer-resolution", dest->num_options, dest->options), setup.dpiX, setup.dpiY);
  // Without the destination's details no printer default can be read, and only the queue's
  // resolution is kept.
  InfoPtr info(cupsCopyDestInfo(CUPS_HTTP_DEFAULT, dest.get()), cupsFreeDestInfo);
  if (!info) return setup;
  // The printer's default is read only when the queue sets no resolution, even when the queue's
  // text could not be parsed.
  if (!cupsGetOption("printer-resolution", dest->num_options, dest->options)) {
    if (ipp_attribute_t* res = cupsFindDestDefault(CUPS_HTTP_DEFAULT, dest.get(), info.get(), "printer-resolution")) {
      ipp_res_t units = IPP_RES_PER_INCH;
      int y = 0;
      const int x = ippGetResolution(res, 0, &y, &units);
      // A resolution in dots per centimetre is converted as in ParseResolution, 80 becoming 203.
      if (units == IPP_RES_PER_CM) {
        setup.dpiX = static_cast<int>(std::lround(x * 2.54));
        setup.dpiY = static_cast<int>(std::lround(y * 2.54));
      } else if (x > 0 && y > 0) {
        setup.dpiX = x;
        setup.dpiY = y;
      }
    }
  }
  int width = 0, length = 0;
  // Take an 80 mm roll (width 8000) whose custom_max_ page is 327600 long, more than its default
  // length. It prints continuous when 8000 does not exceed kWidestRollHundredthsMm.
  if (DefaultMedia(dest.get(), info.get(), width, length)) {
    setup.paperWidthHundredthsMm = width;
    setup.paperLengthHundredthsMm = length;
    // A roll that takes pages of any length prints the receipt as one page; anything else in pages.
    setup.continuous = width <= kWidestRollHundredthsMm && LongestCustomPage(dest.get(), info.get()) > length;
  }
  return setup;
}

namespace {

// Names the state for the failure text; a state outside the list shows as its number.
std::string JobStateName(int state) {
  switch (state) {
    case IPP_JSTATE_PENDING: return "pendente";
    case IPP_JSTATE_HELD: return "retido";
    case IPP_JSTATE_PROCESSING: return "em impressão";
    case IPP_JSTATE_STOPPED: return "parado";
    case IPP_JSTATE_CANCELED: return "cancelado";
    case IPP_JSTATE_ABORTED: return "abortado";
    case IPP_JSTATE_COMPLETED: return "concluído";
    default: return std::to_string(state);
  }
}

}  // namespace

TJobOutcome JobState(const TJobRef& job) {
  // A Get-Job-Attributes request for the job's URI on the local scheduler, asking for only the
  // three attributes read below.
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  const std::string uri = "ipp://localhost/jobs/" + std::to_string(job.id);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
  static const char* const kWanted[] = {"job-state", "job-state-reasons", "job-printer-state-message"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, kWanted);
  // cupsDoRequest frees the request itself. The response, null on failure, is freed by ippDelete.
  std::unique_ptr<ipp_t, void (*)(ipp_t*)> response(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/"), ippDelete);
  TJobOutcome outcome;
  // Status codes above IPP_STATUS_OK_EVENTS_COMPLETE are errors, and a state that cannot be read
  // counts as a failed job.
  if (!response || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
    outcome.end = TJobEnd::Failed;
    const char* reason = cupsLastErrorString();
    outcome.reason = "o estado do trabalho " + std::to_string(job.id) + " não pôde ser lido" +
                     (reason && *reason ? std::string(": ") + reason : std::string());
    return outcome;
  }
  ipp_attribute_t* stateAttr = ippFindAttribute(response.get(), "job-state", IPP_TAG_ENUM);
  // A missing job-state reads 0, which is none of the ended states, so the outcome keeps its
  // defaults.
  const int state = stateAttr ? ippGetInteger(stateAttr, 0) : 0;
  std::string reasons;
  bool withErrors = false;
  if (ipp_attribute_t* r = ippFindAttribute(response.get(), "job-state-reasons", IPP_TAG_KEYWORD)) {
    for (int i = 0; i < ippGetCount(r); ++i) {
      const std::string keyword = ippGetString(r, i, nullptr);
      // A completed job that reports job-completed-with-errors is treated as failed below.
      withErrors = withErrors || keyword == "job-completed-with-errors";
      // "none" and "processing-to-stop-point" are left out of the listed reasons.
      if (keyword != "none" && keyword != "processing-to-stop-point") reasons += (reasons.empty() ? "" : ", ") + keyword;
    }
  }
  ipp_attribute_t* messageAttr = ippFindAttribute(response.get(), "job-printer-state-message", IPP_TAG_TEXT);
  const std::string message = messageAttr ? ippGetString(messageAttr, 0, nullptr) : "";

  if (state == IPP_JSTATE_COMPLETED && !withErrors) {
    outcome.end = TJobEnd::Completed;
    return outcome;
  }
  // Stopped while printing: CUPS leaves a job that failed in its filters or backend here.
  const bool ended = state == IPP_JSTATE_COMPLETED || state == IPP_JSTATE_CANCELED || state == IPP_JSTATE_ABORTED ||
                     state == IPP_JSTATE_STOPPED;
  // Pending, held and processing jobs return the outcome with its default end and no reason.
  if (!ended) return outcome;
  // The stopped job is cancelled so that it does not stay in the queue.
  if (state == IPP_JSTATE_STOPPED) cupsCancelJob2(CUPS_HTTP_DEFAULT, job.printer.c_str(), job.id, 0);
  outcome.end = TJobEnd::Failed;
  // The reason reads, for example, trabalho 42 em "caixa" parado, followed by ": message" and "
  // (reasons)" only when each is present.
  outcome.reason = "trabalho " + std::to_string(job.id) + " em \"" + job.printer + "\" " + JobStateName(state);
  if (!message.empty()) outcome.reason += ": " + message;
  if (!reasons.empty()) outcome.reason += " (" + reasons + ")";
  return outcome;
}

int SubmitPdf(const std::string& printer, std::string_view pdf, const std::string& title, const Options& options) {
  CupsOptions cupsOptions(options);
  // The job is created first, with its options; the document follows as a separate request.
  const int job = cupsCreateJob(CUPS_HTTP_DEFAULT, printer.c_str(), title.c_str(), cupsOptions.count, cupsOptions.options);
  if (job <= 0) throw CupsError("Não foi possível criar o trabalho de impressão");
  // The last argument, 1, marks this as the job's last document. HTTP_STATUS_CONTINUE means the
  // scheduler is ready for its bytes.
  if (cupsStartDocument(CUPS_HTTP_DEFAULT, printer.c_str(), job, title.c_str(), CUPS_FORMAT_PDF, 1) != HTTP_STATUS_CONTINUE) {
    cupsCancelJob2(CUPS_HTTP_DEFAULT, printer.c_str(), job, 0);
    throw CupsError("Não foi possível enviar o documento");
  }
  std::size_t sent = 0;
  while (sent < pdf.size()) {
    // Sent in pieces of at most 65536 bytes, so 150000 bytes go as 65536, 65536 and 18928.
    const std::size_t n = std::min<std::size_t>(pdf.size() - sent, 65536);
    if (cupsWriteRequestData(CUPS_HTTP_DEFAULT, pdf.data() + sent, n) != HTTP_STATUS_CONTINUE) {
      // The open document request is finished before the cancel, as both use the same default
      // connection.
      cupsFinishDocument(CUPS_HTTP_DEFAULT, printer.c_str());
      cupsCancelJob2(CUPS_HTTP_DEFAULT, printer.c_str(), job, 0);
      throw CupsError("Não foi possível enviar o documento");
    }
    sent += n;
  }
  // A refusal after all the bytes have gone throws without cancelling the job.
  if (cupsFinishDocument(CUPS_HTTP_DEFAULT, printer.c_str()) > IPP_STATUS_OK_EVENTS_COMPLETE)
    throw CupsError("O trabalho de impressão não foi aceito");
  return job;
}

namespace {

// The pages are kept as drawings and sent as one PDF job: on continuous paper one page the length
// of the receipt (its paper size chosen for the job), else pages of the queue's paper.
class TCupsJob final : public TPrintJob {
 public:
  // The page setup is read once, when the job begins, and serves for every page and for the job's
  // paper.
  TCupsJob(std::string printer, std::string title)
      : fPrinter(std::move(printer)), fTitle(std::move(title)), fSetup(DefaultPageSetup(fPrinter)) {}
  PageSetup Setup() const override { return fSetup; }
  std::unique_ptr<Canvas::TCanvas> CreateCanvas() override { return Canvas::TCanvas::ForDocument(); }
  std::optional<TJobRef> End(Canvas::TCanvas& canvas, int heightDots) override {
    // Continuous paper makes the whole receipt one page; otherwise the drawing is cut at the
    // paper's length in dots.
    const int pageDots = fSetup.continuous ? heightDots : fSetup.PaperLengthDots();
    Options options;
    if (fSetup.paperLengthHundredthsMm > 0) {
      // Dots become hundredths of a millimetre: 2400 dots at 203 dpi give lround(2400 × 2540 /
      // 203) = 30030, about 300 mm. A dpiY below 1 counts as 1.
      const int length = fSetup.continuous
                             ? static_cast<int>(std::lround(heightDots * 2540.0 / std::max(1, fSetup.dpiY)))
                             : fSetup.paperLengthHundredthsMm;
      char media[128];
      // The custom size name is built from the paper width and the page length, at least 1, so the
      // job's paper matches the page.
      pwgFormatSizeName(media, sizeof media, "custom", nullptr, fSetup.paperWidthHundredthsMm, std::max(length, 1),
                        "mm");
      // The page is the paper: nothing to turn or scale.
      options.emplace_back("media", media);
      options.emplace_back("print-scaling", "none");
    }
    // The canvas gets the paper width in dots, the drawing's height, the vertical resolution and
    // the page length in dots.
    const std::string pdf = canvas.ToPdf(fSetup.PaperWidthDots(), heightDots, fSetup.dpiY, pageDots);
    // The reference pairs the printer with the job id, which JobState needs to query the job and
    // to cancel a stopped one.
    return TJobRef{fPrinter, SubmitPdf(fPrinter, pdf, fTitle, options)};
  }

 private:
  std::string fPrinter, fTitle;
  PageSetup fSetup;
};

}  // namespace

// Each job here is a TCupsJob, whose constructor fetches the printer's page setup.
std::unique_ptr<TPrintJob> TPrintJob::Begin(const std::string& printer, const std::string& title) {
  return std::make_unique<TCupsJob>(printer, title);
}

int PrintFile(const std::string& printer, const std::string& file, const std::string& title, const Options& options) {
  CupsOptions cupsOptions(options);
  // libcups reads and sends the file itself. A job id of 0 or less means it was refused, and the
  // error names the file.
  const int job =
      cupsPrintFile2(CUPS_HTTP_DEFAULT, printer.c_str(), file.c_str(), title.c_str(), cupsOptions.count, cupsOptions.options);
  if (job <= 0) throw CupsError("Não foi possível imprimir \"" + file + "\"");
  return job;
}

}  // namespace Printers
