// TCP sockets of the WebSocket listener: listen on every address, accept, wait for readiness
// together with a stop event, shut down and close. Descriptors here, SOCKETs on Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Socket {

using Handle = std::intptr_t;
inline constexpr Handle kInvalid = -1;

// Once per process before any other call (the socket library on Windows); false when sockets
// cannot be used. Calling it again does nothing.
bool Init();

// A non-blocking socket bound to every local address on port (IPv6 with mapped IPv4
// addresses, or IPv4 alone) and listening; kInvalid when it cannot be opened (LastErrorText).
Handle OpenListener(int port);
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
