// Control requests as POSIX signals, read through a signalfd: nothing runs inside a signal handler.
#include "ServiceControl.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ServiceControl {

namespace {

sigset_t ControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
  return set;
}

class TSignalSource final : public TSource {
 public:
  explicit TSignalSource(int fd) : fFd(fd) {}
  ~TSignalSource() override { ::close(fFd); }
  TSignalSource(const TSignalSource&) = delete;
  TSignalSource& operator=(const TSignalSource&) = delete;

  std::optional<Request> Next() override {
    signalfd_siginfo info{};
    while (true) {
      const ssize_t n = ::read(fFd, &info, sizeof info);
      if (n < 0 && errno == EINTR) continue;
      if (n != static_cast<ssize_t>(sizeof info)) return std::nullopt;  // none pending (EAGAIN)
      switch (info.ssi_signo) {
        case SIGTERM:
        case SIGINT:
          return Request::Stop;
        case SIGUSR1:
          return Request::Pause;
        case SIGUSR2:
          return Request::Continue;
        default:
          break;  // not ours: read the next one
      }
    }
  }

  void Wait(std::chrono::milliseconds turn) override {
    pollfd pfd{fFd, POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(turn.count()));
  }

  // systemd sees the process itself; there is nobody to tell.
  void Report(State, int) override {}

 private:
  int fFd;
};

}  // namespace

std::unique_ptr<TSource> Open(const std::string&, std::string& error) {
  const sigset_t set = ControlSignals();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
    error = "pthread_sigmask: falhou";
    return nullptr;
  }
  const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) {
    error = std::string("signalfd: ") + std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<TSignalSource>(fd);
}

}  // namespace ServiceControl
