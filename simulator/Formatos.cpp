// Text, amount, date and card helpers of the CliSiTef stand-in library.
#include "Formatos.h"

#include <cstdio>

namespace clisitef_sim {

namespace {

// Bytes up to the space, and DEL, count as blank. Bytes 0x80 and above never do, so Windows-1252
// letters and the non-breaking space 0xA0 survive trimming.
bool Branco(unsigned char c) { return c <= ' ' || c == 0x7F; }

bool Bissexto(int ano) { return (ano % 4 == 0 && ano % 100 != 0) || ano % 400 == 0; }

bool DataValida(const Data& d) {
  static const int kDias[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month test keeps kDias[d.mes - 1] inside the table. Example: 2024-02-29 gives ultimo 29
  // and passes, while 2023-02-29 gives 28 and fails.
  if (d.ano < 1900 || d.ano > 9999 || d.mes < 1 || d.mes > 12 || d.dia < 1) return false;
  int ultimo = kDias[d.mes - 1] + (d.mes == 2 && Bissexto(d.ano) ? 1 : 0);
  return d.dia <= ultimo;
}

// Expects digits only, which every caller checks first: "07" gives 7.
int Numero(std::string_view digitos) {
  int n = 0;
  for (char c : digitos) n = n * 10 + (c - '0');
  return n;
}

void Utf8(std::string& saida, unsigned codigo) {
  if (codigo < 0x80) {
    saida += static_cast<char>(codigo);
  } else if (codigo < 0x800) {
    saida += static_cast<char>(0xC0 | (codigo >> 6));
    saida += static_cast<char>(0x80 | (codigo & 0x3F));
  } else {
    saida += static_cast<char>(0xE0 | (codigo >> 12));
    saida += static_cast<char>(0x80 | ((codigo >> 6) & 0x3F));
    saida += static_cast<char>(0x80 | (codigo & 0x3F));
  }
}

}  // namespace

std::string Apara(std::string_view texto) {
  // Both ends are trimmed independently; an all-blank text ends with inicio == fim and yields "".
  size_t inicio = 0;
  size_t fim = texto.size();
  while (inicio < fim && Branco(static_cast<unsigned char>(texto[inicio]))) ++inicio;
  while (fim > inicio && Branco(static_cast<unsigned char>(texto[fim - 1]))) --fim;
  return std::string(texto.substr(inicio, fim - inicio));
}

bool SoDigitos(std::string_view texto) {
  if (texto.empty()) return false;
  for (char c : texto)
    if (c < '0' || c > '9') return false;
  return true;
}

// Pads but never truncates: Zeros(7, 2) is "07", while Zeros(123, 2) stays "123".
std::string Zeros(unsigned long long numero, int largura) {
  std::string s = std::to_string(numero);
  if (static_cast<int>(s.size()) < largura) s.insert(0, largura - s.size(), '0');
  return s;
}

// The first comma or dot splits the text, and a second separator lands in decimais and fails
// SoDigitos. Example: "12,5" gives valor 12 and fracao 5 * 10 = 50, so centavos is 1250. ",50" and
// "12," are refused because each side must be non-empty digits.
bool LeValor(std::string_view texto, long long& centavos) {
  size_t separador = texto.find_first_of(",.");
  std::string_view inteiros = texto.substr(0, separador);
  std::string_view decimais = separador == std::string_view::npos ? std::string_view{} : texto.substr(separador + 1);
  // Twelve integer digits keep valor * 100 well inside long long.
  if (!SoDigitos(inteiros) || inteiros.size() > 12) return false;
  if (separador != std::string_view::npos && (decimais.empty() || decimais.size() > 2 || !SoDigitos(decimais)))
    return false;
  long long valor = 0;
  for (char c : inteiros) valor = valor * 10 + (c - '0');
  // A single decimal digit means tenths, so it is scaled by ten.
  int fracao = decimais.empty() ? 0 : Numero(decimais) * (decimais.size() == 1 ? 10 : 1);
  centavos = valor * 100 + fracao;
  return true;
}

// 1250 gives "12" + "," + "50", and 5 gives "0,05".
std::string FormataValor(long long centavos, char separador) {
  return std::to_string(centavos / 100) + separador + Zeros(static_cast<unsigned long long>(centavos % 100), 2);
}

// On failure `data` keeps its earlier value.
bool LeDataAAAAMMDD(std::string_view texto, Data& data) {
  if (texto.size() != 8 || !SoDigitos(texto)) return false;
  Data d{Numero(texto.substr(0, 4)), Numero(texto.substr(4, 2)), Numero(texto.substr(6, 2))};
  if (!DataValida(d)) return false;
  data = d;
  return true;
}

bool LeDataDDMMAAAA(std::string_view texto, Data& data) {
  if (texto.size() != 8 || !SoDigitos(texto)) return false;
  // Same checks as LeDataAAAAMMDD with the fields read from the other end: "29022024" is day 29,
  // month 02, year 2024.
  Data d{Numero(texto.substr(4, 4)), Numero(texto.substr(2, 2)), Numero(texto.substr(0, 2))};
  if (!DataValida(d)) return false;
  data = d;
  return true;
}

bool LeHoraHHMMSS(std::string_view texto) {
  if (texto.size() != 6 || !SoDigitos(texto)) return false;
  // "235959" passes; "240000" and "235960" fail.
  return Numero(texto.substr(0, 2)) < 24 && Numero(texto.substr(2, 2)) < 60 && Numero(texto.substr(4, 2)) < 60;
}

int Compara(const Data& a, const Data& b) {
  // Packs each date as yyyymmdd and subtracts, so only the sign means anything, not a day count:
  // 2024-03-01 against 2024-02-29 gives 72.
  return (a.ano * 10000 + a.mes * 100 + a.dia) - (b.ano * 10000 + b.mes * 100 + b.dia);
}

std::string FormataData(const Data& data) {
  return Zeros(data.dia, 2) + "/" + Zeros(data.mes, 2) + "/" + Zeros(data.ano, 4);
}

bool LuhnValido(std::string_view digitos) {
  // At least one digit besides the check digit is required.
  if (!SoDigitos(digitos) || digitos.size() < 2) return false;
  return DigitoLuhn(digitos.substr(0, digitos.size() - 1)) == digitos.back();
}

char DigitoLuhn(std::string_view semDigito) {
  int soma = 0;
  bool dobra = true;  // the digit next to the check digit is doubled
  // Walks right to left, and a doubled digit above 9 loses 9 (8 becomes 16, then 7). Example:
  // "7992739871" sums to 67, so the check digit is (10 - 7) % 10 = 3.
  for (size_t i = semDigito.size(); i-- > 0;) {
    int d = semDigito[i] - '0';
    if (dobra) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
    soma += d;
    dobra = !dobra;
  }
  return static_cast<char>('0' + (10 - soma % 10) % 10);
}

std::string MascaraCartao(std::string_view numero) {
  // With ten digits or fewer, the six and four kept digits would reveal everything, so all become
  // "*". A 16-digit number shows 6 digits, 6 stars and 4 digits.
  if (numero.size() <= 10) return std::string(numero.size(), '*');
  return std::string(numero.substr(0, 6)) + std::string(numero.size() - 10, '*') +
         std::string(numero.substr(numero.size() - 4));
}

std::string HashCartao(std::string_view numero) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : numero) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // 16 hexadecimal digits plus the terminating NUL.
  char texto[17];
  std::snprintf(texto, sizeof texto, "%016llX", static_cast<unsigned long long>(h));
  return texto;
}

namespace {

// 0x80..0x9F; the five unassigned bytes keep their own code point, as Windows converts them.
const unsigned short kAltos[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

}  // namespace

std::string Cp1252ParaUtf8(std::string_view texto) {
  std::string saida;
  saida.reserve(texto.size());
  // Bytes below 0x80 and from 0xA0 up keep their value as code point; only 0x80..0x9F go through
  // kAltos. Every table entry is below 0x10000, so each byte becomes one to three UTF-8 bytes.
  for (unsigned char c : texto) Utf8(saida, c >= 0x80 && c <= 0x9F ? kAltos[c - 0x80] : c);
  return saida;
}

std::string Utf8ParaCp1252(std::string_view texto) {
  std::string saida;
  saida.reserve(texto.size());
  for (size_t i = 0; i < texto.size();) {
    const unsigned char c = static_cast<unsigned char>(texto[i]);
    unsigned codigo = 0;
    size_t n = 0;
    if (c < 0x80) {
      codigo = c;
      n = 1;
    } else if ((c & 0xE0) == 0xC0) {
      codigo = c & 0x1F;
      n = 2;
    } else if ((c & 0xF0) == 0xE0) {
      codigo = c & 0x0F;
      n = 3;
    } else if ((c & 0xF8) == 0xF0) {
      codigo = c & 0x07;
      n = 4;
    }
    // A truncated sequence or a bad continuation byte yields "?" and advances by a single byte, so
    // the bytes that follow are decoded afresh.
    bool valido = n > 0 && i + n <= texto.size();
    for (size_t k = 1; valido && k < n; ++k) {
      const unsigned char seguinte = static_cast<unsigned char>(texto[i + k]);
      valido = (seguinte & 0xC0) == 0x80;
      codigo = (codigo << 6) | (seguinte & 0x3F);
    }
    if (!valido) {
      saida += '?';
      ++i;
      continue;
    }
    i += n;
    // Code points that Windows-1252 holds at the same value are copied as one byte.
    if (codigo < 0x80 || (codigo >= 0xA0 && codigo <= 0xFF)) {
      saida += static_cast<char>(codigo);
      continue;
    }
    // Anything else is looked up in kAltos. Four-byte sequences decode above 0xFFFF, never match,
    // and become "?".
    char byte = '?';
    for (unsigned k = 0; k < 32; ++k)
      if (kAltos[k] == codigo) byte = static_cast<char>(0x80 + k);
    saida += byte;
  }
  return saida;
}

std::string TextoJson(std::string_view utf8) {
  std::string saida = "\"";
  // Bytes 0x80 and above are copied unchanged, so valid UTF-8 stays valid inside the JSON string;
  // only quote, backslash and control bytes are escaped.
  for (unsigned char c : utf8) {
    switch (c) {
      case '"': saida += "\\\""; break;
      case '\\': saida += "\\\\"; break;
      case '\b': saida += "\\b"; break;
      case '\f': saida += "\\f"; break;
      case '\n': saida += "\\n"; break;
      case '\r': saida += "\\r"; break;
      case '\t': saida += "\\t"; break;
      default:
        if (c < 0x20) {
          char escape[7];
          std::snprintf(escape, sizeof escape, "\\u%04X", c);
          saida += escape;
        } else {
          saida += static_cast<char>(c);
        }
    }
  }
  return saida + "\"";
}

std::uint16_t Crc16(std::string_view texto) {
  // As CRC-16/CCITT-FALSE requires: start at 0xFFFF, polynomial 0x1021 applied most significant
  // bit first, no final XOR.
  std::uint16_t crc = 0xFFFF;
  for (unsigned char c : texto) {
    crc ^= static_cast<std::uint16_t>(c << 8);
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
  }
  return crc;
}

}  // namespace clisitef_sim
