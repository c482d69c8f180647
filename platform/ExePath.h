// Where the running executable lives: every fixed file of the system is found next to it.
#pragma once

#include <string>
#include <string_view>

// Absolute path of the running executable, symbolic links resolved ("" when unknown).
std::string ExeName();

// The executable's folder with a trailing separator.
std::string ExeFolder();

// The path with the extension of its last component replaced by ext (which includes the dot),
// or with ext appended when the name has none: "/opt/s/Svc" and ".ini" give "/opt/s/Svc.ini".
std::string ChangeFileExt(std::string_view path, std::string_view ext);
