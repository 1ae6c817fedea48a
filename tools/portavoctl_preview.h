// portavoctl's dry run: the plan PortavoConfig::PreviewImport answers (its
// JSON document, see automation/CLIENT.md) rendered as text, so that the
// text says exactly what any other client of the document would read.
#pragma once

#include <string>
#include <string_view>

namespace portavo {

// Exit codes of a dry run (beside kExitFailed for a refusal).
inline constexpr int kExitNothingWouldChange = 0;
inline constexpr int kExitWouldChange = 2;

struct PreviewText {
  bool valid = false;    // false: the document could not be read (`text` says why)
  bool changed = false;  // the document's "changed"
  std::string text;      // every line ends in "\n"
};

// The plan as text: a line a change, then each diff (or why it is not
// shown) the document holds, then how the server runs and whether it
// would be stopped, and last the counts ("Nothing would change." when
// nothing would). Everything taken from the archive (names, data, diff
// lines) has its control characters escaped (util/terminal_text.h).
PreviewText RenderPreview(std::string_view planJson);

}  // namespace portavo
