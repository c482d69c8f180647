// HMAC-signed compact JWS: base64url, the callback token's signature, session token verification.
#include "routes/Jws.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "routes/Json.h"

namespace {

using Jws::Resultado;

// Shared secret for every signing and verifying test here. It is 32 characters long, so the
// wrong-secret case keeps the first 31 and replaces the last with "F". The refusal loop checks
// that no refusal reason ever contains it.
const std::string kSegredo = "Hq7wLm2ZcT9vXb4NpK6sRd3JfY8gUa5E";

// RFC 7515 appendix A.1: an HS256 token and its key.
const std::string kRfcToken =
    "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9"
    ".eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ"
    ".dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// The RFC key in base64url. RfcKey turns it into the raw key bytes that VerificarHS256 takes.
const std::string kRfcKeyB64 =
    "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow";
// The exact bytes of the RFC token's payload segment, CRLF breaks and spacing included. The
// verifier must hand them back unchanged, not re-serialised.
const std::string kRfcPayload = "{\"iss\":\"joe\",\r\n \"exp\":1300819380,\r\n \"http://example.com/is_root\":true}";

// value() throws if the decode fails. A broken decoder then fails the RFC tests outright instead
// of verifying against some other key.
std::string RfcKey() { return Jws::Base64UrlDecode(kRfcKeyB64).value(); }

// A token made by hand, header and all, signed with the given digest: lets a test give the
// verifier a correct signature under a header it must refuse anyway.
std::string Forge(const std::string& header, const std::string& payload, const EVP_MD* md,
                  const std::string& key = kSegredo) {
  // The signing input is base64url(header) "." base64url(payload), as in a real JWS. The header is
  // taken as raw bytes, so tests can send non-JSON or odd headers and still carry a signature the
  // key accepts. That lets each JSON or alg check be reached on its own.
  const std::string input = Jws::Base64UrlEncode(header) + "." + Jws::Base64UrlEncode(payload);
  // EVP_MAX_MD_SIZE is room for any digest OpenSSL returns, so the HS512 case (64 bytes) fits as
  // well as SHA-256 (32) and SHA-384 (48).
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // HMAC writes the real MAC size into length, and only that many bytes are encoded into the third
  // segment.
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &length);
  return input + "." + Jws::Base64UrlEncode(std::string(reinterpret_cast<const char*>(mac), length));
}

// Returns the index-th dot-separated segment. For "a.b.c" with index 2, start moves past each dot
// in turn to 4, and the result is "c".
std::string Part(const std::string& token, int index) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = token.find('.', start) + 1;
  // For the last segment find gives npos, and substr clamps the over-long count to the end of the
  // string.
  return token.substr(start, token.find('.', start) - start);
}

// The base64url character one bit away in its lowest bit (an unused bit at the end of 32 bytes).
char WithLowBitFlipped(char c) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // XOR 1 on the alphabet index flips the lowest of the six bits the character carries. For
  // example, 'k' (index 36) becomes 'l' (37). 32 bytes are 256 bits in 43 characters (258 bits),
  // so that bit never reaches a byte.
  return alphabet[alphabet.find(c) ^ 1];
}

std::string Join(const std::string& a, const std::string& b, const std::string& c) { return a + "." + b + "." + c; }

// Inputs of 0 to 6 bytes cover each remainder mod 3: a 1-byte tail gives 2 characters, a 2-byte
// tail gives 3, and no "=" is ever added.
TEST(JwsBase64Url, KnownEncodings) {
  struct Case {
    std::string bytes;
    const char* text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF", "-_8"},  // the two characters where base64url differs
      {"\xFF\xFF\xFF", "____"},
      {std::string("\0", 1), "AA"},
      {std::string("\0\0\0", 3), "AAAA"},
      {"{\"typ\":\"JWT\",\r\n \"alg\":\"HS256\"}", "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Jws::Base64UrlEncode(c.bytes), c.text);
    // Compares the optional with a string, so it passes only if the decode is engaged and equal.
    EXPECT_EQ(Jws::Base64UrlDecode(c.text), c.bytes);
  }
}

TEST(JwsBase64Url, EveryByteValueRoundTrips) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // The step 1 + length/8 visits lengths 0 to 8 one by one, then 10, 12 and so on in growing steps
  // up to the full 256 bytes.
  for (std::size_t length = 0; length <= all.size(); length += 1 + length / 8) {
    SCOPED_TRACE(length);
    // Taking the tail of the 0..255 run puts the highest byte values in every non-empty sample.
    // Those are the ones that need '-' and '_'.
    const std::string bytes = all.substr(all.size() - length);
    const std::string text = Jws::Base64UrlEncode(bytes);
    // No plain-base64 character or padding may appear in any encoding.
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(Jws::Base64UrlDecode(text), bytes);
  }
}

// Every case must give an empty optional, not partial bytes and not an exception.
TEST(JwsBase64Url, MalformedGivesNothing) {
  const char* cases[] = {
      "Z",         // no encoding is one character long
      "Zm9vY",     // nor 4n + 1
      "A",         // likewise, though its unused bits are zero
      "Zm9vA",
      "Zm+v",      // base64 characters outside base64url
      "Zm/v",
      "Zm9v Zg",
      "Zm9v\n",
      "Zm.v",
      "Zh",        // unused bits set: "Zg" is the only text of "f"
      "Zm9",       // likewise for "fo" ("Zm8")
      "Zg==",      // padding, even where base64 would have it
      "Zm8=",
      "-_8=",
      "Zg=",
      "Zg===",
      "Zm9v=",
      "=",
      "====",
      "=Zg=",
      "Z=g=",
  };
  // The decoder is strict: the length must not be 4n + 1, characters must come from the base64url
  // alphabet only, unused tail bits must be zero, and "=" is refused anywhere.
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Jws::Base64UrlDecode(text).has_value());
  }
}

TEST(JwsSign, CallbackTokenMatchesAnIndependentHs384) {
  // Computed with the openssl command line (dgst -sha384 -mac HMAC) under the shared secret.
  EXPECT_EQ(Jws::Sign("{}", kSegredo, "HS384"),
            "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzM4NCJ9.e30"
            ".kKvjBGbYoO3YUo9odQLwsQFVXuZGyiHpsxog50Aml2hJ6mDLlyPagpiRePwIuh3f");
  EXPECT_EQ(Jws::Sign(R"({"sale_id":42,"nome":"Jo\u00E3o"})", kSegredo, "HS384"),
            "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzM4NCJ9.eyJzYWxlX2lkIjo0Miwibm9tZSI6IkpvXHUwMEUzbyJ9"
            ".lrHznR6SJLFRrw9Lo2z5SbyqIPQqSQ2xWhJ1jMqWBEayw4GKo3oSESiNqleLene3");
}

// Sign writes a fixed header, typ before alg with no spaces. The MAC size follows the algorithm:
// 48 bytes for HS384, 32 for HS256.
TEST(JwsSign, HeaderAndPayloadSegments) {
  const std::string token = Jws::Sign("{}", kSegredo, "HS384");
  EXPECT_EQ(Jws::Base64UrlDecode(Part(token, 0)), R"({"typ":"JWT","alg":"HS384"})");
  EXPECT_EQ(Jws::Base64UrlDecode(Part(token, 1)), "{}");
  EXPECT_EQ(Jws::Base64UrlDecode(Part(token, 2))->size(), 48u);
  EXPECT_EQ(Jws::Base64UrlDecode(Part(Jws::Sign("{}", kSegredo, "HS256"), 2))->size(), 32u);
}

// Only the exact strings "HS256" and "HS384" are taken. Other case, a trailing space, "none" and
// non-HMAC names all throw invalid_argument instead of yielding a token.
TEST(JwsSign, OnlyHs256AndHs384) {
  for (const char* alg : {"HS512", "none", "hs256", "RS256", "", "HS384 "}) {
    SCOPED_TRACE(alg);
    EXPECT_THROW(Jws::Sign("{}", kSegredo, alg), std::invalid_argument);
  }
}

// A success leaves mensagem empty and returns the payload segment's decoded bytes.
TEST(JwsVerify, RfcExampleVerifies) {
  const Jws::Verificacao v = Jws::VerificarHS256(kRfcToken, RfcKey());
  EXPECT_EQ(v.resultado, Resultado::Valido);
  EXPECT_EQ(v.mensagem, "");
  EXPECT_EQ(v.payload, kRfcPayload);
}

TEST(JwsVerify, SignedTokensRoundTrip) {
  const std::string payloads[] = {
      R"({"secctional_code":"1009","sale_id":123,"callback_url":"https:\/\/api.example.com\/"})",
      "{}",
      R"({"operator":"Jo\u00E3o"})",
  };
  for (const auto& payload : payloads) {
    SCOPED_TRACE(payload);
    // Sign and VerificarHS256 share the secret, so each payload must come back byte for byte.
    const Jws::Verificacao v = Jws::VerificarHS256(Jws::Sign(payload, kSegredo, "HS256"), kSegredo);
    EXPECT_EQ(v.resultado, Resultado::Valido);
    EXPECT_EQ(v.payload, payload);
  }
}

TEST(JwsVerify, RefusedTokens) {
  const std::string claims = R"({"sale_id":1})";
  const std::string valid = Jws::Sign(claims, kSegredo, "HS256");
  const std::string h = Part(valid, 0), p = Part(valid, 1), s = Part(valid, 2);
  const std::string signature = Jws::Base64UrlDecode(s).value();
  std::string flipped = signature;
  // Flipping one bit of byte 10 keeps the signature at 32 bytes, so only the MAC comparison can
  // catch it.
  flipped[10] = static_cast<char>(flipped[10] ^ 0x01);
  const std::string otherClaims = Jws::Base64UrlEncode(R"({"sale_id":2})");
  const std::string hs256Header = R"({"typ":"JWT","alg":"HS256"})";

  // These four texts are compared byte for byte with what VerificarHS256 returns, so changing a
  // message in the verifier breaks these cases.
  const char* const kMalformed = "Malformed Compact Serialization";
  const char* const kJwe = "Compact Serialization appears to be a JWE Token wich is not (yet) supported";
  const char* const kNaoAutorizado = "Acesso não autorizado.";
  const char* const kInvalidos = "Dados de sessão inválidos.";

  struct Case {
    const char* name;
    std::string token;
    Resultado resultado;
    const char* mensagem;
  };
  // The part count is checked first: five parts are taken as JWE, and any count but three or five
  // is malformed, even "....". Bad base64url and any signature or alg fault give NaoAutorizado.
  // Forged tokens with a correct MAC reach the JSON checks, where a header or payload that is not
  // a JSON object gives NaoDecodificavel. Only an alg that is exactly the string "HS256" passes,
  // and a duplicate alg is read by its first value.
  const Case cases[] = {
      {"empty", "", Resultado::NaoTresPartes, kMalformed},
      {"one part", h, Resultado::NaoTresPartes, kMalformed},
      {"two parts", h + "." + p, Resultado::NaoTresPartes, kMalformed},
      {"four parts", valid + "." + s, Resultado::NaoTresPartes, kMalformed},
      {"five parts", valid + "." + s + "." + s, Resultado::JWE, kJwe},
      {"five empty parts", "....", Resultado::JWE, kJwe},
      {"six parts", valid + "." + s + "." + s + "." + s, Resultado::NaoTresPartes, kMalformed},
      {"bad base64url in the header", Join("*" + h.substr(1), p, s), Resultado::NaoAutorizado, kNaoAutorizado},
      {"bad base64url in the payload", Join(h, p + "+", s), Resultado::NaoAutorizado, kNaoAutorizado},
      {"bad base64url in the signature", Join(h, p, s.substr(0, 20) + "/" + s.substr(21)), Resultado::NaoAutorizado,
       kNaoAutorizado},
      {"signature with unused bits set", Join(h, p, s.substr(0, s.size() - 1) + WithLowBitFlipped(s.back())),
       Resultado::NaoAutorizado, kNaoAutorizado},
      {"header not JSON", Forge(R"({"alg":"HS256")", claims, EVP_sha256()), Resultado::NaoDecodificavel, kInvalidos},
      {"header not an object", Forge(R"(["HS256"])", claims, EVP_sha256()), Resultado::NaoDecodificavel, kInvalidos},
      {"empty header", Forge("", claims, EVP_sha256()), Resultado::NaoDecodificavel, kInvalidos},
      {"payload not JSON", Forge(hs256Header, "sale_id=1", EVP_sha256()), Resultado::NaoDecodificavel, kInvalidos},
      {"payload an array", Forge(hs256Header, "[1]", EVP_sha256()), Resultado::NaoDecodificavel, kInvalidos},
      {"payload a string", Forge(hs256Header, R"("x")", EVP_sha256()), Resultado::NaoDecodificavel, kInvalidos},
      {"empty payload", Forge(hs256Header, "", EVP_sha256()), Resultado::NaoDecodificavel, kInvalidos},
      {"alg none, no signature", Join(Jws::Base64UrlEncode(R"({"alg":"none"})"), p, ""), Resultado::NaoAutorizado,
       kNaoAutorizado},
      {"alg none, HS256 signature", Forge(R"({"alg":"none"})", claims, EVP_sha256()), Resultado::NaoAutorizado,
       kNaoAutorizado},
      {"alg HS384, HS384 signature", Forge(R"({"typ":"JWT","alg":"HS384"})", claims, EVP_sha384()),
       Resultado::NaoAutorizado, kNaoAutorizado},
      {"alg HS384, HS256 signature", Forge(R"({"typ":"JWT","alg":"HS384"})", claims, EVP_sha256()),
       Resultado::NaoAutorizado, kNaoAutorizado},
      {"alg HS512, HS512 signature", Forge(R"({"alg":"HS512"})", claims, EVP_sha512()), Resultado::NaoAutorizado,
       kNaoAutorizado},
      {"alg RS256", Forge(R"({"alg":"RS256"})", claims, EVP_sha256()), Resultado::NaoAutorizado, kNaoAutorizado},
      {"alg missing", Forge(R"({"typ":"JWT"})", claims, EVP_sha256()), Resultado::NaoAutorizado, kNaoAutorizado},
      {"alg in lower case", Forge(R"({"alg":"hs256"})", claims, EVP_sha256()), Resultado::NaoAutorizado,
       kNaoAutorizado},
      {"alg not a string", Forge(R"({"alg":["HS256"]})", claims, EVP_sha256()), Resultado::NaoAutorizado,
       kNaoAutorizado},
      {"alg of a duplicate read first", Forge(R"({"alg":"none","alg":"HS256"})", claims, EVP_sha256()),
       Resultado::NaoAutorizado, kNaoAutorizado},
      {"tampered payload", Join(h, otherClaims, s), Resultado::NaoAutorizado, kNaoAutorizado},
      {"tampered header", Join(Jws::Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})"), p, s),
       Resultado::NaoAutorizado, kNaoAutorizado},
      {"tampered signature", Join(h, p, Jws::Base64UrlEncode(flipped)), Resultado::NaoAutorizado, kNaoAutorizado},
      {"signature one byte short", Join(h, p, Jws::Base64UrlEncode(signature.substr(0, 31))), Resultado::NaoAutorizado,
       kNaoAutorizado},
      {"signature one byte long", Join(h, p, Jws::Base64UrlEncode(signature + '\0')), Resultado::NaoAutorizado,
       kNaoAutorizado},
      {"signature empty", Join(h, p, ""), Resultado::NaoAutorizado, kNaoAutorizado},
      // 32 bytes are 43 characters: base64 would pad them with one "=", JWS never does.
      {"signature padded", Join(h, p, s + "="), Resultado::NaoAutorizado, kNaoAutorizado},
      {"wrong secret", Jws::Sign(claims, kSegredo.substr(0, 31) + "F", "HS256"), Resultado::NaoAutorizado,
       kNaoAutorizado},
      {"RFC example under the shared secret", kRfcToken, Resultado::NaoAutorizado, kNaoAutorizado},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is verified under kSegredo, so the RFC token, valid under its own key, is refused
    // here.
    const Jws::Verificacao v = Jws::VerificarHS256(c.token, kSegredo);
    EXPECT_EQ(v.resultado, c.resultado);
    EXPECT_EQ(v.mensagem, c.mensagem);
    // A refused token never leaks its payload to the caller.
    EXPECT_EQ(v.payload, "");
    // Every refusal says why for the log, without the secret or the token's signature.
    EXPECT_FALSE(v.motivo.empty());
    EXPECT_EQ(v.motivo.find(kSegredo), std::string::npos) << v.motivo;
    // The signature text is whatever follows the last dot. It is skipped when 4 characters or
    // fewer, because an empty or tiny string would be "found" in almost any reason; find("")
    // always returns 0.
    const std::string assinatura = c.token.substr(c.token.rfind('.') + 1);
    if (assinatura.size() > 4) {
      EXPECT_EQ(v.motivo.find(assinatura), std::string::npos) << v.motivo;
    }
  }
  // The unchanged token passes, so each refusal above is down to its own fault.
  EXPECT_EQ(Jws::VerificarHS256(valid, kSegredo).resultado, Resultado::Valido);
}

TEST(JwsVerify, RfcSignatureWithUnusedBitsSetIsRefused) {
  // "k" ends the RFC signature; "l" differs only in the two bits no byte uses.
  std::string token = kRfcToken;
  // The flip from 'k' to 'l' is only known to touch unused bits, so the test stops if the
  // constant's last character is not 'k'.
  ASSERT_EQ(token.back(), 'k');
  token.back() = 'l';
  // Under its own key the altered token would pass a lenient decoder, so this refusal shows that
  // verification decodes the signature strictly.
  EXPECT_EQ(Jws::VerificarHS256(token, RfcKey()).resultado, Resultado::NaoAutorizado);
}

}  // namespace
