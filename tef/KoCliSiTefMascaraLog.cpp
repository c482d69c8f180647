// Card data masking of the TEF log.
#include "tef/KoCliSiTefMascaraLog.h"

#include <cstdlib>

namespace {

// These two prefixes mark a returns line and the calling line that follows it. MascararLinha pairs
// them: it takes the field type that follows kTipoCampo on the returns line and masks the value
// that follows kBuffer on the calling line.
constexpr AnsiStringView kRetornos = "ContinuaFuncaoSiTefInterativo, Retornos:";
constexpr AnsiStringView kChamando = "ContinuaFuncaoSiTefInterativo, Chamando:";
constexpr AnsiStringView kTipoCampo = "TipoCampo = ";
constexpr AnsiStringView kBuffer = " Buffer = ";

bool EhDigito(char c) { return c >= '0' && c <= '9'; }

// Checks the digits from the right, doubling every second one and taking 9 off any result above 9.
// For 79927398713 the sum is 70, so it passes.
bool Luhn(AnsiStringView digits) {
  int sum = 0;
  bool dobra = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    int d = *it - '0';
    if (dobra) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    dobra = !dobra;
  }
  return sum % 10 == 0;
}

bool CampoSensivel(int tipo) { return tipo == 512 || tipo == 513 || tipo == 514; }

// Field 512 keeps its first six and last four digits. Fields 513 and 514 are hidden whole, and
// only their length shows.
AnsiString MascararValor(int tipo, AnsiStringView valor) {
  return tipo == 512 ? TKoCliSiTefMascaraLog::MascararCartao(valor) : TKoCliSiTefMascaraLog::Ocultar(valor);
}

// Field lines "512-001 = value": the code of a card field, or 0.
int CodigoLinhaDeCampo(AnsiStringView linha, std::size_t& inicioValor) {
  // The layout is three digits, '-', three digits and then " = ", so the value starts at offset
  // 10. The size test keeps a shorter line from being indexed, and inicioValor is set only once
  // the layout has matched.
  if (linha.size() < 10 || linha[3] != '-' || !EhDigito(linha[4]) || !EhDigito(linha[5]) || !EhDigito(linha[6]) ||
      linha.substr(7, 3) != " = ")
    return 0;
  const AnsiStringView codigo = linha.substr(0, 3);
  for (char c : codigo)
    if (!EhDigito(c)) return 0;
  const int tipo = std::atoi(AnsiString(codigo).c_str());
  inicioValor = 10;
  // A field line with any other code returns 0, so it falls through to the digit-run scan.
  return CampoSensivel(tipo) ? tipo : 0;
}

}  // namespace

AnsiString TKoCliSiTefMascaraLog::MascararCartao(AnsiStringView valor) {
  int total = 0;
  for (char c : valor)
    if (EhDigito(c)) ++total;
  AnsiString out(valor);
  int visto = 0;
  for (char& c : out) {
    if (!EhDigito(c)) continue;
    ++visto;
    // Only digits are counted and separators stay, so "4111 1111 1111 1111" has 16 digits and
    // becomes "4111 11** **** 1111". With ten digits or fewer this test fails for every digit.
    const bool mantem = total > 10 && (visto <= 6 || visto > total - 4);
    if (!mantem) c = '*';
  }
  return out;
}

AnsiString TKoCliSiTefMascaraLog::Ocultar(AnsiStringView valor) { return AnsiString(valor.size(), '*'); }

AnsiString TKoCliSiTefMascaraLog::MascararNumerosDeCartao(AnsiStringView texto) {
  AnsiString out(texto);
  std::size_t i = 0;
  while (i < out.size()) {
    if (!EhDigito(out[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < out.size() && EhDigito(out[j])) ++j;
    const std::size_t n = j - i;
    const AnsiStringView run = AnsiStringView(out).substr(i, n);
    // A run of one repeated digit (a zero-filled code) is no card number.
    const bool repetido = run.find_first_not_of(run[0]) == AnsiStringView::npos;
    // Only runs of card length are masked. For a 16-digit run the loop masks its 7th to 12th
    // digits, keeping six at the front and four at the end.
    if (n >= 13 && n <= 19 && !repetido && Luhn(run)) {
      for (std::size_t k = i + 6; k < j - 4; ++k) out[k] = '*';
    }
    i = j;
  }
  return out;
}

AnsiString TKoCliSiTefMascaraLog::MascararLinha(AnsiStringView linha) {
  std::size_t inicio = 0;
  if (const int tipo = CodigoLinhaDeCampo(linha, inicio))
    return AnsiString(linha.substr(0, inicio)) + MascararValor(tipo, linha.substr(inicio));

  if (linha.find(kRetornos) != AnsiStringView::npos) {
    const std::size_t p = linha.find(kTipoCampo);
    // Each returns line drops any earlier pending field, so a request that got no answer cannot
    // mask a later, unrelated call.
    fCampoPendente = 0;
    if (p != AnsiStringView::npos) {
      // At most six characters after the marker are parsed, and atoi stops at the first non-digit.
      const int tipo = std::atoi(AnsiString(linha.substr(p + kTipoCampo.size(), 6)).c_str());
      if (CampoSensivel(tipo)) fCampoPendente = tipo;
    }
    return MascararNumerosDeCartao(linha);
  }

  // The pending field is used once: it is cleared on the first calling line, even when that line
  // has no Buffer marker.
  if (fCampoPendente != 0 && linha.find(kChamando) != AnsiStringView::npos) {
    const int tipo = fCampoPendente;
    fCampoPendente = 0;
    const std::size_t p = linha.find(kBuffer);
    if (p != AnsiStringView::npos) {
      const std::size_t v = p + kBuffer.size();
      return AnsiString(linha.substr(0, v)) + MascararValor(tipo, linha.substr(v));
    }
  }
  return MascararNumerosDeCartao(linha);
}

AnsiString TKoCliSiTefMascaraLog::Mascarar(AnsiStringView texto) {
  // Multi-line texts (a whole response content) are masked line by line.
  AnsiString out;
  std::size_t inicio = 0;
  // The <= test together with the break sends the piece after the last break through
  // MascararLinha, even when it is empty. Each CR and each LF ends a line on its own and is copied
  // back unchanged, so CR LF yields an empty line between them.
  while (inicio <= texto.size()) {
    const std::size_t fim = texto.find_first_of("\r\n", inicio);
    const std::size_t corte = fim == AnsiStringView::npos ? texto.size() : fim;
    out += MascararLinha(texto.substr(inicio, corte - inicio));
    if (fim == AnsiStringView::npos) break;
    out += texto[fim];
    inicio = fim + 1;
  }
  return out;
}
