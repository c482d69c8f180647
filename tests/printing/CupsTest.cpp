// Real printing through a private cupsd with a virtual PDF printer: the printer lookup, the
// renderer's job, SolveroPdfPrint's command line and exit codes, and both kinds of job through
// the print queue, each checked in the PDF that comes out (pdftotext).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/Files.h"
#include "platform/Printers.h"
#include "printing/ntPrintQueue.h"
#include "printing/uGDIPrinter.h"
#include "printing/uLayoutParser.h"

using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Outcome {
  int code = -1;
  std::string out;
};

Outcome Shell(const std::string& cmd) {
  Outcome o;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return o;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) o.out.append(buf, n);
  const int status = ::pclose(f);
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

class Cups : public ::testing::Test {
 protected:
  fs::path dir;
  std::string printer;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a private cupsd with cups-pdf needs root";
    char tmpl[] = "/tmp/cups-teste-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    printer = "TermicaTeste" + std::to_string(::getpid());
    const Outcome started = Shell(std::string(SOLVERO_CUPSD_SCRIPT) + " start " + Quote(dir) + " " + printer);
    ASSERT_EQ(started.code, 0) << started.out;
    // The script prints the socket to use.
    std::string socket = started.out;
    while (!socket.empty() && (socket.back() == '\n' || socket.back() == '\r')) socket.pop_back();
    socket = socket.substr(socket.find_last_of('\n') + 1);
    ::setenv("CUPS_SERVER", socket.c_str(), 1);
  }
  void TearDown() override {
    if (dir.empty()) return;
    Shell(std::string(SOLVERO_CUPSD_SCRIPT) + " stop " + Quote(dir) + " " + printer);
    ::unsetenv("CUPS_SERVER");
    fs::remove_all(dir);
  }

  // Waits (guarded) for n PDFs in the printer's output folder; their text, oldest first.
  std::vector<std::string> Printed(std::size_t n) {
    const auto guard = std::chrono::steady_clock::now() + 60s;
    std::vector<fs::path> files;
    while (std::chrono::steady_clock::now() < guard) {
      files.clear();
      for (const auto& e : fs::directory_iterator(dir / "saida")) files.push_back(e.path());
      if (files.size() >= n) break;
      std::this_thread::sleep_for(20ms);
    }
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
      return fs::last_write_time(a) < fs::last_write_time(b);
    });
    std::vector<std::string> texts;
    for (const fs::path& f : files) {
      // cups-pdf names the file after the job's title.
      EXPECT_THAT(f.filename().string(), ::testing::StartsWith("Cupom_Fiscal"));
      // The file is renamed into place once complete; read it a moment later if pdftotext fails.
      Outcome text;
      for (int i = 0; i < 50 && text.code != 0; ++i) {
        text = Shell("pdftotext -layout " + Quote(f) + " -");
        if (text.code != 0) std::this_thread::sleep_for(20ms);
      }
      texts.push_back(text.out);
    }
    return texts;
  }

  std::string MakePdf(const std::string& line) {
    TGDIPrinter p("x");
    p.BeginDocument(Printers::PageSetup{});
    p.Initialize();
    p.PrintLine(line);
    const std::string path = (dir / "doc.pdf").string();
    Files::WriteAll(path, p.EndDocument());
    return path;
  }
};

}  // namespace

TEST_F(Cups, PrinterIsFoundIgnoringLetterCaseOnly) {
  EXPECT_THAT(Printers::Names(), ::testing::Contains(printer));
  std::string lower = printer;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(Printers::Find(lower), printer);
  EXPECT_EQ(Printers::Find(printer + " "), std::nullopt);
  EXPECT_EQ(Printers::Find("Outra"), std::nullopt);
  // The virtual printer's driver says 300 dpi (not the 203 assumed when a printer says nothing)
  // and a sheet of paper.
  const Printers::PageSetup setup = Printers::DefaultPageSetup(printer);
  EXPECT_EQ(setup.dpiY, 300);
  EXPECT_GT(setup.paperWidthHundredthsMm, 20000);
  // Nothing to ask: the defaults.
  const Printers::PageSetup none = Printers::DefaultPageSetup("Inexistente");
  EXPECT_EQ(none.dpiY, 203);
  EXPECT_EQ(none.paperWidthHundredthsMm, 8000);
}

TEST_F(Cups, RendererJobArrivesWithItsText) {
  std::string configured = printer;
  configured[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(configured[0])));
  TGDIPrinter p(configured);
  p.BeginPrint();
  p.Initialize();
  p.SetAlignment(taCenter);
  p.PrintLine("CUPOM DE TESTE 4321");
  p.PrintRow("Total", "R$ 9,99", true);
  p.EndPrint();
  const auto texts = Printed(1);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_THAT(texts[0], HasSubstr("CUPOM DE TESTE 4321"));
  EXPECT_THAT(texts[0], HasSubstr("R$ 9,99"));

  TGDIPrinter missing(printer + "X");
  try {
    missing.BeginPrint();
    FAIL() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "Impressora nao encontrada: \"" + printer + "X\"\r\nVerifique se ela esta instalada e online.");
  }
}

TEST_F(Cups, PdfProgramCommandLineAndExitCodes) {
  const std::string pdf = MakePdf("PDF PELO PROGRAMA 777");
  const std::string exe = SOLVERO_PDF_PROGRAM;
  const std::string common = " -silent -exit-when-done -data-dir " + Quote((dir / "dd").string()) + " ";
  // Unknown settings: 3, nothing printed.
  Outcome o = Shell(exe + " -print-to " + printer + " -print-settings 'noscale,mirror'" + common + Quote(pdf));
  EXPECT_EQ(o.code, 3) << o.out;
  EXPECT_THAT(o.out, HasSubstr("mirror"));
  // Unknown printer, missing file, missing printer option: 1 with one line of reason.
  o = Shell(exe + " -print-to Inexistente" + common + Quote(pdf));
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "SolveroPdfPrint: impressora não encontrada: Inexistente\n");
  o = Shell(exe + " -print-to " + printer + common + Quote((dir / "nada.pdf").string()));
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.out, HasSubstr("arquivo não encontrado"));
  o = Shell(exe + common + Quote(pdf));
  EXPECT_EQ(o.code, 1);
  // Known settings, printer named in another case: printed.
  for (const char* settings : {"noscale", "fit", "fit,2x,1-3,portrait"}) {
    o = Shell(exe + " -print-to " + printer.substr(0, 1) + printer.substr(1) + " -print-settings '" + settings + "'" +
            common + Quote(pdf));
    EXPECT_EQ(o.code, 0) << settings << ": " << o.out;
  }
  const auto texts = Printed(3);
  ASSERT_EQ(texts.size(), 3u);
  for (const std::string& t : texts) EXPECT_THAT(t, HasSubstr("PDF PELO PROGRAMA 777"));
}

TEST_F(Cups, QueuePrintsBothKindsOfDocument) {
  std::vector<std::string> log;
  std::mutex logLock;
  {
    TPrintQueue queue(SOLVERO_PDF_PROGRAM, printer, [&](const std::string& m) {
      std::lock_guard<std::mutex> lock(logLock);
      log.push_back(m);
    });
    queue.SetLimits({std::chrono::milliseconds(30000), std::chrono::milliseconds(5000), std::chrono::milliseconds(60000),
                     std::chrono::milliseconds(50)});
    queue.SetPrintSettings("noscale");
    queue.Start();
    const std::string pdf = (dir / "1_Temp.pdf").string();
    fs::rename(MakePdf("DOCUMENTO PDF 1"), pdf);
    const std::string gdi = (dir / "2_Temp.gdi").string();
    Files::WriteAll(gdi, "<receipt><title>LEIAUTE GDI 2</title><row><left>Item</left><right>1,00</right></row></receipt>");
    queue.AddToQueue(pdf);
    queue.AddToQueue(gdi);
    const auto texts = Printed(2);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_THAT(texts[0], HasSubstr("DOCUMENTO PDF 1"));
    EXPECT_THAT(texts[1], HasSubstr("LEIAUTE GDI 2"));
    EXPECT_THAT(texts[1], HasSubstr("1,00"));
    // Printed means the scheduler completed the job, which comes a moment after its output.
    const auto guard = std::chrono::steady_clock::now() + 60s;
    const auto logged = [&] {
      std::lock_guard<std::mutex> lock(logLock);
      return std::count(log.begin(), log.end(), "Impressão concluída: " + gdi) == 1;
    };
    while (!logged() && std::chrono::steady_clock::now() < guard) std::this_thread::sleep_for(20ms);
  }
  EXPECT_THAT(log, ::testing::Contains("Impresso com sucesso em: " + printer));
  for (const std::string& l : log) EXPECT_THAT(l, ::testing::Not(HasSubstr("Erro"))) << l;
}

namespace {

// The words pdftotext finds on page 1 of a PDF, with their boxes, and the page's size in points.
struct Word {
  double x0, y0, x1, y1;
  std::string text;
};

std::vector<Word> Words(const std::string& pdf, double& width, double& height) {
  const Outcome out = Shell("pdftotext -bbox -f 1 -l 1 " + Quote(pdf) + " -");
  std::vector<Word> words;
  std::sscanf(out.out.substr(out.out.find("<page ")).c_str(), "<page width=\"%lf\" height=\"%lf\"", &width, &height);
  for (std::size_t at = out.out.find("<word "); at != std::string::npos; at = out.out.find("<word ", at + 1)) {
    Word w{};
    char text[256] = {};
    if (std::sscanf(out.out.c_str() + at, "<word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\">%255[^<]", &w.x0, &w.y0,
                    &w.x1, &w.y1, text) == 5) {
      w.text = text;
      words.push_back(w);
    }
  }
  return words;
}

}  // namespace

// Queues whose drivers default to sheets and to rolls, as shops configure them.
class PaperQueues : public Cups {
 protected:
  struct Paper {
    const char* name;       // the driver's default PageSize
    int widthHundredthsMm;  // as the scheduler states it
    int lengthHundredthsMm;
    bool roll;
  };
  static constexpr Paper kPapers[] = {{"A4", 20990, 29704, false},
                                      {"Letter", 21590, 27940, false},
                                      {"RP80x297", 8001, 29697, true},
                                      {"RP58x297", 5800, 29697, true}};

  void SetUp() override {
    Cups::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const Paper& p : kPapers) {
      const Outcome added = Shell(std::string(SOLVERO_CUPSD_SCRIPT) + " add " + Quote(dir) + " " + Queue(p) + " " + p.name);
      ASSERT_EQ(added.code, 0) << added.out;
    }
  }
  void TearDown() override {
    if (dir.empty()) return;
    std::string names = printer;
    for (const Paper& p : kPapers) names += " " + Queue(p);
    Shell(std::string(SOLVERO_CUPSD_SCRIPT) + " stop " + Quote(dir) + " " + names);
    ::unsetenv("CUPS_SERVER");
    fs::remove_all(dir);
    dir.clear();
  }
  std::string Queue(const Paper& p) const { return printer + p.name; }

  // The one PDF a queue printed (waited for, guarded).
  std::string Output(const std::string& queue) {
    const auto guard = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < guard) {
      for (const auto& e : fs::directory_iterator(dir / ("saida-" + queue)))
        if (e.path().extension() == ".pdf" && Shell("pdfinfo " + Quote(e.path())).code == 0) return e.path();
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }
};

TEST_F(PaperQueues, TheQueuesPaperIsTheReceiptsPage) {
  for (const Paper& p : kPapers) {
    const Printers::PageSetup setup = Printers::DefaultPageSetup(Queue(p));
    EXPECT_EQ(setup.paperWidthHundredthsMm, p.widthHundredthsMm) << p.name;
    EXPECT_EQ(setup.paperLengthHundredthsMm, p.lengthHundredthsMm) << p.name;
    EXPECT_EQ(setup.continuous, p.roll) << p.name;
  }
}

TEST_F(PaperQueues, TheSameReceiptPrintsUprightWholeAndReadableOnEveryQueue) {
  for (const Paper& p : kPapers) {
    TGDIPrinter renderer(Queue(p));
    TLayoutParser parser(renderer);
    renderer.BeginPrint();
    renderer.Initialize();
    parser.ParseFile(SOLVERO_EXEMPLO);
    renderer.EndPrint();
    ASSERT_TRUE(renderer.SubmittedJob());
    // Followed until the scheduler ends it.
    Printers::TJobOutcome outcome;
    const auto guard = std::chrono::steady_clock::now() + 60s;
    while ((outcome = Printers::JobState(*renderer.SubmittedJob())).end == Printers::TJobEnd::Unfinished &&
           std::chrono::steady_clock::now() < guard)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(outcome.end, Printers::TJobEnd::Completed) << p.name << ": " << outcome.reason;

    const std::string pdf = Output(Queue(p));
    ASSERT_FALSE(pdf.empty()) << p.name;
    // Upright, as wide as the paper; on a roll one page as long as the receipt.
    const std::string info = Shell("pdfinfo " + Quote(pdf)).out;
    EXPECT_THAT(info, HasSubstr("Page rot:        0")) << p.name;
    EXPECT_THAT(info, HasSubstr("Pages:           1")) << p.name;
    double width = 0, height = 0;
    const std::vector<Word> words = Words(pdf, width, height);
    EXPECT_NEAR(width, p.widthHundredthsMm * 72 / 2540.0, 1.5) << p.name;
    if (p.roll)
      EXPECT_LT(height, width * 4) << p.name;  // the receipt's length, not the driver's 297 mm
    else
      EXPECT_NEAR(height, p.lengthHundredthsMm * 72 / 2540.0, 1.5) << p.name;
    // Nothing cut: every word lies on the page, from the header to the last line.
    ASSERT_FALSE(words.empty()) << p.name;
    for (const Word& w : words) {
      EXPECT_GE(w.x0, 0) << p.name << " " << w.text;
      EXPECT_LE(w.x1, width) << p.name << " " << w.text;
      EXPECT_LE(w.y1, height) << p.name << " " << w.text;
    }
    // Read back from the printed page as a person would.
    const std::string png = (dir / ("ocr-" + std::string(p.name))).string();
    ASSERT_EQ(Shell("pdftoppm -r 300 -gray -png -singlefile " + Quote(pdf) + " " + Quote(png)).code, 0);
    const Outcome ocr = Shell("tesseract " + Quote(png + ".png") + " - -l por --psm 6");
    ASSERT_EQ(ocr.code, 0) << ocr.out;
    for (const char* expected : {"PADARIA PÃO QUENTE", "CUPOM NÃO FISCAL", "R$ 21,20", "Observação", "Volte sempre"})
      EXPECT_THAT(ocr.out, HasSubstr(expected)) << p.name << ":\n" << ocr.out;
  }
}

TEST_F(PaperQueues, APdfPrintsUnrotatedAndUnscaled) {
  // A landscape document (100 x 60 mm) on an A4 queue, as the print route sends it.
  Printers::PageSetup landscape;
  landscape.paperWidthHundredthsMm = 10000;
  landscape.paperLengthHundredthsMm = 6000;
  TGDIPrinter doc("x");
  doc.BeginDocument(landscape);
  doc.Initialize();
  doc.PrintLine("DOCUMENTO EM PAISAGEM");
  const std::string source = (dir / "paisagem.pdf").string();
  Files::WriteAll(source, doc.EndDocument());
  double sw = 0, sh = 0;
  const std::vector<Word> before = Words(source, sw, sh);
  ASSERT_FALSE(before.empty());

  const std::string queue = printer + "A4";
  const Outcome o = Shell(std::string(SOLVERO_PDF_PROGRAM) + " -print-to " + queue +
                          " -print-settings noscale -silent -exit-when-done -data-dir " + Quote(dir.string()) + " " +
                          Quote(source));
  ASSERT_EQ(o.code, 0) << o.out;
  // The program names the job it handed over.
  std::ifstream job(dir / Printers::kJobFileName);
  std::string jobPrinter;
  int jobId = 0;
  ASSERT_TRUE(std::getline(job, jobPrinter) && (job >> jobId));
  EXPECT_EQ(jobPrinter, queue);
  EXPECT_GT(jobId, 0);

  const std::string pdf = Output(queue);
  ASSERT_FALSE(pdf.empty());
  EXPECT_THAT(Shell("pdfinfo " + Quote(pdf)).out, HasSubstr("Page rot:        0"));
  double width = 0, height = 0;
  const std::vector<Word> after = Words(pdf, width, height);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_NEAR(width, 595.3, 1);
  // Same size on paper, and still horizontal (the word is far wider than tall).
  EXPECT_NEAR(after[0].x1 - after[0].x0, before[0].x1 - before[0].x0, 0.5);
  EXPECT_GT(after[0].x1 - after[0].x0, 4 * (after[0].y1 - after[0].y0));
}

TEST_F(PaperQueues, AJobTheSchedulerFailsIsLoggedWithItsReason) {
  std::vector<std::string> log;
  std::mutex logLock;
  const auto lines = [&] {
    std::lock_guard<std::mutex> lock(logLock);
    return log;
  };
  const std::string bad = (dir / "3_Temp.pdf").string();
  {
    TPrintQueue queue(SOLVERO_PDF_PROGRAM, printer + "A4", [&](const std::string& m) {
      std::lock_guard<std::mutex> lock(logLock);
      log.push_back(m);
    });
    queue.SetLimits({30000ms, 5000ms, 60000ms, 50ms});
    queue.SetTempFolder(dir.string());
    queue.Start();
    // It starts like a PDF, so it passes the route's check; the scheduler's filters fail on it.
    Files::WriteAll(bad, "%PDF-1.4\nnão é um PDF de verdade\n");
    queue.AddToQueue(bad);
    const auto guard = std::chrono::steady_clock::now() + 60s;
    const auto ended = [&] {
      for (const std::string& l : lines())
        if (l.rfind("Erro ao imprimir " + bad, 0) == 0 || l.rfind("Impressão concluída: ", 0) == 0) return true;
      return false;
    };
    while (!ended() && std::chrono::steady_clock::now() < guard) std::this_thread::sleep_for(20ms);
  }
  const std::vector<std::string> all = lines();
  const auto failure = std::find_if(all.begin(), all.end(),
                                    [&](const std::string& l) { return l.rfind("Erro ao imprimir " + bad, 0) == 0; });
  ASSERT_NE(failure, all.end());
  EXPECT_THAT(*failure, HasSubstr("em \"" + printer + "A4\""));
  EXPECT_THAT(*failure, HasSubstr("job-completed-with-errors"));
  EXPECT_THAT(all, ::testing::Not(::testing::Contains(HasSubstr("Impressão concluída"))));
  // The failed job does not stay in the scheduler's queue.
  EXPECT_EQ(Shell("lpstat -o " + printer + "A4").out, "");
}
