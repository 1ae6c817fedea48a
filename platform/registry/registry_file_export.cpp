// Exporting into a file: written under a temporary name beside the target and
// moved into place, so that a reader never sees half a file and a failed
// export leaves any earlier file as it was.
#include <cerrno>
#include <ostream>
#include <streambuf>

#include "platform/registry/registry_file.h"
#include "platform/registry/registry_file_detail.h"
#include "platform/system/file_replacement.h"
#include "platform/system/file_system.h"

namespace portavo {
namespace {

// A stream buffer that writes through the replacement's own open file (on
// Windows no other handle may write the temporary file while it is open).
class ReplacementBuffer : public std::streambuf {
 public:
  explicit ReplacementBuffer(FileReplacement& file) : file_(file) {
    setp(buffer_, buffer_ + sizeof buffer_);
  }

  // The first failed write; later ones are not tried.
  const SystemStatus& status() const { return status_; }

 protected:
  int_type overflow(int_type c) override {
    if (!Drain()) {
      return traits_type::eof();
    }
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return Drain() ? 0 : -1; }

 private:
  bool Drain() {
    if (status_.ok() && pptr() != pbase()) {
      status_ = file_.Write(std::string_view(pbase(), static_cast<std::size_t>(pptr() - pbase())));
      setp(buffer_, buffer_ + sizeof buffer_);
    }
    return status_.ok();
  }

  FileReplacement& file_;
  SystemStatus status_;
  char buffer_[64 * 1024];
};

}  // namespace

RegistryFileResult ExportRegistryFile(Registry& registry, RegistryRoot root, std::wstring_view path,
                                      const std::string& filePath, bool overwrite) {
  using registry_detail::FileError;
  FileStatus existing;
  if (!overwrite && SystemFileSystem().Stat(filePath, existing) == 0 &&
      existing.kind != FileKind::kMissing) {
    return {kRegFileExists, 0, L"The file already exists."};
  }
  FileReplacement file;
  if (const SystemStatus status = FileReplacement::Begin(filePath, file); !status.ok()) {
    return FileError(L"The file cannot be created", status.code);
  }
  {
    ReplacementBuffer buffer(file);
    std::ostream out(&buffer);
    RegistryFileResult result = WriteRegistryFile(registry, root, path, out);
    out.flush();
    if (!buffer.status().ok()) {
      return FileError(L"The file cannot be written", buffer.status().code);
    }
    if (!result.ok()) {
      return result;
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
