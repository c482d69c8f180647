// Registration of the program as a system service: a systemd unit that runs it in the
// foreground. Units go to /etc/systemd/system, or to $SOLVERO_SYSTEMD_DIR when it is set (and
// then systemctl is left alone).
#pragma once

#include <string>
#include <vector>

namespace ServiceRegistration {

struct ServiceUnit {
  std::string name;         // the unit file is name + ".service"
  std::string description;
  std::string executable;   // absolute path
  std::string user;         // runs as this user when not empty
  std::string writableFolder;  // the only folder it writes to (the executable's)
};

std::string UnitFolder();
std::string UnitPath(const std::string& name);

// The unit: started at boot, run as Type=simple, restarted when it fails, as the given user
// (allowed to open ports below 1024 and nothing else a root process could),
// without new privileges, with /usr, /boot and /etc read-only, its own /tmp, write access to
// its folder, and files it creates readable by its user only (UMask=0077).
std::string UnitText(const ServiceUnit& unit);

// Whether registering must name the account the service runs as: true here, where a unit
// without one would run it as root; false on Windows (the service control manager's own
// account).
bool UserRequired();

// Writes the unit (replacing one already there) and, in the system folder, reloads systemd
// and enables the unit. Throws std::runtime_error when the user does not exist or the unit
// cannot be written. On Windows: registers the service with the service control manager (or
// points an existing registration at this executable) with its recovery settings; returns what
// the manager refused of those, the service being registered all the same (nothing here).
std::vector<std::string> Install(const ServiceUnit& unit);

// Disables (system folder only) and removes the unit. Throws std::runtime_error when it is not
// installed or cannot be removed.
void Uninstall(const std::string& name);

// Sets the Description of an installed unit. A missing unit is left missing: false.
bool SetDescription(const std::string& name, const std::string& description);

}  // namespace ServiceRegistration
