// Key and certificate files on Linux: modes 0600 and 0644.
#include "platform/KeyFile.h"

#include <sys/stat.h>

#include <stdexcept>

#include "platform/Files.h"

namespace KeyFile {

namespace {

void Write(const std::string& path, std::string_view bytes, mode_t mode) {
  // The temporary file is created 0600: a key is never readable by others, not even for a moment.
  Files::WriteAtomic(path, bytes);
  if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("Não foi possível ajustar as permissões de " + path);
}

}  // namespace

void WriteSecret(const std::string& path, std::string_view bytes) { Write(path, bytes, 0600); }

void WritePublic(const std::string& path, std::string_view bytes) { Write(path, bytes, 0644); }

bool IsSecret(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) == 0;
}

}  // namespace KeyFile
