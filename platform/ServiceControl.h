// Control requests of a running service: here POSIX signals (SIGTERM and SIGINT stop, SIGUSR1
// pauses, SIGUSR2 continues), on Windows the service control manager. The service host runs
// the handlers; this layer only delivers the requests and reports the state reached.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace ServiceControl {

enum class Request { Stop, Pause, Continue };
enum class State { Running, Paused, Stopped };

class TSource {
 public:
  virtual ~TSource() = default;
  // The next request that has arrived, without waiting.
  virtual std::optional<Request> Next() = 0;
  // Waits up to turn; returns early when a request arrives.
  virtual void Wait(std::chrono::milliseconds turn) = 0;
  // Tells the controller the state the service is in now (Stopped with the process's exit code).
  virtual void Report(State state, int exitCode = 0) = 0;
};

// Connects the process to what controls it. Call before any thread is started: here the control
// signals are blocked in the calling thread, so that every later thread inherits the mask and
// none takes them. On Windows a process started by the service control manager registers with
// it here (the service is reported as starting); one started from a console takes Ctrl+C and
// closing as a stop. nullptr, with error set, when it cannot be done.
std::unique_ptr<TSource> Open(const std::string& serviceName, std::string& error);

// A source with no requests but those pushed into it (tests, and programs driven in process).
class TManualSource final : public TSource {
 public:
  void Push(Request request) { fPending = request; }
  std::optional<Request> Next() override {
    auto r = fPending;
    fPending.reset();
    return r;
  }
  void Wait(std::chrono::milliseconds turn) override { std::this_thread::sleep_for(turn); }
  void Report(State state, int = 0) override { fReported = state; }
  std::optional<State> Reported() const { return fReported; }

 private:
  std::optional<Request> fPending;
  std::optional<State> fReported;
};

}  // namespace ServiceControl
