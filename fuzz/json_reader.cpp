// The JSON reader on any bytes: what it accepts is written back as compact ASCII, and that text
// reads again to a value that writes the very same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "routes/Json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto value = ParseJson(input);
  if (!value) return 0;

  const std::string written = WriteJson(*value);
  for (const char c : written) FUZZ_CHECK(c >= 0x20 && c <= 0x7F);  // printable ASCII (and DEL)

  const auto again = ParseJson(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->GetKind() == value->GetKind());
  FUZZ_CHECK(WriteJson(*again) == written);
  // Members read as text the same way before and after the round trip.
  FUZZ_CHECK(again->AsText() == value->AsText());
  if (value->IsObject()) {
    FUZZ_CHECK(again->Members().size() == value->Members().size());
    for (const auto& [name, member] : value->Members()) {
      const TJsonValue* found = again->Find(name);
      FUZZ_CHECK(found != nullptr);
      FUZZ_CHECK(found->AsText() == value->Find(name)->AsText());
    }
  }
  return 0;
}
