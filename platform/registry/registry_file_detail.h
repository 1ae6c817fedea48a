// Pieces shared by importing and exporting registry files.
#pragma once

#include <string_view>

#include "platform/registry/registry_file.h"

namespace portavo::registry_detail {

// A file error without a line: "`what`: <reason of errno `error`>."; the
// status is kRegNotFound for a missing file, kRegAccessDenied for refused
// access, else kRegIoFailed.
RegistryFileResult FileError(std::wstring_view what, int error);

}  // namespace portavo::registry_detail
