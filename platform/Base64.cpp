// Base64 over OpenSSL's EVP block decoder, with strict checks of the padding around it.
#include "Base64.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace Base64 {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

bool IsAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

bool Decode(std::string_view text, std::string& out) {
  out.clear();
  // Checked first: only the alphabet, at most two "=" and only at the very end, and a length the
  // alphabet can make (never 1 modulo 4).
  std::size_t letters = 0, pads = 0;
  for (char c : text) {
    if (IsSpace(c)) continue;
    if (c == '=') {
      ++pads;
    } else if (IsAlphabet(c) && pads == 0) {
      ++letters;
    } else {
      return false;
    }
  }
  if (pads > 2 || letters % 4 == 1 || (pads > 0 && (letters + pads) % 4 != 0)) return false;
  if (letters == 0) return true;

  // EVP_DecodeBlock wants whole groups of four without white space: the letters go through a
  // small buffer, so a large document is not copied once more before it is decoded.
  out.resize(letters / 4 * 3 + 3);
  std::size_t written = 0;
  char chunk[4096];
  std::size_t used = 0;
  auto flush = [&](std::size_t count) {
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                  reinterpret_cast<const unsigned char*>(chunk), static_cast<int>(count));
    if (n < 0) return false;
    written += static_cast<std::size_t>(n);
    return true;
  };
  for (char c : text) {
    if (!IsAlphabet(c)) continue;
    chunk[used++] = c;
    if (used == sizeof chunk) {
      if (!flush(used)) return out.clear(), false;
      used = 0;
    }
  }
  const std::size_t tail = used % 4;
  const std::size_t padded = tail == 0 ? 0 : 4 - tail;
  for (std::size_t i = 0; i < padded; ++i) chunk[used++] = '=';
  if (used > 0 && !flush(used)) return out.clear(), false;
  // EVP_DecodeBlock counts the padded bytes as output: drop them.
  out.resize(written - padded);
  return true;
}

std::string DecodeOrThrow(std::string_view text) {
  std::string out;
  if (!Decode(text, out)) throw std::runtime_error(kInvalido);
  return out;
}

std::string Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace Base64
