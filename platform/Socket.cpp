// BSD sockets, poll(2) and an eventfd as the stop event.
#include "Socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace Socket {

// POSIX sockets need no start-up, so this always succeeds, and calling it again changes nothing.
bool Init() { return true; }

namespace {

// Kept per thread, so a failed OpenListener on one thread cannot set or clear the flag that
// another thread reads. OpenListener resets it on every call.
thread_local bool tAddressUnavailable = false;

// Creates a socket of the address's family, already non-blocking and close-on-exec, and binds it
// to address:port. Returns the descriptor, or -1 with errno kept from the step that failed.
int Bound(const Address& address, int port) {
  const int family = address.ipv6 ? AF_INET6 : AF_INET;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // SO_REUSEADDR lets a restarted listener bind a port whose earlier connections still linger in
  // TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int rc;
  if (address.ipv6) {
    // Only "::" takes IPv4 connections as well; any other IPv6 address is itself alone.
    const bool any = address.bytes == std::array<unsigned char, 16>{};
    // 0 makes the "::" socket dual-stack. 1 pins any other address to IPv6 alone, whatever the
    // system default is.
    const int v6only = any ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    std::memcpy(&addr.sin6_addr, address.bytes.data(), 16);
    // htons stores the port in network order: 8080 (0x1F90) becomes the bytes 1F 90.
    addr.sin6_port = htons(static_cast<std::uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    std::memcpy(&addr.sin_addr, address.bytes.data(), 4);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc == 0) return fd;
  // errno is saved and restored around close, because close may overwrite it and callers read it
  // through LastErrorText.
  const int err = errno;
  ::close(fd);
  errno = err;
  return -1;
}

}  // namespace

Handle OpenListener(const Address& address, int port) {
  // Cleared first, so a successful call leaves AddressUnavailable false.
  tAddressUnavailable = false;
  const int fd = Bound(address, port);
  if (fd < 0) {
    // Only a missing address (EADDRNOTAVAIL) or an unsupported family (EAFNOSUPPORT) count. Errors
    // such as EADDRINUSE leave the flag false.
    tAddressUnavailable = errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT;
    return kInvalid;
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return kInvalid;
  }
  return fd;
}

bool AddressUnavailable() { return tAddressUnavailable; }

int LocalPort(Handle socket) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // A failure gives 0, which the caller reads as unknown.
  if (::getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  // sockaddr_storage fits either family, and ss_family chooses which layout the port is read from.
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

AcceptResult Accept(Handle listener, Handle& accepted) {
  // accept4 sets the new socket's non-blocking and close-on-exec flags in the same call.
  const int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    // Running out of descriptors or memory is reported separately, so the caller can back off
    // instead of treating the listener as broken.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) return AcceptResult::OutOfResources;
    // An interrupted call, or a peer that reset before it was accepted, counts as nothing pending,
    // so the caller just polls again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
      return AcceptResult::NothingPending;
    return AcceptResult::Failed;
  }
  // TCP_NODELAY sends small frames at once instead of waiting to coalesce them.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  accepted = fd;
  return AcceptResult::Accepted;
}

void Close(Handle socket) {
  // kInvalid is skipped, so closing a socket that was never opened does nothing.
  if (socket != kInvalid) ::close(static_cast<int>(socket));
}

void Shutdown(Handle socket, Direction direction) {
  // Receive maps to SHUT_RD and Send to SHUT_WR. Every other value maps to SHUT_RDWR.
  const int how = direction == Direction::Receive ? SHUT_RD : direction == Direction::Send ? SHUT_WR : SHUT_RDWR;
  ::shutdown(static_cast<int>(socket), how);
}

long ReceiveNow(Handle socket, char* buffer, std::size_t size) {
  while (true) {
    const ssize_t got = ::recv(static_cast<int>(socket), buffer, size, MSG_DONTWAIT);
    if (got >= 0) return static_cast<long>(got);
    // A signal during recv retries instead of reporting -2.
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
  }
}

int Poll(PollItem* items, std::size_t count, int timeoutMs) {
  // Four items or fewer use this stack array. More items use the vector, so the usual small poll
  // allocates nothing.
  pollfd fds[4];
  std::vector<pollfd> many;
  pollfd* p = fds;
  if (count > 4) {
    many.resize(count);
    p = many.data();
  }
  for (std::size_t i = 0; i < count; ++i) {
    p[i].fd = static_cast<int>(items[i].socket);
    p[i].events = static_cast<short>((items[i].read ? POLLIN : 0) | (items[i].write ? POLLOUT : 0));
    p[i].revents = 0;
  }
  const int n = ::poll(p, static_cast<nfds_t>(count), timeoutMs);
  // An interrupted poll returns 0, like a time-out, so callers loop instead of failing.
  if (n < 0) return errno == EINTR ? 0 : -1;
  // Any revents, including POLLHUP, POLLERR or POLLNVAL, marks the item ready, so the caller goes
  // on to read and finds the close or the error.
  for (std::size_t i = 0; i < count; ++i) items[i].ready = p[i].revents != 0;
  return n;
}

std::string LastErrorText() { return std::strerror(errno); }

void IgnoreBrokenPipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // Only this thread's signal mask changes. A write to a closed peer then fails with EPIPE instead
  // of raising SIGPIPE.
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

// The eventfd counter starts at 0, so it is unreadable until Set. If eventfd fails, fHandle is -1
// and Valid returns false.
TStopEvent::TStopEvent() : fHandle(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

TStopEvent::~TStopEvent() { Close(fHandle); }

void TStopEvent::Set() {
  const std::uint64_t one = 1;
  // Adding 1 makes the counter nonzero. Nothing here reads it back, so it stays readable and Poll
  // keeps reporting it ready.
  [[maybe_unused]] const ssize_t n = ::write(static_cast<int>(fHandle), &one, sizeof one);
}

}  // namespace Socket
