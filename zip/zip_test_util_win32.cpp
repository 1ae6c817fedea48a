/*
 * Sets both times of a file in whole seconds with _wutime64 and reads them back with _wstat64, on
 * the wide path as it is, so names outside the code page work too.
 */
#include <sys/stat.h>
#include <sys/utime.h>

#include <stdexcept>

#include "zip/zip_test_util.h"

namespace portavo::testing {

void SetMtime(const std::filesystem::path& path, std::time_t seconds) {
  __utimbuf64 times{};
  times.actime = times.modtime = seconds;
  if (::_wutime64(path.c_str(), &times) != 0) {
    throw std::runtime_error("_wutime64 failed for " + path.string());
  }
}

std::time_t GetMtime(const std::filesystem::path& path) {
  struct _stat64 info {};
  ::_wstat64(path.c_str(), &info);
  return info.st_mtime;
}

std::time_t GetAtime(const std::filesystem::path& path) {
  struct _stat64 info {};
  ::_wstat64(path.c_str(), &info);
  return info.st_atime;
}

}  // namespace portavo::testing
