// Files of a certificate chain: private keys readable by their owner only (Windows: the system
// account and the administrators), certificates by anyone. Both replace the file atomically.
#pragma once

#include <string>
#include <string_view>

namespace KeyFile {

// Throws std::runtime_error naming the file on failure.
void WriteSecret(const std::string& path, std::string_view bytes);
void WritePublic(const std::string& path, std::string_view bytes);

// Whether only the owner (Windows: the system account and administrators) may read the file.
bool IsSecret(const std::string& path);

}  // namespace KeyFile
