// Log text: control characters escaped so that outside text stays on its line, and secrets
// masked down to their ends.
#include "platform/LogText.h"

#include <gtest/gtest.h>

namespace {

using LogText::Encoding;

TEST(LogText, ControlsAreEscapedAndEverythingElseKept) {
  struct Case {
    std::string in;
    std::string utf8;  // as the service log writes it
    std::string ansi;  // as the TEF log (Windows-1252) writes it
  } cases[] = {
      {"plain text, ação", "plain text, ação", "plain text, a\xC3\xA7\xC3\xA3o"},
      // A fake log line cannot start a line of its own.
      {"/x\r\n[01/01/2026 10:00:00] O serviço foi parado.", "/x\\r\\n[01/01/2026 10:00:00] O serviço foi parado.",
       "/x\\r\\n[01/01/2026 10:00:00] O servi\xC3\xA7o foi parado."},
      // Terminal escape sequences lose their ESC.
      {"\x1b[2K\x1b[1APagamento confirmado", "\\x1b[2K\\x1b[1APagamento confirmado",
       "\\x1b[2K\\x1b[1APagamento confirmado"},
      {std::string("a\0b", 3), "a\\x00b", "a\\x00b"},
      {"tab\there\x7f\x01", "tab\\there\\x7f\\x01", "tab\\there\\x7f\\x01"},
      // The backslash itself is kept: Windows paths stay readable.
      {"C:\\CliSiTef\\dll", "C:\\CliSiTef\\dll", "C:\\CliSiTef\\dll"},
      // C1 controls (CSI is U+009B) in UTF-8; in Windows-1252 those bytes are letters and signs.
      {"\xC2\x9B" "31m", "\\u009b31m", "\xC2\x9B" "31m"},
      {"\xC2\x85", "\\u0085", "\xC2\x85"},
      {"\xC2\xA0", "\xC2\xA0", "\xC2\xA0"},  // no-break space is text
      // Bytes that are no UTF-8 are shown as such; in Windows-1252 every byte is a character.
      {"\xFF\xFE ok \xE3", "\\xff\\xfe ok \\xe3", "\xFF\xFE ok \xE3"},
      {"€ \xF0\x9F\x98\x80", "€ \xF0\x9F\x98\x80", "€ \xF0\x9F\x98\x80"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogText::EscapeControls(c.in), c.utf8) << c.in;
    EXPECT_EQ(LogText::EscapeControls(c.in, Encoding::Ansi), c.ansi) << c.in;
  }
}

TEST(LogText, EscapedTextHasNoControlLeft) {
  // Every byte value, alone and after a lead byte: nothing a terminal acts on survives.
  for (int lead : {-1, 0xC2, 0xE2}) {
    for (int b = 0; b < 256; ++b) {
      std::string in;
      if (lead >= 0) in.push_back(static_cast<char>(lead));
      in.push_back(static_cast<char>(b));
      for (Encoding e : {Encoding::Utf8, Encoding::Ansi}) {
        const std::string out = LogText::EscapeControls(in, e);
        for (unsigned char c : out) EXPECT_TRUE(c >= 0x20 && c != 0x7F) << lead << " " << b;
        if (e == Encoding::Utf8) {
          EXPECT_EQ(out.find("\xC2\x9B"), std::string::npos) << lead << " " << b;
        }
      }
    }
  }
}

TEST(LogText, SecretsShowTheirEndsAtMost) {
  struct Case {
    std::string secret, shown;
  } cases[] = {
      {"", ""},
      {"a", "****"},
      {"REG-AAA", "****"},                     // 7 characters: nothing of it
      {"REG-AAAB", "R****B"},                  // 8: first and last
      {"0123456789abcdef0123456789abcdef", "0****f"},
      {"çaaaaaaaaã", "ç****ã"},                // whole characters, not bytes
      {"ççççççç", "****"},                     // 7 characters in 14 bytes
  };
  for (const Case& c : cases) EXPECT_EQ(LogText::MaskSecret(c.secret), c.shown) << c.secret;
  // The length does not show either.
  EXPECT_EQ(LogText::MaskSecret("ABCDEFGHIJ"), LogText::MaskSecret("A-much-longer-secret-J"));
}

}  // namespace
