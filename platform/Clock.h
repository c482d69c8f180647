// The one source of "now" for the whole system; tests may pin it to a fixed instant.
#pragma once

#include <chrono>
#include <optional>

namespace Clock {

using TimePoint = std::chrono::system_clock::time_point;

TimePoint Now();

// Pins Now() to the given instant (or releases it with nullopt). For tests only.
void SetNowForTests(std::optional<TimePoint> fixed);

}  // namespace Clock
