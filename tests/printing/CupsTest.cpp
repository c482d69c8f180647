// Real printing through a private cupsd with a virtual PDF printer: the printer lookup, the
// renderer's job, SolveroPdfPrint's command line and exit codes, and both kinds of job through
// the print queue, each checked in the PDF that comes out (pdftotext).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "platform/Files.h"
#include "platform/Printers.h"
#include "printing/ntPrintQueue.h"
#include "printing/uGDIPrinter.h"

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
    ::setenv("CUPS_SERVER", (dir / "cups.sock").c_str(), 1);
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
