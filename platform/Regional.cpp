// Brazilian regional settings.
#include "Regional.h"

#include <charconv>
#include <cmath>

namespace Regional {

const std::array<std::string_view, 12> LongMonthNames = {
    "janeiro", "fevereiro", "março",    "abril",   "maio",     "junho",
    "julho",   "agosto",    "setembro", "outubro", "novembro", "dezembro"};
const std::array<std::string_view, 12> ShortMonthNames = {
    "jan", "fev", "mar", "abr", "mai", "jun", "jul", "ago", "set", "out", "nov", "dez"};
const std::array<std::string_view, 7> LongDayNames = {
    "domingo", "segunda-feira", "terça-feira", "quarta-feira", "quinta-feira", "sexta-feira", "sábado"};
const std::array<std::string_view, 7> ShortDayNames = {"dom", "seg", "ter", "qua", "qui", "sex", "sáb"};

bool TryStrToFloat(std::string_view text, double& value) {
  std::size_t b = 0, e = text.size();
  while (b < e && text[b] == ' ') ++b;
  while (e > b && text[e - 1] == ' ') --e;
  std::string s;
  std::size_t i = b;
  bool digits = false;
  if (i < e && (text[i] == '+' || text[i] == '-')) {
    // from_chars does not accept a leading '+', so it is dropped.
    if (text[i] == '-') s += '-';
    ++i;
  }
  while (i < e && text[i] >= '0' && text[i] <= '9') { s += text[i++]; digits = true; }
  if (i < e && text[i] == DecimalSeparator) {
    // from_chars always reads '.' whatever the locale: "-1,5" becomes "-1.5".
    s += '.';
    ++i;
    while (i < e && text[i] >= '0' && text[i] <= '9') { s += text[i++]; digits = true; }
  }
  // Digits are required on at least one side of the separator: ",5" parses, "," alone does not.
  if (!digits) return false;
  if (i < e && (text[i] == 'e' || text[i] == 'E')) {
    s += 'e';
    ++i;
    if (i < e && (text[i] == '+' || text[i] == '-')) s += text[i++];
    bool expDigits = false;
    while (i < e && text[i] >= '0' && text[i] <= '9') { s += text[i++]; expDigits = true; }
    if (!expDigits) return false;
  }
  // Anything left over fails the parse, for example "1.000", because '.' is the thousands
  // separator.
  if (i != e) return false;
  double v = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size() || !std::isfinite(v)) return false;
  value = v;
  return true;
}

std::string FormatFixed(double value, int decimals) {
  // Infinities and NaN are written as zero.
  if (!std::isfinite(value)) value = 0;
  // The shortest decimal form that reads back as the value, then rounding half away from
  // zero on those digits, so 0.125 and 1.005 round the way a person reading them expects.
  char buf[512];
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::fixed);
  const std::string text(buf, res.ptr);
  const std::size_t dot = text.find('.');
  std::string intPart = dot == std::string::npos ? text : text.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : text.substr(dot + 1);
  // Only the first dropped digit decides. 1.005 with 2 decimals: its shortest form is "1.005",
  // frac[2] is '5', "100" becomes "101", and the result is "1,01".
  const bool roundUp = static_cast<int>(frac.size()) > decimals && frac[decimals] >= '5';
  frac.resize(decimals, '0');
  std::string digits = intPart + frac;
  if (roundUp) {
    int k = static_cast<int>(digits.size()) - 1;
    while (k >= 0 && digits[k] == '9') digits[k--] = '0';
    if (k < 0) digits.insert(digits.begin(), '1');
    else ++digits[k];
  }
  std::string out = digits.substr(0, digits.size() - decimals);
  if (decimals > 0) out += DecimalSeparator + digits.substr(digits.size() - decimals);
  // The minus sign is added only when the rounded digits are not all zero, so -0.001 with 2
  // decimals gives "0,00".
  if (value < 0 && digits.find_first_not_of('0') != std::string::npos) out.insert(out.begin(), '-');
  return out;
}

}  // namespace Regional
