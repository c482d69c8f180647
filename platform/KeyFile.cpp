// Key and certificate files on Linux: modes 0600 and 0644. The new content goes to a fresh file
// of a name nobody could have prepared (root writes in a folder the service's user owns), then
// takes the old one's place.
#include "platform/KeyFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/Files.h"

namespace KeyFile {

namespace {

[[noreturn]] void Fail(const std::string& path) {
  throw std::runtime_error("Não foi possível gravar o arquivo \"" + path + "\": " + std::strerror(errno));
}

void Write(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string temp = path + ".novo-XXXXXX";
  // O_EXCL and mode 0600: not a link, and a key is never readable by others, not even for a moment.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) Fail(path);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool ok = done == bytes.size() && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  const int error = errno;
  if (::close(fd) != 0 || !ok) {
    ::unlink(temp.c_str());
    errno = error;
    Fail(path);
  }
  try {
    Files::MoveDurable(temp, path);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
}

}  // namespace

void WriteSecret(const std::string& path, std::string_view bytes) { Write(path, bytes, 0600); }

void WritePublic(const std::string& path, std::string_view bytes) { Write(path, bytes, 0644); }

bool IsSecret(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) == 0;
}

}  // namespace KeyFile
