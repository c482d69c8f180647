// Profile-file (INI) access with the Windows semantics: names matched without regard to case,
// every read and write goes straight to the file, no copy is kept in memory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class TIniFile {
 public:
  explicit TIniFile(std::string fileName) : fFileName(std::move(fileName)) {}

  const std::string& FileName() const { return fFileName; }

  // The value with surrounding blanks (and one pair of matching quotes) removed; def when the
  // file, the section or the key is missing. A key present with nothing after "=" reads "".
  std::string ReadString(std::string_view section, std::string_view key, std::string_view def) const;
  // Decimal, or hexadecimal after "0x"/"0X" when the text is longer than two characters; a
  // value that does not parse (or does not fit 32 bits) gives def.
  int ReadInteger(std::string_view section, std::string_view key, int def) const;
  // Read as an integer: non-zero is true. Words such as "true" do not parse and give def.
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;
  // The key names of the section (the first one of that name), in file order and as written, a key
  // written twice listed twice; lines starting with ";" or "#" are comments. Empty when the file or
  // the section is missing.
  std::vector<std::string> ReadSection(std::string_view section) const;

  // Replace the key's value, or add the key (and the section) when missing; every other line
  // is kept as it was. The file is replaced atomically. Throws std::runtime_error on failure, and
  // without touching the file when the section, key or value holds a CR, LF or NUL.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int value);
  void WriteBool(std::string_view section, std::string_view key, bool value);

  // The integer syntax of ReadInteger on a text already read; false when it does not parse.
  static bool TryParseInteger(std::string_view text, int& value);

 private:
  std::string fFileName;
};
