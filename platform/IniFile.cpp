// INI files read and rewritten on every access; writes go through a temporary file and rename.
#include "IniFile.h"
#include "IniFileIo.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// One line of the file: its text and the terminator it had ("" for a last line without one).
struct Line {
  std::string text;
  std::string eol;
};

std::vector<Line> SplitLines(std::string_view content) {
  // A byte-order mark stays in the first line's text so that a rewrite keeps it; lookups skip it.
  std::vector<Line> lines;
  std::size_t pos = 0;
  while (pos < content.size()) {
    const std::size_t nl = content.find('\n', pos);
    if (nl == std::string_view::npos) {
      // A file cut after the CR of its last CR LF: the CR ends the line, it is not part of the value.
      std::string_view last = content.substr(pos);
      const bool cr = last.back() == '\r';
      if (cr) last.remove_suffix(1);
      lines.push_back({std::string(last), cr ? "\r" : ""});
      break;
    }
    std::size_t end = nl;
    std::string eol = "\n";
    if (end > pos && content[end - 1] == '\r') {
      --end;
      eol = "\r\n";
    }
    lines.push_back({std::string(content.substr(pos, end - pos)), eol});
    pos = nl + 1;
  }
  return lines;
}

std::string_view LookupText(const std::vector<Line>& lines, std::size_t i) {
  std::string_view t = lines[i].text;
  if (i == 0 && t.substr(0, kUtf8Bom.size()) == kUtf8Bom) t.remove_prefix(kUtf8Bom.size());
  return t;
}

// The section name of a header line "[name]", or nullopt for any other line.
std::optional<std::string_view> SectionOf(std::string_view text) {
  text = Trim(text);
  if (text.empty() || text.front() != '[') return std::nullopt;
  const std::size_t close = text.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return Trim(text.substr(1, close - 1));
}

std::optional<std::string_view> KeyOf(std::string_view text) {
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return Trim(text.substr(0, eq));
}

struct Location {
  std::optional<std::size_t> header;  // line of the section header
  std::size_t sectionEnd = 0;         // first line after the section
  std::optional<std::size_t> key;     // line of the key
};

// The first section of that name and the first key of that name in it, as Windows finds them.
Location Locate(const std::vector<Line>& lines, std::string_view section, std::string_view key) {
  Location loc;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto name = SectionOf(LookupText(lines, i));
    if (loc.header) {
      if (name) break;
      loc.sectionEnd = i + 1;
      if (!loc.key) {
        const auto k = KeyOf(lines[i].text);
        if (k && SameName(*k, key)) loc.key = i;
      }
    } else if (name && SameName(*name, section)) {
      loc.header = i;
      loc.sectionEnd = i + 1;
    }
  }
  return loc;
}

std::runtime_error WriteError(const std::string& path, const std::string& reason) {
  return std::runtime_error("Não foi possível gravar o arquivo \"" + path + "\": " + reason);
}

std::runtime_error WriteError(const std::string& path) { return WriteError(path, std::strerror(errno)); }

// A line break or NUL would end the line early and let the rest of the text become other keys.
bool BreaksLine(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

}  // namespace

std::string TIniFile::ReadString(std::string_view section, std::string_view key, std::string_view def) const {
  bool missing = false;
  const auto content = IniFileIo::Read(fFileName, missing);
  if (!content) return std::string(def);
  const std::vector<Line> lines = SplitLines(*content);
  const Location loc = Locate(lines, section, key);
  if (!loc.key) return std::string(def);
  const std::string& text = lines[*loc.key].text;
  std::string_view value = Trim(std::string_view(text).substr(text.find('=') + 1));
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return std::string(value);
}

std::vector<std::string> TIniFile::ReadSection(std::string_view section) const {
  std::vector<std::string> keys;
  bool missing = false;
  const auto content = IniFileIo::Read(fFileName, missing);
  if (!content) return keys;
  const std::vector<Line> lines = SplitLines(*content);
  bool inside = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view text = LookupText(lines, i);
    if (const auto name = SectionOf(text)) {
      if (inside) break;
      inside = SameName(*name, section);
      continue;
    }
    const std::string_view trimmed = Trim(text);
    if (!inside || trimmed.empty() || trimmed.front() == ';' || trimmed.front() == '#') continue;
    if (const auto key = KeyOf(text)) keys.emplace_back(*key);
  }
  return keys;
}

bool TIniFile::TryParseInteger(std::string_view text, int& value) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    const std::string_view digits = text.substr(2);
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
    if (ec != std::errc() || end != digits.data() + digits.size()) return false;
    value = static_cast<std::int32_t>(v);  // 0xFFFFFFFF reads -1, as the Windows conversion does
    return true;
  }
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return false;
  }
  int v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  value = v;
  return true;
}

int TIniFile::ReadInteger(std::string_view section, std::string_view key, int def) const {
  int value = 0;
  return TryParseInteger(ReadString(section, key, ""), value) ? value : def;
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  if (BreaksLine(section) || BreaksLine(key) || BreaksLine(value))
    throw WriteError(fFileName, "seção, chave ou valor com quebra de linha ou caractere nulo");
  bool missing = false;
  std::optional<std::string> content = IniFileIo::Read(fFileName, missing);
  if (!content && !missing) throw WriteError(fFileName);
  if (!content) content.emplace();
  const std::string nl = content->find("\r\n") != std::string::npos ? "\r\n" : "\n";

  std::vector<Line> lines = SplitLines(*content);
  const Location loc = Locate(lines, section, key);
  if (loc.key) {
    Line& line = lines[*loc.key];
    line.text = std::string(*KeyOf(line.text)) + "=" + std::string(value);
  } else {
    std::size_t at = lines.size();
    std::vector<Line> added;
    if (loc.header) {
      // After the section's last non-blank line, so that a blank separator stays in place.
      at = *loc.header + 1;
      for (std::size_t i = at; i < loc.sectionEnd; ++i)
        if (!Trim(lines[i].text).empty()) at = i + 1;
    } else {
      added.push_back({"[" + std::string(section) + "]", nl});
    }
    added.push_back({std::string(key) + "=" + std::string(value), nl});
    // A last line without its LF gets one; after a lone CR that is an LF alone, as the CR
    // already ends the line (any CR before it is part of the value and must stay so).
    if (at > 0 && lines[at - 1].eol.empty()) lines[at - 1].eol = nl;
    if (at > 0 && lines[at - 1].eol == "\r") lines[at - 1].eol = "\r\n";
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
  }

  std::string out;
  for (const Line& l : lines) out += l.text + l.eol;
  IniFileIo::Replace(fFileName, out);
}

void TIniFile::WriteInteger(std::string_view section, std::string_view key, int value) {
  WriteString(section, key, std::to_string(value));
}

void TIniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}
