// Text at the Windows API boundary: UTF-8 (the system's strings) to and from UTF-16 (the wide
// API), and the system's message for an error code. Windows build only.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace WinText {

std::wstring Wide(std::string_view utf8);
std::string Utf8(std::wstring_view wide);
// FormatMessage's text of an error code, without the trailing line break ("Erro 5" when the
// system has none).
std::string ErrorText(DWORD code);
inline std::string LastErrorText() { return ErrorText(GetLastError()); }

// A handle closed when it goes out of scope (null and INVALID_HANDLE_VALUE are left alone).
class THandle {
 public:
  THandle() = default;
  explicit THandle(HANDLE h) : fHandle(h) {}
  ~THandle() { Reset(); }
  THandle(THandle&& o) noexcept : fHandle(o.Release()) {}
  THandle& operator=(THandle&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  HANDLE Get() const { return fHandle; }
  bool Valid() const { return fHandle != nullptr && fHandle != INVALID_HANDLE_VALUE; }
  HANDLE Release() {
    HANDLE h = fHandle;
    fHandle = nullptr;
    return h;
  }
  void Reset(HANDLE h = nullptr) {
    if (Valid()) CloseHandle(fHandle);
    fHandle = h;
  }

 private:
  HANDLE fHandle = nullptr;
};

}  // namespace WinText
