// Field values and field-line files.
#include "tef/KoCliSiTefBase.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "platform/Clock.h"
#include "platform/Files.h"
#include "tef/KoCliSiTefClass.h"
#include "tef/KoCliSiTefUtil.h"

namespace {

// Converts through std::to_string, so a negative value keeps its leading minus sign.
AnsiString Decimal(long long value) {
  const std::string s = std::to_string(value);
  return AnsiString(s.data(), s.size());
}

// Pads to two digits, so 7 gives "07". Values above 99 keep all their digits.
AnsiString Two(int v) { return CompletaEsquerda(Decimal(v), 2, '0'); }

// Numbers taken from fixed positions of the digits of a value; false when too few digits.
bool DigitFields(const AnsiString& stored, std::initializer_list<int> widths, int* out) {
  // Trims the value and drops every non-digit, then cuts the remaining digits into the given
  // widths. Digits beyond the last width are ignored.
  const AnsiString digits = SomenteDigitos(Trim(stored));
  std::size_t pos = 0;
  for (int w : widths) {
    // A width that runs past the digits returns false, but the fields already read have been
    // written to out.
    if (pos + static_cast<std::size_t>(w) > digits.size()) return false;
    int v = 0;
    for (int k = 0; k < w; ++k) v = v * 10 + (digits[pos + k] - '0');
    *out++ = v;
    pos += static_cast<std::size_t>(w);
  }
  return true;
}

// An impossible combination, such as month 13, gives 0. The setters treat 0 as an empty field.
TDateTime DateTimeOrZero(int y, int mo, int d, int h, int mi, int s) {
  TDateTime r = 0;
  return TryEncodeDateTime(DateTimeFields{y, mo, d, h, mi, s, 0}, r) ? r : 0;
}

// Windows-1252 case folding for the case-insensitive order of lines.
unsigned char Fold(char ch) {
  // Folds ASCII A–Z and the upper-case bytes of 0xC0–0xDE (except 0xD7) by adding 32. It maps
  // 0x8A, 0x8C and 0x8E by adding 16, and 0x9F to 0xFF.
  auto b = static_cast<unsigned char>(ch);
  if (b >= 'A' && b <= 'Z') return static_cast<unsigned char>(b + 32);
  if (b >= 0xC0 && b <= 0xDE && b != 0xD7) return static_cast<unsigned char>(b + 32);
  if (b == 0x8A || b == 0x8C || b == 0x8E) return static_cast<unsigned char>(b + 16);
  if (b == 0x9F) return 0xFF;
  return b;
}

// Compares folded bytes in order; when one text is a prefix of the other, the shorter sorts first,
// so "ab" < "AbC".
int CompareText(AnsiStringView a, AnsiStringView b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = Fold(a[i]), y = Fold(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Exact byte comparison, so unlike CompareText it is case-sensitive.
bool StartsWith(AnsiStringView text, AnsiStringView prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// Three characters long; SetLinha skips exactly p + 3 to reach the value.
const AnsiString kSeparador = " = ";

}  // namespace

// Pads the code to at least three digits and the sequence to three: (9, 1) gives "009-001" and
// (1234, 2) gives "1234-002".
AnsiString FormataChave(int identificacao, int sequencia) {
  const AnsiString codigo = Decimal(identificacao);
  return CompletaEsquerda(codigo, std::max<int>(3, static_cast<int>(codigo.size())), '0') + "-" +
         CompletaEsquerda(Decimal(sequencia), 3, '0');
}

// ---- TKoCliSiTefInformacao ----

std::int32_t TKoCliSiTefInformacao::AsInteger() const {
  // Text that TryStrToInt rejects after trimming reads as 0.
  std::int32_t v = 0;
  return TryStrToInt(Trim(fInformacao), v) ? v : 0;
}

void TKoCliSiTefInformacao::SetAsInteger(std::int32_t value) {
  // Zero is stored as empty text, so an empty field and 0 read back the same.
  fInformacao = value == 0 ? AnsiString() : Decimal(value);
}

double TKoCliSiTefInformacao::AsFloat() const {
  // Every comma and dot is removed and the rest is read as whole cents. "1.234,56" gives 123456,
  // which is 1234.56, and "12" gives 0.12.
  AnsiString s;
  for (char c : Trim(fInformacao))
    if (c != ',' && c != '.') s += c;
  std::int32_t cents = 0;
  return TryStrToInt(s, cents) ? cents / 100.0 : 0.0;
}

namespace {

// Whole cents as text, the sign in front of the zero padding (at least 3 digits) so the value
// reads back.
AnsiString TextoCentavos(bool negativo, const std::string& digitos) {
  // The sign goes before the zero padding: digits "5" become "005", or "-005" when negative.
  const AnsiString d(digitos.data(), digitos.size());
  return (negativo ? AnsiString("-") : AnsiString()) + CompletaEsquerda(d, std::max<int>(3, static_cast<int>(d.size())), '0');
}

}  // namespace

void TKoCliSiTefInformacao::SetAsFloat(double value) {
  // Zero, NaN and infinity clear the field.
  if (value == 0 || !std::isfinite(value)) {
    fInformacao.clear();
    return;
  }
  // Half away from zero; printed from the double so that no amount can overflow an integer.
  const double cents = std::round(value * 100.0);
  // A value that rounds to no cents, such as 0.004, is stored as "000" rather than cleared.
  if (cents == 0) {
    fInformacao = "000";
    return;
  }
  // 400 bytes hold any finite double printed with %.0f, whose largest values have about 309
  // digits.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", std::fabs(cents));
  fInformacao = TextoCentavos(cents < 0, buf);
}

void TKoCliSiTefInformacao::SetAsCurrency(Currency value) {
  // Raw() holds ten-thousandths; a raw value of 0 clears the field.
  if (value.Raw() == 0) {
    fInformacao.clear();
    return;
  }
  // Exact half-away-from-zero rounding of the ten-thousandths to cents.
  const std::int64_t raw = value.Raw();
  // Takes the magnitude through unsigned negation so the most negative raw value cannot overflow.
  // Raw 12345 gives (12345 + 50) / 100 = 123 cents, and raw 12350 gives 124 cents.
  const std::uint64_t magnitude = raw < 0 ? 0 - static_cast<std::uint64_t>(raw) : static_cast<std::uint64_t>(raw);
  fInformacao = TextoCentavos(raw < 0, std::to_string((magnitude + 50) / 100));
}

TDateTime TKoCliSiTefInformacao::AsDate() const {
  int f[3];
  // Layout is DDMMYYYY. The parsed fields are passed as year f[2], month f[1], day f[0].
  return DigitFields(fInformacao, {2, 2, 4}, f) ? DateTimeOrZero(f[2], f[1], f[0], 0, 0, 0) : 0;
}

void TKoCliSiTefInformacao::SetAsDate(TDateTime value) {
  if (value == 0) { fInformacao.clear(); return; }
  const auto d = DecodeDateTime(value);
  // The year is padded to four digits so AsDate's {2, 2, 4} widths line up.
  fInformacao = Two(d.day) + Two(d.month) + CompletaEsquerda(Decimal(d.year), 4, '0');
}

TDateTime TKoCliSiTefInformacao::AsTime() const {
  int f[3];
  // TryEncodeTime rejects values such as hour 25, which gives 0.
  if (!DigitFields(fInformacao, {2, 2, 2}, f)) return 0;
  TDateTime r = 0;
  return TryEncodeTime(f[0], f[1], f[2], 0, r) ? r : 0;
}

void TKoCliSiTefInformacao::SetAsTime(TDateTime value) {
  if (value == 0) { fInformacao.clear(); return; }
  const auto d = DecodeDateTime(value);
  fInformacao = Two(d.hour) + Two(d.minute) + Two(d.second);
}

TDateTime TKoCliSiTefInformacao::AsTimeStamp() const {
  int f[5];
  if (!DigitFields(fInformacao, {2, 2, 2, 2, 2}, f)) return 0;
  // The text carries no year, so the current year from Now() is used whenever the value is read.
  const int year = DecodeDateTime(Now()).year;
  return DateTimeOrZero(year, f[1], f[0], f[2], f[3], f[4]);
}

void TKoCliSiTefInformacao::SetAsTimeStamp(TDateTime value) {
  if (value == 0) { fInformacao.clear(); return; }
  const auto d = DecodeDateTime(value);
  // DDMMhhmmss: the year is dropped, so reading the value back assumes the current year.
  fInformacao = Two(d.day) + Two(d.month) + Two(d.hour) + Two(d.minute) + Two(d.second);
}

TDateTime TKoCliSiTefInformacao::AsTimeStampSQL() const {
  int f[6];
  // Fourteen digits: year, month, day, hour, minute and second.
  return DigitFields(fInformacao, {4, 2, 2, 2, 2, 2}, f) ? DateTimeOrZero(f[0], f[1], f[2], f[3], f[4], f[5]) : 0;
}

void TKoCliSiTefInformacao::SetAsTimeStampSQL(TDateTime value) {
  if (value == 0) { fInformacao.clear(); return; }
  const auto d = DecodeDateTime(value);
  fInformacao = CompletaEsquerda(Decimal(d.year), 4, '0') + Two(d.month) + Two(d.day) + Two(d.hour) +
                Two(d.minute) + Two(d.second);
}

// ---- TKoCliSiTefLinha ----

AnsiString TKoCliSiTefLinha::Linha() const {
  // Text set through SetLinha wins. Otherwise a line is built from the code, and code 0 means an
  // empty line.
  if (!fLinha.empty()) return fLinha;
  if (fIdentificacao != 0)
    return FormataChave(fIdentificacao, fSequencia) + kSeparador + fKoCliSiTefLinhaInformacao.AsString();
  return AnsiString();
}

void TKoCliSiTefLinha::SetLinha(AnsiStringView text) {
  // The same text returns early, keeping the fields parsed before.
  if (text == AnsiStringView(fLinha)) return;
  fLinha = AnsiString(text);
  // A space is appended so a line ending in " =" still finds the separator. Its value is then
  // empty, because p + 3 reaches the end.
  const std::size_t p = (fLinha + " ").find(kSeparador);
  if (p == AnsiString::npos) {
    fKoCliSiTefLinhaInformacao.SetAsString("");
    fIdentificacao = 0;
    fSequencia = 0;
    return;
  }
  const AnsiString chave = fLinha.substr(0, p);
  fKoCliSiTefLinhaInformacao.SetAsString(p + 3 < fLinha.size() ? AnsiStringView(fLinha).substr(p + 3) : "");
  // The code ends at the first "-", but never before the fourth character.
  std::size_t d = chave.find('-');
  // "009-001" splits at 3, giving code 9 and sequence 1. "1234-002" splits at 4. With no dash, or
  // a dash before the fourth character, the first three characters are the code.
  if (d == AnsiString::npos || d < 3) d = 3;
  std::int32_t codigo = 0, sequencia = 0;
  if (!TryStrToInt(AnsiStringView(chave).substr(0, d), codigo)) codigo = 0;
  // At most three characters after the split are read as the sequence; unreadable text gives 0.
  if (!TryStrToInt(d + 1 < chave.size() ? AnsiStringView(chave).substr(d + 1, 3) : AnsiStringView(), sequencia))
    sequencia = 0;
  // Narrowed to 16 bits, so larger codes do not survive.
  fIdentificacao = static_cast<std::int16_t>(codigo);
  fSequencia = static_cast<std::int16_t>(sequencia);
}

AnsiString TKoCliSiTefLinha::Chave() const {
  if (!fLinha.empty()) {
    // Uses the same space-appended separator search as SetLinha.
    const std::size_t p = (fLinha + " ").find(kSeparador);
    return p == AnsiString::npos ? AnsiString() : fLinha.substr(0, p);
  }
  if (fIdentificacao != 0) return FormataChave(fIdentificacao, fSequencia);
  return AnsiString();
}

// ---- TKoCliSiTefArquivo ----

void TKoCliSiTefArquivo::Add(AnsiStringView line) {
  // The list is kept in case-insensitive order for this binary search. A line equal to an existing
  // one apart from case is dropped.
  const auto it = std::lower_bound(fStringList.begin(), fStringList.end(), line,
                                   [](const AnsiString& a, AnsiStringView b) { return CompareText(a, b) < 0; });
  if (it != fStringList.end() && CompareText(*it, line) == 0) return;
  fStringList.insert(it, AnsiString(line));
}

int TKoCliSiTefArquivo::FindKey(AnsiStringView chave) const {
  // Linear, case-sensitive search for the first line starting with the key plus separator. The
  // separator stops "009-001" from matching "009-0010".
  const AnsiString prefix = AnsiString(chave) + kSeparador;
  for (std::size_t i = 0; i < fStringList.size(); ++i)
    if (StartsWith(fStringList[i], prefix)) return static_cast<int>(i);
  return -1;
}

void TKoCliSiTefArquivo::GravaInformacao(AnsiStringView chave, AnsiStringView informacao) {
  const int i = FindKey(chave);
  // The old line is removed first, so writing empty information deletes the key.
  if (i >= 0) fStringList.erase(fStringList.begin() + i);
  if (!informacao.empty()) Add(AnsiString(chave) + kSeparador + AnsiString(informacao));
}

void TKoCliSiTefArquivo::GravaInformacao(AnsiStringView chave, const TKoCliSiTefInformacao& informacao) {
  GravaInformacao(chave, informacao.AsString());
}

void TKoCliSiTefArquivo::GravaInformacao(int identificacao, int sequencia, AnsiStringView informacao) {
  GravaInformacao(FormataChave(identificacao, sequencia), informacao);
}

void TKoCliSiTefArquivo::GravaInformacao(int identificacao, int sequencia, const TKoCliSiTefInformacao& informacao) {
  GravaInformacao(FormataChave(identificacao, sequencia), informacao.AsString());
}

TKoCliSiTefLinha& TKoCliSiTefArquivo::LeLinha(int identificacao, int sequencia) {
  const AnsiString chave = FormataChave(identificacao, sequencia);
  const int i = FindKey(chave);
  // A missing key yields a line with that key and an empty value. The reference is one shared
  // member, overwritten by the next LeLinha or GetLinha call.
  fKoCliSiTefLinha.SetLinha(i >= 0 ? fStringList[i] : chave + kSeparador);
  return fKoCliSiTefLinha;
}

TKoCliSiTefInformacao& TKoCliSiTefArquivo::LeInformacao(int identificacao, int sequencia) {
  return LeLinha(identificacao, sequencia).Informacao();
}

TKoCliSiTefLinha& TKoCliSiTefArquivo::GetLinha(int index) {
  // Indices outside 0 to Count() - 1 throw std::out_of_range.
  if (index < 0 || index >= Count())
    throw std::out_of_range("Índice de linha fora dos limites (" + std::to_string(index) + ")");
  fKoCliSiTefLinha.SetLinha(fStringList[index]);
  return fKoCliSiTefLinha;
}

void TKoCliSiTefArquivo::GravarArquivo(const std::string& nomeArquivo, bool doFlushToDisk) const {
  std::string bytes;
  for (const auto& line : fStringList) {
    bytes.append(line.data(), line.size());
    // Every line, the last included, ends with CR LF.
    bytes += "\r\n";
  }
  Files::WriteAll(nomeArquivo, bytes);
  // The flush to disk runs only after the whole file has been written.
  if (doFlushToDisk) DescarregaDisco(nomeArquivo);
}

void TKoCliSiTefArquivo::LeArquivo(const std::string& nomeArquivo) {
  // The list is cleared before the existence check, so a missing file leaves it empty as well as
  // throwing.
  Clear();
  if (!ArquivoExiste(nomeArquivo))
    throw EKoCliSiTefArquivo("Arquivo: \r\n" + nomeArquivo + "\r\nnão encontrado");
  const std::string raw = Files::ReadAll(nomeArquivo);
  AnsiString text;
  auto has = [&](std::string_view bom) { return raw.compare(0, bom.size(), bom) == 0; };
  // A UTF-8 BOM is skipped and the text converted to ANSI. UTF-16 BOMs select byte order, and with
  // no BOM the bytes are taken as ANSI.
  if (has("\xEF\xBB\xBF")) {
    text = ToAnsi(std::string_view(raw).substr(3));
  } else if (has("\xFF\xFE") || has("\xFE\xFF")) {
    const bool little = has("\xFF\xFE");
    std::u16string wide;
    // A trailing odd byte is ignored.
    for (std::size_t i = 2; i + 1 < raw.size(); i += 2) {
      const auto lo = static_cast<unsigned char>(raw[little ? i : i + 1]);
      const auto hi = static_cast<unsigned char>(raw[little ? i + 1 : i]);
      wide += static_cast<char16_t>(lo | (hi << 8));
    }
    text = ToAnsi(Utf16ToUtf8(wide));
  } else {
    text = AnsiFromBytes(raw);
  }
  // Lines end with CR LF, CR or LF; nothing follows the last line break.
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find_first_of("\r\n", start);
    if (end == AnsiString::npos) {
      Add(AnsiStringView(text).substr(start));
      break;
    }
    Add(AnsiStringView(text).substr(start, end - start));
    // CR LF counts as one break. Empty lines are passed to Add, which keeps only one empty line.
    start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
  }
}
