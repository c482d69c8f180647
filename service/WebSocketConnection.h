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
  TWebSocketConnection(Socket::Handle fd, SSL_CTX* ctx, const ServerOptions& options, IMessageTarget& target,
                       const TServerThread::LogFunction& log, Socket::Handle stop);
  ~TWebSocketConnection() override;
  TWebSocketConnection(const TWebSocketConnection&) = delete;
  TWebSocketConnection& operator=(const TWebSocketConnection&) = delete;

  // Thread body: handshakes, then dispatches every message until the connection ends.
  void Run();
  // From any thread: makes every wait of this connection return and ends it at once, without
  // a close frame (for a connection that did not end on the server's stop event).
  void Shutdown();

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
  // The server is stopping: 1001 to the client unless a frame is half written, then Close().
  void EndForStop();
  // Sends close_notify, ends our side and drains the client's side for a moment.
  void Close();
  void Log(const std::string& text) const;

  Socket::Handle fFd;
  SSL* fSsl = nullptr;
  const ServerOptions& fOptions;
  IMessageTarget& fTarget;
  const TServerThread::LogFunction& fLog;
  const Socket::Handle fStopFd;

  std::recursive_mutex fLock;  // held around every frame read and write
  WebSocketCodec::FrameDecoder fDecoder;
  std::atomic<Clock::time_point> fLastReceived{Clock::now()};  // read by the idle wait without the lock
  bool fTlsUp = false;
  bool fTlsBroken = false;
  bool fWebSocketUp = false;
  bool fWriting = false;   // a frame is partly written
  std::atomic<bool> fStopping{false};  // the stop event was seen
  bool fLargeMessageSeen = false;      // since the last idle shrink (which trims anyway)
  std::atomic<bool> fClosed{false};
};
