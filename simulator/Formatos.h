// Text, amount, date and card helpers of the CliSiTef stand-in library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace clisitef_sim {

// Without blanks and control characters at both ends.
std::string Apara(std::string_view texto);
// Non-empty and made of decimal digits only.
bool SoDigitos(std::string_view texto);
// The number left-padded with zeros to `largura` digits.
std::string Zeros(unsigned long long numero, int largura);

// Amounts written "12,50", "12.5" or "12": false when malformed or beyond 12 integer digits.
bool LeValor(std::string_view texto, long long& centavos);
// "12,50" (or with the given separator).
std::string FormataValor(long long centavos, char separador = ',');

struct Data {
  int ano = 0;
  int mes = 0;
  int dia = 0;
};
bool LeDataAAAAMMDD(std::string_view texto, Data& data);
bool LeDataDDMMAAAA(std::string_view texto, Data& data);
bool LeHoraHHMMSS(std::string_view texto);
// Negative, zero or positive as a comes before, with or after b.
int Compara(const Data& a, const Data& b);
// "dd/mm/yyyy".
std::string FormataData(const Data& data);

bool LuhnValido(std::string_view digitos);
// The check digit that makes `semDigito` followed by it pass the Luhn test.
char DigitoLuhn(std::string_view semDigito);
// First six and last four digits kept, the rest as "*"; shorter numbers entirely "*".
std::string MascaraCartao(std::string_view numero);
// 16 hexadecimal digits that stand for the card number (FNV-1a, 64 bits).
std::string HashCartao(std::string_view numero);

std::string Cp1252ParaUtf8(std::string_view texto);
// The inverse of Cp1252ParaUtf8; characters Windows-1252 cannot hold, and malformed UTF-8, become "?".
std::string Utf8ParaCp1252(std::string_view texto);
// The UTF-8 text quoted and escaped as a JSON string.
std::string TextoJson(std::string_view utf8);

// CRC-16/CCITT-FALSE, as used at the end of a PIX "BR Code".
std::uint16_t Crc16(std::string_view texto);

}  // namespace clisitef_sim
