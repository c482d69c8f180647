// Random numbers from the kernel's source, for names that must not be guessed or repeat.
#pragma once

#include <cstdint>

namespace Random {

// A uniformly drawn number from 0 to limit - 1 (limit > 0). Throws std::runtime_error when the
// kernel gives no random bytes.
std::uint32_t Below(std::uint32_t limit);

}  // namespace Random
