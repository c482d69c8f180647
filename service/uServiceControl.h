// The service's control requests (stop, pause, continue), handled on the service's own thread
// with the handlers of TSolveroSiTefService; the platform delivers them (platform/ServiceControl).
#pragma once

#include "platform/ServiceControl.h"
#include "service/uSolveroSiTefService.h"

class TServiceControl final : public IServiceControl {
 public:
  // Drives the service with the requests of source (which must outlive this object).
  TServiceControl(TSolveroSiTefService& service, ServiceControl::TSource& source);
  TServiceControl(const TServiceControl&) = delete;
  TServiceControl& operator=(const TServiceControl&) = delete;

  // ServiceStart, then the state reached reported to the controller; false when it failed.
  bool Start();

  bool Terminated() const override { return fState == ServiceControl::State::Stopped; }
  void ProcessRequests() override;
  void WaitForRequest(std::chrono::milliseconds turn) override { fSource.Wait(turn); }

  // Runs the handler of one request the way the service control manager allows it: pause only
  // while running, continue only while paused, stop in either state; the state reached is
  // reported.
  void Dispatch(ServiceControl::Request request);

  bool Paused() const { return fState == ServiceControl::State::Paused; }

 private:
  TSolveroSiTefService& fService;
  ServiceControl::TSource& fSource;
  ServiceControl::State fState = ServiceControl::State::Running;
};
