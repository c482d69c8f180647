// Shared text, file and library routines of the TEF layer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/AnsiString.h"

// Removes leading and trailing characters up to the blank (control characters included).
AnsiString Trim(AnsiStringView text);
std::string Trim(std::string_view text);

// Shorter than width: fill appended (right) or prepended (left) up to width; otherwise the
// first width characters (cut on the right in both cases).
AnsiString CompletaDireita(AnsiStringView text, int width, char fill = ' ');
AnsiString CompletaEsquerda(AnsiStringView text, int width, char fill = ' ');
// Trims blanks, then pads with zeros on the left (or cuts) to width.
AnsiString ZerosEsquerda(AnsiStringView text, int width);
// Decimal text of value through ZerosEsquerda; empty on any failure.
AnsiString InteiroComZeros(int width, std::int64_t value);

// Sign and decimal digits only, within 32 bits; false (value untouched) otherwise.
bool TryStrToInt(std::string_view text, std::int32_t& value);
inline bool TryStrToInt(AnsiStringView text, std::int32_t& value) {
  return TryStrToInt(std::string_view(text.data(), text.size()), value);
}
inline std::int32_t StrToIntDef(std::string_view text, std::int32_t defaultValue) {
  std::int32_t v = defaultValue;
  return TryStrToInt(text, v) ? v : defaultValue;
}

// Only the characters "0" to "9", in order.
std::string SomenteDigitos(std::string_view text);
AnsiString SomenteDigitos(AnsiStringView text);

// Trims, takes both "." and "," as the decimal separator and parses; default on any failure.
double TextoParaReal(std::string_view text, double defaultValue);

// Bytes below 32 or above 127 become "\x" + two upper-case hex digits.
AnsiString EscapaBinario(AnsiStringView text);
// Reverses EscapaBinario; an escape without valid hex digits gives a blank.
AnsiString DesescapaBinario(AnsiStringView text);

// True when a directory search for the path (wildcards allowed) finds any entry.
bool ArquivoExiste(const std::string& path);
// Clears the list, then adds every entry matching the mask, with the mask's folder when withPath.
void ListaArquivos(const std::string& mask, std::vector<std::string>& list, bool withPath);
// Trimmed path with a trailing separator (empty stays empty).
std::string CaminhoComBarra(std::string_view path);
// Forces the file to disk; true when the flush succeeded. Never raises.
bool DescarregaDisco(const std::string& fileName);
// Writes text (and CR LF with lineBreak) at the end of the file (append) or to a new/truncated
// one, keeping other writers out while it writes. Raises an error naming the file on failure.
void AnexaArquivo(const std::string& fileName, AnsiStringView text, bool append, bool lineBreak);
// Starts a program with parameters; with wait, in the program's folder, waiting for its end.
// showMode is kept for the caller's sake; windows do not apply here.
void ExecutaPrograma(const std::string& program, const std::string& parameters, bool wait, int showMode);

// Loads the library (one more reference per call) and finds the function; entry is cleared
// first and stays null on failure.
bool CarregaFuncao(const std::string& library, const std::string& function, void*& entry);
// Releases one reference on the library when it is loaded; true when none was loaded.
bool DescarregaBiblioteca(const std::string& library);
