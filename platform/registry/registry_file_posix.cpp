// Exporting into a file: written under a temporary name beside the target and
// moved into place, so that a reader never sees half a file and a failed
// export leaves any earlier file as it was.
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "platform/registry/registry_file.h"
#include "platform/registry/registry_file_detail.h"
#include "platform/system/file_replacement.h"

namespace portavo {

RegistryFileResult ExportRegistryFile(Registry& registry, RegistryRoot root, std::wstring_view path,
                                      const std::string& filePath, bool overwrite) {
  using registry_detail::FileError;
  struct stat info {};
  if (!overwrite && ::lstat(filePath.c_str(), &info) == 0) {
    return {kRegFileExists, 0, L"The file already exists."};
  }
  FileReplacement file;
  if (const SystemStatus status = FileReplacement::Begin(filePath, file); !status.ok()) {
    return FileError(L"The file cannot be created", status.code);
  }
  {
    std::ofstream out(file.temporaryPath(), std::ios::binary | std::ios::trunc);
    if (!out) {
      return FileError(L"The file cannot be created", errno);
    }
    RegistryFileResult result = WriteRegistryFile(registry, root, path, out);
    if (!result.ok()) {
      return result;
    }
    out.close();
    if (!out) {
      return FileError(L"The file cannot be written", errno);
    }
  }
  if (const SystemStatus status = file.Flush(); !status.ok()) {
    return FileError(L"The file cannot be written", status.code);
  }
  FilePlacement placement;  // mode 0600: the file holds a registry branch
  placement.replace = overwrite;
  if (const SystemStatus status = file.Commit(placement); !status.ok()) {
    if (status.code == EEXIST && !overwrite) {
      return {kRegFileExists, 0, L"The file already exists."};
    }
    return FileError(overwrite ? L"The file cannot be replaced" : L"The file cannot be created",
                     status.code);
  }
  return {};
}

}  // namespace portavo
