// Printing benchmarks: a typical 40-line receipt with a QR code rendered to PDF, and a 5 MB PDF
// decoded and queued through "/print". Run: build/bench/printing_bench (a Release build).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <random>

#include "platform/Base64.h"
#include "platform/Files.h"
#include "printing/ntPrintQueue.h"
#include "printing/uGDIPrinter.h"
#include "printing/uLayoutParser.h"
#include "routes/ntDmSitef.h"
#include "tests/printing/QrPng.h"

// Counts the document-sized buffers made through operator new (std::string and friends).
static std::atomic<long> gLargeAllocations{0};
// Threshold of 1 MiB (1,048,576 bytes) for counting an allocation as document-sized.
static constexpr std::size_t kLarge = 1 << 20;

// Replaces the global operator new for the whole program. It counts requests of kLarge or more,
// turns a zero-size request into one byte so that a distinct pointer comes back, and throws
// bad_alloc when malloc fails.
void* operator new(std::size_t n) {
  if (n >= kLarge) ++gLargeAllocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both deletes free with free() what the malloc-based new returned; they are replaced together
// with new so that memory never reaches a mismatched allocator.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

// Converts any steady_clock duration to fractional milliseconds for printing.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Builds one receipt layout: a header, 30 item rows, a total, a payment line, a QR picture
// embedded as a base64 PNG, then inverse text, a feed and a cut.
std::string Receipt() {
  std::string xml = "<receipt><title size=\"double\">PADARIA PÃO QUENTE</title>"
                    "<center>CNPJ 12.345.678/0001-90</center><center>Rua das Flores, 123</center><hr/>";
  // Row i shows i units at the price "i,90"; e.g. i = 3 gives "3 x Produto número 3" and "3,90".
  for (int i = 1; i <= 30; ++i)
    xml += "<row><left>" + std::to_string(i) + " x Produto número " + std::to_string(i) + "</left><right>" +
           std::to_string(i) + ",90</right></row>";
  xml += "<hr/><row bold=\"true\" size=\"double\"><left>TOTAL</left><right>R$ 465,00</right></row>"
         "<line>Pago com <bold>PIX</bold> em 12/12/2025 14:32</line>"
         "<qrcode title=\"Pague com PIX\">" +
         Base64::Encode(QrPng("00020126360014BR.GOV.BCB.PIX0114+5511999999999520400005303986540646500")) +
         "</qrcode><inverse>OBRIGADO</inverse><feed lines=\"2\"/><cut/></receipt>";
  return xml;
}

// Renders the same layout 200 times, each with a fresh printer, so every sample includes the
// printer's setup. The PDF size reported is the last run's.
void BenchReceipt() {
  const std::string xml = Receipt();
  std::size_t bytes = 0;
  std::vector<double> times;
  for (int i = 0; i < 200; ++i) {
    const auto t0 = Clock::now();
    TGDIPrinter p("bench");
    p.BeginDocument(Printers::PageSetup{});
    p.Initialize();
    TLayoutParser(p).ParseXML(xml);
    bytes = p.EndDocument().size();
    times.push_back(Ms(Clock::now() - t0));
  }
  // After sorting, index size/2 is the median (100 of 200) and size*9/10 is the 90th percentile
  // (180).
  std::sort(times.begin(), times.end());
  std::printf("receipt (40 lines + QR) to PDF: median %.2f ms, p90 %.2f ms, first %.2f ms; PDF %zu bytes\n",
              times[times.size() / 2], times[times.size() * 9 / 10], times.front(), bytes);
}

// A minimal service host for the route. Its folder lies under the temp directory and is named with
// the process id, so runs side by side do not collide; the destructor removes it.
class Host : public IServiceHost {
 public:
  Host() : pasta((std::filesystem::temp_directory_path() / ("bench-print-" + std::to_string(::getpid()))).string() + "/") {
    std::filesystem::create_directories(pasta);
    ini = std::make_unique<TIniFile>(pasta + "svc.ini");
    ini->WriteString("sitef", "printer", "bench");
    // Creates an empty file at the PDF-program path before the queue is given that path.
    Files::WriteAll(pasta + Printers::kPdfProgramFile, "");
    fila = std::make_shared<TPrintQueue>(pasta + Printers::kPdfProgramFile, "bench");  // not started
    fila->SetBounds({64, 1ull << 30, 64, 1ull << 30});  // every run is queued
  }
  ~Host() override {
    // The queue is released before its folder is removed.
    fila.reset();
    std::filesystem::remove_all(pasta);
  }
  int GravaLog(const std::string&) noexcept override { return 1; }
  TIniFile& IniConfig() override { return *ini; }
  const std::string& ExeFolder() const override { return pasta; }
  const std::string& ServiceVersion() const override { return versao; }
  std::string versao = "bench";
  std::shared_ptr<TPrintQueue> PrintQueue() override { return fila; }
  std::string pasta;
  std::unique_ptr<TIniFile> ini;
  std::shared_ptr<TPrintQueue> fila;
};

// Client connection stub: it counts the replies sent and never has incoming data, so the route
// runs with nothing to read.
class Connection : public IClientConnection {
 public:
  int sent = 0;
  bool SendClientMessage(const std::string&) override { return ++sent, true; }
  std::optional<std::string> ReadClientMessage(std::chrono::milliseconds) override { return std::nullopt; }
  bool DataWaiting() override { return false; }
  bool Connected() const override { return true; }
};

// Builds a 5 MiB PDF-like body, encodes it as base64 with line breaks, and escapes it into a JSON
// "/print" message. It then times five passes through the route and one bare decode for
// comparison.
void BenchPrintRoute() {
  std::mt19937 gen(42);
  // Seed 42 gives the same bytes on every run, so timings compare across builds.
  std::string pdf(5 * 1024 * 1024, '\0');
  for (char& c : pdf) c = static_cast<char>(gen());
  pdf.replace(0, 9, "%PDF-1.4\n");  // the route refuses what does not start like a PDF
  std::string b64 = Base64::Encode(pdf);
  // Inserts CRLF after every 76 characters. The step of 78 skips the 76 data characters plus the
  // two just inserted; e.g. for 200 characters, breaks land before the original characters 76 and
  // 152.
  for (std::size_t i = 76; i < b64.size(); i += 78) b64.insert(i, "\r\n");
  std::string message = R"({"route":"/print","type":"print","file_type":"pdf","data":")";
  // CR and LF become two-character JSON escapes, so the message stays one valid JSON string while
  // the decoder still receives the line breaks.
  for (char c : b64) {
    if (c == '\r') message += "\\r";
    else if (c == '\n') message += "\\n";
    else message += c;
  }
  message += "\"}";

  Host host;
  TDmSitef dm(host);
  Connection conn;
  // The counter is reset on each pass so that it counts only that pass's large buffers; conn.sent
  // is not reset, so replies accumulate across passes.
  for (int i = 0; i < 5; ++i) {
    gLargeAllocations = 0;
    const auto t0 = Clock::now();
    dm.RouteTargeting(conn, message);
    const double total = Ms(Clock::now() - t0);
    std::printf("5 MB PDF through /print: %.1f ms; "
                "buffers of 1 MB or more: %ld; replies: %d\n",
                total, gLargeAllocations.load(), conn.sent);
  }
  const auto t0 = Clock::now();
  std::string out;
  // Decodes the same line-broken base64 outside the route and compares the result with the
  // original bytes to confirm the round trip.
  Base64::Decode(b64, out);
  std::printf("base64 decode alone: %.1f ms (%s)\n", Ms(Clock::now() - t0), out == pdf ? "ok" : "MISMATCH");
}

}  // namespace

int main() {
  BenchReceipt();
  BenchPrintRoute();
}
