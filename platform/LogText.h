// Text on its way into a log file. Whatever came from outside (a request line, a client's
// message, the sales API's answer, the payment library) stays one event on one line, and a
// terminal showing the log runs none of its escape sequences; secrets show only their ends.
#pragma once

#include <string>
#include <string_view>

namespace LogText {

enum class Encoding {
  Utf8,  // the service log
  Ansi,  // Windows-1252: the TEF log
};

// CR, LF and TAB written as \r, \n and \t, every other C0 control and DEL as \xHH (ESC as \x1b).
// In UTF-8 text also the C1 controls (U+0080 to U+009F) as \u00HH and every byte that starts no
// well-formed sequence as \xHH. Anything else, the backslash included, is kept as it is.
std::string EscapeControls(std::string_view text, Encoding encoding = Encoding::Utf8);

// A secret as the log may show it: empty stays empty; up to kShortSecret characters all hidden
// ("****"); longer ones keep their first and last character around "****". The length is never
// shown.
inline constexpr std::size_t kShortSecret = 7;
std::string MaskSecret(std::string_view secret);

}  // namespace LogText
