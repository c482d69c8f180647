// The time claims of a session token, checked against a given instant.
#include "routes/JwsPrazo.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>

namespace Jws {
namespace {

// A NumericDate: seconds, possibly with a fraction; nullopt when the value is no finite number.
std::optional<double> Segundos(const TJsonValue& valor) {
  if (valor.GetKind() != TJsonValue::Kind::Number && valor.GetKind() != TJsonValue::Kind::String) return std::nullopt;
  const std::string texto = valor.AsText();
  double v = 0;
  const auto [fim, erro] = std::from_chars(texto.data(), texto.data() + texto.size(), v);
  if (erro != std::errc() || fim != texto.data() + texto.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

bool NoPrazo(const TJsonValue& claims, std::int64_t agora, std::int64_t folga) {
  const double instante = static_cast<double>(agora);
  if (const TJsonValue* exp = claims.Find("exp")) {
    const std::optional<double> fim = Segundos(*exp);
    if (!fim || instante >= *fim + static_cast<double>(folga)) return false;
  }
  if (const TJsonValue* nbf = claims.Find("nbf")) {
    const std::optional<double> inicio = Segundos(*nbf);
    if (!inicio || instante + static_cast<double>(folga) < *inicio) return false;
  }
  return true;
}

}  // namespace Jws
