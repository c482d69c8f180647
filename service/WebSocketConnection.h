// One accepted client: TLS, the WebSocket handshake, message reads and sends, on its own thread.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Socket.h"
#include "routes/ClientConnection.h"
#include "service/WebSocketCodec.h"
#include "service/uServerThread.h"

class TWebSocketConnection final : public IClientConnection {
 public:
  // Takes ownership of the accepted socket (non-blocking); ctx must outlive the connection.
  // stop becomes ready when the server stops: every wait of the connection watches it.
  // handshakeFailed hears why a connection ended before its WebSocket was up (the server
  // sums such failures up instead of logging each); log hears everything else.
  TWebSocketConnection(Socket::Handle fd, SSL_CTX* ctx, const ServerOptions& options, IMessageTarget& target,
                       const TServerThread::LogFunction& log, const TServerThread::LogFunction& handshakeFailed,
                       Socket::Handle stop);
  ~TWebSocketConnection() override;
  TWebSocketConnection(const TWebSocketConnection&) = delete;
  TWebSocketConnection& operator=(const TWebSocketConnection&) = delete;

  // Thread body: handshakes, then dispatches every message until the connection ends.
  void Run();
  // From any thread: makes every wait of this connection return and ends it at once, without
  // a close frame (for a connection that did not end on the server's stop event).
  void Shutdown();

  // Where the connection is, for the server that must make room for a new one.
  enum class Phase {
    Handshake,  // TLS or the HTTP upgrade still under way
    Idle,       // WebSocket up, waiting for or reading a message
    Busy,       // a message is being handled
    Closing,    // ending by itself
  };
  Phase CurrentPhase() const { return fPhase; }
  // From any thread: the connection ends at its next wait, with 1013 (try again later) when
  // its WebSocket is up, to make room for a new connection.
  void Evict();

  bool SendClientMessage(const std::string& message) override;
  std::optional<std::string> ReadClientMessage(std::chrono::milliseconds timeout) override;
  bool DataWaiting() override;
  bool WaitForData(std::chrono::milliseconds timeout) override;
  bool Connected() const override;

 private:
  using Clock = std::chrono::steady_clock;
  using Deadline = std::optional<Clock::time_point>;
  enum class Io { Ok, Timeout, Closed };
  enum class TlsStep { Done, WantRead, WantWrite, Failed };

  bool AcceptTls(Clock::time_point deadline);
  bool WebSocketHandshake(Clock::time_point deadline);
  // Waits between messages without holding the lock; pings a silent client and gives up on
  // one that does not answer. Ok when bytes are there to read.
  Io WaitIdle();
  // Next decoded message; answers pings, handles close and refusals along the way. With
  // untilIdle it also returns (Timeout) once the bytes that woke it are used up without a
  // message, so that the caller can go back to waiting without the lock.
  Io NextMessage(Deadline deadline, std::string& message, bool untilIdle = false);
  // Reads what the TLS stream has (at least one byte) into buffer.
  Io ReadSome(Deadline deadline, char* buffer, std::size_t capacity, std::size_t& got);
  bool WriteAll(std::string_view bytes);
  enum class Wanted { Read, Write };
  Io WaitSocket(Wanted wanted, Deadline deadline);
  TlsStep Classify(int ret);
  // The close frame (with status, or none) and then Close().
  void CloseWith(std::optional<std::uint16_t> status);
  // The server ends the connection (stop: 1001; eviction: 1013): the status to the client
  // unless a frame is half written, then Close().
  void EndByServer(std::uint16_t status);
  // Sends close_notify and ends our side; with linger, drains the client's side for a moment
  // so that what was sent last reaches it.
  void Close(bool linger = true);
  void Log(const std::string& text) const;
  void HandshakeFailed(const std::string& text) const;

  Socket::Handle fFd;
  SSL* fSsl = nullptr;
  const ServerOptions& fOptions;
  IMessageTarget& fTarget;
  const TServerThread::LogFunction& fLog;
  const TServerThread::LogFunction& fHandshakeFailed;
  const Socket::Handle fStopFd;
  Socket::TStopEvent fEvict;  // set by Evict
  std::atomic<Phase> fPhase{Phase::Handshake};

  std::recursive_mutex fLock;  // held around every frame read and write
  WebSocketCodec::FrameDecoder fDecoder;
  std::atomic<Clock::time_point> fLastReceived{Clock::now()};  // read by the idle wait without the lock
  bool fTlsUp = false;
  bool fTlsBroken = false;
  bool fWebSocketUp = false;
  bool fWriting = false;   // a frame is partly written
  std::atomic<bool> fStopping{false};  // the server ends the connection (stop or eviction)
  bool fLargeMessageSeen = false;      // since the last idle shrink (which trims anyway)
  std::atomic<bool> fClosed{false};
};
