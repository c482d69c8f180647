// Shared text, file and dynamic-library routines of the TEF layer.
#include "tef/KoCliSiTefUtil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "TefTestSupport.h"
#include "platform/DynLib.h"
#include "platform/Files.h"

using teftest::A;
using teftest::ReadBytes;
using teftest::TempFolder;
using ::testing::UnorderedElementsAre;

namespace {

struct PadCase {
  const char* text;
  int width;
  char fill;
  const char* right;
  const char* left;
};

// Each case runs both padding routines on the same input. When the text is longer than the width,
// both keep its first width characters: "abcdef" at width 3 gives "abc" from each. Width 0 gives
// empty text for both.
TEST(Completa, PadsOnItsSideButAlwaysCutsOnTheRight) {
  const PadCase cases[] = {
      {"ab", 5, '*', "ab***", "***ab"},
      {"abcdef", 3, ' ', "abc", "abc"},  // the left variant keeps the start too
      {"abc", 3, '0', "abc", "abc"},
      {"", 2, '0', "00", "00"},
      {"abc", 0, ' ', "", ""},
  };
  for (const auto& c : cases) {
    // The loop runs inside a single test, so the trace labels a failure with its text and width.
    SCOPED_TRACE(std::string(c.text) + " / " + std::to_string(c.width));
    EXPECT_EQ(CompletaDireita(A(c.text), c.width, c.fill), A(c.right));
    EXPECT_EQ(CompletaEsquerda(A(c.text), c.width, c.fill), A(c.left));
  }
}

TEST(Completa, ZerosEsquerdaTrimsBlanksBeforePadding) {
  // "  12 " is trimmed to "12", then padded to width 5 as "00012". " 123456 " is trimmed to
  // "123456", then cut on the right to "1234".
  EXPECT_EQ(ZerosEsquerda(A("  12 "), 5), A("00012"));
  EXPECT_EQ(ZerosEsquerda(A(" 123456 "), 4), A("1234"));
  EXPECT_EQ(ZerosEsquerda(A(""), 3), A("000"));
}

TEST(Completa, InteiroComZerosPadsOrCutsTheDecimalText) {
  EXPECT_EQ(InteiroComZeros(5, 42), A("00042"));
  EXPECT_EQ(InteiroComZeros(3, 0), A("000"));
  // Cutting keeps the leading digits, so 12345 at width 2 gives "12".
  EXPECT_EQ(InteiroComZeros(2, 12345), A("12"));
  // The value argument must carry 64 bits. Its ten digits padded to width 12 give "009876543210".
  EXPECT_EQ(InteiroComZeros(12, 9876543210LL), A("009876543210"));  // beyond 32 bits
}

// Only the characters '0' to '9' are kept, in their original order.
TEST(SomenteDigitos, KeepsOnlyAsciiDigitsInOrder) {
  EXPECT_EQ(SomenteDigitos(std::string("12.345-6")), "123456");
  EXPECT_EQ(SomenteDigitos(std::string("A1B2")), "12");
  EXPECT_EQ(SomenteDigitos(std::string("sem dígitos")), "");
  // Windows-1252 superscripts are not digits.
  EXPECT_EQ(SomenteDigitos(A("1\xB2" "3\xB9")), A("13"));
}

// The text to parse and the value expected from it.
struct RealCase {
  const char* text;
  double expected;
};

TEST(TextoParaReal, TakesDotOrCommaAsDecimalSeparator) {
  // -99 differs from every valid result in the table, so a fallback to the default cannot pass as
  // a parse.
  constexpr double kDef = -99;
  const RealCase cases[] = {
      {"12.5", 12.5}, {"12,5", 12.5}, {" 3 ", 3},     {"-0,75", -0.75},
      {"1.234,56", kDef},  // two separators: not a number
      {"abc", kDef},  {"", kDef},     {"12a", kDef},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_DOUBLE_EQ(TextoParaReal(c.text, kDef), c.expected);
  }
}

// Bytes below 32 and from 128 up become \xHH in upper-case hex. Byte 127, the backslash and the
// quotes are left as they are.
TEST(EscapaBinario, EscapesControlAndHighBytesInUpperCaseHex) {
  EXPECT_EQ(EscapaBinario(A("\r\n")), A("\\x0D\\x0A"));
  EXPECT_EQ(EscapaBinario(A("S\xE3o")), A("S\\xE3o"));
  EXPECT_EQ(EscapaBinario(A("\x7F\x80")), A("\x7F\\x80"));  // 127 stays, 128 does not
  EXPECT_EQ(EscapaBinario(A("a\\b = \"c\"")), A("a\\b = \"c\""));
  // The string_view carries length 2, so the leading NUL is part of the input instead of ending
  // it.
  EXPECT_EQ(EscapaBinario(A(std::string_view("\0\x1F", 2))), A("\\x00\\x1F"));
}

// Both fields are string_view so that an entry can hold a NUL byte.
struct UnescapeCase {
  std::string_view escaped;
  std::string_view bytes;
};

// An escape whose two characters are not hex becomes one blank. "\xZZ1" gives " 1": the "ZZ" is
// consumed and the "1" stays. A single trailing hex digit is still read as a byte.
TEST(EscapaBinario, DesescapaBinarioRestoresBytesAndBlanksInvalidEscapes) {
  const UnescapeCase cases[] = {
      {"\\x0D\\x0A", "\r\n"},
      {"\\xZZ1", " 1"},              // not hex: a blank
      {"S\\xe3o", "S\xE3o"},        // lower-case hex is read too
      {"\\x41-\\x41", "A-A"},
      {"fim\\x4", "fim\x04"},        // one digit left
      {"fim\\x", "fim "},            // nothing left
      {"sem escape", "sem escape"},
      {"\\x00", std::string_view("\0", 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.escaped));
    EXPECT_EQ(DesescapaBinario(A(c.escaped)), A(c.bytes));
  }
}

TEST(EscapaBinario, RoundTripsEveryByteValue) {
  std::string all;
  // Builds every byte value 0 to 255 in order.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const AnsiString escaped = EscapaBinario(A(all));
  // The escaped text fits on one field line.
  for (char ch : escaped) {
    // The cast makes bytes of 128 and up compare as 128..255 rather than as negative values.
    const auto b = static_cast<unsigned char>(ch);
    ASSERT_TRUE(b >= 32 && b <= 127) << "byte " << int(b);
  }
  EXPECT_EQ(DesescapaBinario(escaped), A(all));
  for (int b = 0; b < 256; ++b) {
    const AnsiString one(1, static_cast<char>(b));
    // Each byte is also round-tripped on its own, so a failure names the byte.
    EXPECT_EQ(DesescapaBinario(EscapaBinario(one)), one) << "byte " << b;
  }
}

// Each test gets a fresh scratch folder holding two .tef files whose extensions differ in case,
// one other file and an empty subfolder.
class ArquivosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"KoCliSiTef_CliSiTef_001.tef", "KoCliSiTef_CliSiTef_002.TEF", "outro.txt"})
      teftest::WriteBytes(dir / n, "x");
    std::filesystem::create_directory(dir / "sub");
  }
  // As a member, the folder is constructed before SetUp writes into it.
  TempFolder dir;
};

TEST_F(ArquivosTest, ArquivoExisteFindsAnyEntryMatchingTheMask) {
  EXPECT_TRUE(ArquivoExiste(dir / "outro.txt"));
  EXPECT_TRUE(ArquivoExiste(dir / "KoCliSiTef_*.tef"));
  EXPECT_TRUE(ArquivoExiste(dir / "KoCliSiTef_CliSiTef_00?.tef"));
  EXPECT_TRUE(ArquivoExiste(dir / "sub"));  // folders count too
  EXPECT_FALSE(ArquivoExiste(dir / "nada.tef"));
  EXPECT_FALSE(ArquivoExiste(dir / "*.xyz"));
  EXPECT_FALSE(ArquivoExiste(dir / "sub/*"));  // "." and ".." are not entries
  // A mask inside a missing folder yields false rather than an error.
  EXPECT_FALSE(ArquivoExiste(dir / "falta/*.tef"));
}

TEST_F(ArquivosTest, ListaArquivosClearsTheListAndAddsMatchesWithOrWithoutFolder) {
  // The list starts non-empty to show that ListaArquivos clears it first.
  std::vector<std::string> list{"lixo"};
  ListaArquivos(dir / "KoCliSiTef_CliSiTef_*.tef", list, true);
  // The file ending in ".TEF" is listed by a mask ending in ".tef". The true argument puts the
  // folder before each name.
  EXPECT_THAT(list, UnorderedElementsAre(dir / "KoCliSiTef_CliSiTef_001.tef", dir / "KoCliSiTef_CliSiTef_002.TEF"));

  // With false only bare names are listed, and the subfolder counts as an entry.
  ListaArquivos(dir / "*", list, false);
  EXPECT_THAT(list, UnorderedElementsAre("KoCliSiTef_CliSiTef_001.tef", "KoCliSiTef_CliSiTef_002.TEF", "outro.txt", "sub"));

  ListaArquivos(dir / "*.xyz", list, true);
  EXPECT_TRUE(list.empty());
}

TEST(CaminhoComBarra, TrimsAndEndsNonEmptyPathsWithOneSeparator) {
  const std::string sep(1, Files::kPathSeparator);
  // Blanks are trimmed, and a separator is added only when the path does not already end with one.
  EXPECT_EQ(CaminhoComBarra("  " + sep + "tmp" + sep + "a  "), sep + "tmp" + sep + "a" + sep);
  EXPECT_EQ(CaminhoComBarra(sep + "tmp" + sep), sep + "tmp" + sep);
  EXPECT_EQ(CaminhoComBarra("pasta"), "pasta" + sep);
  EXPECT_EQ(CaminhoComBarra("   "), "");
  EXPECT_EQ(CaminhoComBarra(""), "");
}

TEST(AnexaArquivo, AppendsOrTruncatesAndEndsLinesWithCrLf) {
  TempFolder dir;
  const std::string f = dir / "log.txt";
  // The third argument chooses append (true) or truncate (false). The fourth adds CRLF after the
  // text.
  AnexaArquivo(f, A("um"), true, true);  // append to a missing file creates it
  AnexaArquivo(f, A("S\xE3o"), true, false);
  EXPECT_EQ(ReadBytes(f), "um\r\nS\xE3o");
  AnexaArquivo(f, A("novo"), false, true);
  EXPECT_EQ(ReadBytes(f), "novo\r\n");
  // Empty text without a line end leaves the file empty.
  AnexaArquivo(f, A(""), false, false);
  EXPECT_EQ(ReadBytes(f), "");
}

TEST(AnexaArquivo, FailureNamesTheFile) {
  TempFolder dir;
  // The parent folder "falta" does not exist, so the write fails and the error must name the full
  // path.
  const std::string f = dir / "falta/log.txt";
  try {
    AnexaArquivo(f, A("x"), true, true);
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr(f));
  }
}

TEST(DescarregaDisco, ReportsWhetherTheFileCouldBeFlushed) {
  TempFolder dir;
  teftest::WriteBytes(dir / "a.tef", "x");
  EXPECT_TRUE(DescarregaDisco(dir / "a.tef"));
  EXPECT_FALSE(DescarregaDisco(dir / "falta.tef"));
}

// libz is on every machine of the project and is not linked into this test.
constexpr const char* kZlib = "libz.so.1";

TEST(Biblioteca, CarregaFuncaoFindsAFunctionOfARealLibrary) {
  void* entry = nullptr;
  ASSERT_TRUE(CarregaFuncao(kZlib, "zlibVersion", entry));
  ASSERT_NE(entry, nullptr);
  // The entry point is cast to zlibVersion's signature, and the version text it returns must begin
  // with "1.".
  const auto zlibVersion = reinterpret_cast<const char* (*)()>(entry);
  EXPECT_EQ(std::strncmp(zlibVersion(), "1.", 2), 0);
  EXPECT_TRUE(DescarregaBiblioteca(kZlib));
}

TEST(Biblioteca, CarregaFuncaoClearsTheEntryWhenNothingIsFound) {
  int marker = 0;
  // The entry starts non-null, so the assertions prove that CarregaFuncao clears it.
  void* entry = &marker;
  EXPECT_FALSE(CarregaFuncao(kZlib, "funcaoQueNaoExiste", entry));
  EXPECT_EQ(entry, nullptr);
  // A missing symbol still leaves the library loaded, so it is released to keep the reference
  // count even.
  DescarregaBiblioteca(kZlib);  // the library itself was loaded

  entry = &marker;
  EXPECT_FALSE(CarregaFuncao("libsolvero_nao_existe.so.9", "zlibVersion", entry));
  EXPECT_EQ(entry, nullptr);
}

TEST(Biblioteca, AnEmptyLibraryNameLoadsNothing) {
  void* entry = nullptr;
  // An empty library name fails even for a symbol such as malloc.
  EXPECT_FALSE(CarregaFuncao("", "malloc", entry));
  EXPECT_EQ(entry, nullptr);
}

TEST(Biblioteca, EveryLoadTakesOneReferenceAndEveryUnloadGivesOneBack) {
  // If the process already holds zlib, Loaded would stay non-null after both unloads, so the count
  // cannot be observed.
  if (DynLib::Loaded(kZlib) != nullptr) GTEST_SKIP() << kZlib << " is held by the process itself";
  void* entry = nullptr;
  ASSERT_TRUE(CarregaFuncao(kZlib, "zlibVersion", entry));
  ASSERT_TRUE(CarregaFuncao(kZlib, "zlibVersion", entry));
  // Two loads took two references, so the first unload must leave the library loaded.
  EXPECT_TRUE(DescarregaBiblioteca(kZlib));
  EXPECT_NE(DynLib::Loaded(kZlib), nullptr) << "one reference is still held";
  EXPECT_TRUE(DescarregaBiblioteca(kZlib));
  EXPECT_EQ(DynLib::Loaded(kZlib), nullptr);
}

TEST(Biblioteca, DescarregaBibliotecaOfALibraryNotLoadedIsTrue) {
  // Unloading a library that was never loaded reports success.
  EXPECT_TRUE(DescarregaBiblioteca("libsolvero_nao_existe.so.9"));
}

}  // namespace
