// The time claims of a session token: "exp" (expiration) and "nbf" (not before).
#pragma once

#include <cstdint>

#include "routes/Json.h"

namespace Jws {

// Clocks of the page's issuer and of this machine may differ by this much.
inline constexpr std::int64_t kFolgaSegundos = 60;

// Whether the claims allow the token at agora (seconds since 1970-01-01 UTC): false when "exp" is
// at or more than folga seconds before agora, or "nbf" more than folga seconds after it, and when
// either is present but not a number (read as text, so "1700000000" counts too). Claims without
// either are always in time.
bool NoPrazo(const TJsonValue& claims, std::int64_t agora, std::int64_t folga = kFolgaSegundos);

// Why the claims do not allow the token at agora, for the service log: the claim, its instant in
// local time and this machine's "now" (a clock set wrong shows there); empty when they allow it.
std::string ForaDoPrazo(const TJsonValue& claims, std::int64_t agora, std::int64_t folga = kFolgaSegundos);

}  // namespace Jws
