// The service control manager as the source of control requests. As the service framework of
// the system's origin does it, the dispatcher (StartServiceCtrlDispatcher) runs on a thread of its
// own, and the service's handlers run on the thread that opened the source (the main thread):
// the control handler only queues each request and reports it pending.
// Started from a console instead of by the manager, the program runs in the foreground and Ctrl+C,
// Ctrl+Break or closing the console stop it.
#include "platform/ServiceControl.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "WinText.h"

namespace ServiceControl {

namespace {

constexpr DWORD kStartHint = 30000;
// A stop waits for a payment in progress: the sales API's answer (60 s), the undo and the notice.
constexpr DWORD kStopHint = 180000;
constexpr DWORD kPauseHint = 30000;

class TScmSource;
TScmSource* gSource = nullptr;  // the one source of the process, for the manager's callbacks

class TScmSource final : public TSource {
 public:
  explicit TScmSource(std::wstring name) : fName(std::move(name)) {
    fWake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    fDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }

  ~TScmSource() override {
    Report(State::Stopped, 0);  // does nothing when already reported
    if (fDispatcher.joinable()) fDispatcher.join();
    if (fConsole) SetConsoleCtrlHandler(&TScmSource::ConsoleHandler, FALSE);
    gSource = nullptr;
    CloseHandle(fWake);
    CloseHandle(fDone);
  }

  // Starts the dispatcher and waits until the manager has called the service's main function,
  // or until it is clear that no manager started this process.
  bool Connect(std::string& error) {
    fDispatcher = std::thread([this] { Dispatch(); });
    std::unique_lock lock(fLock);
    fConnected.wait(lock, [this] { return fOutcome != Outcome::Waiting; });
    if (fOutcome == Outcome::Failed) {
      error = fError;
      return false;
    }
    return true;
  }

  std::optional<Request> Next() override {
    std::lock_guard lock(fLock);
    if (fQueue.empty()) return std::nullopt;
    const Request r = fQueue.front();
    fQueue.pop_front();
    return r;
  }

  void Wait(std::chrono::milliseconds turn) override {
    {
      std::lock_guard lock(fLock);
      if (!fQueue.empty()) return;
    }
    WaitForSingleObject(fWake, static_cast<DWORD>(turn.count()));
  }

  void Report(State state, int exitCode) override {
    std::lock_guard lock(fLock);
    if (fStopped) return;
    switch (state) {
      case State::Running:
        SetStatus(SERVICE_RUNNING, 0, 0);
        break;
      case State::Paused:
        SetStatus(SERVICE_PAUSED, 0, 0);
        break;
      case State::Stopped:
        fStopped = true;
        SetStatus(SERVICE_STOPPED, static_cast<DWORD>(exitCode), 0);
        SetEvent(fDone);  // the service's main function may return now
        break;
    }
  }

 private:
  enum class Outcome { Waiting, Service, Console, Failed };

  void Dispatch() {
    SERVICE_TABLE_ENTRYW table[] = {{fName.data(), &TScmSource::ServiceMain}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherW(table)) return;  // the manager is done with the service
    const DWORD error = GetLastError();
    std::lock_guard lock(fLock);
    if (fOutcome != Outcome::Waiting) return;
    if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      // Not started by the manager: a console run.
      fConsole = SetConsoleCtrlHandler(&TScmSource::ConsoleHandler, TRUE) != FALSE;
      fOutcome = Outcome::Console;
    } else {
      fError = "StartServiceCtrlDispatcher: " + WinText::ErrorText(error);
      fOutcome = Outcome::Failed;
    }
    fConnected.notify_all();
  }

  static void WINAPI ServiceMain(DWORD, LPWSTR*) {
    TScmSource& self = *gSource;
    {
      std::lock_guard lock(self.fLock);
      self.fStatusHandle = RegisterServiceCtrlHandlerExW(self.fName.c_str(), &TScmSource::Handler, &self);
      if (!self.fStatusHandle) {
        self.fError = "RegisterServiceCtrlHandlerEx: " + WinText::LastErrorText();
        self.fOutcome = Outcome::Failed;
        self.fConnected.notify_all();
        return;
      }
      self.SetStatus(SERVICE_START_PENDING, 0, kStartHint);
      self.fOutcome = Outcome::Service;
      self.fConnected.notify_all();
    }
    // The handlers run on the main thread; this thread only waits for the stop to be reported.
    WaitForSingleObject(self.fDone, INFINITE);
  }

  static DWORD WINAPI Handler(DWORD control, DWORD, LPVOID, LPVOID context) {
    auto& self = *static_cast<TScmSource*>(context);
    switch (control) {
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN:
        self.Queue(Request::Stop, SERVICE_STOP_PENDING, kStopHint);
        return NO_ERROR;
      case SERVICE_CONTROL_PAUSE:
        self.Queue(Request::Pause, SERVICE_PAUSE_PENDING, kPauseHint);
        return NO_ERROR;
      case SERVICE_CONTROL_CONTINUE:
        self.Queue(Request::Continue, SERVICE_CONTINUE_PENDING, kPauseHint);
        return NO_ERROR;
      case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
      default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  static BOOL WINAPI ConsoleHandler(DWORD type) {
    TScmSource* self = gSource;
    if (!self) return FALSE;
    self->Queue(Request::Stop, 0, 0);
    // Closing the console ends the process once this returns: let the stop finish first.
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
      WaitForSingleObject(self->fDone, 5000);
    return TRUE;
  }

  void Queue(Request request, DWORD pending, DWORD hint) {
    {
      std::lock_guard lock(fLock);
      if (fStopped) return;
      fQueue.push_back(request);
      if (pending != 0) SetStatus(pending, 0, hint);
    }
    SetEvent(fWake);
  }

  // Under fLock.
  void SetStatus(DWORD state, DWORD exitCode, DWORD hint) {
    if (!fStatusHandle) return;
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    if (state == SERVICE_RUNNING || state == SERVICE_PAUSED)
      status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;
    if (exitCode != 0) {
      status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
      status.dwServiceSpecificExitCode = exitCode;
    }
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
                         state == SERVICE_PAUSE_PENDING || state == SERVICE_CONTINUE_PENDING;
    status.dwCheckPoint = pending ? ++fCheckPoint : 0;
    status.dwWaitHint = hint;
    SetServiceStatus(fStatusHandle, &status);
  }

  std::wstring fName;
  std::mutex fLock;
  std::condition_variable fConnected;
  Outcome fOutcome = Outcome::Waiting;
  std::string fError;
  std::deque<Request> fQueue;
  HANDLE fWake = nullptr;
  HANDLE fDone = nullptr;
  SERVICE_STATUS_HANDLE fStatusHandle = nullptr;
  DWORD fCheckPoint = 0;
  bool fStopped = false;
  bool fConsole = false;
  std::thread fDispatcher;
};

}  // namespace

std::unique_ptr<TSource> Open(const std::string& serviceName, std::string& error) {
  if (gSource) {
    error = "O controle do serviço já foi aberto.";
    return nullptr;
  }
  auto source = std::make_unique<TScmSource>(WinText::Wide(serviceName));
  gSource = source.get();
  if (!source->Connect(error)) return nullptr;
  return source;
}

}  // namespace ServiceControl
