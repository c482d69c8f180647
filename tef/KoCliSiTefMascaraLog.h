// Keeps card data out of the TEF log: full card numbers, expiry dates and security codes
// never reach the file. Every TEF log line passes through here before it is written.
#pragma once

#include "platform/AnsiString.h"

class TKoCliSiTefMascaraLog {
 public:
  // Returns the text made safe. Remembers, across calls, that the library has just asked
  // for a card field, so that the answer logged next is masked too.
  AnsiString Mascarar(AnsiStringView texto);

  // First six and last four digits kept, the digits between them replaced by "*"; values of
  // ten digits or fewer are masked whole.
  static AnsiString MascararCartao(AnsiStringView valor);
  // Every character replaced by "*".
  static AnsiString Ocultar(AnsiStringView valor);
  // Runs of 13 to 19 digits that pass the Luhn check, masked as card numbers.
  static AnsiString MascararNumerosDeCartao(AnsiStringView texto);

 private:
  AnsiString MascararLinha(AnsiStringView linha);
  int fCampoPendente = 0;  // 512, 513 or 514 while its answer is still to be logged
};
