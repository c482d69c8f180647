// systemd unit files written and removed by hand; systemctl only reloads and enables.
#include "ServiceRegistration.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "Files.h"
#include "Process.h"

namespace ServiceRegistration {

namespace {

constexpr const char* kSystemFolder = "/etc/systemd/system";
constexpr const char* kFolderVariable = "SOLVERO_SYSTEMD_DIR";
constexpr std::chrono::seconds kSystemctlLimit{60};

bool TestFolder() {
  const char* dir = std::getenv(kFolderVariable);
  return dir != nullptr && *dir != '\0';
}

// systemd expands "%" specifiers and "$" variables in command lines.
std::string EscapeSpecifiers(const std::string& text, bool commandLine) {
  std::string out;
  for (char c : text) {
    if (c == '%') out += "%%";
    else if (commandLine && c == '$') out += "$$";
    else out += c;
  }
  return out;
}

std::string CommandWord(const std::string& path) {
  const std::string escaped = EscapeSpecifiers(path, true);
  if (escaped.find_first_of(" \t\"'\\") == std::string::npos) return escaped;
  std::string quoted = "\"";
  for (char c : escaped) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// Best effort: a machine without a running systemd still gets its unit file.
void Systemctl(std::initializer_list<std::string> args) {
  for (const char* program : {"/usr/bin/systemctl", "/bin/systemctl"}) {
    if (::access(program, X_OK) != 0) continue;
    const auto pid = Process::Start(program, std::vector<std::string>(args));
    if (!pid) return;
    int code = 0;
    if (Process::Wait(*pid, kSystemctlLimit, code) == Process::WaitResult::TimedOut) Process::Terminate(*pid);
    return;
  }
}

}  // namespace

std::string UnitFolder() {
  if (TestFolder()) {
    std::string dir = std::getenv(kFolderVariable);
    if (dir.back() == Files::kPathSeparator) dir.pop_back();
    return dir;
  }
  return kSystemFolder;
}

std::string UnitPath(const std::string& name) { return UnitFolder() + "/" + name + ".service"; }

std::string UnitText(const ServiceUnit& unit) {
  return "[Unit]\n"
         "Description=" + EscapeSpecifiers(unit.description, false) + "\n"
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" + CommandWord(unit.executable) + "\n"
         "Restart=on-failure\n"
         // A stop waits for a payment in progress: the sales API's answer (60 s), the undo and the
         // notice to the API. Killed half-way, a payment would be left for the next start to settle.
         "TimeoutStopSec=180\n" +
         // Another user than root still opens the HTTPS port (443 by default), and only that.
         (unit.user.empty() ? std::string()
                            : "User=" + EscapeSpecifiers(unit.user, false) +
                                  "\nAmbientCapabilities=CAP_NET_BIND_SERVICE\nCapabilityBoundingSet=CAP_NET_BIND_SERVICE\n") +
         // Logs, the INI, the library's TLS file and the payment journal hold secrets.
         "UMask=0077\n"
         "NoNewPrivileges=yes\n"
         "ProtectSystem=full\n"
         "PrivateTmp=yes\n" +
         (unit.writableFolder.empty() ? std::string() : "ReadWritePaths=" + CommandWord(unit.writableFolder) + "\n") +
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

bool UserRequired() { return true; }

std::vector<std::string> Install(const ServiceUnit& unit) {
  if (!unit.user.empty() && ::getpwnam(unit.user.c_str()) == nullptr)
    throw std::runtime_error("O usuário \"" + unit.user + "\" não existe (crie-o antes, por exemplo com adduser --system).");
  Files::WriteAll(UnitPath(unit.name), UnitText(unit));
  if (TestFolder()) return {};
  Systemctl({"daemon-reload"});
  Systemctl({"enable", unit.name + ".service"});
  return {};
}

void Uninstall(const std::string& name) {
  const std::string path = UnitPath(name);
  if (::access(path.c_str(), F_OK) != 0)
    throw std::runtime_error("O serviço " + name + " não está instalado (\"" + path + "\" não existe).");
  if (!TestFolder()) Systemctl({"disable", name + ".service"});
  if (::unlink(path.c_str()) != 0)
    throw std::runtime_error("Não foi possível remover \"" + path + "\": " + std::strerror(errno));
  if (!TestFolder()) Systemctl({"daemon-reload"});
}

bool SetDescription(const std::string& name, const std::string& description) {
  const std::string path = UnitPath(name);
  if (::access(path.c_str(), F_OK) != 0) return false;
  const std::string text = Files::ReadAll(path);
  const std::string line = "Description=" + EscapeSpecifiers(description, false) + "\n";
  // The new line goes right under "[Unit]"; any other Description there is dropped.
  std::string out;
  bool inUnit = false, written = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string current = text.substr(pos, end - pos);
    pos = end;
    if (current.back() != '\n') current += '\n';
    if (current.starts_with("[")) {
      inUnit = current.starts_with("[Unit]");
      out += current;
      if (inUnit && !written) {
        out += line;
        written = true;
      }
    } else if (!(inUnit && current.starts_with("Description="))) {
      out += current;
    }
  }
  if (!written) out = "[Unit]\n" + line + "\n" + out;
  Files::WriteAll(path, out);
  return true;
}

}  // namespace ServiceRegistration
