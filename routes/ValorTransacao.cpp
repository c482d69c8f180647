// The amount of a "/transaction" request: whole cents from the text, no floating point.
#include "routes/ValorTransacao.h"

#include <cstdint>
#include <limits>

#include "platform/Exception.h"
#include "tef/KoCliSiTefUtil.h"

namespace {

bool Digito(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Currency ValorTransacao(const std::string& texto) {
  const auto invalido = [&texto] { return Exception("'" + texto + "' não é um valor numérico válido"); };
  // Whole units whose cents, decimals included, still fit the currency's ten-thousandths.
  constexpr std::int64_t kMaxUnidades = (std::numeric_limits<std::int64_t>::max() / 100 - 99) / 100;

  const std::string t = Trim(texto);
  std::size_t i = 0;
  bool negativo = false;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) negativo = t[i++] == '-';

  std::int64_t unidades = 0;
  int digitos = 0;
  for (; i < t.size() && Digito(t[i]); ++i, ++digitos) {
    const int d = t[i] - '0';
    // Rejects a digit before multiplying, so unidades never passes kMaxUnidades: this is unidades
    // * 10 + d <= kMaxUnidades, rearranged so it cannot overflow.
    if (unidades > (kMaxUnidades - d) / 10) throw invalido();
    unidades = unidades * 10 + d;
  }
  std::int64_t centavos = unidades * 100;
  if (i < t.size() && (t[i] == '.' || t[i] == ',')) {
    ++i;
    int decimais = 0;
    for (; i < t.size() && Digito(t[i]); ++i, ++decimais, ++digitos) {
      if (decimais == 2) throw invalido();
      // The first decimal counts tens of cents and the second single cents: "12.5" gives 1200 + 50
      // = 1250, and "12,05" gives 1205.
      centavos += (t[i] - '0') * (decimais == 0 ? 10 : 1);
    }
  }
  // digitos counts both parts, so a lone sign or separator fails while "5." and ".5" pass; any
  // character left over also fails.
  if (digitos == 0 || i != t.size()) throw invalido();
  return Currency::FromCents(negativo ? -centavos : centavos);
}
