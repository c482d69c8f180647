// File access of the INI layer: whole-file reads, and replacements that keep the file's rights.
#pragma once

#include <optional>
#include <string>

namespace IniFileIo {

// The whole file; nullopt when it cannot be read, with missing set when it does not exist.
std::optional<std::string> Read(const std::string& path, bool& missing);

// Replaces the file through a temporary file beside it and a rename; an existing file keeps its
// access rights. Throws std::runtime_error "Não foi possível gravar o arquivo \"path\": reason".
void Replace(const std::string& path, const std::string& content);

}  // namespace IniFileIo
