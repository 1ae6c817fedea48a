// A temporary file or folder of the engine that is removed when its owner
// goes, on every path, unless it was released. A file goes through the
// engine's FileSystem, which must outlive the object.
#pragma once

#include <string>
#include <utility>

namespace portavo {

class FileSystem;

class ScopedPath {
 public:
  enum class Kind { kFile, kFolder };

  ScopedPath() = default;
  ScopedPath(FileSystem& files, std::wstring path, Kind kind)
      : files_(&files), path_(std::move(path)), kind_(kind) {}
  ~ScopedPath() { Remove(); }

  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;
  ScopedPath(ScopedPath&& other) noexcept
      : files_(other.files_),
        path_(std::exchange(other.path_, std::wstring())),
        kind_(other.kind_) {}
  ScopedPath& operator=(ScopedPath&& other) noexcept {
    if (this != &other) {
      Remove();
      files_ = other.files_;
      path_ = std::exchange(other.path_, std::wstring());
      kind_ = other.kind_;
    }
    return *this;
  }

  const std::wstring& path() const { return path_; }
  // Removes the file or folder now (a missing one is no error).
  void Remove();
  // Keeps the file or folder; the object forgets it.
  std::wstring Release() { return std::exchange(path_, std::wstring()); }

 private:
  FileSystem* files_ = nullptr;
  std::wstring path_;
  Kind kind_ = Kind::kFile;
};

}  // namespace portavo
