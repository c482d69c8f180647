// Winsock: non-blocking sockets, WSAPoll, and a loopback UDP socket that sends itself one
// datagram as the stop event (WSAPoll watches sockets only).
#include "platform/Socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "WinText.h"

namespace Socket {

namespace {

SOCKET S(Handle h) { return static_cast<SOCKET>(h); }

// The result of ioctlsocket is not checked, so a failure leaves the socket blocking without
// notice.
void SetNonBlocking(SOCKET s) {
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
}

// Per thread, so a listener opened on one thread cannot overwrite the flag another thread is about
// to read through AddressUnavailable.
thread_local bool tAddressUnavailable = false;

// Returns a bound, non-inheritable TCP socket, or INVALID_SOCKET with the failing call's error
// left in WSAGetLastError.
SOCKET Bound(const Address& address, int port) {
  const int family = address.ipv6 ? AF_INET6 : AF_INET;
  const SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return s;
  // Windows' SO_REUSEADDR would let another program take the port over; this keeps it ours.
  const BOOL exclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  int rc;
  if (address.ipv6) {
    // Only "::" takes IPv4 connections as well; any other IPv6 address is itself alone.
    const bool any = address.bytes == std::array<unsigned char, 16>{};
    const DWORD v6only = any ? 0 : 1;
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6only), sizeof v6only);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    // IPv6 copies all 16 bytes of the address. IPv4 copies only the first 4.
    std::memcpy(&addr.sin6_addr, address.bytes.data(), 16);
    // Port 0 lets the system pick a free port; LocalPort reads it back afterwards.
    addr.sin6_port = htons(static_cast<u_short>(port));
    rc = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    std::memcpy(&addr.sin_addr, address.bytes.data(), 4);
    addr.sin_port = htons(static_cast<u_short>(port));
    rc = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc == 0) return s;
  // closesocket may change the error code, so bind's error is saved first and restored afterwards.
  const int error = WSAGetLastError();
  closesocket(s);
  WSASetLastError(error);
  return INVALID_SOCKET;
}

}  // namespace

// call_once starts Winsock once even when several threads call this first at the same time. The
// result is cached, so a failed start is not retried.
bool Init() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    WSADATA data;
    ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;  // never cleaned up: threads may use sockets until exit
  });
  return ok;
}

Handle OpenListener(const Address& address, int port) {
  // Cleared on each call, so the flag always describes this thread's last attempt.
  tAddressUnavailable = false;
  const SOCKET s = Bound(address, port);
  if (s == INVALID_SOCKET) {
    const int error = WSAGetLastError();
    // Set when the address is not on this machine or its family is unsupported, for example when
    // IPv6 is off.
    tAddressUnavailable = error == WSAEADDRNOTAVAIL || error == WSAEAFNOSUPPORT;
    return kInvalid;
  }
  // A non-blocking listener makes Accept report NothingPending, rather than block, when a
  // connection goes away between a poll and the accept.
  SetNonBlocking(s);
  if (listen(s, SOMAXCONN) != 0) {
    const int error = WSAGetLastError();
    closesocket(s);
    WSASetLastError(error);
    return kInvalid;
  }
  return static_cast<Handle>(s);
}

bool AddressUnavailable() { return tAddressUnavailable; }

// Returns 0 when the name cannot be read. The returned family decides which structure holds the
// port.
int LocalPort(Handle socket) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  if (getsockname(S(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

AcceptResult Accept(Handle listener, Handle& accepted) {
  const SOCKET s = accept(S(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    const int error = WSAGetLastError();
    // Running out of sockets or buffers gets its own result, separate from a plain failure.
    if (error == WSAEMFILE || error == WSAENOBUFS) return AcceptResult::OutOfResources;
    // A connection reset before it was accepted is treated like nothing waiting.
    if (error == WSAEWOULDBLOCK || error == WSAEINTR || error == WSAECONNRESET) return AcceptResult::NothingPending;
    return AcceptResult::Failed;
  }
  // Keeps processes started later from inheriting the connection.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  SetNonBlocking(s);
  const BOOL on = TRUE;
  // Disables Nagle's algorithm, so small replies go out at once.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  accepted = static_cast<Handle>(s);
  return AcceptResult::Accepted;
}

void Close(Handle socket) {
  if (socket != kInvalid) closesocket(S(socket));
}

void Shutdown(Handle socket, Direction direction) {
  // Anything other than Receive or Send shuts down both directions.
  const int how = direction == Direction::Receive ? SD_RECEIVE : direction == Direction::Send ? SD_SEND : SD_BOTH;
  shutdown(S(socket), how);
}

long ReceiveNow(Handle socket, char* buffer, std::size_t size) {
  // recv takes an int, so the size is capped at 2^30 to stay positive. The result is bytes read, 0
  // at orderly close, -1 when it would block and -2 on any other error.
  const int got = recv(S(socket), buffer, static_cast<int>(std::min<std::size_t>(size, 1u << 30)), 0);
  if (got >= 0) return got;
  return WSAGetLastError() == WSAEWOULDBLOCK ? -1 : -2;
}

// An interrupted wait returns 0, like a timeout. On any other error the items' ready flags are
// left untouched.
int Poll(PollItem* items, std::size_t count, int timeoutMs) {
  std::vector<WSAPOLLFD> fds(count);
  for (std::size_t i = 0; i < count; ++i) {
    fds[i].fd = S(items[i].socket);
    fds[i].events = static_cast<SHORT>((items[i].read ? POLLRDNORM : 0) | (items[i].write ? POLLWRNORM : 0));
    fds[i].revents = 0;
  }
  const int n = WSAPoll(fds.data(), static_cast<ULONG>(count), timeoutMs);
  if (n < 0) return WSAGetLastError() == WSAEINTR ? 0 : -1;
  // Any returned event counts as ready, including errors and hang-ups, so a failed socket still
  // wakes its reader.
  for (std::size_t i = 0; i < count; ++i) items[i].ready = fds[i].revents != 0;
  return n;
}

std::string LastErrorText() { return WinText::ErrorText(static_cast<DWORD>(WSAGetLastError())); }

// Winsock raises no broken-pipe signal, so there is nothing to ignore.
void IgnoreBrokenPipe() {}

// On any failure the handle keeps its initial value, and Set then does nothing.
TStopEvent::TStopEvent() {
  if (!Init()) return;
  const SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The system picks the port; Set finds it with getsockname.
  addr.sin_port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    closesocket(s);
    return;
  }
  SetNonBlocking(s);
  fHandle = static_cast<Handle>(s);
}

TStopEvent::~TStopEvent() { Close(fHandle); }

// Each call sends another byte to the socket's own address. A failure of getsockname or sendto
// goes unreported.
void TStopEvent::Set() {
  if (fHandle == kInvalid) return;
  sockaddr_in self{};
  int len = sizeof self;
  if (getsockname(S(fHandle), reinterpret_cast<sockaddr*>(&self), &len) != 0) return;
  // Never read: the datagram keeps the socket readable for every later wait.
  const char one = 1;
  sendto(S(fHandle), &one, 1, 0, reinterpret_cast<sockaddr*>(&self), len);
}

}  // namespace Socket
