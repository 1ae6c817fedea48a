/*
 * Turns the optional result of ReadFileVersion into dotted decimal text, with an empty string when
 * there is no version.
 */
#include "util/file_version.h"

#include "util/format.h"

namespace portavo {

std::wstring GetFileVersionText(std::wstring_view path) {
  const auto version = ReadFileVersion(path);
  if (!version) {
    return {};
  }
  return FormatWide(L"%u.%u.%u.%u", unsigned{version->major}, unsigned{version->minor},
                    unsigned{version->build}, unsigned{version->revision});
}

}  // namespace portavo
