// File versions from the VERSIONINFO resource, through the version API.
#include "platform/FileVersion.h"

#include <cstdio>
#include <vector>

#include "WinText.h"

namespace FileVersion {

// Any exception thrown inside, such as std::bad_alloc from the vector, is caught below and becomes
// nullopt, which keeps the noexcept promise.
std::optional<Version> Read(const std::string& path) noexcept {
  try {
    const std::wstring wide = WinText::Wide(path);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(wide.c_str(), &ignored);
    if (size == 0) return std::nullopt;
    std::vector<unsigned char> data(size);
    if (!GetFileVersionInfoW(wide.c_str(), 0, size, data.data())) return std::nullopt;
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    // The root block "\\" holds the fixed-size VS_FIXEDFILEINFO; a short length or a wrong
    // signature means the block is not usable.
    if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &length) || info == nullptr ||
        length < sizeof(VS_FIXEDFILEINFO) || info->dwSignature != 0xFEEF04BD)
      return std::nullopt;
    // Each 32-bit half packs two 16-bit parts, high word first: dwFileVersionMS 0x00020005 and
    // dwFileVersionLS 0x00010003 give 2.5.1.3.
    return Version{static_cast<std::uint16_t>(info->dwFileVersionMS >> 16),
                   static_cast<std::uint16_t>(info->dwFileVersionMS & 0xFFFF),
                   static_cast<std::uint16_t>(info->dwFileVersionLS >> 16),
                   static_cast<std::uint16_t>(info->dwFileVersionLS & 0xFFFF)};
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace FileVersion
