// The session-token verifier and its base64url coding. Accepted forms are canonical: a decoded
// text is the one Base64UrlEncode writes, and the only token accepted from a signed one with
// edits applied is the signed token itself (no padding, no other spelling of the same bytes).
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "routes/Jws.h"

namespace {

constexpr std::string_view kSegredo = "Hq7wLm2ZcT9vXb4NpK6sRd3JfY8gUa5E";

bool NoAlfabeto(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Base64url both ways on any bytes.
void ChecarBase64Url(std::string_view bytes) {
  const std::string text = Jws::Base64UrlEncode(bytes);
  FUZZ_CHECK(text.size() == (bytes.size() * 4 + 2) / 3);
  for (const char c : text) FUZZ_CHECK(NoAlfabeto(c));
  const auto back = Jws::Base64UrlDecode(text);
  FUZZ_CHECK(back.has_value() && *back == bytes);

  // The bytes taken as a text: accepted only in its canonical form.
  if (const auto decoded = Jws::Base64UrlDecode(bytes)) FUZZ_CHECK(Jws::Base64UrlEncode(*decoded) == bytes);
}

std::vector<std::string_view> Partes(std::string_view token) {
  std::vector<std::string_view> partes;
  for (std::size_t inicio = 0;;) {
    const std::size_t ponto = token.find('.', inicio);
    partes.push_back(token.substr(inicio, ponto == std::string_view::npos ? std::string_view::npos : ponto - inicio));
    if (ponto == std::string_view::npos) return partes;
    inicio = ponto + 1;
  }
}

// A valid verdict: three canonical parts, and the payload handed back is the decoded middle one.
void ChecarAceito(std::string_view token, const Jws::Verificacao& v) {
  FUZZ_CHECK(v.mensagem.empty());
  const auto partes = Partes(token);
  FUZZ_CHECK(partes.size() == 3);
  for (const std::string_view parte : partes) {
    const auto bytes = Jws::Base64UrlDecode(parte);
    FUZZ_CHECK(bytes.has_value() && Jws::Base64UrlEncode(*bytes) == parte);
  }
  FUZZ_CHECK(Jws::Base64UrlDecode(partes[1]) == v.payload);
}

std::string Assinar(std::string_view header, std::string_view payload) {
  const std::string entrada = Jws::Base64UrlEncode(header) + "." + Jws::Base64UrlEncode(payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int tamanho = 0;
  HMAC(EVP_sha256(), kSegredo.data(), static_cast<int>(kSegredo.size()),
       reinterpret_cast<const unsigned char*>(entrada.data()), entrada.size(), mac, &tamanho);
  return entrada + "." + Jws::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(mac), tamanho));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ChecarBase64Url(std::string_view(reinterpret_cast<const char*>(data), size));

  FuzzedDataProvider entrada(data, size);
  if (entrada.ConsumeBool()) {
    // Any text as a token.
    const std::string token = entrada.ConsumeRemainingBytesAsString();
    const Jws::Verificacao v = Jws::VerificarHS256(token, kSegredo);
    if (v.resultado == Jws::Resultado::Valido) ChecarAceito(token, v);
    else FUZZ_CHECK(!v.mensagem.empty() && v.payload.empty());
    return 0;
  }

  // A token signed under the secret with the header and payload given, then edited.
  const std::string header = entrada.ConsumeRandomLengthString(256);
  const std::string payload = entrada.ConsumeRandomLengthString(1024);
  const std::string assinado = Assinar(header, payload);
  std::string token = assinado;
  const int edicoes = entrada.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < edicoes && entrada.remaining_bytes() > 0; ++i) {
    const std::size_t pos = entrada.ConsumeIntegralInRange<std::size_t>(0, token.size());
    const char c = entrada.ConsumeBool() ? '=' : entrada.ConsumeIntegral<char>();
    switch (entrada.ConsumeIntegralInRange(0, 3)) {
      case 0: token.insert(pos, 1, c); break;
      case 1: if (pos < token.size()) token.erase(pos, 1); break;
      case 2: if (pos < token.size()) token[pos] = c; break;
      case 3: token += c; break;
    }
  }
  const Jws::Verificacao v = Jws::VerificarHS256(token, kSegredo);
  if (v.resultado == Jws::Resultado::Valido) {
    ChecarAceito(token, v);
    FUZZ_CHECK(token == assinado);
    FUZZ_CHECK(v.payload == payload);
  }
  return 0;
}
