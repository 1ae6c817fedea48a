/*
 * Reads the version through the Windows version API, which locates and loads the resource itself.
 * The calls depend on their order: the size, then a buffer of that size, then a query into it.
 */
#include "util/file_version.h"

#include <windows.h>

#include <vector>

namespace portavo {

std::optional<FileVersion> ReadFileVersion(std::wstring_view path) {
  if (path.empty()) {
    return std::nullopt;
  }
  // The API needs a null-terminated string, which a view does not guarantee.
  const std::wstring file(path);
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) {
    return std::nullopt;
  }
  std::vector<unsigned char> data(size);
  if (!::GetFileVersionInfoW(file.c_str(), 0, size, data.data())) {
    return std::nullopt;
  }
  void* value = nullptr;
  UINT length = 0;
  // The root block "\\" is the fixed information. The returned pointer refers into data, so it is
  // valid only while that buffer lives.
  if (!::VerQueryValueW(data.data(), L"\\", &value, &length) || value == nullptr ||
      length < sizeof(VS_FIXEDFILEINFO)) {
    return std::nullopt;
  }
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  if (fixed->dwSignature != 0xFEEF04BDu) {
    return std::nullopt;
  }
  FileVersion version;
  version.major = HIWORD(fixed->dwFileVersionMS);
  version.minor = LOWORD(fixed->dwFileVersionMS);
  version.build = HIWORD(fixed->dwFileVersionLS);
  version.revision = LOWORD(fixed->dwFileVersionLS);
  return version;
}

}  // namespace portavo
