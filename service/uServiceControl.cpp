// Signals read through a signalfd: nothing runs inside a signal handler.
#include "service/uServiceControl.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace {

sigset_t ControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
  return set;
}

}  // namespace

int TSignalServiceControl::OpenSignalDescriptor() {
  const sigset_t set = ControlSignals();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  return ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

TSignalServiceControl::TSignalServiceControl(TSolveroSiTefService& service, int signalFd)
    : fService(service), fSignalFd(signalFd) {}

TSignalServiceControl::~TSignalServiceControl() {
  if (fSignalFd >= 0) ::close(fSignalFd);
}

void TSignalServiceControl::ProcessRequests() {
  if (fSignalFd < 0) return;
  signalfd_siginfo info{};
  while (!Terminated()) {
    const ssize_t n = ::read(fSignalFd, &info, sizeof info);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof info)) return;  // none pending (EAGAIN)
    Dispatch(static_cast<int>(info.ssi_signo));
  }
}

void TSignalServiceControl::WaitForRequest(std::chrono::milliseconds turn) {
  if (fSignalFd < 0) {
    std::this_thread::sleep_for(turn);
    return;
  }
  pollfd pfd{fSignalFd, POLLIN, 0};
  ::poll(&pfd, 1, static_cast<int>(turn.count()));
}

void TSignalServiceControl::Dispatch(int signalNumber) {
  if (fState == State::Stopped) return;
  switch (signalNumber) {
    case SIGTERM:
    case SIGINT: {
      bool stopped = true;
      fService.ServiceStop(stopped);
      if (stopped) fState = State::Stopped;
      break;
    }
    case SIGUSR1:
      if (fState == State::Running) {
        bool paused = true;
        fService.ServicePause(paused);
        if (paused) fState = State::Paused;
      }
      break;
    case SIGUSR2:
      if (fState == State::Paused) {
        bool continued = true;
        fService.ServiceContinue(continued);
        if (continued) fState = State::Running;
      }
      break;
    default:
      break;
  }
}
