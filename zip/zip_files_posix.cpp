#include "zip/zip_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "util/path.h"
#include "util/text.h"
#include "zip/zip_internal.h"

namespace portavo {
namespace {

constexpr int kDosFirstYear = 1980;
constexpr int kDosLastYear = 2107;

std::string ToNative(std::wstring_view path) { return WideToUtf8Lenient(path); }

bool IsFolder(const std::string& native) {
  struct stat info {};
  return ::stat(native.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

bool EnsureFolder(std::wstring_view folder) {
  while (folder.size() > 1 && folder.back() == kPathSeparator) {
    folder.remove_suffix(1);
  }
  if (folder.empty()) {
    errno = ENOENT;
    return false;
  }
  const std::string native = ToNative(folder);
  struct stat info {};
  if (::stat(native.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) {
      errno = ENOTDIR;
      return false;
    }
    return true;
  }
  const std::size_t slash = folder.rfind(kPathSeparator);
  if (slash != std::wstring_view::npos && slash > 0 && !EnsureFolder(folder.substr(0, slash))) {
    return false;
  }
  if (::mkdir(native.c_str(), 0700) == 0) {
    return true;
  }
  // Someone else may have made it in the meantime.
  if (errno != EEXIST) {
    return false;
  }
  if (!IsFolder(native)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

bool EnsureParentFolder(std::wstring_view filePath) {
  const std::size_t slash = filePath.rfind(kPathSeparator);
  if (slash == std::wstring_view::npos) {
    return false;
  }
  if (slash == 0) {
    return EnsureFolder(filePath.substr(0, 1));
  }
  return EnsureFolder(filePath.substr(0, slash));
}

bool GetLastWriteLocalTime(std::wstring_view path, std::tm& local) {
  local = std::tm{};
  struct stat info {};
  if (path.empty() || ::stat(ToNative(path).c_str(), &info) != 0) {
    return false;
  }
  const std::time_t seconds = info.st_mtim.tv_sec;
  std::tm converted{};
  if (::localtime_r(&seconds, &converted) == nullptr) {
    return false;
  }
  local = converted;
  return true;
}

std::optional<std::time_t> DosDateTimeToUnix(std::uint32_t dosDateTime) {
  const std::uint32_t date = dosDateTime >> 16;
  const std::uint32_t time = dosDateTime & 0xFFFFu;
  const int day = static_cast<int>(date & 0x1Fu);
  const int month = static_cast<int>((date >> 5) & 0x0Fu);
  const int year = static_cast<int>((date >> 9) & 0x7Fu) + kDosFirstYear;
  const int second = static_cast<int>(time & 0x1Fu) * 2;
  const int minute = static_cast<int>((time >> 5) & 0x3Fu);
  const int hour = static_cast<int>((time >> 11) & 0x1Fu);
  static constexpr int kDaysInMonth[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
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
  const std::time_t result = ::mktime(&local);
  if (result == static_cast<std::time_t>(-1)) {
    return std::nullopt;
  }
  return result;
}

bool ApplyEntryTime(std::wstring_view filePath, std::uint32_t dosDateTime) {
  const std::optional<std::time_t> seconds = DosDateTimeToUnix(dosDateTime);
  if (!seconds || filePath.empty()) {
    return false;
  }
  timespec times[2] = {};
  times[0].tv_nsec = UTIME_OMIT;  // keep the access time
  times[1].tv_sec = *seconds;
  return ::utimensat(AT_FDCWD, ToNative(filePath).c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

std::tm ClampToDosRange(const std::tm& local) {
  const int year = local.tm_year + 1900;
  std::tm result = local;
  if (year < kDosFirstYear) {
    result = std::tm{};
    result.tm_year = kDosFirstYear - 1900;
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

std::optional<std::wstring> MakeFullPath(std::wstring_view path) {
  if (path.empty()) {
    return std::nullopt;
  }
  std::wstring joined;
  if (path.front() != kPathSeparator) {
    std::string current(4096, '\0');
    if (::getcwd(current.data(), current.size()) == nullptr) {
      return std::nullopt;
    }
    current.resize(current.find('\0'));
    joined = Utf8ToWideLenient(current);
    joined.push_back(kPathSeparator);
  }
  joined.append(path);

  std::vector<std::wstring_view> segments;
  const std::wstring_view all = joined;
  std::size_t start = 0;
  while (start <= all.size()) {
    std::size_t end = all.find(kPathSeparator, start);
    if (end == std::wstring_view::npos) {
      end = all.size();
    }
    const std::wstring_view segment = all.substr(start, end - start);
    if (segment == L"..") {
      if (!segments.empty()) {
        segments.pop_back();
      }
    } else if (!segment.empty() && segment != L".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::wstring full;
  for (const std::wstring_view segment : segments) {
    full.push_back(kPathSeparator);
    full.append(segment);
  }
  if (full.empty()) {
    full.push_back(kPathSeparator);
  }
  // A trailing separator names a folder; keep it so that opening fails the
  // way it would for the text as given.
  if (path.back() == kPathSeparator && full.back() != kPathSeparator) {
    full.push_back(kPathSeparator);
  }
  if (full.size() > kMaxPathLength) {
    return std::nullopt;
  }
  return full;
}

}  // namespace portavo::zip_internal
