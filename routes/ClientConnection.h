// What the data module needs of a client connection, and what the server needs of the data
// module. The service implements the first and hands it over with every message; the data
// module implements the second. Nothing here knows about sockets or TLS.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

class IClientConnection {
 public:
  virtual ~IClientConnection() = default;

  // Sends one text message (UTF-8) as one frame; false when the connection is gone.
  virtual bool SendClientMessage(const std::string& message) = 0;

  // The next whole message from this client, waiting up to timeout (a message already being
  // received counts against the same limit). nullopt on timeout or when the connection closed.
  virtual std::optional<std::string> ReadClientMessage(std::chrono::milliseconds timeout) = 0;

  // True when bytes from the client are already waiting to be read.
  virtual bool DataWaiting() = 0;

  // True when bytes from the client are waiting or arrive within timeout (blocks, no polling loop).
  virtual bool WaitForData(std::chrono::milliseconds /*timeout*/) { return DataWaiting(); }

  virtual bool Connected() const = 0;

  // Never the same for two connections of the process, though a new connection may take the
  // memory of one that has gone: what a record of "which connection" keeps.
  std::uint64_t Serial() const { return fSerial; }

 private:
  static std::uint64_t NextSerial() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
  }
  const std::uint64_t fSerial = NextSerial();
};

class IMessageTarget {
 public:
  virtual ~IMessageTarget() = default;

  // One decoded, non-empty message of a client, on that connection's own thread.
  virtual void RouteTargeting(IClientConnection& connection, const std::string& message) = 0;

  // The connection has closed (for any reason), on its own thread.
  virtual void ConnectionClosed(IClientConnection& connection) = 0;

  // True while the connection owns an open session or the running operation: the server never
  // closes it to make room for another. Called from the server's thread, at any time.
  virtual bool ConnectionInUse(const IClientConnection& /*connection*/) { return false; }
};
