// File version of our binaries, the stand-in for the Windows file-version resource.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The version lives in an ELF note, written by the CMake function solvero_embed_version
// (cmake/SolveroVersion.cmake) into the section ".note.solvero.version" (type SHT_NOTE, so the
// linker also covers it with a PT_NOTE segment). Standard note layout, every word 32 bits in
// the file's byte order, entries 4-byte aligned:
//   namesz = 8, descsz = 8, type = 1 (kNoteType),
//   name   = "Solvero\0",
//   desc   = two words as in the Windows fixed file info: MS = major << 16 | minor,
//            LS = release << 16 | build.
namespace FileVersion {

inline constexpr char kNoteOwner[] = "Solvero";  // with its terminating NUL: namesz 8
inline constexpr std::uint32_t kNoteType = 1;

struct Version {
  std::uint16_t major, minor, release, build;
  friend bool operator==(const Version&, const Version&) = default;
};

// The version note of an ELF file (executable or shared object, 32- or 64-bit, either byte
// order); nullopt when the file is missing, unreadable, not ELF, corrupt or has no such note.
// Never throws.
std::optional<Version> Read(const std::string& path) noexcept;

// "%d.%d.%d.%d", or "Versão não encontrada".
inline std::string Text(const std::string& path) {
  const std::optional<Version> v = Read(path);
  if (!v) return "Versão não encontrada";
  return std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->release) + "." +
         std::to_string(v->build);
}

}  // namespace FileVersion
