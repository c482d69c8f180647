// INI file access on the wide API; a replacement is a new file, readable by the service's
// account, SYSTEM and the administrators only, moved over the old one.
#include "platform/IniFileIo.h"

#include <atomic>
#include <cerrno>
#include <stdexcept>

#include "WinText.h"
#include "platform/win/PrivateFile.h"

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
    THandle h(CreateFileW(Wide(temp).c_str(), GENERIC_WRITE, 0, PrivateFile::Attributes(), CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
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
  // Moved, not ReplaceFile'd: the file keeps the new one's rights, not the old one's (which an
  // older version left readable by every user).
  if (MoveFileExW(Wide(temp).c_str(), Wide(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return;
  throw fail(GetLastError());
}

}  // namespace IniFileIo
