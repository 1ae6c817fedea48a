#include "platform/system/sysroot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/system/unique_fd.h"

namespace portavo {
namespace {

std::string FromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  return path;
}

// Removes the file it names when it goes, unless it was kept.
class TemporaryName {
 public:
  explicit TemporaryName(std::string path) : path_(std::move(path)) {}
  ~TemporaryName() {
    if (!path_.empty()) {
      const int error = errno;
      ::unlink(path_.c_str());
      errno = error;
    }
  }
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;
  const std::string& path() const { return path_; }
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

// A new file of mode 0600 in `folder`; its name in `name`.
UniqueFd CreateTemporaryFile(const std::string& folder, std::string& name) {
  static std::atomic<unsigned> counter{0};
  const std::string stem = folder + "/.writing-" + std::to_string(::getpid()) + "-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = stem + std::to_string(counter++);
    // The mode is given, not inherited: the umask can only take bits away,
    // and O_EXCL with O_NOFOLLOW never writes through a planted link.
    UniqueFd file(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.valid() || errno != EEXIST) {
      return file;
    }
  }
  return UniqueFd();
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      if (written == 0) {
        errno = EIO;
      }
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

std::string SystemRootPathFrom(const SystemRootVariables& variables) {
  if (!variables.sysroot.empty()) {
    return WithoutTrailingSlashes(std::string(variables.sysroot));
  }
  if (!variables.xdgStateHome.empty()) {
    return WithoutTrailingSlashes(std::string(variables.xdgStateHome)) + "/portavo";
  }
  const std::string home = variables.home.empty() ? "/root" : std::string(variables.home);
  return WithoutTrailingSlashes(home) + "/.local/state/portavo";
}

std::string SystemRootPath() {
  const std::string sysroot = FromEnvironment("PORTAVO_SYSROOT");
  const std::string state = FromEnvironment("XDG_STATE_HOME");
  const std::string home = FromEnvironment("HOME");
  return SystemRootPathFrom({sysroot, state, home});
}

std::string DefaultSystemRootPath() {
  const std::string state = FromEnvironment("XDG_STATE_HOME");
  const std::string home = FromEnvironment("HOME");
  return SystemRootPathFrom({{}, state, home});
}

std::optional<std::string> EnsureSystemFolder(std::string_view relative, SysrootError* error) {
  std::string path = SystemRootPath();
  if (!relative.empty()) {
    path += '/';
    path += relative;
  }
  // Create each missing component in turn; parents above the system root may
  // already exist with any mode, ours get 0700.
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') {
      continue;
    }
    const std::string prefix = path.substr(0, at);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      if (error != nullptr) {
        *error = {errno, prefix};
      }
      return std::nullopt;
    }
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    if (error != nullptr) {
      *error = {errno == 0 ? ENOTDIR : errno, path};
    }
    return std::nullopt;
  }
  return path;
}

bool ReplaceSystemFile(const std::string& path, std::string_view text,
                       const std::string& temporaryFolder) {
  std::string name;
  UniqueFd file = CreateTemporaryFile(temporaryFolder, name);
  if (!file.valid()) {
    return false;
  }
  TemporaryName temporary(name);
  // Flushed before the rename: otherwise a crash soon after could leave the
  // new name on an empty file, which a reader would take for a damaged one.
  if (!WriteAll(file.get(), text) || ::fsync(file.get()) != 0) {
    return false;
  }
  file.Reset();
  if (::rename(temporary.path().c_str(), path.c_str()) != 0) {
    return false;
  }
  temporary.Keep();
  return true;
}

}  // namespace portavo
