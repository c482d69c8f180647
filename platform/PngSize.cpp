// The size a PNG's header states, read before anything is allocated for the picture (both builds).
#include <climits>
#include <cstdint>
#include <stdexcept>

#include "Canvas.h"

namespace Canvas {

namespace {

// PNG stores its integers most significant byte first. Each byte goes through unsigned char so
// that a byte of 0x80 or more is not sign-extended into the upper bits.
std::uint32_t BigEndian32(std::string_view b, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

}  // namespace

void PngSize(std::string_view bytes, int& width, int& height, std::int64_t maxPixels) {
  static constexpr char kSignature[] = "\x89PNG\r\n\x1A\n";
  // 24 bytes reach the end of the height field: the 8-byte signature, the first chunk's length
  // (bytes 8 to 11) and its type (12 to 15), then the width at 16 and the height at 20.
  if (bytes.size() < 24 || bytes.substr(0, 8) != std::string_view(kSignature, 8) || bytes.substr(12, 4) != "IHDR")
    throw std::runtime_error("Os dados não são uma imagem PNG.");
  const std::uint32_t w = BigEndian32(bytes, 16), h = BigEndian32(bytes, 20);
  // Width and height are returned in ints, so each must fit one, and their product must stay
  // within maxPixels: 4000 by 3000 is 12,000,000 pixels.
  if (static_cast<std::int64_t>(w) * h > maxPixels || w > INT_MAX || h > INT_MAX)
    throw std::runtime_error("Imagem PNG grande demais.");
  width = static_cast<int>(w);
  height = static_cast<int>(h);
}

}  // namespace Canvas
