// Exporting into a file: written under a temporary name beside the target and
// moved into place, so that a reader never sees half a file and a failed
// export leaves any earlier file as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "platform/registry/registry_file.h"
#include "platform/registry/registry_file_detail.h"

namespace portavo {
namespace {

// Removes the temporary file unless it was moved into place.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!path_.empty()) {
      ::unlink(path_.c_str());
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

}  // namespace

RegistryFileResult ExportRegistryFile(Registry& registry, RegistryRoot root, std::wstring_view path,
                                      const std::string& filePath, bool overwrite) {
  using registry_detail::FileError;
  struct stat info {};
  if (!overwrite && ::lstat(filePath.c_str(), &info) == 0) {
    return {kRegFileExists, 0, L"The file already exists."};
  }
  const std::size_t slash = filePath.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : filePath.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? filePath : filePath.substr(slash + 1);
  std::string pattern = folder + (folder.back() == '/' ? "" : "/") + "." + base + ".XXXXXX";
  Descriptor temp;
  temp.fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (temp.fd < 0) {
    return FileError(L"The file cannot be created", errno);
  }
  TempFile guard(pattern);
  {
    std::ofstream out(pattern, std::ios::binary | std::ios::trunc);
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
  if (::fsync(temp.fd) != 0) {
    return FileError(L"The file cannot be written", errno);
  }
  if (overwrite) {
    if (::rename(pattern.c_str(), filePath.c_str()) != 0) {
      return FileError(L"The file cannot be replaced", errno);
    }
  } else if (::link(pattern.c_str(), filePath.c_str()) != 0) {
    // link() refuses an existing name atomically; where the file system has
    // no hard links, fall back to a check and a rename.
    const int error = errno;
    if (error == EEXIST) {
      return {kRegFileExists, 0, L"The file already exists."};
    }
    if (::lstat(filePath.c_str(), &info) == 0) {
      return {kRegFileExists, 0, L"The file already exists."};
    }
    if (::rename(pattern.c_str(), filePath.c_str()) != 0) {
      return FileError(L"The file cannot be created", errno);
    }
    guard.Release();
  }
  if (!overwrite && !guard.path().empty()) {
    ::unlink(pattern.c_str());
  }
  guard.Release();
  return {};
}

}  // namespace portavo
