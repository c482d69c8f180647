// One accepted client: TLS, the WebSocket handshake, message reads and sends, on its own thread.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "routes/ClientConnection.h"
#include "service/WebSocketCodec.h"
#include "service/uServerThread.h"

class TWebSocketConnection final : public IClientConnection {
 public:
  // Takes ownership of the accepted socket (non-blocking); ctx must outlive the connection.
  TWebSocketConnection(int fd, SSL_CTX* ctx, const ServerOptions& options, IMessageTarget& target,
                       const TServerThread::LogFunction& log);
  ~TWebSocketConnection() override;
  TWebSocketConnection(const TWebSocketConnection&) = delete;
  TWebSocketConnection& operator=(const TWebSocketConnection&) = delete;

  // Thread body: handshakes, then dispatches every message until the connection ends.
  void Run();
  // From any thread: makes every wait of this connection return and ends it.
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
  // Next decoded message; answers pings, handles close and refusals along the way.
  Io NextMessage(Deadline deadline, std::string& message);
  // Reads what the TLS stream has (at least one byte) and appends it to into.
  Io ReadSome(Deadline deadline, std::string& into);
  bool WriteAll(std::string_view bytes);
  Io WaitSocket(short events, Deadline deadline);
  TlsStep Classify(int ret);
  // Sends close_notify, ends our side and drains the client's side for a moment.
  void Close();
  void Log(const std::string& text) const;

  int fFd;
  SSL* fSsl = nullptr;
  const ServerOptions& fOptions;
  IMessageTarget& fTarget;
  const TServerThread::LogFunction& fLog;

  std::recursive_mutex fLock;  // held around every frame read and write
  WebSocketCodec::FrameDecoder fDecoder;
  Clock::time_point fLastReceived;
  bool fTlsUp = false;
  bool fTlsBroken = false;
  std::atomic<bool> fClosed{false};
};
