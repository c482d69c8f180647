// Executable location through /proc/self/exe.
#include "ExePath.h"

#include <unistd.h>

#include <vector>

#include "Files.h"

// Finds the running executable by reading the /proc/self/exe link, growing the buffer until the
// whole path fits; ExeFolder cuts the folder from it, and ChangeFileExt swaps an extension with
// plain string work.
std::string ExeName() {
  std::vector<char> buf(4096);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);  // the link may have been cut: try again with room to spare
  }
}

std::string ExeFolder() { return Files::FolderOf(ExeName()); }

std::string ChangeFileExt(std::string_view path, std::string_view ext) {
  const std::size_t slash = path.find_last_of(Files::kPathSeparator);
  const std::size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t dot = path.find_last_of('.');
  // A dot before the last separator belongs to a folder: "/opt/s.d/Svc" with ".ini" gives
  // "/opt/s.d/Svc.ini".
  const std::size_t stem = dot == std::string_view::npos || dot < nameStart ? path.size() : dot;
  return std::string(path.substr(0, stem)) + std::string(ext);
}
