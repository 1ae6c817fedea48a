/*
 * Creates folders along with their missing parents, and converts file times between seconds,
 * calendar time and the packed MS-DOS form. File-system calls go through the zip_internal backend,
 * which leaves the rules common to all systems here. EnsureFolder climbs from the full path to the
 * nearest existing ancestor, then creates downwards as the recursion returns. ApplyEntryTime
 * decodes through DosDateTimeToUnix before it touches a file.
 */
#include "zip/zip_files.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "util/path.h"
#include "zip/zip_files_backend.h"
#include "zip/zip_internal.h"

namespace portavo {
namespace {

using zip_internal::KindOf;
using zip_internal::PathKind;
using zip_internal::RootLength;

// The packed year has seven bits, 0 to 127 counted from 1980, hence the end at 2107.
constexpr int kDosFirstYear = 1980;
constexpr int kDosLastYear = 2107;

// The errno of an exceeded disk quota. Windows' C runtime has none: a quota
// there fails as a full disk (ENOSPC).
#ifdef EDQUOT
constexpr int kQuotaError = EDQUOT;
#else
constexpr int kQuotaError = ENOSPC;
#endif

// The position of the last native separator; npos when there is none.
std::size_t LastSeparator(std::wstring_view path) {
  for (std::size_t at = path.size(); at > 0; --at) {
    if (IsNativeSeparator(path[at - 1])) {
      return at - 1;
    }
  }
  return std::wstring_view::npos;
}

}  // namespace

bool EnsureFolder(std::wstring_view folder) {
  const std::size_t root = RootLength(folder);
  // Stops at the root or at one character: "/a//" becomes "/a", but "/" stays whole.
  while (folder.size() > std::max<std::size_t>(root, 1) && IsNativeSeparator(folder.back())) {
    folder.remove_suffix(1);
  }
  if (folder.empty()) {
    errno = ENOENT;
    return false;
  }
  const std::wstring path(folder);
  switch (KindOf(path)) {
    case PathKind::kFolder:
      return true;
    case PathKind::kOther:
      errno = ENOTDIR;
      return false;
    case PathKind::kMissing:
      break;
  }
  const std::size_t slash = LastSeparator(folder);
  if (slash != std::wstring_view::npos) {
    // The parent of a folder right below the root is the root itself.
    const std::size_t parent = std::max(slash, root);
    // For "/a/b" the last separator is at 2, so "/a" is ensured first; for "/a" it is at 0 and the
    // root length 1 yields "/". Requiring a shorter parent keeps a missing root from recursing
    // forever.
    if (parent > 0 && parent < folder.size() && !EnsureFolder(folder.substr(0, parent))) {
      return false;
    }
  }
  const int error = zip_internal::MakeFolder(path);
  if (error == 0) {
    return true;
  }
  // Someone else may have made it in the meantime.
  if (error != EEXIST) {
    errno = error;
    return false;
  }
  // EEXIST says only that the name is taken, perhaps by a file or a dangling link, so look again.
  if (KindOf(path) != PathKind::kFolder) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

bool EnsureParentFolder(std::wstring_view filePath) {
  const std::size_t slash = LastSeparator(filePath);
  if (slash == std::wstring_view::npos) {
    return false;
  }
  return EnsureFolder(filePath.substr(0, std::max(slash, RootLength(filePath))));
}

bool GetLastWriteLocalTime(std::wstring_view path, std::tm& local) {
  // Cleared first because ToLocalTime leaves `local` untouched when it fails.
  local = std::tm{};
  if (path.empty()) {
    return false;
  }
  const std::optional<std::time_t> seconds = zip_internal::LastWriteTime(std::wstring(path));
  return seconds && zip_internal::ToLocalTime(*seconds, local);
}

bool ApplyEntryTime(std::wstring_view filePath, std::uint32_t dosDateTime) {
  const std::optional<std::time_t> seconds = DosDateTimeToUnix(dosDateTime);
  return seconds && !filePath.empty() &&
         zip_internal::ApplyTimeToPath(std::wstring(filePath), *seconds);
}

std::optional<std::time_t> DosDateTimeToUnix(std::uint32_t dosDateTime) {
  // Example: 0x585D63C5 splits into date 0x585D (year 44, month 2, day 29) and time 0x63C5 (12:30,
  // field 5), giving 2024-02-29 12:30:10.
  const std::uint32_t date = dosDateTime >> 16;
  const std::uint32_t time = dosDateTime & 0xFFFFu;
  const int day = static_cast<int>(date & 0x1Fu);
  const int month = static_cast<int>((date >> 5) & 0x0Fu);
  const int year = static_cast<int>((date >> 9) & 0x7Fu) + kDosFirstYear;
  // Stored in two-second steps; fields 30 and 31 give 60 and 62, which the check below rejects.
  const int second = static_cast<int>(time & 0x1Fu) * 2;
  const int minute = static_cast<int>((time >> 5) & 0x3Fu);
  const int hour = static_cast<int>((time >> 11) & 0x1Fu);
  static constexpr int kDaysInMonth[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested before it indexes the table; February 29 passes here and is settled by the
  // leap-year test.
  if (month < 1 || month > 12 || day < 1 || day > kDaysInMonth[month - 1] || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) {
    return std::nullopt;
  }
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;  // the local rules of that date decide, as on Windows
  const std::time_t result = std::mktime(&local);
  // Unambiguous as an error, since -1 as a time lies in 1969, before any year decoded here.
  if (result == static_cast<std::time_t>(-1)) {
    return std::nullopt;
  }
  return result;
}

std::tm ClampToDosRange(const std::tm& local) {
  const int year = local.tm_year + 1900;
  std::tm result = local;
  if (year < kDosFirstYear) {
    result = std::tm{};
    result.tm_year = kDosFirstYear - 1900;
    // Zeroed fields already mean January and midnight, but days count from 1.
    result.tm_mday = 1;
  } else if (year > kDosLastYear) {
    result = std::tm{};
    result.tm_year = kDosLastYear - 1900;
    result.tm_mon = 11;
    result.tm_mday = 31;
    result.tm_hour = 23;
    result.tm_min = 59;
    result.tm_sec = 58;
  }
  return result;
}

}  // namespace portavo

namespace portavo::zip_internal {

// An `error` of 0 gives kWriteFailed.
ZipFailure::Kind WriteFailureKind(int error) {
  return error == ENOSPC || error == kQuotaError || error == EFBIG ? ZipFailure::Kind::kNoSpace
                                                                   : ZipFailure::Kind::kWriteFailed;
}

}  // namespace portavo::zip_internal
