// The print queue's thread, its PDF jobs through the external program and its layout jobs.
#include "printing/ntPrintQueue.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/Exception.h"
#include "platform/Guid.h"
#include "platform/Printers.h"
#include "platform/Process.h"
#include "printing/uLayoutParser.h"

namespace fs = std::filesystem;

namespace {

// Drops leading and trailing bytes up to the space character. The unsigned cast keeps UTF-8 bytes
// above 0x7F. For example, " fit\r\n" becomes "fit", and an all-blank string becomes "".
std::string Trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// Lowercases ASCII only: "a.PDF" gives ".pdf", and a name without an extension gives "".
std::string LowerExtension(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// symlink_status does not follow links, so a dangling link counts as existing. Errors give false
// instead of throwing.
bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

TPrintQueue::TPrintQueue(std::string ASumatraPath, std::string APrinterName, TOnPrintLog AOnLog)
    : FSumatraPath(std::move(ASumatraPath)), FPrinterName(std::move(APrinterName)), FOnLog(std::move(AOnLog)) {
  // By default each layout job gets a new renderer for its own printer.
  FRendererFactory = [](const std::string& name) { return std::make_unique<TGDIPrinter>(name); };
  if (FOnLog) DoLog("Fila de impressão criada");
}

TPrintQueue::~TPrintQueue() {
  DoLog("Finalizando fila de impressão");
  // Set before the event is raised, so the woken thread sees the flag and stops after its current
  // job.
  FTerminated = true;
  FEvent.Set();
  if (FThread.joinable()) FThread.join();
}

void TPrintQueue::Start() {
  if (!FThread.joinable()) FThread = std::thread([this] { Execute(); });
}

void TPrintQueue::SetOnLog(TOnPrintLog AOnLog) {
  std::lock_guard<std::mutex> lock(FLogLock);
  FOnLog = std::move(AOnLog);
}

// The callback is copied under the lock and called outside it, so a slow callback, or one that
// calls SetOnLog, does not hold FLogLock.
void TPrintQueue::DoLog(const std::string& AMessage) {
  TOnPrintLog log;
  {
    std::lock_guard<std::mutex> lock(FLogLock);
    log = FOnLog;
  }
  if (!log) return;
  try {
    log(AMessage);
  } catch (...) {
    // A failing log must not stop printing.
  }
}

void TPrintQueue::SetPrintSettings(const std::string& ASettings) {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  FPrintSettings = ASettings;
}

std::string TPrintQueue::PrintSettings() const {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  return FPrintSettings;
}

void TPrintQueue::SetBounds(const TBounds& bounds) {
  std::lock_guard<std::mutex> lock(FCritical);
  FBounds = bounds;
}

bool TPrintQueue::HasRoomFor(TOwner AOwner, std::uint64_t ABytes) const {
  std::lock_guard<std::mutex> lock(FCritical);
  return RoomFor(AOwner, ABytes);
}

// The totals are checked first. An owner with nothing held only meets the totals, so it can queue
// one document of any size within them. For example, with 8 documents per owner and 8 held, the
// answer is no. With 15 MiB held and 2 MiB asked, the total of 17 MiB exceeds 16 MiB, so again no.
bool TPrintQueue::RoomFor(TOwner AOwner, std::uint64_t ABytes) const {
  if (FHeldJobs + 1 > FBounds.Jobs || FHeldBytes + ABytes > FBounds.Bytes) return false;
  const auto held = FHeld.find(AOwner);
  if (held == FHeld.end()) return true;
  return held->second.first + 1 <= FBounds.JobsPerOwner && held->second.second + ABytes <= FBounds.BytesPerOwner;
}

// Owner 0 and the queue's printer; the result is discarded.
void TPrintQueue::AddToQueue(const std::string& AFile) { AddToQueue(AFile, FPrinterName, 0); }

TPrintQueue::TAddResult TPrintQueue::AddToQueue(const std::string& AFile, const std::string& APrinter, TOwner AOwner) {
  try {
    std::error_code ec;
    const auto status = fs::symlink_status(AFile, ec);
    if (!fs::exists(status)) {
      DoLog("Arquivo não encontrado: " + AFile);
      return TAddResult::NotFound;
    }
    // Non-regular files, and sizes that cannot be read, count as 0 bytes.
    const std::uintmax_t size = fs::is_regular_file(status) ? fs::file_size(AFile, ec) : 0;
    const std::uint64_t bytes = ec ? 0 : size;
    {
      // Checked under the same lock as the append: two connections may race for the last room.
      std::lock_guard<std::mutex> lock(FCritical);
      if (!RoomFor(AOwner, bytes)) return TAddResult::Full;
      std::deque<TJob>& mine = FQueue[AOwner];
      // An owner enters FTurns only when its deque goes from empty to non-empty, so it appears
      // there at most once.
      if (mine.empty()) FTurns.push_back(AOwner);
      mine.push_back(TJob{AFile, APrinter, AOwner, bytes});
      // Held counts include the job while it prints and are released only by JobDone.
      auto& held = FHeld[AOwner];
      ++held.first;
      held.second += bytes;
      ++FHeldJobs;
      FHeldBytes += bytes;
    }
    DoLog("Arquivo adicionado na fila: " + AFile);
    // Raised after the lock is released; the thread takes the job under FCritical.
    FEvent.Set();
    return TAddResult::Queued;
  } catch (const std::exception& e) {
    DoLog(std::string("Erro AddToQueue: ") + e.what());
  }
  return TAddResult::NotFound;
}

// Round-robin across owners. A has three jobs and B one, with turns [A,B]. Taking A's first gives
// [B,A]. B's job empties and erases B, leaving [A]. A's other two follow.
bool TPrintQueue::TakeNext(TJob& AJob) {
  std::lock_guard<std::mutex> lock(FCritical);
  if (FTurns.empty()) return false;
  const TOwner owner = FTurns.front();
  FTurns.pop_front();
  std::deque<TJob>& mine = FQueue[owner];
  AJob = std::move(mine.front());
  mine.pop_front();
  // The owner waits for its next turn behind the others.
  if (mine.empty())
    FQueue.erase(owner);
  else
    FTurns.push_back(owner);
  return true;
}

void TPrintQueue::JobDone(const TJob& AJob) {
  std::lock_guard<std::mutex> lock(FCritical);
  auto held = FHeld.find(AJob.Owner);
  if (held != FHeld.end()) {
    --held->second.first;
    held->second.second -= AJob.Bytes;
    // Erased at zero, so RoomFor treats the owner as new again.
    if (held->second.first == 0) FHeld.erase(held);
  }
  --FHeldJobs;
  FHeldBytes -= AJob.Bytes;
}

// ---- The thread ----

void TPrintQueue::Execute() {
  try {
    DoLog("Thread de impressão iniciada");
    while (!FTerminated) {
      // The event is auto-reset: several AddToQueue calls before the wake give a single wake,
      // which is why the inner loop drains the queue.
      FEvent.Wait();
      ++FWakeCount;
      if (FTerminated) break;
      // Everything queued meanwhile is printed before the thread sleeps again.
      TJob job;
      // The flag is checked before each take, so termination leaves the remaining jobs queued.
      while (!FTerminated && TakeNext(job)) {
        try {
          DoLog("Iniciando impressão: " + job.Path);
          if (PrintFile(job)) DoLog("Impressão concluída: " + job.Path);
          // The pause follows each job, and is skipped once termination is asked.
          if (FCooldownMs > 0 && !FTerminated) std::this_thread::sleep_for(std::chrono::milliseconds(FCooldownMs));
        } catch (const std::exception& e) {
          DoLog("Erro ao imprimir " + job.Path + " - " + e.what());
        }
        // Runs after a success or a std::exception alike, so the bounds are always released.
        JobDone(job);
      }
    }
    DoLog("Thread de impressão finalizada");
  } catch (const std::exception& e) {
    DoLog(std::string("Erro fatal thread: ") + e.what());
  }
}

bool TPrintQueue::PrintFile(const TJob& AJob) {
  const std::string ext = LowerExtension(AJob.Path);
  if (ext == ".pdf") return PrintPdf(AJob);
  if (ext == ".gdi") return PrintLayout(AJob);
  DoLog("ERRO: Tipo de arquivo não suportado.");
  return false;
}

// Polls every FollowPoll. Completed returns true, Failed throws its reason, and passing the
// deadline logs and returns false. Termination also returns false. With Follow at 120000 ms, the
// warning says "120 s".
bool TPrintQueue::FollowJob(const Printers::TJobRef& AJob) {
  const auto limit = std::chrono::steady_clock::now() + FLimits.Follow;
  while (!FTerminated) {
    const Printers::TJobOutcome outcome = Printers::JobState(AJob);
    if (outcome.end == Printers::TJobEnd::Completed) return true;
    if (outcome.end == Printers::TJobEnd::Failed) throw Exception(outcome.reason);
    if (std::chrono::steady_clock::now() >= limit) {
      DoLog("Aviso: trabalho " + std::to_string(AJob.id) + " em \"" + AJob.printer + "\" não terminou em " +
            std::to_string(FLimits.Follow.count() / 1000) + " s; a impressão não foi confirmada.");
      return false;
    }
    std::this_thread::sleep_for(FLimits.FollowPoll);
  }
  return false;
}

// ---- PDF jobs ----

TPrintQueue::TCommand TPrintQueue::BuildCommandLine(const std::string& ASettings, const std::string& ADataDir,
                                                    const std::string& AFile, const std::string& APrinter) const {
  const std::string& printer = APrinter.empty() ? FPrinterName : APrinter;
  TCommand cmd;
  // Args go to Process::Start unquoted; Text adds quotes and is only logged.
  cmd.Args = {FSumatraPath, "-print-to", printer};
  cmd.Text = "\"" + FSumatraPath + "\" -print-to \"" + printer + "\"";
  if (!ASettings.empty()) {
    cmd.Args.insert(cmd.Args.end(), {"-print-settings", ASettings});
    cmd.Text += " -print-settings \"" + ASettings + "\"";
  }
  cmd.Args.insert(cmd.Args.end(), {"-silent", "-exit-when-done", "-data-dir", ADataDir, AFile});
  cmd.Text += " -silent -exit-when-done -data-dir \"" + ADataDir + "\" \"" + AFile + "\"";
  return cmd;
}

TPrintQueue::TRunResult TPrintQueue::RunAndWait(const TCommand& ACommand, int& AExitCode) {
  AExitCode = 0;
  Process::StartOptions options;
  // An own process group lets KillGroup end whatever the program started, too.
  options.ownProcessGroup = true;
  options.onlyStandardHandles = true;
  // Process::Start takes the program apart from its arguments, so the first entry is dropped here.
  const std::vector<std::string> args(ACommand.Args.begin() + 1, ACommand.Args.end());
  const std::optional<int> pid = Process::Start(ACommand.Args.front(), args, "", options);
  if (!pid) throw Exception(Process::LastErrorText());

  int code = 0;
  switch (Process::Wait(*pid, FLimits.Run, code)) {
    case Process::WaitResult::Exited:
      AExitCode = code;
      return TRunResult::Exited;
    case Process::WaitResult::TimedOut:
      // Whatever the program started goes with it.
      Process::KillGroup(*pid);
      // If the process still has not exited after AfterKill, it is handed to ReapInBackground
      // instead of holding this thread longer.
      if (Process::Wait(*pid, FLimits.AfterKill, code) != Process::WaitResult::Exited) {
        DoLog("Aviso: processo não respondeu ao TerminateProcess");
        Process::ReapInBackground(*pid);
      }
      return TRunResult::TimedOut;
    case Process::WaitResult::Failed:
      break;
  }
  // Read before KillGroup and ReapInBackground can replace the error.
  const std::string error = Process::LastErrorText();
  Process::KillGroup(*pid);
  Process::ReapInBackground(*pid);
  throw Exception(error);
}

bool TPrintQueue::PrintPdf(const TJob& AJob) {
  const std::string& APath = AJob.Path;
  const std::string base = FTempFolder.empty() ? fs::temp_directory_path().string() : FTempFolder;
  std::string guid = Guid::New();
  // With the dashes removed, the folder is <base>/<kPdfProgramName>_<guid>, a fresh one for each
  // job.
  std::erase(guid, '-');
  const std::string dataDir = (fs::path(base) / (std::string(Printers::kPdfProgramName) + "_" + guid)).string();
  fs::create_directories(dataDir);

  // Removal failures are logged, not thrown, so cleanup in the catch below cannot replace the
  // exception in flight.
  auto cleanup = [&] {
    try {
      if (Exists(dataDir)) fs::remove_all(dataDir);
    } catch (const std::exception& e) {
      DoLog(std::string("Aviso: falha ao remover data-dir temporário: ") + e.what());
    }
    DeleteAfterJob(APath);
  };
  bool printed = false;
  try {
    // Read at each job, so SetPrintSettings affects only jobs that start afterwards.
    const std::string settings = Trim(PrintSettings());
    TCommand cmd = BuildCommandLine(settings, dataDir, APath, AJob.Printer);
    std::string description = "Cmd: " + cmd.Text + "\r\n" + "Data-dir: " + dataDir;
    int exitCode = 0;
    TRunResult result = RunAndWait(cmd, exitCode);
    // Retried once without settings. The empty settings of the retry keep it from repeating.
    if (result == TRunResult::Exited && exitCode == 3 && !settings.empty()) {
      DoLog(std::string("Aviso: ") + Printers::kPdfProgramName + " retornou ExitCode 3 para -print-settings (\"" +
            settings + "\"). Repetindo sem -print-settings.");
      cmd = BuildCommandLine("", dataDir, APath, AJob.Printer);
      description = "Cmd: " + cmd.Text + "\r\n" + "Data-dir: " + dataDir;
      result = RunAndWait(cmd, exitCode);
    }
    if (result == TRunResult::TimedOut) {
      DoLog(std::string("Timeout aguardando ") + Printers::kPdfProgramName + ".\r\n" + description);
    } else if (exitCode != 0 && exitCode != 2) {
      DoLog("Processo encerrado com erro (ExitCode: " + std::to_string(exitCode) + ")\r\n" + description);
    } else {
      // The program tells which job it handed to the printing system, when it can be followed.
      printed = true;
      Printers::TJobRef job;
      std::ifstream in(fs::path(dataDir) / Printers::kJobFileName);
      // The file holds the printer name on its first line, then the job id. For example, "Printer
      // A" followed by "17" follows job 17. A missing file, an unreadable id or an id of 0 or less
      // leaves the job counted as printed without following it.
      if (std::getline(in, job.printer) && (in >> job.id) && job.id > 0) printed = FollowJob(job);
    }
  } catch (...) {
    cleanup();
    throw;
  }
  cleanup();
  return printed;
}

void TPrintQueue::DeleteAfterJob(const std::string& APath) {
  try {
    if (Exists(APath)) fs::remove(APath);
  } catch (const std::exception& e) {
    DoLog(std::string("Aviso: falha ao remover arquivo PDF: ") + e.what());
  }
}

// ---- Layout jobs ----

bool TPrintQueue::PrintLayout(const TJob& AJob) {
  std::unique_ptr<TGDIPrinter> renderer;
  bool printed = false;
  try {
    renderer = FRendererFactory(AJob.Printer);
    TLayoutParser parser(*renderer);
    DoLog("Iniciando impressao em \"" + AJob.Printer + "\"...");
    // The order is BeginPrint, Initialize, the parse, then EndPrint. The submitted job is asked
    // for only after EndPrint.
    renderer->BeginPrint();
    renderer->Initialize();
    parser.ParseFile(AJob.Path);
    renderer->EndPrint();
    const std::optional<Printers::TJobRef> job = renderer->SubmittedJob();
    // When no job reference is given, the job counts as printed without being followed.
    printed = !job || FollowJob(*job);
    if (printed) DoLog("Impresso com sucesso em: " + AJob.Printer);
  } catch (...) {
    DeleteAfterJob(AJob.Path);
    throw;
  }
  DeleteAfterJob(AJob.Path);
  return printed;
}
