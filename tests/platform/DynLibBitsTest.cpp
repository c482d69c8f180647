// The word size read from a library file's header, and the plain text for a library of the other
// size: PE and ELF headers made here, the broken ones included.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/DynLib.h"

namespace {

namespace fs = std::filesystem;

class Pasta {
 public:
  // Pasta makes a fresh folder under the system temp directory, named with a random number, and
  // removes it with everything inside on destruction; the error_code overload keeps a failed
  // removal from throwing.
  Pasta() : fCaminho(fs::temp_directory_path() / ("solvero-bits-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(fCaminho);
  }
  ~Pasta() {
    std::error_code ec;
    fs::remove_all(fCaminho, ec);
  }
  std::string Gravar(const std::string& nome, const std::string& bytes) const {
    const fs::path p = fCaminho / nome;
    // The stream is a temporary, so the file is written and closed before the path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

 private:
  fs::path fCaminho;
};

// A DOS stub pointing at a PE header at peOffset whose optional header has this magic.
std::string Pe(std::uint16_t magic, std::uint32_t peOffset = 0x80, bool assinatura = true) {
  // Layout used: 'MZ' at 0, the PE header offset at 0x3C in little-endian order, the signature at
  // that offset, and the magic 24 bytes on, past the 4-byte signature and the 20-byte file header.
  std::string b(0x200, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  for (int i = 0; i < 4; ++i) b[0x3C + i] = static_cast<char>((peOffset >> (8 * i)) & 0xFF);
  // Offsets within 26 bytes of the end, or beyond it, write only the offset field, which leaves a
  // header pointing outside the file.
  if (peOffset <= b.size() - 26) {
    if (assinatura) b.replace(peOffset, 4, std::string("PE\0\0", 4));
    b[peOffset + 24] = static_cast<char>(magic & 0xFF);
    b[peOffset + 25] = static_cast<char>(magic >> 8);
  }
  return b;
}

std::string Elf(char classe) {
  // The class byte at index 4 is 1 for 32-bit files and 2 for 64-bit files; 3 is not a valid
  // class.
  std::string b(64, '\0');
  b.replace(0, 4, "\x7F" "ELF");
  b[4] = classe;
  return b;
}

TEST(DynLibBits, ReadsTheWordSizeFromTheHeader) {
  Pasta pasta;
  struct Caso {
    const char* nome;
    std::string bytes;
    int bits;
  };
  const Caso casos[] = {
      {"pe32", Pe(0x10B), 32},
      {"pe32plus", Pe(0x20B), 64},
      {"pe-rom", Pe(0x107), 0},
      {"pe-sem-assinatura", Pe(0x10B, 0x80, false), 0},
      {"pe-fora-do-arquivo", Pe(0x10B, 0x1000), 0},
      {"pe-deslocamento-enorme", Pe(0x10B, 0xFFFFFFF0u), 0},
      {"elf32", Elf(1), 32},
      {"elf64", Elf(2), 64},
      {"elf-classe-invalida", Elf(3), 0},
      {"curto", std::string("MZ\x90\0", 4), 0},
      {"texto", std::string(100, 'a'), 0},
      {"vazio", "", 0},
  };
  for (const auto& c : casos) EXPECT_EQ(DynLib::FileBits(pasta.Gravar(c.nome, c.bytes)), c.bits) << c.nome;
  // Gravar creates an empty x, and the suffix turns its path into one that does not exist.
  EXPECT_EQ(DynLib::FileBits(pasta.Gravar("x", "") + ".nao-existe"), 0);
}

TEST(DynLibBits, OnlyALibraryOfTheOtherSizeGetsTheText) {
  Pasta pasta;
  // Each library is built with the word size this build lacks, so WrongBitsText must name it.
  const bool sou64 = sizeof(void*) == 8;
  const std::string outra = pasta.Gravar("CliSiTef32I.dll", sou64 ? Pe(0x10B) : Pe(0x20B));
  EXPECT_EQ(DynLib::WrongBitsText(outra), sou64 ? "CliSiTef32I.dll é uma biblioteca de 32 bits; use o serviço de 32 bits."
                                                : "CliSiTef32I.dll é uma biblioteca de 64 bits; use o serviço de 64 bits.");
  const std::string elf = pasta.Gravar("libclisitef.so", sou64 ? Elf(1) : Elf(2));
  EXPECT_EQ(DynLib::WrongBitsText(elf), sou64 ? "libclisitef.so é uma biblioteca de 32 bits; use o serviço de 32 bits."
                                              : "libclisitef.so é uma biblioteca de 64 bits; use o serviço de 64 bits.");
  // A library of the same size, a two-byte file or a missing path all give an empty text.
  EXPECT_EQ(DynLib::WrongBitsText(pasta.Gravar("mesma.dll", sou64 ? Pe(0x20B) : Pe(0x10B))), "");
  EXPECT_EQ(DynLib::WrongBitsText(pasta.Gravar("quebrada.dll", "MZ")), "");
  EXPECT_EQ(DynLib::WrongBitsText(outra + ".nao-existe"), "");
}

}  // namespace
