// Command-line splitting shared by every platform.
#include "Process.h"

namespace Process {

std::vector<std::string> SplitCommandLine(std::string_view parameters) {
  std::vector<std::string> args;
  std::string cur;
  bool inQuotes = false, have = false;
  for (char c : parameters) {
    // A quote also sets have, so a bare pair of quotes gives an empty argument; a "b c" splits
    // into a and b c.
    if (c == '"') {
      inQuotes = !inQuotes;
      have = true;
    } else if ((c == ' ' || c == '\t') && !inQuotes) {
      // Runs of blanks push nothing more, because have is reset after each argument.
      if (have) args.push_back(cur);
      cur.clear();
      have = false;
    } else {
      cur += c;
      have = true;
    }
  }
  if (have) args.push_back(cur);
  return args;
}

}  // namespace Process
