// Compact JWS tokens signed with HMAC: the session token it verifies and the callback token it signs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "routes/Json.h"

namespace Jws {

// base64url without padding.
std::string Base64UrlEncode(std::string_view bytes);
// Accepts only the canonical text Base64UrlEncode writes: nullopt for a character outside the
// base64url alphabet (padding "=" included), a length that no encoding has, or non-zero unused
// bits in the last character.
std::optional<std::string> Base64UrlDecode(std::string_view text);

// Compact JWS: base64url(header) + "." + base64url(payload) + "." + base64url(HMAC), where the
// header is {"typ":"JWT","alg":"<alg>"} written with WriteJson; alg is "HS256" or "HS384"
// (anything else throws std::invalid_argument). Any key length is accepted.
std::string Sign(std::string_view payloadJson, std::string_view secret, std::string_view alg);

// A value taken from a token as the service log shows it: a string as its text in quotes, anything else
// as JSON, cut to 40 bytes (whoever sent it chose its length).
std::string ValorParaLog(const TJsonValue& valor);

enum class Resultado { Valido, NaoTresPartes, JWE, NaoDecodificavel, NaoAutorizado };

struct Verificacao {
  Resultado resultado;
  std::string mensagem;  // the text the client gets; empty when Valido
  std::string payload;   // decoded payload JSON text when Valido
  std::string motivo;    // why, for the service log (never the token or the secret); empty when Valido
};

// Verifies a session token signed with HS256 under the secret. Only HS256 is accepted, whatever
// the token's header asks for.
Verificacao VerificarHS256(std::string_view token, std::string_view secret);

}  // namespace Jws
