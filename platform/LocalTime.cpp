// The C library's local time zone (TZ, or /etc/localtime).
#include "LocalTime.h"

namespace LocalTime {

bool FromUtcSeconds(long long seconds, std::tm& local) {
  const std::time_t tt = static_cast<std::time_t>(seconds);
  return localtime_r(&tt, &local) != nullptr;
}

bool ToUtcSeconds(const std::tm& local, long long& seconds) {
  std::tm t = local;
  const std::time_t tt = std::mktime(&t);
  if (tt == static_cast<std::time_t>(-1)) return false;
  seconds = static_cast<long long>(tt);
  return true;
}

}  // namespace LocalTime
