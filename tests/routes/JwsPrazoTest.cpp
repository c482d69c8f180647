// The time claims of a session token against a given instant, with the 60 s leeway.
#include "routes/JwsPrazo.h"

#include <gtest/gtest.h>

// Absent claims pass. exp passes until it is 60 s or more behind now, so -59 passes and -60 fails.
// nbf passes until it is more than 60 s ahead, so +60 passes and +61 fails. A numeric string
// counts like a number, and a fraction is kept, so -60 plus .5 still passes.
TEST(JwsPrazo, ExpirationAndNotBefore) {
  constexpr std::int64_t kAgora = 1765574400;
  struct Caso {
    std::string claims;
    bool noPrazo;
  };
  const std::string agora = std::to_string(kAgora);
  auto mais = [&](std::int64_t s) { return std::to_string(kAgora + s); };
  // In the last case the first exp, an hour past, decides even though a later exp is in the
  // future. The string "1e400" cannot be read and fails, while the number 1.7e10 is read but lies
  // far ahead.
  const Caso casos[] = {
      {R"({"sale_id":1})", true},
      {R"({})", true},
      // "exp": refused from 60 s after it.
      {R"({"exp":)" + mais(3600) + "}", true},
      {R"({"exp":)" + agora + "}", true},
      {R"({"exp":)" + mais(-59) + "}", true},
      {R"({"exp":)" + mais(-60) + "}", false},
      {R"({"exp":)" + mais(-3600) + "}", false},
      {R"({"exp":0})", false},
      {R"({"exp":)" + mais(-60) + ".5}", true},
      {R"({"exp":")" + mais(-3600) + R"("})", false},
      {R"({"exp":")" + mais(3600) + R"("})", true},
      // "nbf": refused while more than 60 s ahead.
      {R"({"nbf":)" + mais(-3600) + "}", true},
      {R"({"nbf":)" + agora + "}", true},
      {R"({"nbf":)" + mais(60) + "}", true},
      {R"({"nbf":)" + mais(61) + "}", false},
      {R"({"nbf":)" + mais(86400) + "}", false},
      {R"({"nbf":1.7e10})", false},
      // Both must hold.
      {R"({"nbf":)" + mais(-10) + R"(,"exp":)" + mais(10) + "}", true},
      {R"({"nbf":)" + mais(120) + R"(,"exp":)" + mais(3600) + "}", false},
      {R"({"nbf":)" + mais(-3600) + R"(,"exp":)" + mais(-120) + "}", false},
      // A time claim that cannot be read is no time at all.
      {R"({"exp":"amanhã"})", false},
      {R"({"exp":null})", false},
      {R"({"exp":true})", false},
      {R"({"exp":[1]})", false},
      {R"({"exp":{"s":1}})", false},
      {R"({"exp":""})", false},
      {R"({"exp":" 1"})", false},
      {R"({"nbf":"x"})", false},
      {R"({"exp":"1e400"})", false},
      // Only the first member of a name counts, as everywhere in the protocol.
      {R"({"exp":)" + mais(-3600) + R"(,"exp":)" + mais(3600) + "}", false},
  };
  // ForaDoPrazo returns empty text exactly when NoPrazo is true, so each case checks both against
  // the same expectation.
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.claims);
    const std::optional<TJsonValue> claims = ParseJson(c.claims);
    ASSERT_TRUE(claims && claims->IsObject());
    EXPECT_EQ(Jws::NoPrazo(*claims, kAgora), c.noPrazo);
    EXPECT_EQ(Jws::ForaDoPrazo(*claims, kAgora).empty(), c.noPrazo);
  }
}

// The reason names the claim, gives its instant in local time and repeats the raw claim text, with
// quotes kept for strings. It then adds the leeway and the machine's local now. An unreadable
// claim gets a message with no time, and raw text longer than 40 characters is cut and followed by
// "...". The expected times depend on the machine's time zone.
TEST(JwsPrazo, TheReasonNamesTheClaimItsInstantAndThisMachinesNow) {
  // 12/12/2025 21:20:00 UTC; the tests run in São Paulo's time (UTC-3).
  constexpr std::int64_t kAgora = 1765574400;
  const std::string agora = "; agora são 12/12/2025 18:20:00 neste computador";
  struct Caso {
    std::string claims, motivo;
  } casos[] = {
      {R"({"exp":1765570800})",
       "o token venceu em 12/12/2025 17:20:00 (exp 1765570800) (tolerância de 60 s)" + agora},
      {R"({"nbf":"1765578000"})",
       "o token só vale a partir de 12/12/2025 19:20:00 (nbf \"1765578000\") (tolerância de 60 s)" + agora},
      {R"({"nbf":1.7e10})", "o token só vale a partir de um instante fora do calendário (nbf 1.7e10) (tolerância de 60 s)" + agora},
      {R"({"exp":"amanhã"})", "exp \"amanhã\" não é um instante em segundos desde 1970"},
      {R"({"exp":null})", "exp null não é um instante em segundos desde 1970"},
      {R"({"exp":")" + std::string(100, 'x') + R"("})",
       "exp \"" + std::string(40, 'x') + "...\" não é um instante em segundos desde 1970"},
      {R"({"exp":1765574400})", ""},
  };
  for (const Caso& c : casos) {
    const std::optional<TJsonValue> claims = ParseJson(c.claims);
    ASSERT_TRUE(claims) << c.claims;
    EXPECT_EQ(Jws::ForaDoPrazo(*claims, kAgora), c.motivo) << c.claims;
  }
}

// The third argument replaces the 60 s leeway. With 0, exp 1000 fails at exactly 1000 and nbf 900
// fails at 899. With 10, both limits move by 10, so 1009 and 890 pass.
TEST(JwsPrazo, TheLeewayIsAParameter) {
  const std::optional<TJsonValue> claims = ParseJson(R"({"exp":1000,"nbf":900})");
  EXPECT_TRUE(Jws::NoPrazo(*claims, 999, 0));
  EXPECT_FALSE(Jws::NoPrazo(*claims, 1000, 0));
  EXPECT_FALSE(Jws::NoPrazo(*claims, 899, 0));
  EXPECT_TRUE(Jws::NoPrazo(*claims, 1009, 10));
  EXPECT_TRUE(Jws::NoPrazo(*claims, 890, 10));
}
