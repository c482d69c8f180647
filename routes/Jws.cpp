// HMAC-signed compact JWS and the base64url coding it needs (EVP has none without padding).
#include "routes/Jws.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <stdexcept>
#include <vector>

#include "routes/Json.h"

namespace Jws {
namespace {

// The base64url alphabet: index is the six-bit value, with "-" and "_" taking 62 and 63.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverse of kAlphabet. Anything else, including "=", whitespace and "+", gives -1, which
// Base64UrlDecode rejects.
int SextetOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Only these two names get a digest; any other gives nullptr, which Sign turns into
// std::invalid_argument.
const EVP_MD* DigestOf(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  return nullptr;
}

// Returns the raw MAC bytes: 32 for SHA-256, 48 for SHA-384. A null return from HMAC becomes
// std::runtime_error.
std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  // HMAC() wants a non-null key even when it is empty.
  static const unsigned char kEmpty = 0;
  const auto* keyBytes = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  if (!HMAC(md, keyBytes, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), mac.data(), &length))
    throw std::runtime_error("HMAC failed");
  // Only the first length bytes of the buffer are the MAC.
  return std::string(reinterpret_cast<const char*>(mac.data()), length);
}

// A failed Verificacao: the third field, the payload, stays empty.
Verificacao Falha(Resultado resultado, std::string mensagem, std::string motivo) {
  return {resultado, std::move(mensagem), {}, std::move(motivo)};
}

// Shared client-facing messages; the specific cause goes in motivo.
const char* const kNaoAutorizado = "Acesso não autorizado.";
const char* const kNaoDecodificavel = "Dados de sessão inválidos.";

}  // namespace

// Shortens a value for a log line. A string's content is quoted; anything else is written as
// compact JSON. Text over 40 bytes keeps its first 40 plus "...", so a 50-character string becomes
// 40 characters, "...", inside quotes.
std::string ValorParaLog(const TJsonValue& valor) {
  constexpr std::size_t kMaximo = 40;
  std::string texto = valor.GetKind() == TJsonValue::Kind::String ? valor.AsText() : WriteJson(valor);
  if (texto.size() > kMaximo) texto = texto.substr(0, kMaximo) + "...";
  return valor.GetKind() == TJsonValue::Kind::String ? "\"" + texto + "\"" : texto;
}

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  // (n*4+2)/3 is the exact unpadded length: 4 bytes give 18/3 = 6 characters, four for the full
  // group and two for the rest.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte gives two characters and two bytes give three. No "=" padding is added.
  if (rest == 1) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> Base64UrlDecode(std::string_view data) {
  // Unpadded only ("=" is outside the alphabet), as JWS segments are: one text per byte string.
  if (data.size() % 4 == 1) return std::nullopt;

  std::string out;
  out.reserve(data.size() * 3 / 4);
  unsigned buffer = 0;
  int bits = 0;
  for (char c : data) {
    const int sextet = SextetOf(c);
    if (sextet < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(sextet);
    bits += 6;
    // bits stays below 8 after each step, so every full byte is emitted as soon as it is complete.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, so each byte string has exactly one accepted text.
  if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string Sign(std::string_view payloadJson, std::string_view secret, std::string_view alg) {
  const EVP_MD* md = DigestOf(alg);
  if (!md) throw std::invalid_argument("unsupported JWS algorithm: " + std::string(alg));
  // The header is {"typ":"JWT","alg":<alg>}. The payload text is encoded as given, not reparsed.
  const std::string header = WriteJson(TJsonValue::Object().Add("typ", "JWT").Add("alg", std::string(alg)));
  const std::string signingInput = Base64UrlEncode(header) + "." + Base64UrlEncode(payloadJson);
  return signingInput + "." + Base64UrlEncode(Hmac(md, secret, signingInput));
}

Verificacao VerificarHS256(std::string_view token, std::string_view secret) {
  std::vector<std::string_view> parts;
  // Splits on every dot and keeps empty segments: "a..b" has 3 parts, and a token without a dot
  // has 1.
  for (std::size_t start = 0;;) {
    const std::size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() == 5)
    return Falha(Resultado::JWE, "Compact Serialization appears to be a JWE Token wich is not (yet) supported",
                 "o token tem 5 partes (um JWE, cifrado); o serviço aceita um JWS de 3 partes assinado com HS256");
  if (parts.size() != 3)
    return Falha(Resultado::NaoTresPartes, "Malformed Compact Serialization",
                 "o token tem " + std::to_string(parts.size()) + (parts.size() == 1 ? " parte" : " partes") +
                     "; um JWS tem 3, separadas por ponto");

  // All three parts are decoded first; the reason names the first that failed.
  const auto headerText = Base64UrlDecode(parts[0]);
  const auto payloadText = Base64UrlDecode(parts[1]);
  const auto signature = Base64UrlDecode(parts[2]);
  if (!headerText || !payloadText || !signature)
    return Falha(Resultado::NaoAutorizado, kNaoAutorizado,
                 std::string("a parte ") + (!headerText ? "1 (cabeçalho)" : !payloadText ? "2 (carga)" : "3 (assinatura)") +
                     " do token não está em base64url sem preenchimento");

  const auto header = ParseJson(*headerText);
  const auto payload = ParseJson(*payloadText);
  if (!header || !header->IsObject() || !payload || !payload->IsObject())
    return Falha(Resultado::NaoDecodificavel, kNaoDecodificavel,
                 std::string("o ") + (!header || !header->IsObject() ? "cabeçalho" : "conteúdo") +
                     " do token não é um objeto JSON");

  // The algorithm is fixed here: trusting the header would let "none" or another key type through.
  const TJsonValue* alg = header->Find("alg");
  // Only the exact string "HS256" passes. A number or other kind is shown in the reason through
  // ValorParaLog.
  if (!alg || alg->GetKind() != TJsonValue::Kind::String || alg->AsText() != "HS256")
    return Falha(Resultado::NaoAutorizado, kNaoAutorizado,
                 (alg ? "o algoritmo do token é " + ValorParaLog(*alg) : std::string("o token não diz seu algoritmo")) +
                     "; só HS256 é aceito");

  // The MAC is taken over the token's own bytes up to the second dot, not a re-encoding, so it
  // covers exactly what the signer signed.
  const std::size_t signingLength = parts[0].size() + 1 + parts[1].size();
  const std::string expected = Hmac(EVP_sha256(), secret, token.substr(0, signingLength));
  // The length is compared first because CRYPTO_memcmp compares a fixed count. CRYPTO_memcmp takes
  // the same time wherever the bytes differ.
  if (signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0)
    return Falha(Resultado::NaoAutorizado, kNaoAutorizado,
                 "a assinatura do token não confere: foi assinado com outro segredo que não o jwt_secret deste "
                 "serviço, ou alterado depois de assinado");

  // The payload is returned as its decoded JSON text, not the parsed tree.
  return {Resultado::Valido, {}, *payloadText, {}};
}

}  // namespace Jws
