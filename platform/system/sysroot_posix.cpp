/*
 * Works out the system root from environment variables and creates folders below it with POSIX
 * calls. The three path functions share one rule, which takes the first variable that is not
 * empty, and only compute a string. EnsureSystemFolder starts from that path and makes it exist,
 * one component at a time.
 */
#include "platform/system/sysroot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

namespace portavo {
namespace {

std::string FromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string WithoutTrailingSlashes(std::string path) {
  // A lone "/" keeps its slash, since an empty path would no longer name the root folder.
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  return path;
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
  // The empty first member skips the PORTAVO_SYSROOT branch even when this process has that
  // variable set.
  return SystemRootPathFrom({{}, state, home});
}

std::optional<std::string> EnsureSystemFolder(std::string_view relative, SystemStatus* failure) {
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
      if (failure != nullptr) {
        *failure = SystemStatus::FromErrno("create the folder '" + prefix + "'");
      }
      return std::nullopt;
    }
  }
  // mkdir answers EEXIST for a plain file as well, so only this check proves that the last
  // component is a folder.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    if (failure != nullptr) {
      *failure =
          SystemStatus::Failed(errno == 0 ? ENOTDIR : errno, "open the folder '" + path + "'");
    }
    return std::nullopt;
  }
  return path;
}

}  // namespace portavo
