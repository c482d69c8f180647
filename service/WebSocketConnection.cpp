// One accepted client: TLS, the WebSocket handshake, message reads and sends, on its own thread.
#include "service/WebSocketConnection.h"

#include <openssl/err.h>

#include <algorithm>
#include <cstdint>
#include <exception>

#include "platform/Memory.h"

namespace {

constexpr std::size_t kMaxHandshakeRequest = 16 * 1024;
// One TLS record holds at most this much.
constexpr std::size_t kReadChunk = 16 * 1024;
// After the server decides to close, unread input is drained for at most this long so that
// the close frame reaches the client instead of being lost to a TCP reset.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr std::size_t kLingerBytes = 1024 * 1024;
// How long the close frame of a stopping server may take to leave.
constexpr std::chrono::milliseconds kStopWriteTime{1000};
// A connection idle this long gives back the memory its last exchange used (receive buffer,
// TLS record buffers, stack pages below the idle wait): a client in the middle of an
// exchange answers sooner, and keeps them.
constexpr std::chrono::milliseconds kIdleShrinkAfter{100};
// After a message this large, a closing connection trims the allocator (an idle one always does).
constexpr std::size_t kLargeMessage = 1024 * 1024;
// Stack kept below the current frame: madvise and its caller run there.
constexpr std::size_t kStackMargin = 4 * 1024;

std::string TlsErrorText() {
  const unsigned long err = ERR_peek_last_error();
  if (err == 0) return "conexão encerrada pelo cliente";
  char text[256];
  ERR_error_string_n(err, text, sizeof text);
  return text;
}

// from + d, with d capped so that "wait forever" durations do not overflow the clock.
std::chrono::steady_clock::time_point Later(std::chrono::steady_clock::time_point from,
                                            std::chrono::milliseconds d) {
  constexpr std::chrono::milliseconds kFarAway = std::chrono::hours(24 * 365 * 10);
  return from + std::min(d, kFarAway);
}

int PollTimeout(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 24LL * 3600 * 1000));
}

}  // namespace

TWebSocketConnection::TWebSocketConnection(Socket::Handle fd, SSL_CTX* ctx, const ServerOptions& options,
                                           IMessageTarget& target, const TServerThread::LogFunction& log,
                                           const TServerThread::LogFunction& handshakeFailed, Socket::Handle stop)
    : fFd(fd),
      fOptions(options),
      fTarget(target),
      fLog(log),
      fHandshakeFailed(handshakeFailed),
      fStopFd(stop),
      fDecoder(options.maxMessageBytes) {
  fSsl = SSL_new(ctx);
  // A Windows SOCKET is a small number too: OpenSSL takes it back from the int.
  if (fSsl != nullptr) SSL_set_fd(fSsl, static_cast<int>(fFd));
}

TWebSocketConnection::~TWebSocketConnection() {
  if (fSsl != nullptr) SSL_free(fSsl);
  Socket::Close(fFd);
}

void TWebSocketConnection::Log(const std::string& text) const {
  if (!fLog) return;
  try {
    fLog(text);
  } catch (...) {
  }
}

void TWebSocketConnection::HandshakeFailed(const std::string& text) const {
  if (!fHandshakeFailed) return Log(text);
  try {
    fHandshakeFailed(text);
  } catch (...) {
  }
}

void TWebSocketConnection::Run() {
  Socket::IgnoreBrokenPipe();

  const auto handshakeDeadline = Later(Clock::now(), fOptions.handshakeTimeout);
  const bool established =
      fSsl != nullptr && AcceptTls(handshakeDeadline) && WebSocketHandshake(handshakeDeadline);
  fPhase = established ? Phase::Idle : Phase::Closing;
  while (established && !fClosed) {
    bool idle;
    {
      std::lock_guard lock(fLock);
      idle = fDecoder.BufferedBytes() == 0 && !fDecoder.Gathering() && SSL_pending(fSsl) == 0;
    }
    // Waiting for the next request does not hold the lock; a frame in progress does.
    if (idle && WaitIdle() != Io::Ok) break;
    std::string message;
    const Io io = NextMessage(std::nullopt, message, true);
    if (io == Io::Timeout) continue;  // only control frames: back to waiting
    if (io != Io::Ok) break;
    if (message.size() >= kLargeMessage) fLargeMessageSeen = true;
    fPhase = Phase::Busy;
    try {
      fTarget.RouteTargeting(*this, message);
      fPhase = Phase::Idle;
    } catch (const std::exception& e) {
      Log(std::string("Erro ao tratar mensagem: ") + e.what() + "; conexão encerrada.");
      break;
    } catch (...) {
      Log("Erro ao tratar mensagem; conexão encerrada.");
      break;
    }
  }
  fPhase = Phase::Closing;
  {
    std::lock_guard lock(fLock);
    Close();
  }
  if (fLargeMessageSeen) Memory::TrimHeap();
  if (!established) return;
  try {
    fTarget.ConnectionClosed(*this);
  } catch (const std::exception& e) {
    Log(std::string("Erro ao encerrar conexão: ") + e.what());
  } catch (...) {
  }
}

void TWebSocketConnection::Shutdown() {
  fClosed = true;
  Socket::Shutdown(fFd, Socket::Direction::Both);
}

void TWebSocketConnection::Evict() { fEvict.Set(); }

bool TWebSocketConnection::Connected() const { return !fClosed; }

bool TWebSocketConnection::SendClientMessage(const std::string& message) {
  std::lock_guard lock(fLock);
  if (fClosed) return false;
  return WriteAll(WebSocketCodec::BuildTextFrame(message));
}

std::optional<std::string> TWebSocketConnection::ReadClientMessage(std::chrono::milliseconds timeout) {
  std::string message;
  if (NextMessage(Later(Clock::now(), timeout), message) != Io::Ok) return std::nullopt;
  return message;
}

bool TWebSocketConnection::DataWaiting() {
  std::lock_guard lock(fLock);
  if (fClosed) return false;
  if (fDecoder.BufferedBytes() > 0 || SSL_pending(fSsl) > 0) return true;
  Socket::PollItem item{fFd, true, false};
  return Socket::Poll(&item, 1, 0) > 0 && item.ready;
}

bool TWebSocketConnection::WaitForData(std::chrono::milliseconds timeout) {
  std::lock_guard lock(fLock);
  if (fClosed) return false;
  if (fDecoder.BufferedBytes() > 0 || SSL_pending(fSsl) > 0) return true;
  return WaitSocket(Wanted::Read, Later(Clock::now(), std::max(timeout, std::chrono::milliseconds(0)))) == Io::Ok;
}

TWebSocketConnection::Io TWebSocketConnection::WaitIdle() {
  bool pinged = false;
  Clock::time_point pongDue{};
  std::optional<Clock::time_point> shrinkAt = Clock::now() + kIdleShrinkAfter;
  while (true) {
    const Clock::time_point due = pinged ? pongDue : Later(fLastReceived.load(), fOptions.idlePingAfter);
    const Io io = WaitSocket(Wanted::Read, shrinkAt ? std::min(due, *shrinkAt) : due);
    if (io != Io::Timeout) return io;
    if (shrinkAt && Clock::now() >= *shrinkAt) {
      shrinkAt.reset();
      {
        std::lock_guard lock(fLock);
        fDecoder.ReleaseIdle();
        SSL_free_buffers(fSsl);  // refused (harmlessly) while TLS holds unread bytes
      }
      Memory::ReleaseUnusedStack(kStackMargin);
      // What was just freed goes back to the system too: the program keeps freed memory
      // while messages follow each other (Memory::TuneForLargeMessages).
      Memory::TrimHeap();
      fLargeMessageSeen = false;
    }
    if (Clock::now() < due) continue;
    std::lock_guard lock(fLock);
    if (fClosed) return Io::Closed;
    if (pinged) {
      Log("Conexão encerrada: cliente não respondeu ao ping.");
      Close();
      return Io::Closed;
    }
    if (!WriteAll(WebSocketCodec::BuildPingFrame({}))) return Io::Closed;
    pinged = true;
    pongDue = Later(Clock::now(), fOptions.pongTimeout);
  }
}

TWebSocketConnection::Io TWebSocketConnection::WaitSocket(Wanted wanted, Deadline deadline) {
  while (!fClosed) {
    Socket::PollItem p[3] = {{fFd, wanted == Wanted::Read, wanted == Wanted::Write}};
    std::size_t count = 1;
    // Both stay ready once set: watched until the server has said why it ends the connection.
    if (!fStopping) {
      if (fStopFd != Socket::kInvalid) p[count++] = {fStopFd, true, false};
      if (fEvict.Valid()) p[count++] = {fEvict.Watch(), true, false};
    }
    const int n = Socket::Poll(p, count, PollTimeout(deadline));
    for (std::size_t i = 1; n > 0 && i < count; ++i) {
      if (!p[i].ready) continue;
      EndByServer(p[i].socket == fStopFd ? WebSocketCodec::kCloseGoingAway : WebSocketCodec::kCloseTryAgainLater);
      return Io::Closed;
    }
    if (n > 0) return Io::Ok;  // readiness, hang-up or error: the next TLS call tells which
    if (n < 0) return Io::Closed;
    if (deadline && Clock::now() >= *deadline) return Io::Timeout;
  }
  return Io::Closed;
}

TWebSocketConnection::TlsStep TWebSocketConnection::Classify(int ret) {
  switch (SSL_get_error(fSsl, ret)) {
    case SSL_ERROR_WANT_READ:
      return TlsStep::WantRead;
    case SSL_ERROR_WANT_WRITE:
      return TlsStep::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return TlsStep::Failed;
    default:
      fTlsBroken = true;  // no further TLS call is allowed after SSL or system errors
      return TlsStep::Failed;
  }
}

bool TWebSocketConnection::AcceptTls(Clock::time_point deadline) {
  while (true) {
    ERR_clear_error();
    const int ret = SSL_accept(fSsl);
    if (ret == 1) {
      fTlsUp = true;
      return true;
    }
    const TlsStep step = Classify(ret);
    if (step == TlsStep::Failed) {
      HandshakeFailed("Falha no handshake TLS: " + TlsErrorText());
      return false;
    }
    const Io io = WaitSocket(step == TlsStep::WantRead ? Wanted::Read : Wanted::Write, deadline);
    if (io == Io::Timeout) HandshakeFailed("Conexão encerrada: handshake não concluído a tempo.");
    if (io != Io::Ok) return false;
  }
}

bool TWebSocketConnection::WebSocketHandshake(Clock::time_point deadline) {
  std::lock_guard lock(fLock);
  std::string received;
  std::optional<std::size_t> end;
  while (!(end = WebSocketCodec::HandshakeRequestEnd(received))) {
    if (received.size() > kMaxHandshakeRequest) {
      HandshakeFailed("Pedido de handshake inválido; conexão encerrada.");
      return false;
    }
    char buffer[2048];
    std::size_t got = 0;
    const Io io = ReadSome(deadline, buffer, sizeof buffer, got);
    if (io == Io::Timeout) HandshakeFailed("Conexão encerrada: handshake não concluído a tempo.");
    if (io != Io::Ok) return false;
    received.append(buffer, got);
  }
  const auto request = WebSocketCodec::ParseHandshakeRequest(std::string_view(received).substr(0, *end));
  if (!request.upgrade) {
    // Plain HTTPS: a monitoring probe gets its answer, anything else is told to upgrade.
    if (request.method == "GET" && WebSocketCodec::IsHealthPath(request.path) && fOptions.healthBody) {
      WriteAll(WebSocketCodec::BuildHealthResponse(fOptions.healthBody()));
    } else {
      // Logged before the answer: a client that has its answer finds the line written.
      HandshakeFailed("Pedido HTTP sem upgrade para WebSocket (" + request.method + " " + request.path.substr(0, 100) +
                      "); respondido 426.");
      WriteAll(WebSocketCodec::BuildUpgradeRequiredResponse());
    }
    return false;
  }
  // Read at every handshake, so that a change of the setting needs no restart.
  std::vector<std::string> allowed;
  if (fOptions.allowedOrigins) {
    try {
      allowed = fOptions.allowedOrigins();
    } catch (const std::exception& e) {
      Log(std::string("Conexão recusada: origens permitidas ilegíveis: ") + e.what());
      WriteAll(WebSocketCodec::BuildForbiddenResponse());
      return false;
    }
  }
  if (!WebSocketCodec::OriginAllowed(request.origins, allowed)) {
    std::string origins;
    for (const auto& o : request.origins) origins += (origins.empty() ? "" : ", ") + o;
    HandshakeFailed("Conexão recusada: origem não permitida (" + origins + ").");
    WriteAll(WebSocketCodec::BuildForbiddenResponse());
    return false;
  }
  // Frames the client sent right behind its request belong to the first message.
  fDecoder.Feed(std::string_view(received).substr(*end));
  if (!WriteAll(WebSocketCodec::BuildHandshakeResponse(WebSocketCodec::GenerateSecWebSocketAccept(request.key))))
    return false;
  fWebSocketUp = true;
  return true;
}

TWebSocketConnection::Io TWebSocketConnection::NextMessage(Deadline deadline, std::string& message, bool untilIdle) {
  using Kind = WebSocketCodec::FrameEvent::Kind;
  std::lock_guard lock(fLock);
  bool readAny = false;
  while (true) {
    while (auto event = fDecoder.Next()) {
      switch (event->kind) {
        case Kind::Message:
          message = std::move(event->data);
          return Io::Ok;
        case Kind::Ping:
          if (!WriteAll(WebSocketCodec::BuildPongFrame(event->data))) return Io::Closed;
          break;
        case Kind::Pong:
          break;
        case Kind::DecodeError:
          Log("Erro na conversão: " + event->data);
          break;
        case Kind::Close:
          // The client's status is echoed (RFC 6455 5.5.1); without one, none is sent.
          CloseWith(event->status);
          Log("Disconectado");
          return Io::Closed;
        case Kind::TooLarge:
          CloseWith(WebSocketCodec::kCloseMessageTooBig);
          Log("Mensagem acima do limite; conexão encerrada.");
          return Io::Closed;
        case Kind::ProtocolError:
          CloseWith(WebSocketCodec::kCloseProtocolError);
          Log("Erro de protocolo WebSocket (" + event->data + "); conexão encerrada.");
          return Io::Closed;
      }
    }
    if (fClosed) return Io::Closed;
    const bool midFrame = fDecoder.BufferedBytes() > 0;
    if (untilIdle && readAny && !midFrame && !fDecoder.Gathering() && SSL_pending(fSsl) == 0) return Io::Timeout;

    // Inside a frame, the client must keep sending; the caller's deadline may be shorter.
    Deadline wait = deadline;
    const auto stallDeadline = Later(fLastReceived.load(), fOptions.frameStallTimeout);
    if (midFrame && (!wait || stallDeadline < *wait)) wait = stallDeadline;

    // Straight into the decoder's buffer: the payload is copied once, into the message.
    const std::span<char> space = fDecoder.Space(kReadChunk);
    std::size_t got = 0;
    const Io io = ReadSome(wait, space.data(), space.size(), got);
    if (io == Io::Ok) {
      fDecoder.Commit(got);
      readAny = true;
      continue;
    }
    if (io == Io::Timeout && !(midFrame && Clock::now() >= stallDeadline)) return Io::Timeout;
    if (io == Io::Timeout) Log("Conexão encerrada: cliente parado no meio de um quadro.");
    Close();
    return Io::Closed;
  }
}

TWebSocketConnection::Io TWebSocketConnection::ReadSome(Deadline deadline, char* buffer, std::size_t capacity,
                                                        std::size_t& got) {
  const int size = static_cast<int>(std::min<std::size_t>(capacity, 1u << 30));
  while (!fClosed) {
    ERR_clear_error();
    const int ret = SSL_read(fSsl, buffer, size);
    if (ret > 0) {
      got = static_cast<std::size_t>(ret);
      fLastReceived = Clock::now();
      return Io::Ok;
    }
    const TlsStep step = Classify(ret);
    if (step == TlsStep::Failed) return Io::Closed;
    const Io io = WaitSocket(step == TlsStep::WantRead ? Wanted::Read : Wanted::Write, deadline);
    if (io != Io::Ok) return io;
  }
  return Io::Closed;
}

bool TWebSocketConnection::WriteAll(std::string_view bytes) {
  std::lock_guard lock(fLock);
  std::size_t done = 0;
  fWriting = true;
  while (done < bytes.size() && !fClosed) {
    ERR_clear_error();
    // Without partial writes SSL_write sends everything or must be retried with the same bytes.
    const int ret = SSL_write(fSsl, bytes.data() + done, static_cast<int>(bytes.size() - done));
    if (ret > 0) {
      done += static_cast<std::size_t>(ret);
      continue;
    }
    const TlsStep step = Classify(ret);
    if (step == TlsStep::Failed) break;
    // A client that stops reading gets as long as one that stops sending.
    const auto limit = fStopping ? kStopWriteTime : fOptions.frameStallTimeout;
    const Io io = WaitSocket(step == TlsStep::WantRead ? Wanted::Read : Wanted::Write, Later(Clock::now(), limit));
    if (io == Io::Timeout) Log("Conexão encerrada: cliente não recebe dados.");
    if (io != Io::Ok) break;
  }
  fWriting = false;
  if (done == bytes.size()) return true;
  Close();
  return false;
}

void TWebSocketConnection::CloseWith(std::optional<std::uint16_t> status) {
  WriteAll(status ? WebSocketCodec::BuildCloseFrame(*status) : WebSocketCodec::BuildCloseFrame());
  Close();
}

void TWebSocketConnection::EndByServer(std::uint16_t status) {
  fStopping = true;
  std::lock_guard lock(fLock);
  if (fClosed) return;
  // A frame cut in the middle cannot be followed by a close frame: the connection just ends.
  // Before the WebSocket is up nothing is owed to the client.
  if (fWebSocketUp && !fWriting) {
    CloseWith(status);
  } else {
    Close(fWebSocketUp);
  }
}

void TWebSocketConnection::Close(bool linger) {
  if (fClosed.exchange(true)) return;
  if (fTlsUp && !fTlsBroken) {
    ERR_clear_error();
    SSL_shutdown(fSsl);  // close_notify, best effort
  }
  Socket::Shutdown(fFd, Socket::Direction::Send);
  const auto until = Clock::now() + kLingerTime;
  std::size_t drained = 0;
  char sink[4096];
  while (linger && drained < kLingerBytes) {
    Socket::PollItem p{fFd, true, false};
    const int n = Socket::Poll(&p, 1, PollTimeout(until));
    if (n < 0) break;
    if (n == 0) {
      if (Clock::now() >= until) break;
      continue;  // interrupted
    }
    const long got = Socket::ReceiveNow(fFd, sink, sizeof sink);
    if (got == -1) continue;
    if (got <= 0) break;
    drained += static_cast<std::size_t>(got);
  }
  Socket::Shutdown(fFd, Socket::Direction::Receive);
  fDecoder.ReleaseIdle();
}
