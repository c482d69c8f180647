// Reads the version note of an ELF file, treating every byte of it as untrusted.
#include "FileVersion.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <vector>

namespace FileVersion {
namespace {

// Note areas larger than this are not ours; skipping them bounds the memory a corrupt file costs.
constexpr std::uint64_t kMaxNoteArea = 1u << 20;
constexpr std::uint64_t kNoteHeader = 12;

// An open file read with pread: every access is checked against the size seen at open.
class Input {
 public:
  explicit Input(const std::string& path) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is rejected below.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st{};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return;
    size_ = static_cast<std::uint64_t>(st.st_size);
    ok_ = true;
  }
  ~Input() {
    if (fd_ >= 0) ::close(fd_);
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  bool ok() const { return ok_; }

  // Whether [off, off + len) lies inside the file, without overflowing.
  bool Holds(std::uint64_t off, std::uint64_t len) const { return off <= size_ && len <= size_ - off; }

  bool ReadAt(std::uint64_t off, std::uint64_t len, void* out) const {
    if (!ok_ || !Holds(off, len)) return false;
    auto* dst = static_cast<unsigned char*>(out);
    while (len > 0) {
      const ssize_t n = ::pread(fd_, dst, len, static_cast<off_t>(off));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // shrunk since open, or an I/O error
      dst += n;
      off += static_cast<std::uint64_t>(n);
      len -= static_cast<std::uint64_t>(n);
    }
    return true;
  }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  bool ok_ = false;
};

// Converts fields from the file's byte order to the host's.
struct ByteOrder {
  bool swap;
  template <class T>
  T operator()(T v) const {
    static_assert(std::is_unsigned_v<T>);
    if (!swap) return v;
    if constexpr (sizeof(T) == 2) return __builtin_bswap16(v);
    else if constexpr (sizeof(T) == 4) return __builtin_bswap32(v);
    else return __builtin_bswap64(v);
  }
};

struct Elf32 {
  using Ehdr = Elf32_Ehdr;
  using Shdr = Elf32_Shdr;
  using Phdr = Elf32_Phdr;
};
struct Elf64 {
  using Ehdr = Elf64_Ehdr;
  using Shdr = Elf64_Shdr;
  using Phdr = Elf64_Phdr;
};

std::uint64_t AlignUp(std::uint64_t v, std::uint64_t align) { return (v + align - 1) & ~(align - 1); }

// Our note among the notes in [off, off + size); stops at the first malformed entry.
std::optional<Version> FindInNotes(const Input& in, const ByteOrder& order, std::uint64_t off, std::uint64_t size,
                                   std::uint64_t areaAlign) {
  if (size > kMaxNoteArea || !in.Holds(off, size)) return std::nullopt;
  std::vector<unsigned char> area(size);
  if (!in.ReadAt(off, size, area.data())) return std::nullopt;
  // 8-aligned note sections (e.g. GNU properties on 64-bit) pad entries to 8; all others to 4.
  const std::uint64_t align = areaAlign == 8 ? 8 : 4;
  const auto word = [&](std::uint64_t at) {
    std::uint32_t v;
    std::memcpy(&v, area.data() + at, sizeof v);
    return order(v);
  };
  std::uint64_t pos = 0;
  // pos, namesz and descsz stay far below 2^64 (area <= 1 MiB, sizes 32-bit): no overflow.
  while (size - pos >= kNoteHeader) {
    const std::uint64_t namesz = word(pos), descsz = word(pos + 4);
    const std::uint32_t type = word(pos + 8);
    const std::uint64_t name = pos + kNoteHeader;
    const std::uint64_t desc = AlignUp(name + namesz, align);
    if (desc > size || descsz > size - desc) return std::nullopt;
    if (type == kNoteType && namesz == sizeof kNoteOwner && descsz == 8 &&
        std::memcmp(area.data() + name, kNoteOwner, sizeof kNoteOwner) == 0) {
      const std::uint32_t ms = word(desc), ls = word(desc + 4);
      return Version{static_cast<std::uint16_t>(ms >> 16), static_cast<std::uint16_t>(ms & 0xFFFF),
                     static_cast<std::uint16_t>(ls >> 16), static_cast<std::uint16_t>(ls & 0xFFFF)};
    }
    pos = AlignUp(desc + descsz, align);
    if (pos > size) return std::nullopt;
  }
  return std::nullopt;
}

template <class E>
std::optional<Version> FromSections(const Input& in, const ByteOrder& order, const typename E::Ehdr& eh) {
  using Shdr = typename E::Shdr;
  const std::uint64_t shoff = order(eh.e_shoff);
  const std::uint64_t entsize = order(eh.e_shentsize);
  if (entsize < sizeof(Shdr)) return std::nullopt;
  std::uint64_t count = order(eh.e_shnum);
  if (count == 0) {
    // Extended numbering: the real count is in the size of section 0.
    Shdr first;
    if (!in.ReadAt(shoff, sizeof first, &first)) return std::nullopt;
    count = order(first.sh_size);
  }
  // The whole table must lie in the file; this also bounds count.
  if (count == 0 || count > ~std::uint64_t{0} / entsize || !in.Holds(shoff, count * entsize))
    return std::nullopt;
  for (std::uint64_t i = 0; i < count; ++i) {
    Shdr sh;
    if (!in.ReadAt(shoff + i * entsize, sizeof sh, &sh)) return std::nullopt;
    if (order(sh.sh_type) != SHT_NOTE) continue;
    if (auto v = FindInNotes(in, order, order(sh.sh_offset), order(sh.sh_size), order(sh.sh_addralign))) return v;
  }
  return std::nullopt;
}

template <class E>
std::optional<Version> FromSegments(const Input& in, const ByteOrder& order, const typename E::Ehdr& eh) {
  using Phdr = typename E::Phdr;
  const std::uint64_t phoff = order(eh.e_phoff);
  const std::uint64_t entsize = order(eh.e_phentsize);
  const std::uint64_t count = order(eh.e_phnum);
  // PN_XNUM keeps the real count in section 0, which a file without sections does not have.
  if (phoff == 0 || count == 0 || count == PN_XNUM || entsize < sizeof(Phdr) || !in.Holds(phoff, count * entsize))
    return std::nullopt;
  for (std::uint64_t i = 0; i < count; ++i) {
    Phdr ph;
    if (!in.ReadAt(phoff + i * entsize, sizeof ph, &ph)) return std::nullopt;
    if (order(ph.p_type) != PT_NOTE) continue;
    if (auto v = FindInNotes(in, order, order(ph.p_offset), order(ph.p_filesz), order(ph.p_align))) return v;
  }
  return std::nullopt;
}

template <class E>
std::optional<Version> FromElf(const Input& in, const ByteOrder& order) {
  typename E::Ehdr eh;
  if (!in.ReadAt(0, sizeof eh, &eh)) return std::nullopt;
  if (order(eh.e_version) != EV_CURRENT) return std::nullopt;
  // Section headers are authoritative when present: a broken table means a corrupt file, not a
  // reason to look elsewhere. Only a file stripped of them falls back to the segments.
  if (order(eh.e_shoff) != 0) return FromSections<E>(in, order, eh);
  return FromSegments<E>(in, order, eh);
}

}  // namespace

std::optional<Version> Read(const std::string& path) noexcept {
  try {
    const Input in(path);
    unsigned char ident[EI_NIDENT];
    if (!in.ok() || !in.ReadAt(0, sizeof ident, ident)) return std::nullopt;
    if (std::memcmp(ident, ELFMAG, SELFMAG) != 0 || ident[EI_VERSION] != EV_CURRENT) return std::nullopt;
    const bool hostBig = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
    ByteOrder order{};
    if (ident[EI_DATA] == ELFDATA2LSB) order.swap = hostBig;
    else if (ident[EI_DATA] == ELFDATA2MSB) order.swap = !hostBig;
    else return std::nullopt;
    if (ident[EI_CLASS] == ELFCLASS32) return FromElf<Elf32>(in, order);
    if (ident[EI_CLASS] == ELFCLASS64) return FromElf<Elf64>(in, order);
    return std::nullopt;
  } catch (...) {
    return std::nullopt;  // only allocation can throw here
  }
}

}  // namespace FileVersion
