// Plain TCP listener standing in for the TLS WebSocket server: it binds and listens on the
// port and closes it on Stop, and does nothing else (connections wait in the backlog).
#include "service/uServerThread.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

struct TServerThread::Impl {
  ServerOptions options;
  std::atomic<int> fd{-1};
  std::atomic<int> port{0};
};

TServerThread::TServerThread(ServerOptions options, IMessageTarget&, LogFunction)
    : fImpl(std::make_unique<Impl>()) {
  fImpl->options = std::move(options);
}

TServerThread::~TServerThread() { Stop(); }

void TServerThread::Start() {
  if (fImpl->fd >= 0 || fImpl->options.port < 0 || fImpl->options.port > 65535) return;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(fImpl->options.port));
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return;
  }
  fImpl->port = ntohs(addr.sin_port);
  fImpl->fd = fd;
}

void TServerThread::Stop() {
  const int fd = fImpl->fd.exchange(-1);
  if (fd >= 0) ::close(fd);
  fImpl->port = 0;
}

bool TServerThread::Listening() const { return fImpl->fd >= 0; }

int TServerThread::BoundPort() const { return fImpl->port; }
