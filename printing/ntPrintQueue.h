// TPrintQueue: a thread that prints queued documents one after another, so that connection
// threads never wait for a printer. PDF files go through the external PDF program; receipt
// layouts (".gdi") through the layout parser and the renderer. Each file is deleted after its job.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Event.h"
#include "printing/uGDIPrinter.h"

class TPrintQueue {
 public:
  using TOnPrintLog = std::function<void(const std::string& AMessage)>;
  using TRendererFactory = std::function<std::unique_ptr<TGDIPrinter>(const std::string& APrinterName)>;

  // Time limits of a PDF job; tests shorten them.
  struct TLimits {
    std::chrono::milliseconds Run{30000};         // for the PDF program to finish
    std::chrono::milliseconds AfterKill{5000};    // for it to end once killed
    std::chrono::milliseconds BeforeDelete{500};  // before a printed file is deleted
  };

  struct TCommand {
    std::vector<std::string> Args;  // program first
    std::string Text;               // as a command line, for the log
  };

  // The thread is not running until Start. "Fila de impressão criada" is reported when a log
  // callback is given here.
  TPrintQueue(std::string ASumatraPath, std::string APrinterName, TOnPrintLog AOnLog = {});
  // Reports "Finalizando fila de impressão", ends the thread after its current job and waits for
  // it. Files still queued stay on disk.
  ~TPrintQueue();
  TPrintQueue(const TPrintQueue&) = delete;
  TPrintQueue& operator=(const TPrintQueue&) = delete;

  void Start();
  // Queues an existing file; called from connection threads.
  void AddToQueue(const std::string& AFile);

  void SetOnLog(TOnPrintLog AOnLog);
  // The PDF program's print settings for the jobs that start from now on ("fit" at first).
  void SetPrintSettings(const std::string& ASettings);
  std::string PrintSettings() const;
  void SetCooldownMs(std::uint32_t v) { FCooldownMs = v; }
  void SetLimits(const TLimits& limits) { FLimits = limits; }
  // Where the PDF jobs' data folders are made (the user's temporary folder by default).
  void SetTempFolder(std::string folder) { FTempFolder = std::move(folder); }
  void SetRendererFactory(TRendererFactory factory) { FRendererFactory = std::move(factory); }

  const std::string& SumatraPath() const { return FSumatraPath; }
  const std::string& PrinterName() const { return FPrinterName; }
  // How often the thread has woken from its wait for work.
  int WakeCount() const { return FWakeCount; }

  TCommand BuildCommandLine(const std::string& ASettings, const std::string& ADataDir, const std::string& AFile) const;

 private:
  enum class TRunResult { Exited, TimedOut, Failed };

  void Execute();
  void DoLog(const std::string& AMessage);
  void PrintFile(const std::string& APath);
  void PrintPdf(const std::string& APath);
  void PrintLayout(const std::string& APath);
  TRunResult RunAndWait(const TCommand& ACommand, int& AExitCode);
  void DeleteAfterJob(const std::string& APath);

  std::deque<std::string> FQueue;
  std::mutex FCritical;
  TAutoResetEvent FEvent;
  std::string FSumatraPath;
  std::string FPrinterName;
  std::uint32_t FCooldownMs = 0;
  mutable std::mutex FSettingsLock;
  std::string FPrintSettings = "fit";
  std::mutex FLogLock;
  TOnPrintLog FOnLog;
  TLimits FLimits;
  std::string FTempFolder;
  TRendererFactory FRendererFactory;
  std::atomic<bool> FTerminated{false};
  std::atomic<int> FWakeCount{0};
  std::thread FThread;
};
