// The time claims of a session token, checked against a given instant.
#include "routes/JwsPrazo.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>

#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "routes/Jws.h"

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

// An instant in seconds since 1970 as local "dd/mm/yyyy hh:nn:ss", within the years the system
// clock can hold (its nanoseconds reach about 292 years either side of 1970).
std::string Local(double segundos) {
  constexpr double kLimite = 9e9;
  if (!(segundos > -kLimite && segundos < kLimite)) return "um instante fora do calendário";
  const auto instante = Clock::TimePoint(std::chrono::seconds(static_cast<std::int64_t>(std::floor(segundos))));
  return FormatDateTime("dd/mm/yyyy hh:nn:ss", ToLocalDateTime(instante));
}

}  // namespace

std::string ForaDoPrazo(const TJsonValue& claims, std::int64_t agora, std::int64_t folga) {
  const double instante = static_cast<double>(agora);
  const std::string tolerancia = " (tolerância de " + std::to_string(folga) + " s); agora são " +
                                 Local(instante) + " neste computador";
  for (const std::string nome : {"exp", "nbf"}) {
    const TJsonValue* claim = claims.Find(nome);
    if (!claim) continue;
    const std::optional<double> valor = Segundos(*claim);
    const std::string escrito = nome + " " + ValorParaLog(*claim);
    if (!valor) return escrito + " não é um instante em segundos desde 1970";
    const bool vencido = nome == "exp" && instante >= *valor + static_cast<double>(folga);
    const bool cedo = nome == "nbf" && instante + static_cast<double>(folga) < *valor;
    if (vencido) return "o token venceu em " + Local(*valor) + " (" + escrito + ")" + tolerancia;
    if (cedo) return "o token só vale a partir de " + Local(*valor) + " (" + escrito + ")" + tolerancia;
  }
  return {};
}

bool NoPrazo(const TJsonValue& claims, std::int64_t agora, std::int64_t folga) {
  return ForaDoPrazo(claims, agora, folga).empty();
}

}  // namespace Jws
