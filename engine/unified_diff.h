// Unified diffs of text, as `diff -u` writes them.
#pragma once

#include <string>
#include <string_view>

namespace portavo {

// Text is what holds no NUL byte and is valid UTF-8.
bool IsText(const std::string& bytes);

// The unified diff of `before` and `after` with three lines of context,
// under the header lines `from` and `to` ("--- FROM", "+++ TO"). A hunk
// takes in the next change when at most twice the context lies between
// them; a last line without its line end is marked as diff marks it.
// Empty hunks for equal texts: the two header lines alone.
std::string UnifiedDiff(const std::string& before, const std::string& after,
                        const std::string& from, const std::string& to);

}  // namespace portavo
