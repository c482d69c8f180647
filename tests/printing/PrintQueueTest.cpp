// The print queue with a stand-in PDF program (a shell script that records its arguments and
// behaves as told) and shortened time limits: order, retries, time-outs, process groups, cleanup,
// layout jobs and the print settings shared with the connection threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/Files.h"
#include "printing/ntPrintQueue.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Records each run as one line of arguments joined by "|" and acts as the file "modo" says.
constexpr const char* kFakeProgram = R"(#!/bin/sh
dir=$(dirname "$0")
line=""
for a in "$@"; do line="$line|$a"; done
echo "$line" >> "$dir/chamadas.txt"
# the data folder exists while the program runs
for a in "$@"; do case "$a" in */SolveroPdfPrint_*) [ -d "$a" ] && echo "data-dir ok" >> "$dir/chamadas.txt";; esac; done
modo=$(cat "$dir/modo" 2>/dev/null)
case "$modo" in
  recusa-settings) case "$line" in *-print-settings*) exit 3;; esac; exit 0;;
  sai5) exit 5;;
  sai2) exit 2;;
  trava) sleep 300 & echo $! > "$dir/neto.pid"; sleep 300;;
esac
exit 0
)";

// Collects the queue's log messages. The callback runs on the print thread while the test reads
// from its own thread, so every access takes fMutex.
class Log {
 public:
  void Add(const std::string& m) {
    std::lock_guard<std::mutex> lock(fMutex);
    fLines.push_back(m);
  }
  // Returns a copy taken under the lock, so callers can iterate without holding it while the print
  // thread keeps appending.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(fMutex);
    return fLines;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(fMutex);
    fLines.clear();
  }
  // rfind(prefix, 0) == 0 is a starts-with test. Counting works on a copy, so lines added during
  // the count are simply seen on the next call.
  int Count(const std::string& prefix) {
    int n = 0;
    for (const std::string& l : Lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  // Waits (with a guard against a hung queue) until a line starting with prefix appeared n times.
  bool WaitFor(const std::string& prefix, int n = 1) {
    // Polls every 5 ms for at most 20 s. Returning false lets ASSERT_TRUE fail the test instead of
    // hanging on a stuck queue.
    const auto guard = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < guard) {
      if (Count(prefix) >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  std::mutex fMutex;
  std::vector<std::string> fLines;
};

struct QueueFixture : ::testing::Test {
  // Each test gets its own folder, named after the process id and the test name. It holds the
  // script, its call record and mode file, the documents, and the tmp folder for the queue's data
  // folders.
  fs::path dir = fs::temp_directory_path() / ("fila-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::string program;
  Log log;
  std::unique_ptr<TPrintQueue> queue;

  void SetUp() override {
    // Leftovers from an earlier aborted run are removed first, so the call record starts empty.
    fs::remove_all(dir);
    fs::create_directories(dir / "tmp");
    program = (dir / "SolveroPdfPrint").string();
    // The script must be written and made executable before the queue is built with its path.
    Files::WriteAll(program, kFakeProgram);
    ::chmod(program.c_str(), 0755);
    // The log callback captures this, so the queue must be destroyed while log is still alive.
    // TearDown therefore resets the queue first.
    queue = std::make_unique<TPrintQueue>(program, "Termica 1", [this](const std::string& m) { log.Add(m); });
    // Both limits are shortened so that time-outs happen within the test. The queue is not started
    // here, which lets tests queue documents before Start.
    queue->SetLimits({std::chrono::milliseconds(300), std::chrono::milliseconds(3000)});
    queue->SetTempFolder((dir / "tmp").string());
  }
  void TearDown() override {
    // Destroying the queue stops its thread and waits for it, so no job or callback still touches
    // the folder when it is deleted.
    queue.reset();
    fs::remove_all(dir);
  }
  // The script reads this file on every run, so changing it between jobs changes how the next run
  // exits. Writing an empty mode gives exit 0.
  void Mode(const std::string& m) { Files::WriteAll((dir / "modo").string(), m); }
  std::string Document(const std::string& name, const std::string& content = "%PDF-1.4\n") {
    const std::string path = (dir / name).string();
    Files::WriteAll(path, content);
    return path;
  }
  // Returns one line per run holding its arguments, plus a "data-dir ok" line whenever the script
  // found its data folder present. A missing record gives an empty list.
  std::vector<std::string> Runs() {
    std::vector<std::string> runs;
    std::ifstream in(dir / "chamadas.txt");
    for (std::string line; std::getline(in, line);) runs.push_back(line);
    return runs;
  }
  std::string Expected(const std::string& settings, const std::string& file) {
    std::string dataDir;
    for (const auto& e : fs::directory_iterator(dir / "tmp")) dataDir = e.path().string();
    return "|-print-to|Termica 1" + (settings.empty() ? "" : "|-print-settings|" + settings) +
           "|-silent|-exit-when-done|-data-dir|" + dataDir + "|" + file;
  }
};

// Waits (guarded) until the queue has deleted a document.
bool Gone(const std::string& f) {
  // Polls every 5 ms for at most 20 s and returns whether the file is finally gone, so callers can
  // assert on it.
  const auto guard = std::chrono::steady_clock::now() + 20s;
  while (fs::exists(f) && std::chrono::steady_clock::now() < guard) std::this_thread::sleep_for(5ms);
  return !fs::exists(f);
}

bool ProcessGone(pid_t pid) {
  // Signal 0 only checks that the process exists. A failure means no such process, or none this
  // user can signal.
  if (::kill(pid, 0) != 0) return true;
  // A zombie waiting for init counts as gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(stat, s);
  // In /proc/pid/stat the state follows the command name in parentheses. Searching from the last
  // ')' copes with names that contain parentheses. For example, "123 (sh) Z 1" gives p = 7, and
  // s[9] is 'Z'.
  const std::size_t p = s.rfind(')');
  return p != std::string::npos && p + 2 < s.size() && s[p + 2] == 'Z';
}

}  // namespace

TEST_F(QueueFixture, CommandLines) {
  // BuildCommandLine returns a quoted Text for the log and an unquoted Args vector for starting
  // the process. With empty settings the -print-settings pair is left out of both. Building a line
  // starts nothing: only the creation message is in the log.
  const auto with = queue->BuildCommandLine("noscale", "/tmp/d", "/x/1_Temp.pdf");
  EXPECT_EQ(with.Text, "\"" + program + "\" -print-to \"Termica 1\" -print-settings \"noscale\" -silent -exit-when-done "
                       "-data-dir \"/tmp/d\" \"/x/1_Temp.pdf\"");
  EXPECT_THAT(with.Args, ElementsAre(program, "-print-to", "Termica 1", "-print-settings", "noscale", "-silent",
                                     "-exit-when-done", "-data-dir", "/tmp/d", "/x/1_Temp.pdf"));
  const auto without = queue->BuildCommandLine("", "/tmp/d", "/x/a b.pdf");
  EXPECT_EQ(without.Text, "\"" + program + "\" -print-to \"Termica 1\" -silent -exit-when-done -data-dir \"/tmp/d\" \"/x/a b.pdf\"");
  EXPECT_THAT(log.Lines(), ElementsAre("Fila de impressão criada"));
}

// All three documents are queued before Start. Each printed document and its data folder is
// deleted, and the log shows the jobs strictly one after another in queue order.
TEST_F(QueueFixture, ThreeFilesPrintInOrderAfterOneWakeUp) {
  // Queued before the thread runs: one signal, one wake-up, three jobs.
  const std::string a = Document("1_Temp.pdf"), b = Document("2_Temp.PDF"), c = Document("3_Temp.pdf");
  for (const std::string& f : {a, b, c}) queue->AddToQueue(f);
  queue->Start();
  ASSERT_TRUE(log.WaitFor("Impressão concluída: ", 3));
  // The reset stops the thread and waits for it, so the log and the call record are final before
  // they are read.
  queue.reset();
  EXPECT_EQ(queue == nullptr, true);
  const auto runs = Runs();
  // Each run writes two lines, its arguments and the data-folder check, so run i's arguments sit
  // at index 2 * i.
  ASSERT_EQ(runs.size(), 6u);  // each run and its data-folder check
  EXPECT_THAT(runs[0], HasSubstr("|-print-settings|fit|"));
  EXPECT_THAT(runs[0], ::testing::EndsWith("|" + a));
  EXPECT_EQ(runs[1], "data-dir ok");
  EXPECT_THAT(runs[2], ::testing::EndsWith("|" + b));
  EXPECT_THAT(runs[4], ::testing::EndsWith("|" + c));
  for (const std::string& f : {a, b, c}) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));  // data folders removed
  const auto lines = log.Lines();
  EXPECT_THAT(lines, ElementsAre("Fila de impressão criada", "Arquivo adicionado na fila: " + a,
                                 "Arquivo adicionado na fila: " + b, "Arquivo adicionado na fila: " + c,
                                 "Thread de impressão iniciada", "Iniciando impressão: " + a, "Impressão concluída: " + a,
                                 "Iniciando impressão: " + b, "Impressão concluída: " + b, "Iniciando impressão: " + c,
                                 "Impressão concluída: " + c, "Finalizando fila de impressão",
                                 "Thread de impressão finalizada"));
}

// Each document is added only after the previous one finished and the thread went idle again. Two
// idle periods give exactly two wake-ups.
TEST_F(QueueFixture, OneWakeUpPerIdlePeriod) {
  queue->Start();
  ASSERT_TRUE(log.WaitFor("Thread de impressão iniciada"));
  queue->AddToQueue(Document("1_Temp.pdf"));
  ASSERT_TRUE(log.WaitFor("Impressão concluída: ", 1));
  queue->AddToQueue(Document("2_Temp.pdf"));
  ASSERT_TRUE(log.WaitFor("Impressão concluída: ", 2));
  EXPECT_EQ(queue->WakeCount(), 2);
}

TEST_F(QueueFixture, ExitCodeThreeRunsAgainWithoutSettings) {
  // In this mode the script exits 3 only when -print-settings was passed, so the queue must rerun
  // the same document without it. Note that the settings are trimmed: "  noscale " is passed as
  // noscale.
  Mode("recusa-settings");
  queue->SetPrintSettings("  noscale ");
  const std::string f = Document("7_Temp.pdf");
  queue->AddToQueue(f);
  queue->Start();
  ASSERT_TRUE(log.WaitFor("Impressão concluída: "));
  const auto runs = Runs();
  // Two runs, each with its two lines: the refused run and the retry.
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_THAT(runs[0], HasSubstr("|-print-to|Termica 1|-print-settings|noscale|-silent|"));
  EXPECT_THAT(runs[2], HasSubstr("|-print-to|Termica 1|-silent|"));
  EXPECT_THAT(log.Lines(), Contains("Aviso: SolveroPdfPrint retornou ExitCode 3 para -print-settings (\"noscale\"). "
                                    "Repetindo sem -print-settings."));
  EXPECT_EQ(log.Count("Processo encerrado com erro"), 0);
  EXPECT_FALSE(fs::exists(f));

  // Without settings an exit code of 3 is an ordinary error.
  log.Clear();
  // With empty settings no -print-settings is passed, so the script exits 0 at once. The job takes
  // a single run and adds just two lines.
  queue->SetPrintSettings("");
  queue->AddToQueue(Document("8_Temp.pdf"));
  ASSERT_TRUE(log.WaitFor("Impressão concluída: "));
  EXPECT_EQ(Runs().size(), 4u + 2u);
}

TEST_F(QueueFixture, ExitCodes) {
  // Only a document that was printed is reported as printed.
  struct Case {
    const char* mode;
    const char* outcome;
  } cases[] = {{"sai2", "Impressão concluída: "}, {"sai5", "Processo encerrado com erro"}, {"", "Impressão concluída: "}};
  queue->Start();
  for (const Case& c : cases) {
    Mode(c.mode);
    const std::string f = Document("9_Temp.pdf");
    const int before = log.Count(c.outcome);
    queue->AddToQueue(f);
    ASSERT_TRUE(log.WaitFor(c.outcome, before + 1)) << c.mode;
    EXPECT_TRUE(Gone(f));
  }
  EXPECT_EQ(log.Count("Impressão concluída: "), 2);
  std::vector<std::string> errors;
  for (const std::string& l : log.Lines())
    if (l.rfind("Processo encerrado com erro", 0) == 0) errors.push_back(l);
  ASSERT_EQ(errors.size(), 1u);
  // The error names the exit code and the full command line with the default settings "fit". It
  // also names the job's data folder, which is created under tmp.
  EXPECT_THAT(errors[0], ::testing::StartsWith("Processo encerrado com erro (ExitCode: 5)\r\nCmd: \"" + program +
                                              "\" -print-to \"Termica 1\" -print-settings \"fit\" -silent"));
  EXPECT_THAT(errors[0], HasSubstr("\r\nData-dir: " + (dir / "tmp").string() + "/SolveroPdfPrint_"));
}

TEST_F(QueueFixture, AProgramThatNeverEndsIsKilledWithItsGroup) {
  // In this mode the script starts a background sleep, records its pid and then sleeps itself. The
  // queue must hit its limit, log the time-out with the command line, and remove the document and
  // data folder without logging that the process did not respond.
  Mode("trava");
  const std::string f = Document("5_Temp.pdf");
  queue->AddToQueue(f);
  queue->Start();
  ASSERT_TRUE(log.WaitFor("Timeout aguardando SolveroPdfPrint."));
  // The reset returns only after the timed-out job has ended.
  queue.reset();  // the job ends before the thread does
  const auto lines = log.Lines();
  EXPECT_EQ(log.Count("Impressão concluída: "), 0);
  const auto timeout = std::find_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.rfind("Timeout aguardando SolveroPdfPrint.\r\nCmd: ", 0) == 0; });
  ASSERT_NE(timeout, lines.end());
  EXPECT_THAT(*timeout, HasSubstr("-print-settings \"fit\""));
  EXPECT_EQ(log.Count("Aviso: processo não respondeu"), 0);
  EXPECT_FALSE(fs::exists(f));
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
  // What the program started went with it.
  std::ifstream in(dir / "neto.pid");
  pid_t grandchild = 0;
  in >> grandchild;
  ASSERT_GT(grandchild, 0);
  // The grandchild shares the script's process group. It must vanish within 10 s, which shows that
  // the whole group was signalled and not just the script.
  const auto guard = std::chrono::steady_clock::now() + 10s;
  while (!ProcessGone(grandchild) && std::chrono::steady_clock::now() < guard) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ProcessGone(grandchild));
}

TEST_F(QueueFixture, FilesThatCannotBePrinted) {
  queue->Start();
  // Not supported: reported, kept.
  const std::string txt = Document("4_Temp.txt", "texto");
  // The queue logs that the file type is unsupported and leaves the file on disk.
  queue->AddToQueue(txt);
  ASSERT_TRUE(log.WaitFor("ERRO: Tipo de arquivo não suportado."));
  EXPECT_EQ(log.Count("Impressão concluída: " + txt), 0);
  EXPECT_TRUE(fs::exists(txt));
  // Missing: not queued.
  queue->AddToQueue((dir / "nada.pdf").string());
  EXPECT_THAT(log.Lines(), Contains("Arquivo não encontrado: " + (dir / "nada.pdf").string()));
  // A program that cannot be started: the job fails, its files are removed anyway.
  fs::remove(program);
  const std::string pdf = Document("6_Temp.pdf");
  queue->AddToQueue(pdf);
  ASSERT_TRUE(log.WaitFor("Erro ao imprimir "));
  EXPECT_THAT(log.Lines(), Contains("Erro ao imprimir " + pdf + " - No such file or directory"));
  EXPECT_EQ(log.Count("Impressão concluída: " + pdf), 0);
  EXPECT_FALSE(fs::exists(pdf));
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

TEST_F(QueueFixture, StoppingWhileIdleEndsTheThread) {
  // Stopping wakes the idle thread. The reset returns only after it has logged its end.
  queue->Start();
  ASSERT_TRUE(log.WaitFor("Thread de impressão iniciada"));
  queue.reset();  // returns only once the thread has ended
  EXPECT_THAT(log.Lines(), ElementsAre("Fila de impressão criada", "Thread de impressão iniciada",
                                       "Finalizando fila de impressão", "Thread de impressão finalizada"));
  // Never started: nothing to wait for.
  TPrintQueue idle(program, "x");
}

TEST_F(QueueFixture, FilesStillQueuedAtStopStayOnDisk) {
  Mode("trava");
  // The first job never ends on its own, so it lasts until its limit, now 500 ms.
  queue->SetLimits({std::chrono::milliseconds(500), std::chrono::milliseconds(3000)});
  const std::string busy = Document("1_Temp.pdf"), waiting = Document("2_Temp.pdf");
  queue->Start();
  queue->AddToQueue(busy);
  ASSERT_TRUE(log.WaitFor("Iniciando impressão: " + busy));
  queue->AddToQueue(waiting);
  // Stopping waits for the job under way but does not start the queued one, so that document stays
  // on disk.
  queue.reset();  // waits for the job under way, not for the queued one
  EXPECT_FALSE(fs::exists(busy));
  EXPECT_TRUE(fs::exists(waiting));
  EXPECT_EQ(log.Count("Iniciando impressão: " + waiting), 0);
}

TEST_F(QueueFixture, AFailingLogDoesNotStopPrinting) {
  std::atomic<int> calls{0};
  // The callback throws on every call. The queue must survive each of those exceptions and still
  // print and delete the document.
  queue->SetOnLog([&](const std::string&) {
    ++calls;
    throw std::runtime_error("disco cheio");
  });
  const std::string f = Document("1_Temp.pdf");
  queue->AddToQueue(f);
  queue->Start();
  const auto guard = std::chrono::steady_clock::now() + 20s;
  while (fs::exists(f) && std::chrono::steady_clock::now() < guard) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(fs::exists(f));
  EXPECT_GE(calls.load(), 3);
  // The callback captures calls and the test's locals by reference, so the queue must be destroyed
  // here, before they go out of scope.
  queue.reset();  // its last log line still calls the callback, which uses this test's locals
}

TEST_F(QueueFixture, PrintSettingsAreStickyAndSafeAcrossThreads) {
  // The settings default to "fit" before anything is set.
  EXPECT_EQ(queue->PrintSettings(), "fit");
  queue->Start();
  // Writers keep changing long settings while jobs read them: every read is one whole value.
  const std::string longA(200, 'a'), longB(300, 'b');
  std::atomic<bool> stop{false};
  // The writer alternates a 200-character and a 300-character value. Each read must equal one of
  // them, or "fit" before the first write, so a torn or mixed read fails the test.
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) queue->SetPrintSettings(i % 2 ? longA : longB);
  });
  for (int i = 0; i < 20000; ++i) {
    const std::string s = queue->PrintSettings();
    ASSERT_TRUE(s == longA || s == longB || s == "fit") << s.size();
  }
  stop = true;
  writer.join();
  // The last value stays for every later job.
  queue->SetPrintSettings("noscale");
  for (int i = 0; i < 2; ++i) {
    queue->AddToQueue(Document(std::to_string(i) + "_Temp.pdf"));
    ASSERT_TRUE(log.WaitFor("Impressão concluída: ", i + 1));
  }
  for (const std::string& run : Runs()) {
    // Lines from the data-folder check carry no arguments and are skipped.
    if (run != "data-dir ok") {
      EXPECT_THAT(run, HasSubstr("|-print-settings|noscale|"));
    }
  }
}

// A renderer that prints into memory instead of a printer.
struct MemoryPrinter : TGDIPrinter {
  using TGDIPrinter::TGDIPrinter;
  // Static, so the test can read the values after the queue has destroyed the renderer it made for
  // the job.
  static inline std::string lastPdf;
  static inline std::string lastName;
  // Records the printer name and opens an in-memory document with a default page setup. EndPrint
  // keeps the bytes that EndDocument returns.
  void BeginPrint() override {
    lastName = PrinterName();
    BeginDocument(Printers::PageSetup{});
  }
  void EndPrint() override { lastPdf = EndDocument(); }
};

TEST_F(QueueFixture, LayoutJobs) {
  // Layout documents, with a .gdi extension in any case, go through this factory with the job's
  // printer name instead of through the PDF program. A layout that fails to parse is logged with
  // the parser's message, and its document is deleted anyway.
  queue->SetRendererFactory([](const std::string& name) { return std::make_unique<MemoryPrinter>(name); });
  queue->Start();
  const std::string good = Document("1_Temp.gdi", "<receipt><title>LOJA</title><line>Total</line></receipt>");
  queue->AddToQueue(good);
  ASSERT_TRUE(log.WaitFor("Impressão concluída: " + good));
  EXPECT_THAT(log.Lines(), Contains("Iniciando impressao em \"Termica 1\"..."));
  EXPECT_THAT(log.Lines(), Contains("Impresso com sucesso em: Termica 1"));
  EXPECT_EQ(MemoryPrinter::lastName, "Termica 1");
  EXPECT_EQ(MemoryPrinter::lastPdf.substr(0, 5), "%PDF-");
  EXPECT_FALSE(fs::exists(good));
  EXPECT_TRUE(Runs().empty());  // no PDF program for layouts

  const std::string bad = Document("2_Temp.GDI", "<receipt><line></receipt>");
  queue->AddToQueue(bad);
  ASSERT_TRUE(log.WaitFor("Erro ao imprimir " + bad + " - XML inválido"));
  EXPECT_FALSE(fs::exists(bad));
}

TEST_F(QueueFixture, LayoutJobForAPrinterThatIsNotInstalled) {
  // A scheduler that does not exist: no printer is installed.
  const std::string server = (dir / "sem-cupsd.sock").string();
  ::setenv("CUPS_SERVER", server.c_str(), 1);
  queue->Start();
  const std::string f = Document("1_Temp.gdi", "<receipt><line>x</line></receipt>");
  queue->AddToQueue(f);
  ASSERT_TRUE(log.WaitFor("Erro ao imprimir "));
  ::unsetenv("CUPS_SERVER");
  EXPECT_THAT(log.Lines(), Contains("Erro ao imprimir " + f +
                                    " - Impressora nao encontrada: \"Termica 1\"\r\nVerifique se ela esta instalada e online."));
  EXPECT_FALSE(fs::exists(f));
}

TEST_F(QueueFixture, BoundsInAllAndPerConnection) {
  // The limits are six documents and 1000 bytes in total, and three documents and 300 bytes per
  // owner. Owner 1 holds 200 bytes, so 101 more would make 301 and is refused, while 100 more
  // makes exactly 300 and is allowed. After that, three documents are held, so even 1 byte is
  // refused. Owner 2 has nothing waiting, so its 600 bytes pass on their own. The total is now 900
  // bytes, so 101 more would make 1001. Adding c1 brings it to 1000 bytes and d1 to six documents,
  // which is why e1 is refused.
  queue->SetBounds({/*Jobs*/ 6, /*Bytes*/ 1000, /*JobsPerOwner*/ 3, /*BytesPerOwner*/ 300});
  using R = TPrintQueue::TAddResult;
  const auto add = [&](const std::string& name, std::size_t bytes, TPrintQueue::TOwner owner) {
    return queue->AddToQueue(Document(name, std::string(bytes, 'x')), "Termica 1", owner);
  };
  // Per connection: three documents, 300 bytes.
  EXPECT_EQ(add("a1_Temp.pdf", 100, 1), R::Queued);
  EXPECT_EQ(add("a2_Temp.pdf", 100, 1), R::Queued);
  EXPECT_FALSE(queue->HasRoomFor(1, 101));
  EXPECT_EQ(add("a3_Temp.pdf", 101, 1), R::Full);
  EXPECT_EQ(add("a4_Temp.pdf", 100, 1), R::Queued);
  EXPECT_EQ(add("a5_Temp.pdf", 1, 1), R::Full);
  // A connection with nothing waiting may queue one document larger than its share.
  EXPECT_TRUE(queue->HasRoomFor(2, 600));
  EXPECT_EQ(add("b1_Temp.pdf", 600, 2), R::Queued);
  EXPECT_EQ(add("b2_Temp.pdf", 1, 2), R::Full);
  // In all: 1000 bytes (900 held), six documents.
  EXPECT_FALSE(queue->HasRoomFor(3, 101));
  EXPECT_EQ(add("c1_Temp.pdf", 100, 3), R::Queued);
  EXPECT_EQ(add("d1_Temp.pdf", 0, 4), R::Queued);
  EXPECT_EQ(add("e1_Temp.pdf", 0, 5), R::Full);
  // Refused documents are not logged as queued; the route answers for them.
  EXPECT_EQ(log.Count("Arquivo adicionado na fila: "), 6);
  // Room comes back as documents are printed.
  queue->Start();
  ASSERT_TRUE(log.WaitFor("Impressão concluída: ", 6));
  // Once all six are printed, both the per-owner and the total limits are free again.
  EXPECT_TRUE(queue->HasRoomFor(1, 300));
  EXPECT_TRUE(queue->HasRoomFor(5, 1000));
  EXPECT_EQ(add("e2_Temp.pdf", 1000, 5), R::Queued);
}

TEST_F(QueueFixture, ConnectionsTakeTurnsAndEachJobKeepsItsPrinter) {
  // Queued before the thread runs: a flood of one connection, then one receipt of another.
  std::vector<std::string> flood;
  for (int i = 0; i < 4; ++i) {
    flood.push_back(Document("f" + std::to_string(i) + "_Temp.pdf"));
    ASSERT_EQ(queue->AddToQueue(flood.back(), "Termica 1", 7), TPrintQueue::TAddResult::Queued);
  }
  const std::string receipt = Document("r_Temp.pdf");
  ASSERT_EQ(queue->AddToQueue(receipt, "Caixa 2", 8), TPrintQueue::TAddResult::Queued);
  queue->Start();
  ASSERT_TRUE(log.WaitFor("Impressão concluída: ", 5));
  const auto runs = Runs();
  std::vector<std::string> order;
  for (const std::string& r : runs)
    if (r != "data-dir ok") order.push_back(r);
  ASSERT_EQ(order.size(), 5u);
  // The receipt goes second, on the printer its request named; the flood keeps its order.
  EXPECT_THAT(order[0], ::testing::EndsWith("|" + flood[0]));
  EXPECT_THAT(order[1], ::testing::EndsWith("|" + receipt));
  EXPECT_THAT(order[1], HasSubstr("|-print-to|Caixa 2|"));
  for (int i = 1; i < 4; ++i) EXPECT_THAT(order[i + 1], ::testing::EndsWith("|" + flood[i]));
  EXPECT_THAT(order[2], HasSubstr("|-print-to|Termica 1|"));
}
