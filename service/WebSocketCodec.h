// WebSocket handshake and framing as pure functions over bytes; the socket code feeds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace WebSocketCodec {

constexpr std::uint16_t kCloseMessageTooBig = 1009;
// Payload lengths are kept in 32-bit signed counts; larger frames are refused outright.
constexpr std::uint64_t kMaxFrameLength = (std::uint64_t{1} << 31) - 1;

// SHA-1 of key + the RFC 6455 GUID, in base64.
std::string GenerateSecWebSocketAccept(std::string_view key);

struct HandshakeRequest {
  // From the last line starting exactly with "Sec-WebSocket-Key:"; empty when none.
  std::string key;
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

std::string BuildTextFrame(std::string_view payload);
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

struct FrameEvent {
  enum class Kind {
    Message,      // data: the message text (never empty)
    Ping,         // data: the payload to echo in a pong
    Close,        // the peer closed
    DecodeError,  // data: the reason; the connection may go on
    TooLarge,     // data: the reason; the connection must be closed with 1009
  };
  Kind kind;
  std::string data;
};

// Incremental frame decoder: bytes go in as they arrive, whole messages and control frames
// come out. Bytes behind a complete frame stay buffered for the next call.
class FrameDecoder {
 public:
  explicit FrameDecoder(std::size_t maxMessageBytes);

  void Feed(std::string_view bytes);
  // The next event, or nullopt when more bytes are needed. After Close or TooLarge the
  // decoder yields nothing more.
  std::optional<FrameEvent> Next();
  // Bytes received but not yet part of a returned event (an unfinished frame once Next()
  // has returned nullopt).
  std::size_t BufferedBytes() const { return fBuffer.size() - fPos; }

 private:
  std::optional<FrameEvent> FinishMessage();

  std::size_t fMaxMessageBytes;
  std::string fBuffer;
  std::size_t fPos = 0;
  std::string fMessage;
  std::optional<std::uint8_t> fMessageKind;  // opcode of the message's first frame
  bool fEnded = false;
};

}  // namespace WebSocketCodec
