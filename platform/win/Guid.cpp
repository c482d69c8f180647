// New GUIDs through CoCreateGuid.
#include "platform/Guid.h"

#include <objbase.h>

#include <cstdio>

namespace Guid {

std::string New() {
  GUID g;
  if (FAILED(CoCreateGuid(&g))) return "";
  char out[37];
  std::snprintf(out, sizeof out, "%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return out;
}

}  // namespace Guid
