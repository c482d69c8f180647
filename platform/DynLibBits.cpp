// The word size of a library file, so that a 32-bit library met by a 64-bit program (or the
// reverse) is reported as such instead of as a library that would not load.
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "platform/DynLib.h"

namespace DynLib {

namespace {

std::uint32_t Little(const unsigned char* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool ReadAt(std::ifstream& in, std::uint32_t offset, unsigned char* out, std::size_t size) {
  in.clear();
  in.seekg(offset);
  return static_cast<bool>(in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(size)));
}

}  // namespace

int FileBits(const std::string& path) {
  // The name is UTF-8 on every platform.
  std::ifstream in(std::filesystem::path(reinterpret_cast<const char8_t*>(path.c_str())), std::ios::binary);
  unsigned char head[64];
  if (!in || !ReadAt(in, 0, head, sizeof head)) return 0;
  if (head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F')
    return head[4] == 1 ? 32 : head[4] == 2 ? 64 : 0;
  if (head[0] != 'M' || head[1] != 'Z') return 0;
  // The PE header's offset, then the optional header's magic: PE32 or PE32+.
  const std::uint32_t pe = Little(head + 0x3C, 4);
  unsigned char nt[26];
  if (pe > (1u << 20) || !ReadAt(in, pe, nt, sizeof nt)) return 0;
  if (nt[0] != 'P' || nt[1] != 'E' || nt[2] != 0 || nt[3] != 0) return 0;
  const std::uint32_t magic = Little(nt + 24, 2);
  return magic == 0x10B ? 32 : magic == 0x20B ? 64 : 0;
}

std::string WrongBitsText(const std::string& path) {
  const int bits = FileBits(path);
  constexpr int kOwnBits = static_cast<int>(sizeof(void*) * 8);
  if (bits == 0 || bits == kOwnBits) return "";
  const std::size_t slash = path.find_last_of("\\/");
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string b = std::to_string(bits);
  return name + " é uma biblioteca de " + b + " bits; use o serviço de " + b + " bits.";
}

}  // namespace DynLib
