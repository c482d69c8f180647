// Standard base64 (RFC 4648 alphabet, "=" padding), through OpenSSL's decoder.
#pragma once

#include <string>
#include <string_view>

namespace Base64 {

// The text the decoder failure carries.
inline constexpr const char* kInvalido = "Conteúdo base64 inválido.";

// Decodes text (white space between the characters is skipped, padding is optional) into out,
// replacing its content. False, with out cleared, when the text is not base64.
bool Decode(std::string_view text, std::string& out);

// As Decode, raising std::runtime_error(kInvalido) on bad text.
std::string DecodeOrThrow(std::string_view text);

std::string Encode(std::string_view bytes);

}  // namespace Base64
