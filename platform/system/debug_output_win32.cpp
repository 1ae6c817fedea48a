#include "platform/system/debug_output.h"

#include <windows.h>

#include <cstdlib>
#include <string>

#include "util/text.h"
#include "util/unique_fd.h"

namespace portavo {

// The debugger's channel is the Windows one; with PORTAVO_DEBUG set the
// lines go to standard error as well, as on Linux, for a console without a
// debugger.
bool DebugOutputEnabled() {
  return ::IsDebuggerPresent() || std::getenv("PORTAVO_DEBUG") != nullptr;
}

void WriteDebugOutput(std::string_view utf8) {
  if (!DebugOutputEnabled()) {
    return;
  }
  std::string line(utf8);
  if (line.empty() || line.back() != '\n') {
    line.push_back('\n');
  }
  ::OutputDebugStringW(Utf8ToWideLenient(line).c_str());
  if (std::getenv("PORTAVO_DEBUG") != nullptr) {
    WriteAll(2, line);
  }
}

}  // namespace portavo
