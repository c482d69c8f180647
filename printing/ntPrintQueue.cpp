// The print queue's thread, its PDF jobs through the external program and its layout jobs.
#include "printing/ntPrintQueue.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/Exception.h"
#include "platform/Guid.h"
#include "platform/Printers.h"
#include "platform/Process.h"
#include "printing/uLayoutParser.h"

namespace fs = std::filesystem;

namespace {

std::string Trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

std::string LowerExtension(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

TPrintQueue::TPrintQueue(std::string ASumatraPath, std::string APrinterName, TOnPrintLog AOnLog)
    : FSumatraPath(std::move(ASumatraPath)), FPrinterName(std::move(APrinterName)), FOnLog(std::move(AOnLog)) {
  FRendererFactory = [](const std::string& name) { return std::make_unique<TGDIPrinter>(name); };
  if (FOnLog) DoLog("Fila de impressão criada");
}

TPrintQueue::~TPrintQueue() {
  DoLog("Finalizando fila de impressão");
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

void TPrintQueue::AddToQueue(const std::string& AFile) {
  try {
    if (Exists(AFile)) {
      {
        std::lock_guard<std::mutex> lock(FCritical);
        FQueue.push_back(AFile);
      }
      DoLog("Arquivo adicionado na fila: " + AFile);
      FEvent.Set();
    } else {
      DoLog("Arquivo não encontrado: " + AFile);
    }
  } catch (const std::exception& e) {
    DoLog(std::string("Erro AddToQueue: ") + e.what());
  }
}

// ---- The thread ----

void TPrintQueue::Execute() {
  try {
    DoLog("Thread de impressão iniciada");
    while (!FTerminated) {
      FEvent.Wait();
      ++FWakeCount;
      if (FTerminated) break;
      // Everything queued meanwhile is printed before the thread sleeps again.
      while (!FTerminated) {
        std::string path;
        {
          std::lock_guard<std::mutex> lock(FCritical);
          if (FQueue.empty()) break;
          path = std::move(FQueue.front());
          FQueue.pop_front();
        }
        try {
          DoLog("Iniciando impressão: " + path);
          PrintFile(path);
          DoLog("Impressão concluída: " + path);
          if (FCooldownMs > 0 && !FTerminated) std::this_thread::sleep_for(std::chrono::milliseconds(FCooldownMs));
        } catch (const std::exception& e) {
          DoLog("Erro ao imprimir " + path + " - " + e.what());
        }
      }
    }
    DoLog("Thread de impressão finalizada");
  } catch (const std::exception& e) {
    DoLog(std::string("Erro fatal thread: ") + e.what());
  }
}

void TPrintQueue::PrintFile(const std::string& APath) {
  const std::string ext = LowerExtension(APath);
  if (ext == ".pdf")
    PrintPdf(APath);
  else if (ext == ".gdi")
    PrintLayout(APath);
  else
    DoLog("ERRO: Tipo de arquivo não suportado.");
}

// ---- PDF jobs ----

TPrintQueue::TCommand TPrintQueue::BuildCommandLine(const std::string& ASettings, const std::string& ADataDir,
                                                    const std::string& AFile) const {
  TCommand cmd;
  cmd.Args = {FSumatraPath, "-print-to", FPrinterName};
  cmd.Text = "\"" + FSumatraPath + "\" -print-to \"" + FPrinterName + "\"";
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
  options.ownProcessGroup = true;
  options.onlyStandardHandles = true;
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
      if (Process::Wait(*pid, FLimits.AfterKill, code) != Process::WaitResult::Exited) {
        DoLog("Aviso: processo não respondeu ao TerminateProcess");
        Process::ReapInBackground(*pid);
      }
      return TRunResult::TimedOut;
    case Process::WaitResult::Failed:
      break;
  }
  const std::string error = Process::LastErrorText();
  Process::KillGroup(*pid);
  Process::ReapInBackground(*pid);
  throw Exception(error);
}

void TPrintQueue::PrintPdf(const std::string& APath) {
  const std::string base = FTempFolder.empty() ? fs::temp_directory_path().string() : FTempFolder;
  std::string guid = Guid::New();
  std::erase(guid, '-');
  const std::string dataDir = (fs::path(base) / (std::string(Printers::kPdfProgramName) + "_" + guid)).string();
  fs::create_directories(dataDir);

  auto cleanup = [&] {
    try {
      if (Exists(dataDir)) fs::remove_all(dataDir);
    } catch (const std::exception& e) {
      DoLog(std::string("Aviso: falha ao remover data-dir temporário: ") + e.what());
    }
    DeleteAfterJob(APath);
  };
  try {
    const std::string settings = Trim(PrintSettings());
    TCommand cmd = BuildCommandLine(settings, dataDir, APath);
    std::string description = "Cmd: " + cmd.Text + "\r\n" + "Data-dir: " + dataDir;
    int exitCode = 0;
    TRunResult result = RunAndWait(cmd, exitCode);
    if (result == TRunResult::Exited && exitCode == 3 && !settings.empty()) {
      DoLog(std::string("Aviso: ") + Printers::kPdfProgramName + " retornou ExitCode 3 para -print-settings (\"" +
            settings + "\"). Repetindo sem -print-settings.");
      cmd = BuildCommandLine("", dataDir, APath);
      description = "Cmd: " + cmd.Text + "\r\n" + "Data-dir: " + dataDir;
      result = RunAndWait(cmd, exitCode);
    }
    if (result == TRunResult::TimedOut)
      DoLog(std::string("Timeout aguardando ") + Printers::kPdfProgramName + ".\r\n" + description);
    else if (exitCode != 0 && exitCode != 2)
      DoLog("Processo encerrado com erro (ExitCode: " + std::to_string(exitCode) + ")\r\n" + description);
  } catch (...) {
    cleanup();
    throw;
  }
  cleanup();
}

void TPrintQueue::DeleteAfterJob(const std::string& APath) {
  try {
    if (Exists(APath)) {
      std::this_thread::sleep_for(FLimits.BeforeDelete);
      fs::remove(APath);
    }
  } catch (const std::exception& e) {
    DoLog(std::string("Aviso: falha ao remover arquivo PDF: ") + e.what());
  }
}

// ---- Layout jobs ----

void TPrintQueue::PrintLayout(const std::string& APath) {
  std::unique_ptr<TGDIPrinter> renderer;
  try {
    renderer = FRendererFactory(FPrinterName);
    TLayoutParser parser(*renderer);
    DoLog("Iniciando impressao em \"" + FPrinterName + "\"...");
    renderer->BeginPrint();
    renderer->Initialize();
    parser.ParseFile(APath);
    renderer->EndPrint();
    DoLog("Impresso com sucesso em: " + FPrinterName);
  } catch (...) {
    DeleteAfterJob(APath);
    throw;
  }
  DeleteAfterJob(APath);
}
