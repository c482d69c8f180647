// The service's state as the control manager sees it, changed only by the handlers' outcome.
#include "service/uServiceControl.h"

using ServiceControl::Request;
using ServiceControl::State;

TServiceControl::TServiceControl(TSolveroSiTefService& service, ServiceControl::TSource& source)
    : fService(service), fSource(source) {}

bool TServiceControl::Start() {
  bool started = true;
  fService.ServiceStart(started);
  fState = started ? State::Running : State::Stopped;
  fSource.Report(fState, started ? 0 : 1);
  return started;
}

void TServiceControl::ProcessRequests() {
  while (!Terminated()) {
    const auto request = fSource.Next();
    if (!request) return;
    Dispatch(*request);
  }
}

void TServiceControl::Dispatch(Request request) {
  if (fState == State::Stopped) return;
  switch (request) {
    case Request::Stop: {
      bool stopped = true;
      fService.ServiceStop(stopped);
      if (stopped) fState = State::Stopped;
      break;
    }
    case Request::Pause:
      if (fState == State::Running) {
        bool paused = true;
        fService.ServicePause(paused);
        if (paused) fState = State::Paused;
      }
      break;
    case Request::Continue:
      if (fState == State::Paused) {
        bool continued = true;
        fService.ServiceContinue(continued);
        if (continued) fState = State::Running;
      }
      break;
  }
  // A refused request still gets an answer: the controller waits for one.
  fSource.Report(fState);
}
