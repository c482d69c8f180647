// TCP sockets of the WebSocket listener: listen on an address, accept, wait for readiness
// together with a stop event, shut down and close. Descriptors here, SOCKETs on Windows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Socket {

using Handle = std::intptr_t;
inline constexpr Handle kInvalid = -1;

// Once per process before any other call (the socket library on Windows); false when sockets
// cannot be used. Calling it again does nothing.
bool Init();

// An IP address to listen on.
struct Address {
  bool ipv6 = false;
  std::array<unsigned char, 16> bytes{};  // network order; the first 4 for IPv4
};
// An IPv4 address in dotted form or an IPv6 address (brackets allowed), blanks around it
// ignored; nullopt for anything else (host names included).
std::optional<Address> ParseAddress(std::string_view text);
// The address as text, IPv6 without brackets.
std::string AddressText(const Address& address);
// 127.0.0.0/8, ::1 and IPv4-mapped loopback addresses: reachable from this machine only.
bool IsLoopback(const Address& address);

// A non-blocking socket bound to address:port and listening; the IPv6 "::" takes IPv4
// connections too. kInvalid when it cannot be opened (LastErrorText, AddressUnavailable).
Handle OpenListener(const Address& address, int port);
// The last failed OpenListener of this thread failed because the machine has no such address
// or address family (IPv6 turned off, an interface that is gone).
bool AddressUnavailable();
// The port a socket is bound to; 0 when unknown.
int LocalPort(Handle socket);

enum class AcceptResult { Accepted, NothingPending, OutOfResources, Failed };
// A pending connection, non-blocking and with Nagle's delay off.
AcceptResult Accept(Handle listener, Handle& accepted);

void Close(Handle socket);
enum class Direction { Receive, Send, Both };
void Shutdown(Handle socket, Direction direction);
// Bytes already received, without waiting: > 0 read, 0 the peer closed, -1 none yet, -2 error.
long ReceiveNow(Handle socket, char* buffer, std::size_t size);

struct PollItem {
  Handle socket = kInvalid;
  bool read = false;
  bool write = false;
  bool ready = false;  // set by Poll: readiness, hang-up or error
};
// Waits up to timeoutMs (-1: no limit) until an item is ready. The number of ready items, 0 on
// time-out or interruption, -1 on failure (LastErrorText).
int Poll(PollItem* items, std::size_t count, int timeoutMs);

// Text of the last failure of this thread's socket calls.
std::string LastErrorText();

// A write to a peer that went away must fail, not end the process: call on each thread that
// writes to sockets (nothing to do on Windows).
void IgnoreBrokenPipe();

// A readiness source that Poll can watch with the sockets: once Set, it stays ready.
class TStopEvent {
 public:
  TStopEvent();
  ~TStopEvent();
  TStopEvent(const TStopEvent&) = delete;
  TStopEvent& operator=(const TStopEvent&) = delete;
  bool Valid() const { return fHandle != kInvalid; }
  void Set();
  Handle Watch() const { return fHandle; }

 private:
  Handle fHandle = kInvalid;
};

}  // namespace Socket
