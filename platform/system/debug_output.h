// The debugger output channel: text for a developer watching the process.
//
// Written to standard error when PORTAVO_DEBUG is set in the environment,
// else dropped. Each call writes one whole line in one write, so lines of
// concurrent threads do not interleave. Thread-safe.
#pragma once

#include <string_view>

namespace portavo {

bool DebugOutputEnabled();

// Writes `utf8` as one line (a line feed is added when missing).
void WriteDebugOutput(std::string_view utf8);

}  // namespace portavo
