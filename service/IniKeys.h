// The keys of the configuration file's section [sitef], in one table: what /HELP lists, and the
// check of their values at every start and continue, which names a value that cannot be used and
// the value taken instead.
#pragma once

#include <string>
#include <vector>

#include "platform/IniFile.h"

namespace IniKeys {

inline constexpr const char* kSection = "sitef";

enum class Kind {
  Port,                // a port; 0 lets the system choose
  Boolean,             // an integer: non-zero is true
  PdvNumber,           // 0 to 99, the end of the terminal number
  Milliseconds,        // above 0; anything else keeps the default
  MillisecondsOrZero,  // 0 or above
  Text,                // any text; its use checks it
  Written,             // written by the service itself
};

struct Key {
  const char* name;
  Kind kind;
  std::string taken;  // the value used when the key is absent or unreadable, as a warning names it
  std::string help;   // its text in /HELP; "\n" between lines
};

const std::vector<Key>& All();

// A name padded to the second column of /HELP.
std::string HelpColumn(const std::string& text);
// The /HELP lines of every key, two blanks in, each continuation line under the second column.
std::string Help();

// One line per problem of the section as written ("Atenção: " is the caller's): a value of the
// wrong kind with the value taken instead, a key the program does not know, a key written twice.
std::vector<std::string> Check(const TIniFile& ini);

}  // namespace IniKeys
