// Shared text, file and library routines of the TEF layer.
#include "tef/KoCliSiTefUtil.h"

#include <cstdio>

#include "platform/DynLib.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Regional.h"

namespace {

// Compares bytes as unsigned, so space and every control character are stripped, while bytes 128
// and above are kept. An all-blank text ends with b equal to e and gives an empty view.
template <typename View>
View TrimView(View text) {
  std::size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
  return text.substr(b, e - b);
}

template <typename Str, typename View>
Str Digits(View text) {
  Str out;
  for (char c : text)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

// Returns -1 for anything that is not a hex digit, which DesescapaBinario turns into a blank.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

AnsiString Trim(AnsiStringView text) { return AnsiString(TrimView(text)); }
std::string Trim(std::string_view text) { return std::string(TrimView(text)); }

// ("AB", 4, '*') gives "AB**" and ("ABCDE", 3) gives "ABC"; a negative width acts as 0 and gives
// empty text.
AnsiString CompletaDireita(AnsiStringView text, int width, char fill) {
  if (width < 0) width = 0;
  const auto w = static_cast<std::size_t>(width);
  if (text.size() < w) return AnsiString(text) + AnsiString(w - text.size(), fill);
  return AnsiString(text.substr(0, w));
}

// ("7", 3, '0') gives "007", but ("12345", 3) gives "123": the cut keeps the left part, as in
// CompletaDireita.
AnsiString CompletaEsquerda(AnsiStringView text, int width, char fill) {
  if (width < 0) width = 0;
  const auto w = static_cast<std::size_t>(width);
  if (text.size() < w) return AnsiString(w - text.size(), fill) + AnsiString(text);
  return AnsiString(text.substr(0, w));
}

// Blanks are trimmed before padding, so (" 42 ", 5) gives "00042".
AnsiString ZerosEsquerda(AnsiStringView text, int width) { return CompletaEsquerda(TrimView(text), width, '0'); }

AnsiString InteiroComZeros(int width, std::int64_t value) {
  try {
    const std::string s = std::to_string(value);
    return ZerosEsquerda(AnsiStringView(s.data(), s.size()), width);
  } catch (...) {
    return AnsiString();
  }
}

// Digits accumulate in 64 bits; empty text, a lone sign, blanks or any other character give false.
// "-2147483648" is accepted, while "2147483648" passes the loop and is rejected by the range
// check.
bool TryStrToInt(std::string_view text, std::int32_t& value) {
  if (text.empty()) return false;
  std::size_t i = 0;
  bool neg = false;
  if (text[0] == '+' || text[0] == '-') {
    neg = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return false;
  long long v = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    // The limit is the magnitude of the smallest 32-bit value, so the negative extreme survives;
    // stopping here also keeps v from overflowing on long digit strings.
    if (v > 2147483648LL) return false;
  }
  if (neg) v = -v;
  if (v < -2147483648LL || v > 2147483647LL) return false;
  value = static_cast<std::int32_t>(v);
  return true;
}

std::string SomenteDigitos(std::string_view text) { return Digits<std::string>(text); }
AnsiString SomenteDigitos(AnsiStringView text) { return Digits<AnsiString>(text); }

double TextoParaReal(std::string_view text, double defaultValue) {
  std::string s(TrimView(text));
  // Both marks become the regional separator, so "3,5" and "3.5" parse to the same 3.5.
  for (char& c : s)
    if (c == '.' || c == ',') c = Regional::DecimalSeparator;
  double v = 0;
  return Regional::TryStrToFloat(s, v) ? v : defaultValue;
}

AnsiString EscapaBinario(AnsiStringView text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  AnsiString out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    // Byte 127 is kept and only bytes above it are escaped: a tab becomes "\x09" and byte 0xE9
    // becomes "\xE9".
    if (b < 32 || b > 127) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

AnsiString DesescapaBinario(AnsiStringView text) {
  AnsiString s(text);
  // Each pass decodes the first escape found and then replaces every copy of that exact escape.
  // "a\x09b\x09" is finished in one pass, "\xZZ" gives a blank, a "\x" at the very end gives a
  // blank, and a single valid digit such as "\xA" at the end gives byte 10.
  for (std::size_t p = s.find("\\x"); p != AnsiString::npos; p = s.find("\\x")) {
    const AnsiString digits = s.substr(p + 2, 2);
    int value = digits.empty() ? -1 : 0;
    for (char c : digits) {
      const int h = HexValue(c);
      if (h < 0) { value = -1; break; }
      value = value * 16 + h;
    }
    if (value < 0) value = ' ';
    // Every occurrence of this escape goes at once; each pass shortens the text, so it ends.
    const AnsiString pattern = AnsiString("\\x") + digits;
    const AnsiString replacement(1, static_cast<char>(value));
    AnsiString next;
    next.reserve(s.size());
    std::size_t from = 0;
    for (std::size_t q = s.find(pattern); q != AnsiString::npos; q = s.find(pattern, from)) {
      next.append(s, from, q - from);
      next += replacement;
      from = q + pattern.size();
    }
    next.append(s, from, AnsiString::npos);
    s = std::move(next);
  }
  return s;
}

bool ArquivoExiste(const std::string& path) { return !Files::Find(path).empty(); }

void ListaArquivos(const std::string& mask, std::vector<std::string>& list, bool withPath) {
  list.clear();
  const std::string folder = withPath ? Files::FolderOf(mask) : std::string();
  for (const auto& name : Files::Find(mask)) list.push_back(folder + name);
}

std::string CaminhoComBarra(std::string_view path) {
  std::string s = Trim(path);
  // "  dir " becomes "dir" plus Files::kPathSeparator; a path that already ends in the separator
  // is left as it is.
  if (!s.empty() && s.back() != Files::kPathSeparator) s += Files::kPathSeparator;
  return s;
}

bool DescarregaDisco(const std::string& fileName) {
  try {
    return Files::FlushToDisk(fileName);
  } catch (...) {
    return false;
  }
}

void AnexaArquivo(const std::string& fileName, AnsiStringView text, bool append, bool lineBreak) {
  std::string bytes(text.data(), text.size());
  // CR LF is added on every platform, not only on Windows.
  if (lineBreak) bytes += "\r\n";
  Files::WriteLocked(fileName, bytes, append);
}

void ExecutaPrograma(const std::string& program, const std::string& parameters, bool wait, int /*showMode*/) {
  const std::string prog = Trim(program);
  const auto args = Process::SplitCommandLine(Trim(parameters));
  // A detached start gets no working folder; a wait run starts in the program's folder.
  if (!wait) {
    Process::StartDetached(prog, args);
    return;
  }
  std::string folder = Files::FolderOf(prog);
  const auto pid = Process::Start(prog, args, folder);
  // A failed start returns silently, and after the wait the exit code is read and discarded.
  if (!pid) return;
  int code = 0;
  Process::Wait(*pid, std::nullopt, code);
}

// The handle is not kept here: every call adds a load reference, which only DescarregaBiblioteca
// releases, one per call.
bool CarregaFuncao(const std::string& library, const std::string& function, void*& entry) {
  entry = nullptr;
  DynLib::Handle h = DynLib::Load(library);
  if (!h) return false;
  entry = DynLib::Symbol(h, function);
  return entry != nullptr;
}

bool DescarregaBiblioteca(const std::string& library) {
  DynLib::Handle h = DynLib::Loaded(library);
  // A library that is not loaded counts as success; otherwise the result is whatever
  // DynLib::Release reports.
  if (!h) return true;
  return DynLib::Release(h);
}
