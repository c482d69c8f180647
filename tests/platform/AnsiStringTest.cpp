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

TEST(AnsiString, SameTextIgnoresLetterCaseAsWindows1252Does) {
  struct Case { const char* a; const char* b; bool same; };
  const Case cases[] = {
      {"CRÉDITO", "Crédito", true},
      {"crédito", "CRÉDITO", true},
      {"Débito à vista", "DÉBITO À VISTA", true},
      {"ÇÃÕÂÊÔÜÑ", "çãõâêôüñ", true},
      {"ÀÁÂÃÄÅÆÇÈÉÊËÌÍÎÏÐÑÒÓÔÕÖØÙÚÛÜÝÞ", "àáâãäåæçèéêëìíîïðñòóôõöøùúûüýþ", true},
      {"ŠŒŽŸ", "šœžÿ", true},
      {"2:CREDITO", "2:Credito", true},
      {"", "", true},
      // Accents are letters of their own, not case.
      {"Credito", "Crédito", false},
      {"CRÉDITO", "CREDITO", false},
      // × and ÷ sit where a case pair would, but are no letters; ß and µ have no other case here.
      {"×", "÷", false},
      {"ß", "SS", false},
      {"µ", "Μ", false},
      // Outside the code page nothing is folded, and different characters never meet as "?".
      {"Ω", "ω", false},
      {"Ć", "Ž", false},
      {"ć", "ć", true},
      {"a?", "a€", false},
      {"Crédito", "Crédito ", false},
      {"Crédito", "Crédit", false},
      // Malformed bytes match only themselves.
      {"x\x80", "x\x80", true},
      {"x\x80", "x\x81", false},
      {"x\x80", "x?", false},
      {"\xC3", "\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AnsiSameText(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(AnsiSameText(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}
