// WebSocket handshake and framing as pure functions over bytes; the socket code feeds it.
#include "service/WebSocketCodec.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace WebSocketCodec {

namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view kKeyHeader = "Sec-WebSocket-Key:";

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

std::optional<std::size_t> HandshakeRequestEnd(std::string_view received) {
  return ForEachLine(received, [](std::string_view) {});
}

HandshakeRequest ParseHandshakeRequest(std::string_view request) {
  HandshakeRequest result;
  auto onLine = [&](std::string_view line) {
    if (line.substr(0, kKeyHeader.size()) == kKeyHeader) {
      result.key = std::string(Trim(line.substr(kKeyHeader.size())));
      return;
    }
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && EqualsNoCase(Trim(line.substr(0, colon)), "Origin"))
      result.origins.emplace_back(Trim(line.substr(colon + 1)));
  };
  // A block without its empty line is taken as it is: every complete line counts.
  ForEachLine(request, onLine);
  return result;
}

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

std::string BuildTextFrame(std::string_view payload) { return BuildFrame(0x81, payload); }

std::string BuildPongFrame(std::string_view payload) { return BuildFrame(0x8A, payload); }

std::string BuildCloseFrame() { return BuildFrame(0x88, {}); }

std::string BuildCloseFrame(std::uint16_t status) {
  const char body[2] = {static_cast<char>(status >> 8), static_cast<char>(status & 0xFF)};
  return BuildFrame(0x88, std::string_view(body, 2));
}

InflateResult InflateGzip(std::string_view gzip, std::size_t limit) {
  z_stream zs{};
  // 16 + MAX_WBITS: gzip wrapper only.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return {InflateStatus::Invalid, {}, "zlib indisponível"};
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
    if (out.size() + produced > limit) {
      result.status = InflateStatus::TooLarge;
      break;
    }
    out.append(chunk.data(), produced);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      result = {InflateStatus::Invalid, {}, "fluxo gzip incompleto"};
    } else {
      result = {InflateStatus::Invalid, {}, zs.msg != nullptr ? zs.msg : "fluxo gzip inválido"};
    }
    break;
  }
  inflateEnd(&zs);
  if (result.status == InflateStatus::Ok) result.data = std::move(out);
  return result;
}

bool IsValidUtf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

FrameDecoder::FrameDecoder(std::size_t maxMessageBytes) : fMaxMessageBytes(maxMessageBytes) {}

void FrameDecoder::Feed(std::string_view bytes) {
  if (fEnded) return;
  if (fPos == fBuffer.size()) {
    fBuffer.clear();
    fPos = 0;
  } else if (fPos >= 64 * 1024) {
    fBuffer.erase(0, fPos);
    fPos = 0;
  }
  fBuffer.append(bytes);
}

std::optional<FrameEvent> FrameDecoder::Next() {
  while (!fEnded) {
    const auto* p = reinterpret_cast<const unsigned char*>(fBuffer.data()) + fPos;
    const std::size_t avail = fBuffer.size() - fPos;
    if (avail < 2) return std::nullopt;

    const bool fin = (p[0] & 0x80) != 0;
    const std::uint8_t opcode = p[0] & 0x0F;
    const bool masked = (p[1] & 0x80) != 0;
    const std::uint8_t len7 = p[1] & 0x7F;

    if (opcode == kOpClose) {
      fEnded = true;
      return FrameEvent{FrameEvent::Kind::Close, {}};
    }

    std::size_t header = 2;
    std::uint64_t length = len7;
    if (len7 == 126 || len7 == 127) {
      const std::size_t extra = len7 == 126 ? 2 : 8;
      if (avail < header + extra) return std::nullopt;
      length = 0;
      for (std::size_t k = 0; k < extra; ++k) length = (length << 8) | p[header + k];
      header += extra;
    }

    const bool control = opcode == kOpPing || opcode == kOpPong;
    const bool continues = opcode == kOpContinuation && fMessageKind.has_value();
    const std::uint64_t gathered = (!control && continues) ? fMessage.size() : 0;
    if (length > kMaxFrameLength || gathered + length > fMaxMessageBytes) {
      fEnded = true;
      fMessage.clear();
      return FrameEvent{
          FrameEvent::Kind::TooLarge,
          "quadro de " + std::to_string(length) + " bytes (limite " + std::to_string(fMaxMessageBytes) + ")"};
    }

    std::array<unsigned char, 4> mask{};
    if (masked) {
      if (avail < header + 4) return std::nullopt;
      std::copy_n(p + header, 4, mask.begin());
      header += 4;
    }
    if (avail - header < length) return std::nullopt;

    std::string payload(reinterpret_cast<const char*>(p + header), static_cast<std::size_t>(length));
    fPos += header + static_cast<std::size_t>(length);
    if (masked)
      for (std::size_t k = 0; k < payload.size(); ++k)
        payload[k] = static_cast<char>(static_cast<unsigned char>(payload[k]) ^ mask[k % 4]);

    if (opcode == kOpPing) return FrameEvent{FrameEvent::Kind::Ping, std::move(payload)};
    if (opcode == kOpPong) continue;

    if (continues) {
      fMessage.append(payload);
    } else {
      // A new data frame replaces an unfinished message.
      fMessage = std::move(payload);
      fMessageKind = opcode;
    }
    if (!fin) continue;
    if (auto event = FinishMessage()) return event;
  }
  return std::nullopt;
}

std::optional<FrameEvent> FrameDecoder::FinishMessage() {
  const std::uint8_t kind = fMessageKind.value_or(0);
  std::string bytes = std::move(fMessage);
  fMessage.clear();
  fMessageKind.reset();

  if (kind == kOpBinary && bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F &&
      static_cast<unsigned char>(bytes[1]) == 0x8B) {
    InflateResult inflated = InflateGzip(bytes, fMaxMessageBytes);
    if (inflated.status == InflateStatus::TooLarge) {
      fEnded = true;
      return FrameEvent{FrameEvent::Kind::TooLarge,
                        "gzip descompactado acima de " + std::to_string(fMaxMessageBytes) + " bytes"};
    }
    if (inflated.status == InflateStatus::Invalid)
      return FrameEvent{FrameEvent::Kind::DecodeError, "dados gzip inválidos: " + inflated.error};
    bytes = std::move(inflated.data);
  }
  if (bytes.empty()) return std::nullopt;
  if (!IsValidUtf8(bytes)) return FrameEvent{FrameEvent::Kind::DecodeError, "texto UTF-8 inválido"};
  return FrameEvent{FrameEvent::Kind::Message, std::move(bytes)};
}

}  // namespace WebSocketCodec
