// Executable location through GetModuleFileName.
#include "platform/ExePath.h"

#include "WinText.h"
#include "platform/Files.h"

std::string ExeName() {
  std::wstring buf(MAX_PATH, L'\0');
  // GetModuleFileNameW truncates without error when the buffer is short and then returns the
  // buffer size, so only a count below the size is taken as the whole name. Otherwise the buffer
  // doubles (260, 520, 1040…) and the call runs again.
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return WinText::Utf8(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);  // cut: try again with room to spare
  }
}

std::string ExeFolder() { return Files::FolderOf(ExeName()); }

std::string ChangeFileExt(std::string_view path, std::string_view ext) {
  const std::size_t slash = path.find_last_of("\\/:");
  const std::size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t dot = path.find_last_of('.');
  // A dot before the last separator belongs to a folder, not to the name: "C:\a.b\c" with ".txt"
  // gives "C:\a.b\c.txt", while "c.log" gives "c.txt".
  const std::size_t stem = dot == std::string_view::npos || dot < nameStart ? path.size() : dot;
  return std::string(path.substr(0, stem)) + std::string(ext);
}
