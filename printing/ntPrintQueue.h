// TPrintQueue: a thread that prints queued documents one after another, so that connection
// threads never wait for a printer. PDF files go through the external PDF program; receipt
// layouts (".gdi") through the layout parser and the renderer. Each file is deleted after its job.
// The queue is bounded (documents and bytes, in all and per connection) and takes the connections
// in turn, so that one connection's flood never holds another's receipt for long. A job the
// printing system lets follow is followed until it ends, and only a completed one counts as printed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Event.h"
#include "platform/Printers.h"
#include "printing/uGDIPrinter.h"

class TPrintQueue {
 public:
  using TOnPrintLog = std::function<void(const std::string& AMessage)>;
  using TRendererFactory = std::function<std::unique_ptr<TGDIPrinter>(const std::string& APrinterName)>;

  // Time limits of a job; tests shorten them.
  struct TLimits {
    std::chrono::milliseconds Run{30000};        // for the PDF program to finish
    std::chrono::milliseconds AfterKill{5000};   // for it to end once killed
    std::chrono::milliseconds Follow{120000};    // for the printing system to finish a job
    std::chrono::milliseconds FollowPoll{200};   // between two looks at a job
  };

  // How much may wait (the job being printed included). A connection that has nothing waiting may
  // always queue one document within the totals.
  struct TBounds {
    std::size_t Jobs = 64;
    std::uint64_t Bytes = 128ull << 20;
    std::size_t JobsPerOwner = 8;
    std::uint64_t BytesPerOwner = 16ull << 20;
  };

  // Who queued a document (a connection); 0 for the queue's own callers.
  using TOwner = std::uintptr_t;
  enum class TAddResult { Queued, NotFound, Full };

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
  // Queues an existing file for the queue's printer; called from connection threads.
  void AddToQueue(const std::string& AFile);
  // Queues an existing file for a printer on behalf of an owner; Full (nothing queued, nothing
  // logged) when it passes the bounds; NotFound when it is missing or cannot be queued (logged).
  TAddResult AddToQueue(const std::string& AFile, const std::string& APrinter, TOwner AOwner);
  // Whether a document of that size would be taken now (asked before it is written to disk).
  bool HasRoomFor(TOwner AOwner, std::uint64_t ABytes) const;

  void SetOnLog(TOnPrintLog AOnLog);
  // The PDF program's print settings for the jobs that start from now on ("fit" at first).
  void SetPrintSettings(const std::string& ASettings);
  std::string PrintSettings() const;
  void SetCooldownMs(std::uint32_t v) { FCooldownMs = v; }
  void SetLimits(const TLimits& limits) { FLimits = limits; }
  void SetBounds(const TBounds& bounds);
  // Where the PDF jobs' data folders are made (the user's temporary folder by default).
  void SetTempFolder(std::string folder) { FTempFolder = std::move(folder); }
  void SetRendererFactory(TRendererFactory factory) { FRendererFactory = std::move(factory); }

  const std::string& SumatraPath() const { return FSumatraPath; }
  const std::string& PrinterName() const { return FPrinterName; }
  // How often the thread has woken from its wait for work.
  int WakeCount() const { return FWakeCount; }

  // The printer is the queue's when empty.
  TCommand BuildCommandLine(const std::string& ASettings, const std::string& ADataDir, const std::string& AFile,
                            const std::string& APrinter = "") const;

 private:
  enum class TRunResult { Exited, TimedOut, Failed };
  struct TJob {
    std::string Path;
    std::string Printer;
    TOwner Owner = 0;
    std::uint64_t Bytes = 0;
  };

  void Execute();
  bool RoomFor(TOwner AOwner, std::uint64_t ABytes) const;  // FCritical held
  bool TakeNext(TJob& AJob);
  void JobDone(const TJob& AJob);
  void DoLog(const std::string& AMessage);
  // True when the document was printed; failures already reported return false, others raise.
  bool PrintFile(const TJob& AJob);
  bool PrintPdf(const TJob& AJob);
  bool PrintLayout(const TJob& AJob);
  // Follows a job until the printing system ends it; raises with its reason when it failed.
  bool FollowJob(const Printers::TJobRef& AJob);
  TRunResult RunAndWait(const TCommand& ACommand, int& AExitCode);
  void DeleteAfterJob(const std::string& APath);

  // Waiting documents, per owner in arrival order; owners take turns in FTurns.
  std::map<TOwner, std::deque<TJob>> FQueue;
  std::deque<TOwner> FTurns;
  // What each owner has waiting or printing, and all together.
  std::map<TOwner, std::pair<std::size_t, std::uint64_t>> FHeld;
  std::size_t FHeldJobs = 0;
  std::uint64_t FHeldBytes = 0;
  TBounds FBounds;
  mutable std::mutex FCritical;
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
