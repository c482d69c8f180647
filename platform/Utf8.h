// UTF-8 checks shared by whatever reads text from outside: the WebSocket decoder refuses what is
// not UTF-8, the canvas replaces it (cairo and GDI stop drawing at malformed text).
#pragma once

#include <string>
#include <string_view>

namespace Utf8 {

// Well-formed UTF-8: no overlong forms, surrogates, values past U+10FFFF or cut sequences.
bool IsValid(std::string_view bytes);

// The length (1 to 4) of the well-formed sequence that starts at bytes[i]; 0 when none does.
std::size_t SequenceAt(std::string_view bytes, std::size_t i);

// The text with every byte that starts no well-formed sequence, and every NUL (a drawing API
// reads text up to it), replaced by U+FFFD.
std::string ReplaceInvalid(std::string_view bytes);

}  // namespace Utf8
