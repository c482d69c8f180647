// Service control requests carried by POSIX signals, handled on the service's own thread:
// SIGTERM and SIGINT stop, SIGUSR1 pauses, SIGUSR2 continues.
#pragma once

#include "service/uSolveroSiTefService.h"

class TSignalServiceControl final : public IServiceControl {
 public:
  // Blocks the control signals in the calling thread (threads created afterwards inherit the
  // mask, so no other thread ever takes them) and returns a descriptor that reads them; -1 on
  // failure. Call it before any thread is started.
  static int OpenSignalDescriptor();

  // Drives a started service. Takes ownership of signalFd; with -1, requests come only
  // through Dispatch.
  TSignalServiceControl(TSolveroSiTefService& service, int signalFd);
  ~TSignalServiceControl() override;
  TSignalServiceControl(const TSignalServiceControl&) = delete;
  TSignalServiceControl& operator=(const TSignalServiceControl&) = delete;

  bool Terminated() const override { return fState == State::Stopped; }
  void ProcessRequests() override;
  void WaitForRequest(std::chrono::milliseconds turn) override;

  // Runs the handler of one request the way the service control manager allows it: pause only
  // while running, continue only while paused, stop in either state. Other signals are ignored.
  void Dispatch(int signalNumber);

  bool Paused() const { return fState == State::Paused; }

 private:
  enum class State { Running, Paused, Stopped };
  TSolveroSiTefService& fService;
  int fSignalFd;
  State fState = State::Running;
};
