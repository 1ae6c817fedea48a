// Test fixtures shared by the test programs: a temporary folder removed with
// everything in it when the object goes, a scoped environment variable, and
// small whole-file helpers for test data.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace portavo::testing {

// A fresh folder below the system's temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The folder as wide text with a trailing "/", the way an installation
  // folder is passed to the engine.
  std::wstring WideFolder() const;
  // A path below the folder, as wide text.
  std::wstring Wide(std::string_view relative) const;

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt, unsets) an environment variable for its lifetime and
// restores the previous state afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const std::optional<std::string>& value);

  std::string name_;
  std::optional<std::string> previous_;
};

// Writes `content` to `path`, creating parent folders.
void WriteFile(const std::filesystem::path& path, std::string_view content);
// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// The content of the entry `name` of the ZIP archive `archive` as an
// independent reader (Python's zipfile) gives it; "<unreadable>" when it
// cannot.
#ifndef _WIN32
std::string ReadArchiveEntry(const std::filesystem::path& archive, const std::string& name);
#endif

}  // namespace portavo::testing
