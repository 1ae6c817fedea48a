/*
 * Puts a text in place of a file through one FileReplacement, begun, written and committed in that
 * order, each step run only if the one before succeeded.
 */
#include "platform/system/sysroot.h"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <string>

#include "platform/system/file_replacement.h"

namespace portavo {
namespace {

int ProcessId() {
#ifdef _WIN32
  return ::_getpid();
#else
  return static_cast<int>(::getpid());
#endif
}

}  // namespace

SystemStatus ReplaceSystemFile(const std::string& path, std::string_view text,
                               const std::string& temporaryFolder) {
  FileReplacementOptions options;
  // Process 412 writes under names starting ".writing-412-", so processes sharing the folder keep
  // apart.
  options.prefix = ".writing-" + std::to_string(ProcessId()) + "-";
  options.temporaryFolder = temporaryFolder;
  FileReplacement file;
  SystemStatus status = FileReplacement::Begin(path, file, options);
  if (status.ok()) {
    status = file.Write(text);
  }
  if (status.ok()) {
    status = file.Commit(FilePlacement{});  // mode 0600
  }
  return status;
}

}  // namespace portavo
