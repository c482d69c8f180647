// File access of the INI layer: whole-file reads, and replacements readable by their owner only.
#pragma once

#include <optional>
#include <string>

namespace IniFileIo {

// The whole file; nullopt when it cannot be read, with missing set when it does not exist.
std::optional<std::string> Read(const std::string& path, bool& missing);

// Replaces the file through a temporary file beside it and a rename. The file holds secrets: a
// new one is readable and writable by its owner only (0600; on Windows its owner, SYSTEM and
// the administrators), an existing one keeps its owner's rights and loses everyone else's (on
// Windows it takes the new file's).
// Throws std::runtime_error "Não foi possível gravar o arquivo \"path\": reason".
void Replace(const std::string& path, const std::string& content);

}  // namespace IniFileIo
