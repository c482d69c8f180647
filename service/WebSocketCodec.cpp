// WebSocket handshake and framing as pure functions over bytes; the socket code feeds it.
#include "service/WebSocketCodec.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "platform/Utf8.h"

namespace WebSocketCodec {

namespace {

// The fixed GUID of the WebSocket protocol, appended to the client's key before hashing.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Opcodes of the low nibble of the first frame byte. Text (0x1) is not named; it reaches the
// message path like binary.
constexpr std::uint8_t kOpContinuation = 0x0;
constexpr std::uint8_t kOpBinary = 0x2;
constexpr std::uint8_t kOpClose = 0x8;
constexpr std::uint8_t kOpPing = 0x9;
constexpr std::uint8_t kOpPong = 0xA;

// Blanks as the system's Trim sees them: every control character and the space.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

// Calls fn(line) for each line of the header block, without LF and trailing CR, stopping
// after the empty line. Returns the offset past that line, or nullopt if it never came.
template <typename Fn>
std::optional<std::size_t> ForEachLine(std::string_view text, Fn fn) {
  // Accepts CRLF or bare LF endings. Example: "GET / HTTP/1.1\r\nHost: x\r\n\r\nrest" calls fn
  // twice and returns the offset of "rest".
  std::size_t pos = 0;
  while (true) {
    const std::size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = lf + 1;
    if (line.empty()) return pos;
    fn(line);
  }
}

// Server frames are never masked. The length takes 7 bits, or 126 plus 16 bits, or 127 plus 64
// bits, big-endian. Example: a 300-byte payload gives 126, 0x01, 0x2C.
std::string BuildFrame(std::uint8_t first, std::string_view payload) {
  std::string frame;
  frame.reserve(payload.size() + 10);
  frame.push_back(static_cast<char>(first));
  const std::uint64_t n = payload.size();
  if (n <= 125) {
    frame.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    frame.push_back(static_cast<char>(126));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n & 0xFF));
  } else {
    frame.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  frame.append(payload);
  return frame;
}

}  // namespace

// SHA-1 of key plus GUID, base64-encoded. EVP_EncodeBlock adds no line breaks and returns the
// length without its terminating NUL, for which the buffer has one extra byte.
std::string GenerateSecWebSocketAccept(std::string_view key) {
  std::string input(key);
  input.append(kAcceptGuid);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digestLen = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &digestLen, EVP_sha1(), nullptr) != 1)
    throw std::runtime_error("SHA-1 indisponível");
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> encoded{};
  const int n = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digestLen));
  return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(n));
}

// Offset of the first byte after the header block. While it is nullopt the caller must keep
// reading.
std::optional<std::size_t> HandshakeRequestEnd(std::string_view received) {
  return ForEachLine(received, [](std::string_view) {});
}

HandshakeRequest ParseHandshakeRequest(std::string_view request) {
  HandshakeRequest result;
  bool first = true;
  // The first line counts as the request line only when its first word has no colon. Otherwise it
  // is parsed as a header.
  auto onLine = [&](std::string_view line) {
    if (first) {
      first = false;
      // "GET /path HTTP/1.1": a method is one token without a colon (a header line has one).
      const std::size_t sp1 = line.find(' ');
      if (sp1 != std::string_view::npos && line.substr(0, sp1).find(':') == std::string_view::npos) {
        const std::size_t sp2 = line.find(' ', sp1 + 1);
        result.method = std::string(line.substr(0, sp1));
        // The path runs from after the first space to the second space, or to the end of the line
        // when there is none.
        result.path = std::string(line.substr(sp1 + 1, sp2 == std::string_view::npos ? std::string_view::npos : sp2 - sp1 - 1));
        return;
      }
    }
    // Header names in any letter case (RFC 7230): Node's WebSocket sends them in lower case.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view name = Trim(line.substr(0, colon));
    const std::string_view value = Trim(line.substr(colon + 1));
    // Each Origin header is kept, so a request with several of them is judged on all.
    if (EqualsNoCase(name, "Origin")) result.origins.emplace_back(value);
    if (EqualsNoCase(name, "Sec-WebSocket-Key")) {
      result.key = std::string(value);
      // The presence of the key alone marks the request as an upgrade, even without an Upgrade
      // header.
      result.upgrade = true;
    }
    if (EqualsNoCase(name, "Upgrade")) {
      std::string lower(value);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.find("websocket") != std::string::npos) result.upgrade = true;
    }
  };
  // A block without its empty line is taken as it is: every complete line counts.
  ForEachLine(request, onLine);
  return result;
}

// Items are trimmed and empty ones dropped. "a, ,b" gives a and b, and empty text gives an empty
// list.
std::vector<std::string> SplitOriginList(std::string_view text) {
  std::vector<std::string> list;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view item = Trim(text.substr(0, comma));
    if (!item.empty()) list.emplace_back(item);
    if (comma == std::string_view::npos) return list;
    text.remove_prefix(comma + 1);
  }
}

// An empty allow list admits everything. Otherwise every Origin header must equal some allowed
// entry, ignoring ASCII case. A request with no Origin header passes, since all_of over nothing is
// true.
bool OriginAllowed(const std::vector<std::string>& origins, const std::vector<std::string>& allowed) {
  if (allowed.empty()) return true;
  return std::all_of(origins.begin(), origins.end(), [&](const std::string& origin) {
    return std::any_of(allowed.begin(), allowed.end(),
                       [&](const std::string& a) { return EqualsNoCase(Trim(a), origin); });
  });
}

std::string BuildHandshakeResponse(std::string_view accept) {
  std::string r =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
      "Upgrade\r\nSec-WebSocket-Accept: ";
  r.append(accept);
  r.append(
      "\r\n"
      "Access-Control-Allow-Origin: *\r\n"
      "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
      "Access-Control-Allow-Headers: Content-Type\r\n"
      "Access-Control-Allow-Credentials: true\r\n"
      "\r\n");
  return r;
}

std::string BuildForbiddenResponse() {
  return "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

std::string BuildUpgradeRequiredResponse() {
  constexpr std::string_view kBody = "This service speaks WebSocket (wss://) only.\n";
  return "HTTP/1.1 426 Upgrade Required\r\nUpgrade: websocket\r\nConnection: close\r\n"
         "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(kBody.size()) + "\r\n\r\n" + std::string(kBody);
}

std::string BuildHealthResponse(std::string_view jsonBody) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\nConnection: close\r\n"
         "Content-Length: " +
         std::to_string(jsonBody.size()) + "\r\n\r\n" + std::string(jsonBody);
}

// The query is ignored. "/health?x=1" and "/health/" match, "/healthz" does not.
bool IsHealthPath(std::string_view path) {
  const std::size_t query = path.find('?');
  if (query != std::string_view::npos) path = path.substr(0, query);
  return path == "/health" || path == "/health/";
}

// First bytes: 0x81 is FIN plus text, 0x89 ping, 0x8A pong, 0x88 close.
std::string BuildTextFrame(std::string_view payload) { return BuildFrame(0x81, payload); }

std::string BuildPingFrame(std::string_view payload) { return BuildFrame(0x89, payload); }

std::string BuildPongFrame(std::string_view payload) { return BuildFrame(0x8A, payload); }

std::string BuildCloseFrame() { return BuildFrame(0x88, {}); }

// The status goes big-endian in two bytes. Example: 1000 gives 0x03 0xE8.
std::string BuildCloseFrame(std::uint16_t status) {
  const char body[2] = {static_cast<char>(status >> 8), static_cast<char>(status & 0xFF)};
  return BuildFrame(0x88, std::string_view(body, 2));
}

InflateResult InflateGzip(std::string_view gzip, std::size_t limit) {
  z_stream zs{};
  // 16 + MAX_WBITS: gzip wrapper only.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return {InflateStatus::Invalid, {}, "zlib indisponível"};
  // zlib's next_in is not const, so the cast is needed. inflate only reads the input.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip.data()));
  zs.avail_in = static_cast<uInt>(gzip.size());

  std::string out;
  std::array<char, 64 * 1024> chunk{};
  InflateResult result{InflateStatus::Ok, {}, {}};
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
    zs.avail_out = static_cast<uInt>(chunk.size());
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t produced = chunk.size() - zs.avail_out;
    // Checked before appending, so a result over the limit is never held whole. TooLarge then
    // carries no data.
    if (out.size() + produced > limit) {
      result.status = InflateStatus::TooLarge;
      break;
    }
    out.append(chunk.data(), produced);
    // Bytes after the end of the first gzip member are ignored.
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    // No input left and no progress means the stream was cut off.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      result = {InflateStatus::Invalid, {}, "fluxo gzip incompleto"};
    } else {
      result = {InflateStatus::Invalid, {}, zs.msg != nullptr ? zs.msg : "fluxo gzip inválido"};
    }
    break;
  }
  inflateEnd(&zs);
  // Data is returned only on success; both failures carry an empty string.
  if (result.status == InflateStatus::Ok) result.data = std::move(out);
  return result;
}

bool IsValidUtf8(std::string_view bytes) { return Utf8::IsValid(bytes); }

// Byte i is XORed with key[i % 4]. Eight is a multiple of four, so each word starts in step with
// the key. The test length - i >= 8 cannot overflow as i + 8 could.
void Unmask(char* data, std::size_t length, const unsigned char key[4]) {
  std::uint32_t key32;
  std::memcpy(&key32, key, 4);
  // The key repeated in memory order, so whole words can be XORed whatever the byte order.
  const std::uint64_t key64 = (std::uint64_t{key32} << 32) | key32;
  std::size_t i = 0;
  for (; length - i >= 8; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    word ^= key64;
    std::memcpy(data + i, &word, 8);
  }
  // The remaining 0 to 7 bytes, one at a time, with the same phase.
  for (; i < length; ++i) data[i] = static_cast<char>(data[i] ^ key[i % 4]);
}

namespace {

// A receive buffer starts at this size and is given back once a message larger than
// kKeptBuffer has been taken out of it.
constexpr std::size_t kMinBuffer = 16 * 1024 + 64;
// A buffer that grew above 64 KiB is freed as soon as it empties, so an idle connection does not
// keep it.
constexpr std::size_t kKeptBuffer = 64 * 1024;

// Close codes a peer may send (RFC 6455 7.4): the others are answered as a protocol error.
bool SendableCloseCode(std::uint16_t code) {
  // The private range and the defined codes, except 1004, 1005 and 1006, which a peer must not
  // send.
  if (code >= 3000 && code <= 4999) return true;
  return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

}  // namespace

// maxMessageBytes caps a gathered message and its gzip expansion. A data frame longer than
// directFrameBytes that has not fully arrived bypasses the buffer.
FrameDecoder::FrameDecoder(std::size_t maxMessageBytes, std::size_t directFrameBytes)
    : fMaxMessageBytes(maxMessageBytes), fDirectFrameBytes(directFrameBytes) {}

// Ensures room free bytes after fEnd. It first compacts when the unread bytes plus room fit the
// current capacity, and otherwise allocates max(held + room, kMinBuffer) and copies. Example:
// capacity 16448, begin 10000, end 12000, room 8000: only 4448 are free at the end, but 16448 -
// 2000 >= 8000, so it compacts.
void FrameDecoder::Reserve(std::size_t room) {
  if (fCapacity - fEnd >= room) return;
  const std::size_t held = fEnd - fBegin;
  if (fBegin > 0 && fCapacity - held >= room) {
    std::memmove(fBuffer.get(), fBuffer.get() + fBegin, held);
  } else {
    const std::size_t capacity = std::max(held + room, kMinBuffer);
    auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
    if (held > 0) std::memcpy(bigger.get(), fBuffer.get() + fBegin, held);
    fBuffer = std::move(bigger);
    fCapacity = capacity;
  }
  fBegin = 0;
  fEnd = held;
}

// When everything has been read the offsets restart at 0, so the next frame starts at the buffer's
// head.
void FrameDecoder::Consume(std::size_t n) {
  fBegin += n;
  if (fBegin < fEnd) return;
  fBegin = fEnd = 0;
  if (fCapacity > kKeptBuffer) ReleaseIdle();
}

// Frees only an empty buffer; unread bytes are never dropped.
void FrameDecoder::ReleaseIdle() {
  if (fBegin != fEnd) return;
  fBuffer.reset();
  fCapacity = fBegin = fEnd = 0;
}

// Never grows past the announced length. Example: length 10 MB, 1 MB received, 64 KB more: need is
// about 1.06 MB, but 2 × received wins, so the message grows to start + 2 MB.
void FrameDecoder::GrowDirect(std::size_t more) {
  Direct& d = *fDirect;
  const std::size_t need = std::min(d.length, d.received + more);
  if (fMessage.size() - d.start >= need) return;
  // Doubling what has arrived: a client that announces megabytes and sends little gets little.
  fMessage.resize(d.start + std::min(d.length, std::max({need, 2 * d.received, kDirectRoom})));
}

// Copies at most the frame's missing bytes and returns how many it took. Feed buffers the rest,
// which belongs to the next frame.
std::size_t FrameDecoder::FeedDirect(std::string_view bytes) {
  if (!fDirect) return 0;
  const std::size_t n = std::min(bytes.size(), fDirect->length - fDirect->received);
  GrowDirect(n);
  std::memcpy(fMessage.data() + fDirect->start + fDirect->received, bytes.data(), n);
  fDirect->received += n;
  return n;
}

// Bytes after the end of the stream, a close or a fatal error, are dropped.
void FrameDecoder::Feed(std::string_view bytes) {
  if (fEnded) return;
  bytes.remove_prefix(FeedDirect(bytes));
  if (bytes.empty()) return;
  Reserve(bytes.size());
  std::memcpy(fBuffer.get() + fEnd, bytes.data(), bytes.size());
  fEnd += bytes.size();
}

// The caller reads into the returned span and then reports the count with Commit; Commit must
// follow before the next Space or Feed.
std::span<char> FrameDecoder::Space(std::size_t atLeast) {
  // Never past the large frame's end: what follows it belongs to the buffer.
  if (fDirect && fDirect->received < fDirect->length) {
    GrowDirect(atLeast);
    const std::size_t at = fDirect->start + fDirect->received;
    return {fMessage.data() + at, fMessage.size() - at};
  }
  std::size_t room = atLeast;
  const std::size_t held = fEnd - fBegin;
  // A large frame's buffer grows by doubling what has arrived, not by what its header
  // announces: a client cannot make the server reserve memory it never sends.
  if (fFrameSize > held) room = std::max(room, std::min(fFrameSize - held, held));
  Reserve(room);
  return {fBuffer.get() + fEnd, fCapacity - fEnd};
}

// After the end the buffer is emptied instead, so what the caller wrote is discarded.
void FrameDecoder::Commit(std::size_t n) {
  if (fEnded) {
    fBegin = fEnd = 0;
    return;
  }
  if (fDirect && fDirect->received < fDirect->length) {
    const std::size_t room = fMessage.size() - fDirect->start - fDirect->received;
    // Clamped, so a count larger than the span given by Space cannot move past the frame or the
    // message.
    fDirect->received += std::min({n, fDirect->length - fDirect->received, room});
    return;
  }
  fEnd += std::min(n, fCapacity - fEnd);
}

// Decodes as many frames as the buffer holds until one yields an event. nullopt means more bytes
// are needed, or the stream has ended.
std::optional<FrameEvent> FrameDecoder::Next() {
  using Kind = FrameEvent::Kind;
  while (!fEnded) {
    if (fDirect) {
      if (fDirect->received < fDirect->length) return std::nullopt;
      // The whole direct payload is unmasked at once, in place in fMessage.
      if (fDirect->masked) Unmask(fMessage.data() + fDirect->start, fDirect->length, fDirect->key);
      const bool fin = fDirect->fin;
      fDirect.reset();
      if (!fin) continue;
      if (auto event = FinishMessage()) return event;
      continue;
    }
    char* const frame = fBuffer.get() + fBegin;
    const auto* p = reinterpret_cast<const unsigned char*>(frame);
    const std::size_t avail = fEnd - fBegin;
    // Two bytes are the least header: the flags with opcode, and the mask bit with the 7-bit
    // length.
    if (avail < 2) return std::nullopt;

    const bool fin = (p[0] & 0x80) != 0;
    const std::uint8_t opcode = p[0] & 0x0F;
    const bool masked = (p[1] & 0x80) != 0;
    const std::uint8_t len7 = p[1] & 0x7F;

    std::size_t header = 2;
    std::uint64_t length = len7;
    if (len7 == 126 || len7 == 127) {
      const std::size_t extra = len7 == 126 ? 2 : 8;
      if (avail < header + extra) return std::nullopt;
      length = 0;
      // The extended length is read big-endian.
      for (std::size_t k = 0; k < extra; ++k) length = (length << 8) | p[header + k];
      header += extra;
    }

    // Control frames may come between the fragments of a message, and they do not touch it.
    const bool control = opcode == kOpClose || opcode == kOpPing || opcode == kOpPong;
    const bool gathering = fMessageKind.has_value();
    const char* protocolError = nullptr;
    if (control && length > kMaxControlPayload)
      protocolError = "quadro de controle acima de 125 bytes";
    else if (!control && opcode == kOpContinuation && !gathering)
      protocolError = "continuação sem mensagem iniciada";
    else if (!control && opcode != kOpContinuation && gathering)
      protocolError = "novo quadro de dados no meio de uma mensagem fragmentada";
    // Protocol errors are fatal: the decoder ends and the partial message is freed.
    if (protocolError != nullptr) {
      fEnded = true;
      fMessage = std::string();
      return FrameEvent{Kind::ProtocolError, protocolError, std::nullopt};
    }

    // The limit applies to the whole message, with fragments already gathered counted in.
    const std::uint64_t gathered = control ? 0 : fMessage.size();
    if (length > kMaxFrameLength || gathered + length > fMaxMessageBytes) {
      fEnded = true;
      fMessage = std::string();
      return FrameEvent{Kind::TooLarge,
                        "quadro de " + std::to_string(length) + " bytes (limite " +
                            std::to_string(fMaxMessageBytes) + ")",
                        std::nullopt};
    }

    const unsigned char* key = nullptr;
    if (masked) {
      key = p + header;
      header += 4;
    }
    const std::size_t size = header + static_cast<std::size_t>(length);
    // The header, including the mask key, must be complete before anything else. fFrameSize lets
    // Space reserve enough room.
    if (avail < header) {
      fFrameSize = size;
      return std::nullopt;
    }
    // Only an unfinished data frame above the direct threshold, and within kMaxDirectFrame, takes
    // this path. Smaller frames wait in the buffer.
    if (avail < size && !control && length > fDirectFrameBytes && length <= kMaxDirectFrame) {
      // The payload goes straight into the message from here on.
      const auto n = static_cast<std::size_t>(length);
      // The payload is placed after any fragments already gathered, or at 0 for a new message.
      Direct direct{gathering ? fMessage.size() : 0, n, 0, header, {0, 0, 0, 0}, masked, fin};
      if (masked) std::copy_n(key, 4, direct.key);
      if (!gathering) {
        fMessage = std::string();
        fMessageKind = opcode;
      }
      fDirect = direct;
      FeedDirect(std::string_view(frame + header, avail - header));
      fFrameSize = 0;
      // Everything held belongs to this frame, since avail < size, so the whole buffer is
      // consumed.
      Consume(avail);
      return std::nullopt;
    }
    if (avail < size) {
      fFrameSize = size;
      return std::nullopt;
    }
    fFrameSize = 0;

    char* const payload = frame + header;
    const auto n = static_cast<std::size_t>(length);
    // The payload is unmasked in place inside the receive buffer.
    if (masked) {
      const unsigned char mask[4] = {key[0], key[1], key[2], key[3]};
      Unmask(payload, n, mask);
    }

    if (opcode == kOpClose) {
      std::optional<std::uint16_t> status;
      // A close with fewer than two payload bytes carries no status.
      if (n >= 2)
        status = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                            static_cast<unsigned char>(payload[1]));
      Consume(size);
      // A close ends the decoder, whether or not its code is valid.
      fEnded = true;
      if (status && !SendableCloseCode(*status))
        return FrameEvent{Kind::ProtocolError, "código de fechamento inválido " + std::to_string(*status),
                          std::nullopt};
      return FrameEvent{Kind::Close, {}, status};
    }
    if (opcode == kOpPing || opcode == kOpPong) {
      // The payload is copied before Consume, which may free the buffer.
      FrameEvent event{opcode == kOpPing ? Kind::Ping : Kind::Pong, std::string(payload, n), std::nullopt};
      Consume(size);
      return event;
    }

    if (gathering) {
      fMessage.append(payload, n);
    } else {
      // The first fragment replaces any previous message and records its opcode for the
      // continuations.
      fMessage.assign(payload, n);
      fMessageKind = opcode;
    }
    Consume(size);
    if (!fin) continue;
    if (auto event = FinishMessage()) return event;
  }
  return std::nullopt;
}

std::optional<FrameEvent> FrameDecoder::FinishMessage() {
  const std::uint8_t kind = fMessageKind.value_or(0);
  std::string bytes = std::move(fMessage);
  fMessage = std::string();
  fMessageKind.reset();

  // A binary message that starts with the gzip magic bytes is inflated. Text messages are never
  // inflated.
  if (kind == kOpBinary && bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F &&
      static_cast<unsigned char>(bytes[1]) == 0x8B) {
    InflateResult inflated = InflateGzip(bytes, fMaxMessageBytes);
    // Only an oversize expansion ends the decoder. Invalid gzip reports a DecodeError and decoding
    // goes on.
    if (inflated.status == InflateStatus::TooLarge) {
      fEnded = true;
      return FrameEvent{FrameEvent::Kind::TooLarge,
                        "gzip descompactado acima de " + std::to_string(fMaxMessageBytes) + " bytes", std::nullopt};
    }
    if (inflated.status == InflateStatus::Invalid)
      return FrameEvent{FrameEvent::Kind::DecodeError, "dados gzip inválidos: " + inflated.error, std::nullopt};
    bytes = std::move(inflated.data);
  }
  // An empty message, even after inflation, produces no event.
  if (bytes.empty()) return std::nullopt;
  // Text and binary messages alike must be valid UTF-8.
  if (!IsValidUtf8(bytes)) return FrameEvent{FrameEvent::Kind::DecodeError, "texto UTF-8 inválido", std::nullopt};
  return FrameEvent{FrameEvent::Kind::Message, std::move(bytes), std::nullopt};
}

}  // namespace WebSocketCodec
