// INI file access on the wide API; a replacement keeps the replaced file's attributes and ACL.
#include "platform/IniFileIo.h"

#include <atomic>
#include <cerrno>
#include <stdexcept>

#include "WinText.h"

namespace IniFileIo {

using WinText::THandle;
using WinText::Wide;

std::optional<std::string> Read(const std::string& path, bool& missing) {
  missing = false;
  THandle h(CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.Valid()) {
    const DWORD error = GetLastError();
    missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    errno = missing ? ENOENT : EACCES;
    return std::nullopt;
  }
  std::string data;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.Get(), buf, sizeof buf, &n, nullptr)) {
      errno = EIO;
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

void Replace(const std::string& path, const std::string& content) {
  static std::atomic<unsigned> counter{0};
  const std::string temp = path + ".~" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
  const auto fail = [&](DWORD error) {
    DeleteFileW(Wide(temp).c_str());
    return std::runtime_error("Não foi possível gravar o arquivo \"" + path + "\": " + WinText::ErrorText(error));
  };
  {
    THandle h(CreateFileW(Wide(temp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.Valid()) throw std::runtime_error("Não foi possível gravar o arquivo \"" + path +
                                             "\": " + WinText::LastErrorText());
    std::size_t done = 0;
    while (done < content.size()) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1u << 30));
      if (!WriteFile(h.Get(), content.data() + done, chunk, &written, nullptr) || written == 0) {
        const DWORD error = GetLastError();
        h.Reset();
        throw fail(error);
      }
      done += written;
    }
  }
  const std::wstring target = Wide(path);
  if (GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) {
    if (ReplaceFileW(target.c_str(), Wide(temp).c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr))
      return;
  } else if (MoveFileExW(Wide(temp).c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
    return;
  }
  throw fail(GetLastError());
}

}  // namespace IniFileIo
