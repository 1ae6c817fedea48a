// Pieces shared by importing and exporting registry files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/registry/registry_file.h"

namespace portavo::registry_detail {

// A file error without a line: "`what`: <reason of errno `error`>."; the
// status is kRegNotFound for a missing file, kRegAccessDenied for refused
// access, else kRegIoFailed.
RegistryFileResult FileError(std::wstring_view what, int error);

// The path of the UTF-8 text `path`, for the file streams: on Windows they
// then open it by its wide name, whatever the code page.
inline std::filesystem::path NativePath(const std::string& path) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(path.data()), path.size()));
}

}  // namespace portavo::registry_detail
