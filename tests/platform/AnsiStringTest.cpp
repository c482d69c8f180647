// Windows-1252 <-> UTF-8 conversions.
#include "platform/AnsiString.h"

#include <gtest/gtest.h>

TEST(AnsiString, RoundTripsEveryDefinedByte) {
  AnsiString all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(ToAnsi(FromAnsi(all)), all);
}

TEST(AnsiString, ConvertsAccentsAndWindowsSpecificCharacters) {
  struct Case { const char* utf8; AnsiString ansi; };
  const Case cases[] = {
      {"não", AnsiString("n\xE3o")},
      {"Março", AnsiString("Mar\xE7o")},
      {"€ “x”", AnsiString("\x80 \x93x\x94")},
      {"plain", AnsiString("plain")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToAnsi(c.utf8), c.ansi) << c.utf8;
    EXPECT_EQ(FromAnsi(c.ansi), c.utf8);
  }
}

TEST(AnsiString, CharactersOutsideTheCodePageBecomeQuestionMarks) {
  EXPECT_EQ(ToAnsi("a→b 😀 ć"), AnsiString("a?b ? ?"));
  // Malformed UTF-8: a lone continuation byte, a truncated sequence, an overlong form.
  EXPECT_EQ(ToAnsi(std::string("x\x80y\xC3")), AnsiString("x?y?"));
  EXPECT_EQ(ToAnsi(std::string("\xC0\xAF")), AnsiString("??"));
}

TEST(AnsiString, Utf16WithSurrogatesConvertsToUtf8) {
  EXPECT_EQ(Utf16ToUtf8(u"ã€😀"), "ã€😀");
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}
