// Key and certificate files on Windows: a key gets a protected access list that lets in only
// the system account (which the service runs as) and the administrators.
#include "platform/KeyFile.h"

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <memory>
#include <stdexcept>

#include "WinText.h"
#include "platform/Files.h"

namespace KeyFile {

namespace {

// P: inheritance from the folder blocked; full access for SYSTEM and BUILTIN\Administrators only.
constexpr const wchar_t* kSecretSddl = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

// Appends the text of GetLastError, so it must run before any other API call overwrites that code.
// [[noreturn]] lets callers use it where a return would otherwise be needed.
[[noreturn]] void Fail(const std::string& what, const std::string& path) {
  throw std::runtime_error(what + " \"" + path + "\": " + WinText::LastErrorText());
}

// Deleter for the buffers that the security API calls here return for LocalFree.
struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};

}  // namespace

void WriteSecret(const std::string& path, std::string_view bytes) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kSecretSddl, SDDL_REVISION_1, &descriptor, nullptr))
    Fail("Não foi possível preparar as permissões de", path);
  // The descriptor is owned from here, so it is freed on every path, including the throws below;
  // attributes only borrow it.
  const std::unique_ptr<void, LocalFreer> owned(descriptor);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const std::string temp = path + ".tmp" + std::to_string(GetCurrentProcessId());
  const std::wstring wideTemp = WinText::Wide(temp);
  // Share mode 0 keeps other openers out while the key is written. The access list is given for
  // the file that CREATE_ALWAYS creates.
  WinText::THandle h(CreateFileW(wideTemp.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                 nullptr));
  if (!h.Valid()) Fail("Não foi possível criar o arquivo", temp);
  DWORD written = 0;
  // The bytes go in one WriteFile call, and a short count counts as failure. The flush puts the
  // key on disk before the rename.
  const bool ok = WriteFile(h.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                  written == bytes.size() && FlushFileBuffers(h.Get());
  const bool closed = CloseHandle(h.Release());
  if (!ok || !closed) {
    DeleteFileW(wideTemp.c_str());
    Fail("Não foi possível gravar o arquivo", temp);
  }
  // The moved file keeps its own access list.
  if (!MoveFileExW(wideTemp.c_str(), WinText::Wide(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DeleteFileW(wideTemp.c_str());
    Fail("Não foi possível gravar o arquivo", path);
  }
}

// Public files need no special access list, so they take the ordinary atomic replacement.
void WritePublic(const std::string& path, std::string_view bytes) { Files::WriteAtomic(path, bytes); }

// True only if the list is protected from inheritance and every access-allowed entry names SYSTEM
// or BUILTIN\Administrators. Entries of other types are skipped, and a protected list with no
// entries also passes. Any failure to read the security data gives false.
bool IsSecret(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(WinText::Wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  const std::unique_ptr<void, LocalFreer> owned(descriptor);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // A null DACL grants access to everyone, so it never counts as secret.
  if (dacl == nullptr || !GetSecurityDescriptorControl(descriptor, &control, &revision) ||
      (control & SE_DACL_PROTECTED) == 0)
    return false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return false;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    // One allowed entry for any other account is enough to reject the file.
    if (!IsWellKnownSid(sid, WinLocalSystemSid) && !IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) return false;
  }
  return true;
}

}  // namespace KeyFile
