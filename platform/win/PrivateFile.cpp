// A protected DACL built once from SDDL, with the process's user SID written in.
#include "platform/win/PrivateFile.h"

#include <sddl.h>

#include <memory>
#include <mutex>

namespace PrivateFile {

namespace {

struct Descriptor {
  PSECURITY_DESCRIPTOR sd = nullptr;
  SECURITY_ATTRIBUTES attributes{};
};

// The user the process runs as, in SDDL's "S-1-..." form; empty when it cannot be read.
std::wstring UserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  auto buffer = std::make_unique<unsigned char[]>(size);
  std::wstring text;
  if (size > 0 && GetTokenInformation(token, TokenUser, buffer.get(), size, &size)) {
    LPWSTR sid = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &sid)) {
      text = sid;
      LocalFree(sid);
    }
  }
  CloseHandle(token);
  return text;
}

const Descriptor* Get() {
  static Descriptor d;
  static std::once_flag once;
  std::call_once(once, [] {
    const std::wstring user = UserSid();
    if (user.empty()) return;
    // P: protected (no inheritance); FA: full access; SY: SYSTEM; BA: built-in administrators.
    const std::wstring sddl = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + user + L")";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &d.sd, nullptr)) {
      d.sd = nullptr;
      return;
    }
    d.attributes.nLength = sizeof d.attributes;
    d.attributes.lpSecurityDescriptor = d.sd;
    d.attributes.bInheritHandle = FALSE;
  });
  return d.sd != nullptr ? &d : nullptr;  // kept for the life of the process
}

}  // namespace

SECURITY_ATTRIBUTES* Attributes() {
  const Descriptor* d = Get();
  return d != nullptr ? const_cast<SECURITY_ATTRIBUTES*>(&d->attributes) : nullptr;
}

}  // namespace PrivateFile
