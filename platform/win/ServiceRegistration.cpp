// Registration with the service control manager, and the service's description in the registry.
#include "platform/ServiceRegistration.h"

#include <stdexcept>

#include "ServiceRecovery.h"
#include "WinText.h"

namespace ServiceRegistration {

namespace {

// Owns one service-manager handle and closes it when the scope ends, including when an exception
// leaves the function; copying is deleted so that no handle is closed twice.
struct ScHandle {
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE handle) : h(handle) {}
  ~ScHandle() {
    if (h) CloseServiceHandle(h);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
};

// The default argument is evaluated at each call. Callers that made other calls after the failing
// one pass the code they saved, as Install and Uninstall do.
std::runtime_error Error(const std::string& what, DWORD code = GetLastError()) {
  return std::runtime_error(what + ": " + WinText::ErrorText(code));
}

}  // namespace

bool UserRequired() { return false; }

std::vector<std::string> Install(const ServiceUnit& unit) {
  // Creating needs SC_MANAGER_CREATE_SERVICE. Reaching an already registered service with
  // OpenServiceW needs only the connection.
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE | SC_MANAGER_CONNECT));
  if (!manager.h) throw Error("Não foi possível abrir o gerenciador de serviços");
  const std::wstring name = WinText::Wide(unit.name);
  // The display name falls back to the service name when the unit has no description.
  const std::wstring display = WinText::Wide(unit.description.empty() ? unit.name : unit.description);
  // Quoted so that a path with spaces is run as one program and not split at its first space.
  const std::wstring command = L"\"" + WinText::Wide(unit.executable) + L"\"";
  ScHandle service(CreateServiceW(manager.h, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                  command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  // Only ERROR_SERVICE_EXISTS is recovered from. Any other failure throws with the code saved
  // before further API calls could overwrite it.
  if (!service.h) {
    const DWORD error = GetLastError();
    if (error != ERROR_SERVICE_EXISTS) throw Error("Não foi possível registrar o serviço " + unit.name, error);
    // Registered before (an older copy, another folder): it now runs this executable.
    service.h = OpenServiceW(manager.h, name.c_str(), SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG);
    // Rewrites the type, start mode, command and display name, so a reinstall from another folder
    // points the existing service at this executable. The null arguments leave the group,
    // dependencies and account unchanged.
    if (!service.h ||
        !ChangeServiceConfigW(service.h, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                              command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, display.c_str()))
      throw Error("Não foi possível registrar o serviço " + unit.name);
  }
  // Restarted after a crash, and started once the system has settled.
  return ServiceRecovery::Apply(service.h, ServiceRecovery::Default());
}

// Throws a plain message when the service is not installed, and the system's error text for any
// other failure.
void Uninstall(const std::string& name) {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager.h) throw Error("Não foi possível abrir o gerenciador de serviços");
  // DELETE is the only right DeleteService needs.
  ScHandle service(OpenServiceW(manager.h, WinText::Wide(name).c_str(), DELETE));
  if (!service.h) {
    const DWORD error = GetLastError();
    if (error == ERROR_SERVICE_DOES_NOT_EXIST) throw std::runtime_error("O serviço " + name + " não está instalado.");
    throw Error("Não foi possível abrir o serviço " + name, error);
  }
  // A running service goes once it stops.
  if (!DeleteService(service.h) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
    throw Error("Não foi possível remover o serviço " + name);
}

// Returns false both when the service has no registry key and when the value cannot be written.
bool SetDescription(const std::string& name, const std::string& description) {
  const std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\" + WinText::Wide(name);
  HKEY h = nullptr;
  // Opened, never created: no service, no description.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ | KEY_WRITE, &h) != ERROR_SUCCESS) return false;
  const std::wstring value = WinText::Wide(description);
  // The size is in bytes and counts the terminating null: "abc" is 4 wide characters, so 8 bytes.
  const LONG rc = RegSetValueExW(h, L"Description", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  // The key is closed on both outcomes before the result is reported.
  RegCloseKey(h);
  return rc == ERROR_SUCCESS;
}

}  // namespace ServiceRegistration
