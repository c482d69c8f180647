// The general message-carrying exception every error class of the system derives from.
// The message is UTF-8 text, shown to people as is.
#pragma once

#include <stdexcept>
#include <string>

class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  std::string Message() const { return what(); }
};
