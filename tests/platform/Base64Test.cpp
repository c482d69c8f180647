// Standard base64: known encodings, white space, padding, and everything that is not base64.
#include "platform/Base64.h"

#include <gtest/gtest.h>

TEST(Base64, KnownEncodingsBothWays) {
  struct Case {
    std::string bytes, text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xFB\xFF\x00", 3), "+/8A"}};
  // Each case is checked both ways. The last case keeps its NUL byte through the explicit length
  // 3, and it yields '+' and '/', the two symbols outside letters and digits.
  for (const Case& c : cases) {
    EXPECT_EQ(Base64::Encode(c.bytes), c.text);
    // Seeding out with junk shows that Decode replaces its content instead of appending to it.
    std::string out = "lixo";
    EXPECT_TRUE(Base64::Decode(c.text, out)) << c.text;
    EXPECT_EQ(out, c.bytes);
  }
}

TEST(Base64, WhiteSpaceAndMissingPaddingAreAccepted) {
  EXPECT_EQ(Base64::DecodeOrThrow(" Zm9v\r\nYmFy\n"), "foobar");
  EXPECT_EQ(Base64::DecodeOrThrow("Zm9vYg"), "foob");
  EXPECT_EQ(Base64::DecodeOrThrow("Zm9vYmE"), "fooba");
  // Long input crosses the decoder's internal chunks.
  std::string bytes;
  // i * 7 steps through all 256 byte values, since 7 and 256 share no factor.
  for (int i = 0; i < 100000; ++i) bytes += static_cast<char>(i * 7);
  std::string text = Base64::Encode(bytes);
  // CRLF goes in every 76 characters; each insertion adds two characters, so the next break is 78
  // further on.
  for (std::size_t i = 76; i < text.size(); i += 78) text.insert(i, "\r\n");
  EXPECT_EQ(Base64::DecodeOrThrow(text), bytes);
}

TEST(Base64, NotBase64) {
  for (const char* bad : {"Z", "Zm9vY", "Zg=", "Zg===", "Z=g=", "Zg==Zg==", "Zm9v!", "Zm-_", "=", "é"}) {
    std::string out = "lixo";
    EXPECT_FALSE(Base64::Decode(bad, out)) << bad;
    // A failed Decode also leaves out empty.
    EXPECT_TRUE(out.empty());
    try {
      Base64::DecodeOrThrow(bad);
      ADD_FAILURE() << bad;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "Conteúdo base64 inválido.");
    }
  }
}
