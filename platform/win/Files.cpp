// File services on the wide Windows API: FindFirstFile searches, share modes as the writers' lock,
// MoveFileEx replacements written through.
#include "platform/Files.h"

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "WinText.h"
#include "platform/win/PrivateFile.h"

namespace Files {

namespace {

// Together these bound the wait for a file held by another writer to 250 attempts about a
// millisecond apart, plus the time each open takes.
constexpr int kLockAttempts = 250;
constexpr std::chrono::milliseconds kLockPause{1};

using WinText::THandle;
using WinText::Wide;

// The default argument reads GetLastError at the call site, so callers that made other API calls
// after the failure pass the saved code instead.
std::runtime_error FileError(const std::string& what, const std::string& path, DWORD code = GetLastError()) {
  return std::runtime_error(what + " \"" + path + "\": " + WinText::ErrorText(code));
}

bool WriteFully(HANDLE h, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // WriteFile takes a DWORD count, so the bytes go in pieces of at most 2^30. A write that
    // reports zero bytes ends the loop as a failure rather than looping forever.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, bytes.data() + done, chunk, &written, nullptr) || written == 0) return false;
    done += written;
  }
  return true;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

// The trailing separator is kept: "C:\a\b.txt" gives "C:\a\", and a bare name gives "", so
// FolderOf(p) plus a name rebuilds a path.
std::string FolderOf(const std::string& path) {
  const std::size_t p = path.find_last_of("\\/");
  return p == std::string::npos ? std::string() : path.substr(0, p + 1);
}

// Returns bare names, without the folder. An empty list stands for both no match and a failed
// search.
std::vector<std::string> Find(const std::string& pathMask) {
  std::vector<std::string> names;
  const std::string folder = FolderOf(pathMask);
  const std::string mask = pathMask.substr(folder.size());
  // A mask ending in a separator, or naming "." or "..", yields no names.
  if (mask.empty() || mask == "." || mask == "..") return names;
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileExW(Wide(pathMask).c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    const std::string name = WinText::Utf8(data.cFileName);
    if (name != "." && name != "..") names.push_back(name);
  } while (FindNextFileW(h, &data));
  FindClose(h);
  return names;
}

bool FlushToDisk(const std::string& path) {
  // FlushFileBuffers needs write access. Sharing every mode lets the file be opened even while
  // others hold it.
  THandle h(CreateFileW(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  // A directory entry cannot be flushed on its own here: the file's data is what counts.
  return h.Valid() && FlushFileBuffers(h.Get());
}

void WriteLocked(const std::string& path, std::string_view bytes, bool append) {
  const std::wstring wide = Wide(path);
  // Other writers are kept out by the share mode; one that holds the file too long makes this
  // write fail rather than hang the caller.
  THandle h;
  DWORD error = 0;
  // Only sharing and lock violations are retried. Any other error ends the loop at once, and that
  // code is reported.
  for (int attempt = 0; attempt < kLockAttempts && !h.Valid(); ++attempt) {
    // The rights apply only when the file is created: logs name sales and sessions.
    h.Reset(CreateFileW(wide.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                        PrivateFile::Attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.Valid()) break;
    error = GetLastError();
    if (error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION) break;
    std::this_thread::sleep_for(kLockPause);
  }
  if (!h.Valid()) {
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION)
      throw FileError("Não foi possível bloquear o arquivo", path, error);
    throw FileError("Não foi possível abrir o arquivo", path, error);
  }
  // Truncated only once the file is ours, so a writer in progress is not cut.
  if (!append && !SetEndOfFile(h.Get())) throw FileError("Não foi possível gravar o arquivo", path);
  if (!WriteFully(h.Get(), bytes)) throw FileError("Não foi possível gravar o arquivo", path);
}

// Every share mode is allowed, so the read works while a WriteLocked writer holds the file.
// Reading stops at the first zero-byte read.
std::string ReadAll(const std::string& path) {
  THandle h(CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.Valid()) throw FileError("Não foi possível ler o arquivo", path);
  std::string data;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.Get(), buf, sizeof buf, &n, nullptr)) throw FileError("Não foi possível ler o arquivo", path);
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

// CREATE_ALWAYS truncates an existing file before the new bytes go in, so a failure partway leaves
// partial content under the name. WriteAtomic writes to a temporary file and renames it instead.
void WriteAll(const std::string& path, std::string_view bytes) {
  THandle h(CreateFileW(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.Valid()) throw FileError("Não foi possível criar o arquivo", path);
  if (!WriteFully(h.Get(), bytes)) throw FileError("Não foi possível gravar o arquivo", path);
  // Release hands the handle over so the wrapper does not close it again, and a failed close is
  // reported as a write error.
  if (!CloseHandle(h.Release())) throw FileError("Não foi possível gravar o arquivo", path);
}

void WriteAtomic(const std::string& path, std::string_view bytes) {
  // The process id keeps temp files of different processes apart. Two threads of one process share
  // the name, and share mode 0 makes the second open fail while the first holds it.
  const std::string temp = path + ".tmp" + std::to_string(GetCurrentProcessId());
  {
    // The rename keeps the new file's own rights.
    THandle h(CreateFileW(Wide(temp).c_str(), GENERIC_WRITE, 0, PrivateFile::Attributes(), CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.Valid()) throw FileError("Não foi possível criar o arquivo", temp);
    // The data is flushed before the rename, so the name never points at content that is not yet
    // on disk.
    if (!WriteFully(h.Get(), bytes) || !FlushFileBuffers(h.Get())) {
      const DWORD error = GetLastError();
      // The handle is closed first: a file opened without FILE_SHARE_DELETE cannot be deleted
      // while it is open.
      h.Reset();
      DeleteFileW(Wide(temp).c_str());
      throw FileError("Não foi possível gravar o arquivo", temp, error);
    }
  }
  // MOVEFILE_WRITE_THROUGH returns only after the move is on disk. Readers of the path see either
  // the old file or the complete new one.
  if (!MoveFileExW(Wide(temp).c_str(), Wide(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = GetLastError();
    DeleteFileW(Wide(temp).c_str());
    throw FileError("Não foi possível gravar o arquivo", path, error);
  }
}

void MoveDurable(const std::string& from, const std::string& to) {
  if (!MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    throw FileError("Não foi possível mover o arquivo", from);
}

// Returns false only when the name already exists, so it can serve as a first-come claim on a
// name. On a write failure the partial file is deleted, which frees the name again.
bool CreateNew(const std::string& path, std::string_view bytes) {
  THandle h(CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, PrivateFile::Attributes(), CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.Valid()) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return false;
    throw FileError("Não foi possível criar o arquivo", path, error);
  }
  const bool ok = WriteFully(h.Get(), bytes);
  // The error is read before CloseHandle can overwrite it.
  const DWORD error = GetLastError();
  const bool closed = CloseHandle(h.Release());
  if (!ok || !closed) {
    DeleteFileW(Wide(path).c_str());
    throw FileError("Não foi possível gravar o arquivo", path, error);
  }
  return true;
}

namespace {

bool NotFound(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// The volume serial plus the 64-bit file index identify a file whatever its name.
bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace

// True when the path is missing, or no longer names the file that was marked. False when the open
// fails for any other reason, when the marking fails, or when the same file still answers to the
// name.
bool RemoveFile(const std::string& path) {
  const std::wstring wide = Wide(path);
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // Removed through a handle, the file is known by its identity: a file made under the name after
  // the removal is told apart from this one still held open by someone else.
  THandle h(CreateFileW(wide.c_str(), DELETE | FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.Valid()) return NotFound(GetLastError());
  BY_HANDLE_FILE_INFORMATION removed{};
  // Marks the file for deletion once its last handle closes. If no other program holds it, closing
  // h below removes it.
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (!GetFileInformationByHandle(h.Get(), &removed) ||
      !SetFileInformationByHandle(h.Get(), FileDispositionInfo, &disposition, sizeof disposition))
    return false;
  h.Reset();
  // The reopen checks the result. It fails as not found once the file is gone, or succeeds on a
  // different file made under the name since.
  THandle now(CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
  // A file whose removal waits for another program to close it cannot be opened.
  if (!now.Valid()) return NotFound(GetLastError());
  BY_HANDLE_FILE_INFORMATION there{};
  return GetFileInformationByHandle(now.Get(), &there) && !SameFile(removed, there);
}

bool CreateFolders(const std::string& path) {
  std::wstring wide = Wide(path);
  while (wide.size() > 3 && IsSeparator(static_cast<char>(wide.back()))) wide.pop_back();
  std::error_code ec;
  // Errors land in ec and are not checked: the result is whether a folder exists afterwards, so
  // one that already existed also gives true.
  std::filesystem::create_directories(std::filesystem::path(wide), ec);
  return IsFolder(path);
}

bool IsFolder(const std::string& path) {
  const DWORD a = GetFileAttributesW(Wide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace Files
