// Settable clock.
#include "Clock.h"

#include <atomic>
#include <cstdint>
#include <limits>

namespace {
// The smallest int64 marks "not pinned", so Now() reads the system clock until SetNowForTests
// stores an instant.
constexpr std::int64_t kUnset = std::numeric_limits<std::int64_t>::min();
// The pinned instant is kept as microseconds since the system clock's epoch.
std::atomic<std::int64_t> gFixedMicros{kUnset};
}  // namespace

namespace Clock {

TimePoint Now() {
  const std::int64_t fixed = gFixedMicros.load(std::memory_order_relaxed);
  if (fixed == kUnset) return std::chrono::system_clock::now();
  // A pinned value turns back into the system clock's own duration, so the instant keeps only
  // whole microseconds.
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::microseconds(fixed)));
}

void SetNowForTests(std::optional<TimePoint> fixed) {
  gFixedMicros.store(fixed ? std::chrono::duration_cast<std::chrono::microseconds>(
                                 fixed->time_since_epoch())
                                 .count()
                           : kUnset);
}

}  // namespace Clock
