#include "platform/system/sysroot.h"

#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "util/text.h"
#include "util/windows_error.h"

namespace portavo {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

std::string FromEnvironment(const wchar_t* name) {
  const wchar_t* value = ::_wgetenv(name);
  return value == nullptr ? std::string() : WideToUtf8Lenient(value);
}

std::string WithoutTrailingSeparators(std::string path) {
  // "C:\" and "\" keep theirs: without it they name something else.
  while (path.size() > 1 && IsSeparator(path.back()) &&
         !(path.size() == 3 && path[1] == ':')) {
    path.pop_back();
  }
  return path;
}

// The folder where Windows keeps the state of the machine.
std::string MachineStateFolder() {
  const std::string programData = FromEnvironment(L"ProgramData");
  return programData.empty() ? std::string("C:\\ProgramData")
                             : WithoutTrailingSeparators(programData);
}

}  // namespace

// On Windows the machine's state has its place for every user: the default
// root is %ProgramData%\Portavo. The variables of the POSIX rule (the state
// and home folders) have no part in it.
std::string SystemRootPathFrom(const SystemRootVariables& variables) {
  if (!variables.sysroot.empty()) {
    return WithoutTrailingSeparators(std::string(variables.sysroot));
  }
  return DefaultSystemRootPath();
}

std::string SystemRootPath() {
  const std::string sysroot = FromEnvironment(L"PORTAVO_SYSROOT");
  return SystemRootPathFrom({sysroot, {}, {}});
}

std::string DefaultSystemRootPath() { return MachineStateFolder() + "\\Portavo"; }

std::optional<std::string> EnsureSystemFolder(std::string_view relative, SystemStatus* failure) {
  std::string path = SystemRootPath();
  if (!relative.empty()) {
    path += '\\';
    for (const char c : relative) {
      path += c == '/' ? '\\' : c;
    }
  }
  // Create each missing component in turn, after the drive or share.
  std::size_t start = 0;
  if (path.size() >= 2 && path[1] == ':') {
    start = 3;
  } else if (path.starts_with("\\\\")) {
    start = path.find('\\', path.find('\\', 2) + 1);
    start = start == std::string::npos ? path.size() : start + 1;
  }
  for (std::size_t at = start; at <= path.size(); ++at) {
    if (at != path.size() && !IsSeparator(path[at])) {
      continue;
    }
    if (at == 0 || IsSeparator(path[at - 1])) {
      continue;
    }
    const std::string prefix = path.substr(0, at);
    if (!::CreateDirectoryW(Utf8ToWideLenient(prefix).c_str(), nullptr) &&
        ::GetLastError() != ERROR_ALREADY_EXISTS) {
      if (failure != nullptr) {
        *failure = SystemStatus::Failed(LastErrorAsErrno(), "create the folder '" + prefix + "'");
      }
      return std::nullopt;
    }
  }
  const DWORD attributes = ::GetFileAttributesW(Utf8ToWideLenient(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    if (failure != nullptr) {
      *failure = SystemStatus::Failed(
          attributes == INVALID_FILE_ATTRIBUTES ? LastErrorAsErrno() : ENOTDIR,
          "open the folder '" + path + "'");
    }
    return std::nullopt;
  }
  return path;
}

}  // namespace portavo
