// New GUIDs (random, version 4) as 36 upper-case hexadecimal characters with hyphens.
#pragma once

#include <string>

namespace Guid {
// "" when no random bytes could be had.
std::string New();
}
