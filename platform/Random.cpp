// getrandom(2), with rejection so that every number below the limit is equally likely.
#include "Random.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace Random {

namespace {

std::uint32_t Draw() {
  std::uint32_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  std::size_t got = 0;
  while (got < sizeof v) {
    const ssize_t n = getrandom(p + got, sizeof v - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("Fonte de números aleatórios indisponível.");
    got += static_cast<std::size_t>(n);
  }
  return v;
}

}  // namespace

std::uint32_t Below(std::uint32_t limit) {
  if (limit == 0) throw std::invalid_argument("Random::Below(0)");
  // The largest multiple of limit that fits: draws at or above it would favour small numbers.
  const std::uint32_t ceiling = UINT32_MAX - UINT32_MAX % limit;
  std::uint32_t v;
  do {
    v = Draw();
  } while (v >= ceiling);
  return v % limit;
}

}  // namespace Random
