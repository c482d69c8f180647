// 8-bit text in the system's ANSI code page (Windows-1252), kept as a type of its own
// so that it never mixes silently with UTF-8 std::string; conversions happen only here.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

struct AnsiCharTraits : std::char_traits<char> {};

using AnsiString = std::basic_string<char, AnsiCharTraits>;
using AnsiStringView = std::basic_string_view<char, AnsiCharTraits>;

// UTF-8 -> Windows-1252. Characters the code page lacks (and malformed UTF-8) become '?'.
AnsiString ToAnsi(std::string_view utf8);
// Windows-1252 -> UTF-8. Every byte has a mapping.
std::string FromAnsi(AnsiStringView ansi);

// Raw byte copies, no conversion: for files and library buffers that already hold ANSI bytes.
inline AnsiString AnsiFromBytes(std::string_view bytes) { return AnsiString(bytes.data(), bytes.size()); }
inline std::string AnsiBytes(AnsiStringView ansi) { return std::string(ansi.data(), ansi.size()); }

// Equality of two UTF-8 texts ignoring letter case as Windows-1252 knows it: ASCII letters, the
// accented Latin letters (À..Þ with à..þ) and Š Œ Ž Ÿ match their other case ("CRÉDITO" and
// "Crédito"); any other character, malformed bytes included, must match exactly.
bool AnsiSameText(std::string_view utf8a, std::string_view utf8b);

// Appends one code point as UTF-8.
void AppendUtf8(std::string& out, char32_t cp);

// UTF-16 (with or without surrogates) -> UTF-8, used when loading files with a UTF-16 byte-order mark.
std::string Utf16ToUtf8(std::u16string_view text);

// Printing (logs, test failure messages) shows the text as UTF-8.
inline std::ostream& operator<<(std::ostream& os, const AnsiString& s) { return os << FromAnsi(s); }
inline void PrintTo(const AnsiString& s, std::ostream* os) { *os << '"' << FromAnsi(s) << '"'; }
