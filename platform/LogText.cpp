// Escapes for log lines and the masking of secrets.
#include "platform/LogText.h"

#include <algorithm>

#include "platform/Utf8.h"

namespace LogText {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHexByte(std::string& out, const char* prefix, unsigned char c) {
  out += prefix;
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

// True when the byte needs an escape whatever the encoding; appends it.
bool EscapeAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '\r':
      out += "\\r";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\t':
      out += "\\t";
      return true;
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) {
    AppendHexByte(out, "\\x", c);
    return true;
  }
  return false;
}

}  // namespace

std::string EscapeControls(std::string_view text, Encoding encoding) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80 || encoding == Encoding::Ansi) {
      if (!EscapeAscii(out, c)) out += static_cast<char>(c);
      ++i;
      continue;
    }
    const std::size_t len = Utf8::SequenceAt(text, i);
    if (len == 0) {
      AppendHexByte(out, "\\x", c);
      ++i;
      continue;
    }
    // U+0080..U+009F are C2 80..C2 9F: controls a terminal may act on.
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (len == 2 && c == 0xC2 && second < 0xA0) {
      AppendHexByte(out, "\\u00", second);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string MaskSecret(std::string_view secret) {
  if (secret.empty()) return {};
  // Whole characters at the ends, never half of a UTF-8 sequence.
  std::size_t count = 0, firstLen = 0, lastStart = 0;
  for (std::size_t i = 0; i < secret.size();) {
    const std::size_t len = std::max<std::size_t>(Utf8::SequenceAt(secret, i), 1);
    if (count == 0) firstLen = len;
    lastStart = i;
    ++count;
    i += len;
  }
  if (count <= kShortSecret) return "****";
  return std::string(secret.substr(0, firstLen)) + "****" + std::string(secret.substr(lastStart));
}

}  // namespace LogText
