// File-system operations of the zip wrappers: folders, file times and the
// MS-DOS date-time a ZIP archive records.
//
// Paths are native wide text: "/" separators on POSIX (UTF-8 towards the
// system); "\" or "/" on Windows, after an optional root ("C:\",
// "\\server\share\"), handed to the wide-character API. Errors are errno
// values on both. None of the functions throws or logs. Thread-safe; no
// shared state.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>

namespace portavo {

// True when `folder` exists as a folder at the end: an existing entry of that
// name counts only when it is a folder (a link to one counts); a missing one
// is created (mode 0700) after its parent, by the same rule. A trailing
// separator is ignored. False for an empty text. Folders made before a failure stay. On
// false, errno tells why (ENOTDIR when something else than a folder is in the
// way, ENOENT for an empty text).
bool EnsureFolder(std::wstring_view folder);

// EnsureFolder for the text before the last separator of `filePath`; false
// when the path has none. "/name" (Windows: "C:\name") has the root as its
// parent.
bool EnsureParentFolder(std::wstring_view filePath);

// The last-write time of `path` (a link is followed) as local calendar time,
// the way a ZIP archive records it. False, with every field of `local` zero,
// when nothing of that name exists or the time cannot be converted.
bool GetLastWriteLocalTime(std::wstring_view path, std::tm& local);

// Sets the modification time of the file `filePath` to `dosDateTime` (MS-DOS
// format, local time) and keeps its access time. A link is not followed.
// Windows also gets the creation time, as its own extraction sets it; Linux
// keeps no settable creation time, so there the modification time is the
// only one written. False, with the times unchanged, when the date-time is
// not a valid calendar time or the file's times cannot be set.
bool ApplyEntryTime(std::wstring_view filePath, std::uint32_t dosDateTime);

// The MS-DOS date-time (date in the high 16 bits, local time) as seconds since
// the epoch; nothing for an invalid date or time.
std::optional<std::time_t> DosDateTimeToUnix(std::uint32_t dosDateTime);

// `local` clamped to the range an MS-DOS date-time can hold (1980-01-01
// 00:00:00 to 2107-12-31 23:59:58), so that a file time outside it is stored
// as the nearest representable one instead of a wrapped, meaningless date.
std::tm ClampToDosRange(const std::tm& local);

}  // namespace portavo
