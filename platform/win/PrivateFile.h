// Files only the service's own account, SYSTEM and the administrators may open: what mode 0600
// is on Linux, for the logs, the INI files and the payment journal. Windows build only.
#pragma once

#include <windows.h>

#include <string>

namespace PrivateFile {

// Security attributes for CreateFileW: a protected DACL (nothing inherited from the folder,
// where Program Files lets every user read) with full control for the process's user, SYSTEM
// and the administrators. nullptr when they cannot be made: the file then gets the folder's
// rights, as any other.
SECURITY_ATTRIBUTES* Attributes();

}  // namespace PrivateFile
