/*
 * Writes debug lines to standard error, looking up PORTAVO_DEBUG at each call, so a change to it
 * takes effect at once.
 */
#include "platform/system/debug_output.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace portavo {

bool DebugOutputEnabled() { return std::getenv("PORTAVO_DEBUG") != nullptr; }

void WriteDebugOutput(std::string_view utf8) {
  if (!DebugOutputEnabled()) {
    return;
  }
  std::string line(utf8);
  if (line.empty() || line.back() != '\n') {
    line.push_back('\n');
  }
  std::size_t done = 0;
  // A write may take only part of the line; the next continues from there.
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) {
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace portavo
