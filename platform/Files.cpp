// POSIX file services.
#include "Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace Files {

namespace {

// With 250 attempts 1 ms apart, a writer waits roughly a quarter of a second for a held lock
// before WriteLocked gives up.
constexpr int kLockAttempts = 250;
constexpr useconds_t kLockPauseMicros = 1000;

// Reads errno at the moment it is built, so it must come before any other system call that could
// change errno.
std::runtime_error FileError(const std::string& what, const std::string& path) {
  return std::runtime_error(what + " \"" + path + "\": " + std::strerror(errno));
}

// Loops because write may store fewer bytes than asked; EINTR retries, and other errors return
// false with errno left for FileError.
bool WriteFully(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// The separator stays: "/opt/s/Svc" gives "/opt/s/", and "Svc" gives "".
std::string FolderOf(const std::string& path) {
  const std::size_t p = path.find_last_of(kPathSeparator);
  return p == std::string::npos ? std::string() : path.substr(0, p + 1);
}

std::vector<std::string> Find(const std::string& pathMask) {
  std::vector<std::string> names;
  const std::string folder = FolderOf(pathMask);
  const std::string mask = pathMask.substr(folder.size());
  // A path ending in a separator has no last component, so nothing is listed.
  if (mask.empty()) return names;
  if (mask.find_first_of("*?") == std::string::npos) {
    struct stat st{};
    // lstat does not follow links, so a symbolic link whose target is gone still counts as
    // existing.
    if (mask != "." && mask != ".." && ::lstat(pathMask.c_str(), &st) == 0) names.push_back(mask);
    return names;
  }
  // An empty folder part means the current folder; names come in readdir's order, not sorted.
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // FNM_NOESCAPE makes a backslash an ordinary character, so only "*" and "?" are special,
    // besides the bracket sets fnmatch also takes.
    if (::fnmatch(mask.c_str(), name.c_str(), FNM_CASEFOLD | FNM_NOESCAPE) == 0) names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

bool FlushToDisk(const std::string& path) {
  // Opening for writing means a file this process may only read reports false.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) return false;
  // A new file survives a crash only once its directory entry is on disk too.
  const std::string folder = FolderOf(path);
  const int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened or synced does not change the result, which rests on the file's
  // own fsync.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

void WriteLocked(const std::string& path, std::string_view bytes, bool append) {
  // Logs name sales and sessions: a new file is its owner's only.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : 0), 0600);
  if (fd < 0) throw FileError("Não foi possível abrir o arquivo", path);
  // Other writers are kept out; one that holds the file too long makes this write fail
  // rather than hang the caller.
  bool locked = false;
  for (int attempt = 0; attempt < kLockAttempts && !locked; ++attempt) {
    locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (!locked) {
      // Only contention (EWOULDBLOCK) or an interruption is worth another attempt; any other error
      // stops at once.
      if (errno != EWOULDBLOCK && errno != EINTR) break;
      ::usleep(kLockPauseMicros);
    }
  }
  if (!locked) {
    ::close(fd);
    throw FileError("Não foi possível bloquear o arquivo", path);
  }
  // Truncate only once the lock is held, so a writer in progress is not cut.
  if (!append && ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    throw FileError("Não foi possível gravar o arquivo", path);
  }
  const bool ok = WriteFully(fd, bytes);
  ::close(fd);  // releases the lock
  if (!ok) throw FileError("Não foi possível gravar o arquivo", path);
}

// Reads until read returns 0 rather than trusting a size from stat, so files whose size is not
// known ahead are read whole.
std::string ReadAll(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw FileError("Não foi possível ler o arquivo", path);
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      throw FileError("Não foi possível ler o arquivo", path);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

void WriteAll(const std::string& path, std::string_view bytes) {
  // Truncates in place without fsync, unlike WriteAtomic; 0644 applies only when the file is
  // created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw FileError("Não foi possível criar o arquivo", path);
  const bool ok = WriteFully(fd, bytes);
  if (::close(fd) != 0 || !ok) throw FileError("Não foi possível gravar o arquivo", path);
}

namespace {

bool SyncFolder(const std::string& path) {
  const std::string folder = FolderOf(path);
  const int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Unlike FlushToDisk, a folder that cannot be opened is a failure here.
  if (dfd < 0) return false;
  const bool ok = ::fsync(dfd) == 0;
  ::close(dfd);
  return ok;
}

}  // namespace

void WriteAtomic(const std::string& path, std::string_view bytes) {
  // The process id keeps two processes apart: "a.ini" in process 1234 writes "a.ini.tmp1234".
  const std::string temp = path + ".tmp" + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw FileError("Não foi possível criar o arquivo", temp);
  const bool ok = WriteFully(fd, bytes) && ::fsync(fd) == 0;
  if (::close(fd) != 0 || !ok) {
    ::unlink(temp.c_str());
    throw FileError("Não foi possível gravar o arquivo", temp);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    throw FileError("Não foi possível gravar o arquivo", path);
  }
  // When this throws, the rename has already happened: the new content is in place, only its
  // durability is unconfirmed.
  if (!SyncFolder(path)) throw FileError("Não foi possível gravar o arquivo", path);
}

void MoveDurable(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw FileError("Não foi possível mover o arquivo", from);
  // The destination folder gains the entry and the source folder loses one; both are synced so
  // neither change is lost.
  if (!SyncFolder(to) || !SyncFolder(from)) throw FileError("Não foi possível mover o arquivo", to);
}

bool CreateNew(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // O_EXCL checks and creates in one step, and a symbolic link at the name also gives EEXIST.
    if (errno == EEXIST) return false;
    throw FileError("Não foi possível criar o arquivo", path);
  }
  const bool ok = WriteFully(fd, bytes);
  // close may change errno, so the write's errno is kept for the message.
  const int writeErrno = errno;
  const bool closed = ::close(fd) == 0;
  if (!ok || !closed) {
    if (!ok) errno = writeErrno;
    // Built before unlink, which could overwrite errno.
    const std::runtime_error error = FileError("Não foi possível gravar o arquivo", path);
    ::unlink(path.c_str());
    throw error;
  }
  return true;
}

bool RemoveFile(const std::string& path) {
  // unlink(2): once it succeeds the name is free; nothing keeps a removed name visible here.
  if (::unlink(path.c_str()) == 0) return true;
  // The name held nothing to begin with, which counts as success.
  if (errno == ENOENT || errno == ENOTDIR) return true;
  struct stat st {};
  // After any other failure, true only when the name is found gone anyway.
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool CreateFolders(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // IsFolder confirms the result, following links, so a link to a folder counts as a folder.
  return !ec && IsFolder(path);
}

bool IsFolder(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace Files
