// The system's preferred random generator (BCryptGenRandom), with rejection so that every number
// below the limit is equally likely.
#include "platform/Random.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstdint>
#include <stdexcept>

namespace Random {

std::uint32_t Below(std::uint32_t limit) {
  if (limit == 0) throw std::invalid_argument("Random::Below(0)");
  const std::uint32_t ceiling = UINT32_MAX - UINT32_MAX % limit;
  std::uint32_t v;
  do {
    if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&v), sizeof v, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
      throw std::runtime_error("Fonte de números aleatórios indisponível.");
  } while (v >= ceiling);
  return v % limit;
}

}  // namespace Random
