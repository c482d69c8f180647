// INI file access through POSIX calls.
#include "IniFileIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace IniFileIo {

namespace {

std::runtime_error WriteError(const std::string& path, const std::string& reason) {
  return std::runtime_error("Não foi possível gravar o arquivo \"" + path + "\": " + reason);
}

std::runtime_error WriteError(const std::string& path) { return WriteError(path, std::strerror(errno)); }

}  // namespace

std::optional<std::string> Read(const std::string& path, bool& missing) {
  missing = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT || errno == ENOTDIR;
    return std::nullopt;
  }
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

void Replace(const std::string& path, const std::string& content) {
  static std::atomic<unsigned> counter{0};
  const std::string temp = path + ".~" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  // Every INI file the service writes holds a secret (jwt_secret, the library's registration
  // token): a new one is its owner's only, and one that others could read no longer is.
  struct stat st{};
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07700) : 0600;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw WriteError(path);
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  ok = ::fchmod(fd, mode) == 0 && ok;  // the umask must not narrow the owner's rights
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    throw WriteError(path);
  }
}

}  // namespace IniFileIo
