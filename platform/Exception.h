// The general message-carrying exception every error class of the system derives from.
// The message is UTF-8 text, shown to people as is.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  std::string Message() const { return what(); }
};

// The texts of the exceptions nested in e by std::throw_with_nested, outermost first: the reasons
// behind a message of the system's own, for the log.
inline std::vector<std::string> NestedReasons(const std::exception& e) {
  std::vector<std::string> reasons;
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    reasons.push_back(inner.what());
    for (std::string& r : NestedReasons(inner)) reasons.push_back(std::move(r));
  } catch (...) {
  }
  return reasons;
}
