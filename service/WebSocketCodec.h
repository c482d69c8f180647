// WebSocket handshake and framing as pure functions over bytes; the socket code feeds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace WebSocketCodec {

constexpr std::uint16_t kCloseGoingAway = 1001;
constexpr std::uint16_t kCloseProtocolError = 1002;
constexpr std::uint16_t kCloseMessageTooBig = 1009;
// The server makes room for another connection: the client may connect again.
constexpr std::uint16_t kCloseTryAgainLater = 1013;
// Payload lengths are kept in 32-bit signed counts; larger frames are refused outright.
constexpr std::uint64_t kMaxFrameLength = (std::uint64_t{1} << 31) - 1;
// Ping, pong and close carry at most this many payload bytes.
constexpr std::uint64_t kMaxControlPayload = 125;

// SHA-1 of key + the RFC 6455 GUID, in base64.
std::string GenerateSecWebSocketAccept(std::string_view key);

struct HandshakeRequest {
  // The request line's method and path (query included), e.g. "GET" and "/health".
  std::string method, path;
  // From the last Sec-WebSocket-Key header (name in any letter case); empty when none.
  std::string key;
  // The request asks for a WebSocket: a Sec-WebSocket-Key header, or an Upgrade header naming
  // websocket (header names and the token in any letter case).
  bool upgrade = false;
  // Every Origin header value (header name matched without regard to case).
  std::vector<std::string> origins;
};

// Offset just past the empty line that ends the request header block, or nullopt when the
// block is not complete yet. Lines end with LF; a CR before the LF is dropped.
std::optional<std::size_t> HandshakeRequestEnd(std::string_view received);

HandshakeRequest ParseHandshakeRequest(std::string_view request);

// The INI value allowed_origins ("https://a, https://b") as a list: blanks trimmed, empty
// entries dropped.
std::vector<std::string> SplitOriginList(std::string_view text);

// True when every Origin is in allowed (whole value, case-insensitive) or allowed is empty.
bool OriginAllowed(const std::vector<std::string>& origins, const std::vector<std::string>& allowed);

std::string BuildHandshakeResponse(std::string_view accept);
std::string BuildForbiddenResponse();
// Plain HTTP requests: no upgrade asked (426, naming the protocol to use), and the monitoring
// answer of GET /health (200, a JSON body).
std::string BuildUpgradeRequiredResponse();
std::string BuildHealthResponse(std::string_view jsonBody);
// "/health", "/health?x" and "/health/" name the health check.
bool IsHealthPath(std::string_view path);

std::string BuildTextFrame(std::string_view payload);
std::string BuildPingFrame(std::string_view payload);
std::string BuildPongFrame(std::string_view payload);
// Without status: 0x88 0x00.
std::string BuildCloseFrame();
std::string BuildCloseFrame(std::uint16_t status);

enum class InflateStatus { Ok, TooLarge, Invalid };
struct InflateResult {
  InflateStatus status;
  std::string data;   // inflated bytes when Ok
  std::string error;  // reason when Invalid
};
// Inflates a gzip stream, giving up as soon as the output passes limit.
InflateResult InflateGzip(std::string_view gzip, std::size_t limit);

bool IsValidUtf8(std::string_view bytes);

// XORs data with the 4-byte masking key, the key starting at data[0].
void Unmask(char* data, std::size_t length, const unsigned char key[4]);

struct FrameEvent {
  enum class Kind {
    Message,        // data: the message text (never empty)
    Ping,           // data: the payload to echo in a pong
    Pong,           // the peer answered a ping (data: its payload)
    Close,          // the peer closed; status: its close code, when it sent one
    DecodeError,    // data: the reason; the connection may go on
    TooLarge,       // data: the reason; the connection must be closed with 1009
    ProtocolError,  // data: the reason; the connection must be closed with 1002
  };
  Kind kind;
  std::string data;
  std::optional<std::uint16_t> status;
};

// Incremental frame decoder: bytes go in as they arrive, whole messages and control frames
// come out. Bytes behind a complete frame stay buffered for the next call.
class FrameDecoder {
 public:
  // Data frames longer than directFrameBytes (and not above kMaxDirectFrame) are received
  // straight into the message instead of the buffer: no copy of their payload is made. Room
  // for a payload grows with what has arrived (from kDirectRoom, doubling), never by what a
  // header announces.
  static constexpr std::size_t kDirectFrame = 64 * 1024;
  static constexpr std::size_t kMaxDirectFrame = 8 * 1024 * 1024;
  static constexpr std::size_t kDirectRoom = 16 * 1024;
  explicit FrameDecoder(std::size_t maxMessageBytes, std::size_t directFrameBytes = kDirectFrame);

  void Feed(std::string_view bytes);
  // Room for the next bytes, to read into directly; Commit says how many arrived. It is at the
  // end of the buffer, at least `atLeast` bytes (more when the frame being received is known
  // to need more); or, for a large frame, the rest of its payload inside the message.
  std::span<char> Space(std::size_t atLeast);
  void Commit(std::size_t n);
  // The next event, or nullopt when more bytes are needed. After Close, TooLarge or
  // ProtocolError the decoder yields nothing more.
  std::optional<FrameEvent> Next();
  // Bytes received but not yet part of a returned event (an unfinished frame once Next()
  // has returned nullopt).
  std::size_t BufferedBytes() const { return fEnd - fBegin + (fDirect ? fDirect->header + fDirect->received : 0); }
  // True between the first and the last frame of a fragmented message.
  bool Gathering() const { return fMessageKind.has_value(); }
  // Gives the receive buffer back when nothing is buffered (an idle connection holds none).
  void ReleaseIdle();
  std::size_t Capacity() const { return fCapacity; }
  // Memory the decoder holds for data: its buffer and the message being gathered.
  std::size_t HeldBytes() const { return fCapacity + fMessage.capacity(); }

 private:
  std::optional<FrameEvent> FinishMessage();
  // A large frame whose payload is arriving straight into fMessage.
  struct Direct {
    std::size_t start;     // where its payload begins in fMessage
    std::size_t length;    // payload length announced
    std::size_t received;  // payload bytes already in fMessage (room may follow them)
    std::size_t header;    // bytes of its header
    unsigned char key[4];
    bool masked;
    bool fin;
  };
  std::size_t FeedDirect(std::string_view bytes);
  // Room in the message for at least `more` payload bytes of the large frame beyond those
  // received (never past its end).
  void GrowDirect(std::size_t more);
  void Reserve(std::size_t room);
  void Consume(std::size_t n);

  std::size_t fMaxMessageBytes;
  std::size_t fDirectFrameBytes;
  std::optional<Direct> fDirect;
  std::unique_ptr<char[]> fBuffer;
  std::size_t fCapacity = 0;
  std::size_t fBegin = 0;  // first unread byte
  std::size_t fEnd = 0;    // past the last received byte
  // Whole size (header + payload) of the frame at fBegin once its header is known, else 0.
  std::size_t fFrameSize = 0;
  std::string fMessage;
  std::optional<std::uint8_t> fMessageKind;  // opcode of the message's first frame
  bool fEnded = false;
};

}  // namespace WebSocketCodec
