// File version notes: our built binaries, files without one, hand-built and damaged ELF files.
#include "platform/FileVersion.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using FileVersion::Version;

// Text gives this message exactly where Read gives nullopt, as every case below pairs them.
constexpr const char* kNotFound = "Versão não encontrada";
const Version kProject{SOLVERO_VERSION_PARTS};

struct TempDir {
  std::string path;
  // mkdtemp fills in the XXXXXX and creates the folder; path keeps a trailing slash so file names
  // can be appended directly.
  TempDir() {
    char tmpl[] = "/tmp/solvero-fileversion-XXXXXX";
    path = mkdtemp(tmpl);
    path += '/';
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty vector.
Bytes Load(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void Save(const std::string& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string Printed(const std::optional<Version>& v) {
  if (!v) return "nullopt";
  return std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->release) + "." +
         std::to_string(v->build);
}

// Writes v as a width-byte unsigned number at off in the chosen byte order.
void Put(Bytes& b, std::size_t off, std::uint64_t v, std::size_t width, bool big) {
  if (b.size() < off + width) b.resize(off + width);
  // Byte i holds bits 8i to 8i+7 and lands at width-1-i when big-endian, so 0x0102 in two bytes is
  // 02 01 in little-endian order and 01 02 in big-endian order.
  for (std::size_t i = 0; i < width; ++i) b[off + (big ? width - 1 - i : i)] = static_cast<unsigned char>(v >> (8 * i));
}

// The field's offset and width come from the struct itself, so one macro serves both the 32-bit
// and 64-bit layouts.
#define PUT(bytes, base, Struct, field, value, big) \
  Put(bytes, (base) + offsetof(Struct, field), (value), sizeof(Struct::field), big)

// One ELF note entry, turned into bytes by NoteArea.
struct Note {
  std::string name;  // with the NUL when it has one
  std::uint32_t type;
  Bytes desc;
};

// The description is two 32-bit words: major in the high half and minor in the low half of the
// first, and release and build the same way in the second. So 0x0102 and 0x0304 make 0x01020304.
Bytes VersionDesc(Version v, bool big) {
  Bytes d;
  Put(d, 0, std::uint32_t{v.major} << 16 | v.minor, 4, big);
  Put(d, 4, std::uint32_t{v.release} << 16 | v.build, 4, big);
  return d;
}

// The owner name is 8 bytes with its NUL, the type is 1, and the description is the two version
// words.
Note Ours(Version v, bool big) { return {std::string("Solvero", 8), 1, VersionDesc(v, big)}; }

// AlignUp(17, 4) is 20; AlignUp(16, 4) stays 16.
std::size_t AlignUp(std::size_t v, std::size_t a) { return (v + a - 1) / a * a; }

// Each entry is a 12-byte header of name size, description size and type, followed by the name and
// the description, each padded to align.
Bytes NoteArea(const std::vector<Note>& notes, bool big, std::size_t align) {
  Bytes b;
  for (const Note& n : notes) {
    const std::size_t at = b.size();
    Put(b, at, n.name.size(), 4, big);
    Put(b, at + 4, n.desc.size(), 4, big);
    Put(b, at + 8, n.type, 4, big);
    b.insert(b.end(), n.name.begin(), n.name.end());
    // Name padding counts from the start of the entry, header included: a 5-byte name with align 4
    // gives 12 + 5 = 17, rounded up to 20.
    b.resize(at + AlignUp(12 + n.name.size(), align));
    b.insert(b.end(), n.desc.begin(), n.desc.end());
    // Padding the description keeps the next entry aligned. A 3-byte description gains one zero
    // byte, the byte that trim = 1 later removes.
    b.resize(AlignUp(b.size(), align));
  }
  return b;
}

// Shape picks the form of a hand-built ELF file; the defaults give a 64-bit little-endian file
// with both a note section and a note segment.
struct Shape {
  bool is64 = true;
  bool big = false;
  bool sections = true;        // null section + one SHT_NOTE section
  bool segments = true;        // one PT_NOTE segment
  bool extendedCount = false;  // e_shnum 0, the count in section 0's size
  // align feeds p_align, sh_addralign and the padding that NoteArea uses.
  std::size_t align = 4;
  std::size_t trim = 0;  // bytes cut from the end of the note area
};

// The file header sits at 0, the one program header right after it, and the note area at 0x100.
// The two section headers go at the first 8-byte boundary after the notes.
template <class Ehdr, class Phdr, class Shdr>
Bytes BuildElf(const Shape& s, const Bytes& notes) {
  const bool big = s.big;
  const std::size_t noteOff = 0x100;
  const std::size_t shoff = AlignUp(noteOff + notes.size(), 8);
  // Without sections the file stops where the table would start, which is still past the end of
  // the notes.
  Bytes b(s.sections ? shoff + 2 * sizeof(Shdr) : shoff, 0);
  // The identification bytes are single bytes with no byte order; every later field gets the byte
  // order through PUT.
  std::memcpy(b.data(), ELFMAG, SELFMAG);
  b[EI_CLASS] = s.is64 ? ELFCLASS64 : ELFCLASS32;
  b[EI_DATA] = big ? ELFDATA2MSB : ELFDATA2LSB;
  b[EI_VERSION] = EV_CURRENT;
  PUT(b, 0, Ehdr, e_type, ET_DYN, big);
  PUT(b, 0, Ehdr, e_version, EV_CURRENT, big);
  PUT(b, 0, Ehdr, e_ehsize, sizeof(Ehdr), big);
  if (s.segments) {
    // The program header follows the file header directly: 64 bytes into a 64-bit file, 52 bytes
    // into a 32-bit one.
    const std::size_t ph = sizeof(Ehdr);
    PUT(b, 0, Ehdr, e_phoff, ph, big);
    PUT(b, 0, Ehdr, e_phentsize, sizeof(Phdr), big);
    PUT(b, 0, Ehdr, e_phnum, 1, big);
    PUT(b, ph, Phdr, p_type, PT_NOTE, big);
    PUT(b, ph, Phdr, p_offset, noteOff, big);
    PUT(b, ph, Phdr, p_filesz, notes.size(), big);
    PUT(b, ph, Phdr, p_memsz, notes.size(), big);
    PUT(b, ph, Phdr, p_align, s.align, big);
  }
  if (s.sections) {
    PUT(b, 0, Ehdr, e_shoff, shoff, big);
    PUT(b, 0, Ehdr, e_shentsize, sizeof(Shdr), big);
    // With extendedCount, e_shnum is 0 and the real count 2 goes in the size field of section 0,
    // as ELF allows for large counts.
    PUT(b, 0, Ehdr, e_shnum, s.extendedCount ? 0 : 2, big);
    if (s.extendedCount) PUT(b, shoff, Shdr, sh_size, 2, big);
    // Section 0 stays zero apart from that count; the note section is index 1.
    const std::size_t sh = shoff + sizeof(Shdr);
    PUT(b, sh, Shdr, sh_type, SHT_NOTE, big);
    PUT(b, sh, Shdr, sh_flags, SHF_ALLOC, big);
    PUT(b, sh, Shdr, sh_offset, noteOff, big);
    PUT(b, sh, Shdr, sh_size, notes.size(), big);
    PUT(b, sh, Shdr, sh_addralign, s.align, big);
  }
  // The headers end well below 0x100, so nothing written earlier overlaps the notes.
  std::copy(notes.begin(), notes.end(), b.begin() + noteOff);
  return b;
}

Bytes BuildElf(const Shape& s, const Bytes& notes) {
  return s.is64 ? BuildElf<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr>(s, notes)
                : BuildElf<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr>(s, notes);
}

// Each built binary must carry the project version both as numbers and as the build's version
// text.
TEST(FileVersionBuilt, ServiceAndStandInLibrariesCarryTheProjectVersion) {
  for (const char* path : {SERVICE_EXE, CLISITEF_SO, CLISITEF_SEM_PINPAD_SO}) {
    EXPECT_EQ(Printed(FileVersion::Read(path)), Printed(kProject)) << path;
    EXPECT_EQ(FileVersion::Text(path), SOLVERO_VERSION_TEXT) << path;
  }
}

TEST(FileVersionAbsent, FilesWithoutANoteGiveNotFound) {
  TempDir dir;
  // empty has no bytes, text holds a version-like line but no ELF header, and magic stops right
  // after the four ELF magic bytes.
  const std::string empty = dir.path + "empty", text = dir.path + "text.txt", magic = dir.path + "magic";
  const std::string fifo = dir.path + "fifo";
  Save(empty, {});
  Save(text, {'1', '.', '0', '.', '0', '.', '1', '\n'});
  Save(magic, {0x7f, 'E', 'L', 'F'});
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // opening it for reading must not wait for a writer

  const std::string cases[] = {
      "/bin/true",           // an ELF executable of someone else
      "/proc/self/exe",      // this test, linked without the note
      dir.path + "missing",  // no such file
      dir.path,              // a folder
      "/dev/null",           // not a regular file
      fifo, empty, text, magic,
  };
  for (const std::string& path : cases) {
    EXPECT_EQ(Printed(FileVersion::Read(path)), "nullopt") << path;
    EXPECT_EQ(FileVersion::Text(path), kNotFound) << path;
  }
}

TEST(FileVersionElf, HandBuiltFilesOfEitherClassAndByteOrder) {
  const Version v{0x0102, 0x0304, 0x0506, 0x0708};  // every byte distinct: a swapped or shifted field shows
  const Version max{65535, 65535, 65535, 65535};
  // Text prints each part in decimal, so v reads 258.772.1286.1800: 0x0102 is 258, 0x0304 is 772,
  // 0x0506 is 1286 and 0x0708 is 1800.
  struct Case {
    const char* what;
    Shape shape;
    // notes takes the file's byte order, so the note headers and descriptions match the file they
    // go into.
    std::function<std::vector<Note>(bool big)> notes;
    std::optional<Version> expected;
    const char* text;
  } cases[] = {
      {"64-bit little-endian", {}, [&](bool big) { return std::vector{Ours(v, big)}; }, v, "258.772.1286.1800"},
      {"64-bit big-endian", {.big = true}, [&](bool big) { return std::vector{Ours(v, big)}; }, v,
       "258.772.1286.1800"},
      {"32-bit little-endian", {.is64 = false}, [&](bool big) { return std::vector{Ours(v, big)}; }, v,
       "258.772.1286.1800"},
      {"32-bit big-endian", {.is64 = false, .big = true}, [&](bool big) { return std::vector{Ours(v, big)}; }, v,
       "258.772.1286.1800"},
      {"64-bit big-endian without section headers", {.big = true, .sections = false},
       [&](bool big) { return std::vector{Ours(v, big)}; }, v, "258.772.1286.1800"},
      {"32-bit without section headers", {.is64 = false, .sections = false},
       [&](bool big) { return std::vector{Ours(v, big)}; }, v, "258.772.1286.1800"},
      {"section count in section 0", {.segments = false, .extendedCount = true},
       [&](bool big) { return std::vector{Ours(v, big)}; }, v, "258.772.1286.1800"},
      {"largest numbers print unsigned", {}, [&](bool big) { return std::vector{Ours(max, big)}; }, max,
       "65535.65535.65535.65535"},
      {"after a build-id note", {.big = true},
       [&](bool big) { return std::vector{Note{std::string("GNU", 4), NT_GNU_BUILD_ID, Bytes(20, 0xAB)}, Ours(v, big)}; },
       v, "258.772.1286.1800"},
      {"after a note needing padding", {},
       [&](bool big) { return std::vector{Note{std::string("odd!", 5), 7, Bytes(3, 0xCD)}, Ours(v, big)}; }, v,
       "258.772.1286.1800"},
      {"8-byte aligned notes", {.align = 8},
       [&](bool big) { return std::vector{Note{std::string("GNU", 4), 5, Bytes(12, 0)}, Ours(v, big)}; }, v,
       "258.772.1286.1800"},
      {"last note without its padding", {.trim = 1},
       [&](bool) { return std::vector{Note{std::string("odd!", 5), 7, Bytes(3, 0xCD)}}; }, std::nullopt, kNotFound},
      {"no notes", {}, [&](bool) { return std::vector<Note>{}; }, std::nullopt, kNotFound},
      {"another owner", {}, [&](bool big) { return std::vector{Note{std::string("Solverx", 8), 1, VersionDesc(v, big)}}; },
       std::nullopt, kNotFound},
      {"owner without its NUL", {},
       [&](bool big) { return std::vector{Note{std::string("Solvero"), 1, VersionDesc(v, big)}}; }, std::nullopt,
       kNotFound},
      {"another type", {}, [&](bool big) { return std::vector{Note{std::string("Solvero", 8), 2, VersionDesc(v, big)}}; },
       std::nullopt, kNotFound},
      {"description too short", {},
       [&](bool big) { return std::vector{Note{std::string("Solvero", 8), 1, Bytes(4, 1)}}; }, std::nullopt, kNotFound},
  };
  TempDir dir;
  int n = 0;
  // Each rejected case differs from a good file in one point: a missing final pad byte, no note at
  // all, an owner one letter off, a 7-byte owner without its NUL, type 2, or a 4-byte description
  // where 8 bytes are needed.
  for (const Case& c : cases) {
    const std::string path = dir.path + "elf" + std::to_string(n++);
    Bytes notes = NoteArea(c.notes(c.shape.big), c.shape.big, c.shape.align);
    // trim cuts before BuildElf runs, so p_filesz and sh_size describe the shortened area.
    notes.resize(notes.size() - c.shape.trim);
    Save(path, BuildElf(c.shape, notes));
    EXPECT_EQ(Printed(FileVersion::Read(path)), Printed(c.expected)) << c.what;
    EXPECT_EQ(FileVersion::Text(path), c.text) << c.what;
  }
}

// Where the parts a corruption aims at sit in a native ELF file.
struct Layout {
  std::size_t shoff = 0;
  std::size_t noteHeader = 0;  // file offset of the note section's header
  std::size_t note = 0;        // file offset of our note
};

// Finds our note's section by name in a file of this machine's class and byte order, since ElfW
// gives the native structs. It returns nullopt when the file header or section table does not fit,
// or when no section has that name.
std::optional<Layout> Locate(const Bytes& b) {
  ElfW(Ehdr) eh;
  if (b.size() < sizeof eh) return std::nullopt;
  std::memcpy(&eh, b.data(), sizeof eh);
  Layout l;
  l.shoff = eh.e_shoff;
  if (eh.e_shoff + std::size_t{eh.e_shnum} * eh.e_shentsize > b.size()) return std::nullopt;
  ElfW(Shdr) strtab;
  // Section names are offsets into the string table section whose index is e_shstrndx.
  std::memcpy(&strtab, b.data() + eh.e_shoff + std::size_t{eh.e_shstrndx} * eh.e_shentsize, sizeof strtab);
  for (std::size_t i = 0; i < eh.e_shnum; ++i) {
    ElfW(Shdr) sh;
    const std::size_t at = eh.e_shoff + i * eh.e_shentsize;
    std::memcpy(&sh, b.data() + at, sizeof sh);
    const std::size_t name = strtab.sh_offset + sh.sh_name;
    const char kName[] = ".note.solvero.version";
    // sizeof kName counts the NUL, so only the exact name matches, not one that merely starts with
    // it; the bound keeps the compare inside b.
    if (name + sizeof kName <= b.size() && std::memcmp(b.data() + name, kName, sizeof kName) == 0) {
      l.noteHeader = at;
      l.note = sh.sh_offset;
      return l;
    }
  }
  return std::nullopt;
}

// Each case damages one thing in a copy of a real built library; only the intact copy and the one
// without section headers still give the version.
TEST(FileVersionCorrupt, DamagedCopiesOfARealBinaryGiveNothing) {
  const Bytes original = Load(CLISITEF_SO);
  const std::optional<Layout> found = Locate(original);
  ASSERT_TRUE(found) << "no .note.solvero.version section in " << CLISITEF_SO;
  const Layout l = *found;
  const std::size_t size = original.size();
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  using Eh = ElfW(Ehdr);
  using Sh = ElfW(Shdr);
  // The damage makers work like this: cut truncates at an offset, ehdr overwrites file header
  // bytes, noteSection overwrites a field of the note's section header, and noteWord overwrites
  // the 32-bit word at an index of our note. All of them write little-endian.
  const auto cut = [](std::size_t at) { return [at](Bytes& b) { b.resize(at); }; };
  const auto ehdr = [](std::size_t off, std::size_t width, std::uint64_t v) {
    return [=](Bytes& b) { Put(b, off, v, width, false); };
  };
  const auto noteSection = [&](std::size_t off, std::size_t width, std::uint64_t v) {
    return [=](Bytes& b) { Put(b, l.noteHeader + off, v, width, false); };
  };
  const auto noteWord = [&](std::size_t index, std::uint32_t v) {
    return [=](Bytes& b) { Put(b, l.note + 4 * index, v, 4, false); };
  };
  // Our note is 28 bytes: a 12-byte header, an 8-byte name and an 8-byte description. So l.note +
  // 20 cuts off the description, and a section size of 27 leaves the note one byte short. A name
  // size of 0xFFFFFFFD plus 3 bytes of padding wraps a 32-bit sum to 0, and kMax - 7 wraps once 8
  // or more is added to it.
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    std::optional<Version> expected;
  } cases[] = {
      {"intact", [](Bytes&) {}, kProject},
      {"section headers dropped: the PT_NOTE segment still has it",
       ehdr(offsetof(Eh, e_shoff), sizeof(Eh::e_shoff), 0), kProject},
      {"cut to nothing", cut(0), std::nullopt},
      {"cut inside the identification", cut(7), std::nullopt},
      {"cut inside the file header", cut(sizeof(Eh) - 1), std::nullopt},
      {"cut inside our note", cut(l.note + 20), std::nullopt},
      {"cut right after our note", cut(l.note + 28), std::nullopt},
      {"cut at the section headers", cut(l.shoff), std::nullopt},
      {"cut inside the note's section header", cut(l.noteHeader + 10), std::nullopt},
      {"last byte cut", cut(size - 1), std::nullopt},
      {"not ELF", ehdr(1, 1, 'X'), std::nullopt},
      {"unknown class", ehdr(EI_CLASS, 1, 3), std::nullopt},
      {"no byte order", ehdr(EI_DATA, 1, ELFDATANONE), std::nullopt},
      {"the other byte order", ehdr(EI_DATA, 1, ELFDATA2MSB), std::nullopt},
      {"unknown identification version", ehdr(EI_VERSION, 1, 0), std::nullopt},
      {"unknown header version", ehdr(offsetof(Eh, e_version), sizeof(Eh::e_version), 2), std::nullopt},
      {"section headers at the end", ehdr(offsetof(Eh, e_shoff), sizeof(Eh::e_shoff), size), std::nullopt},
      {"section headers past the end", ehdr(offsetof(Eh, e_shoff), sizeof(Eh::e_shoff), size + 4096), std::nullopt},
      {"section headers at the last byte", ehdr(offsetof(Eh, e_shoff), sizeof(Eh::e_shoff), size - 1), std::nullopt},
      {"section header offset wrapping around", ehdr(offsetof(Eh, e_shoff), sizeof(Eh::e_shoff), kMax - 7),
       std::nullopt},
      {"section header entries too small", ehdr(offsetof(Eh, e_shentsize), sizeof(Eh::e_shentsize), 4), std::nullopt},
      {"too many section headers", ehdr(offsetof(Eh, e_shnum), sizeof(Eh::e_shnum), 0xFFFF), std::nullopt},
      {"note section past the end", noteSection(offsetof(Sh, sh_offset), sizeof(Sh::sh_offset), size), std::nullopt},
      {"note section offset wrapping around",
       noteSection(offsetof(Sh, sh_offset), sizeof(Sh::sh_offset), kMax - 3), std::nullopt},
      {"note section size huge", noteSection(offsetof(Sh, sh_size), sizeof(Sh::sh_size), kMax), std::nullopt},
      {"note section longer than the file", noteSection(offsetof(Sh, sh_size), sizeof(Sh::sh_size), size),
       std::nullopt},
      {"note section shorter than the note", noteSection(offsetof(Sh, sh_size), sizeof(Sh::sh_size), 27),
       std::nullopt},
      {"name size overflowing", noteWord(0, 0xFFFFFFFF), std::nullopt},
      {"name size overflowing once padded", noteWord(0, 0xFFFFFFFD), std::nullopt},
      {"description size overflowing", noteWord(1, 0xFFFFFFFF), std::nullopt},
      {"description size past the section", noteWord(1, 12), std::nullopt},
  };
  TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    // Every case starts from a fresh copy, so damages never pile up.
    Bytes copy = original;
    c.damage(copy);
    const std::string path = dir.path + "copy" + std::to_string(n++);
    Save(path, copy);
    EXPECT_EQ(Printed(FileVersion::Read(path)), Printed(c.expected)) << c.what;
    std::filesystem::remove(path);
  }
}

}  // namespace
