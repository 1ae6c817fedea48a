#include "testing/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace portavo::testing {

#ifdef _WIN32

TempDir::TempDir() {
  // A new folder under a random name: create_directory is false for a name
  // that is taken.
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path candidate =
        std::filesystem::temp_directory_path() / ("portavo-test-" + std::to_string(random()));
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("no temporary folder could be made");
}

#else

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "portavo-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed for " + pattern);
  }
  path_ = pattern;
}

#endif

namespace {

// Whether `entry` is a link (a symbolic link, or on Windows any reparse
// point such as a junction): removed itself, never followed.
bool IsLink(const std::filesystem::path& entry) {
#ifdef _WIN32
  const DWORD attributes = ::GetFileAttributesW(entry.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
  std::error_code ignored;
  return std::filesystem::is_symlink(std::filesystem::symlink_status(entry, ignored));
#endif
}

// Removes `folder` and everything below it, each entry tried once; what
// cannot go (a file another process holds open on Windows) stays. Written
// out because libstdc++'s remove_all on Windows can go round forever over
// an entry it cannot remove.
void RemoveTree(const std::filesystem::path& folder) {
  std::error_code ignored;
  // Tests may leave read-only folders behind; make them removable first.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::vector<std::filesystem::path> entries;
  for (std::filesystem::directory_iterator it(folder, ignored), end; it != end;
       it.increment(ignored)) {
    entries.push_back(it->path());
  }
  for (const std::filesystem::path& entry : entries) {
    if (!IsLink(entry) && std::filesystem::is_directory(entry, ignored)) {
      RemoveTree(entry);
    } else {
      std::filesystem::remove(entry, ignored);
    }
  }
  std::filesystem::remove(folder, ignored);
}

}  // namespace

TempDir::~TempDir() { RemoveTree(path_); }

std::wstring TempDir::WideFolder() const {
  std::wstring text = path_.wstring();
  if (text.empty() || text.back() != std::filesystem::path::preferred_separator) {
    text.push_back(std::filesystem::path::preferred_separator);
  }
  return text;
}

std::wstring TempDir::Wide(std::string_view relative) const { return (path_ / relative).wstring(); }

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    previous_ = old;
  }
  Set(value);
}

ScopedEnv::~ScopedEnv() { Set(previous_); }

void ScopedEnv::Set(const std::optional<std::string>& value) {
#ifdef _WIN32
  // An empty value removes the variable.
  ::_putenv_s(name_.c_str(), value ? value->c_str() : "");
#else
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
#endif
}

void WriteFile(const std::filesystem::path& path, std::string_view content) {
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path());
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#ifndef _WIN32

std::string ReadArchiveEntry(const std::filesystem::path& archive, const std::string& name) {
  const std::string command =
      "python3 -c 'import sys, zipfile\n"
      "sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))' '" +
      archive.string() + "' '" + name + "' 2>/dev/null";
  std::string content;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return "<unreadable>";
  }
  for (int c = std::fgetc(pipe); c != EOF; c = std::fgetc(pipe)) {
    content.push_back(static_cast<char>(c));
  }
  return ::pclose(pipe) == 0 ? content : "<unreadable>";
}

#endif

}  // namespace portavo::testing
