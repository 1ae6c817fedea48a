// KConfigTransfer::ExecuteRegExe: the registry tool runner.
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "engine/config_transfer.h"
#include "engine/import_transaction.h"
#include "logging/logger_interface.h"
#include "platform/processes/child_process.h"
#include "platform/processes/command_line.h"
#include "platform/processes/process_helpers.h"
#include "platform/processes/process_table.h"
#include "util/format.h"
#include "util/path.h"
#include "util/system_error.h"
#include "util/text.h"

namespace portavo {
namespace {

// Names another program to run instead (tests simulate failing tools).
constexpr const char* kRegistryToolVariable = "PORTAVO_REG_TOOL";

#ifdef _WIN32
// The system's own registry tool.
std::string RegistryToolPath() {
  if (const char* named = std::getenv(kRegistryToolVariable); named != nullptr && *named != '\0') {
    return named;
  }
  const char* windows = std::getenv("SystemRoot");
  return JoinNativePath(windows != nullptr && *windows != '\0' ? windows : "C:\\Windows",
                        "System32\\reg.exe");
}
#else
// The registry tool ships beside the programs that run it.
constexpr std::string_view kRegistryToolName = "portavo-reg";

std::string RegistryToolPath() {
  if (const char* named = std::getenv(kRegistryToolVariable); named != nullptr && *named != '\0') {
    return named;
  }
  const std::optional<std::string> running = RunningExecutablePath();
  if (!running) {
    // Without a folder the start fails and the warning says why.
    return std::string(kRegistryToolName);
  }
  return running->substr(0, running->rfind('/') + 1).append(kRegistryToolName);
}
#endif

}  // namespace

bool KConfigTransfer::ExecuteRegExe(std::wstring_view keyPath, bool exportKey,
                                    std::wstring_view filePath) {
  // Each path goes between the quotes of the command as the inside of one
  // quoted argument: an ordinary path stands there unchanged, and a quote or
  // trailing backslash in a folder name cannot end the argument early and
  // add switches or files of its own.
  const std::wstring command =
      exportKey ? FormatWide(L"EXPORT \"%s\" \"%s\" /Y", EscapeQuotedArgument(keyPath),
                             EscapeQuotedArgument(filePath))
                : FormatWide(L"IMPORT \"%s\"", EscapeQuotedArgument(filePath));
  const std::string program = RegistryToolPath();

  std::string output;
  int result = kChildNotStarted;
  // A path that no file name can hold is refused before anything starts.
  SystemStatus notStarted = SystemStatus::Failed(EILSEQ, "compose the command");
  std::string commandUtf8;
  if (WideToUtf8(command, commandUtf8)) {
    // A tool that ran on after this process died could load a branch into
    // the registry after the recovery had restored it: it ends with us, and
    // carries our tag so that the recovery can find it all the same.
    const ChildStartOptions options{.endWithParent = true,
                                    .environment = {std::string(kTransferOwnerVariable) + "=" +
                                                    WideToUtf8Lenient(TransferOwnerTag())}};
    result = RunProcessCaptureOutput(program, commandUtf8, output, &notStarted, options);
  }
  if (result == 0) {
    return true;
  }

  std::wstring reason;
  if (!output.empty()) {
    // The tool's text, whatever its encoding; bytes that are no UTF-8 show as
    // replacement characters.
    reason = Utf8ToWideLenient(output);
  } else {
    // For -1 the text of the start failure, else that of the exit code.
    reason = GetSystemErrorText(result == kChildNotStarted ? notStarted.code : result, true);
  }
  logger().LogWarning(L"KConfigTransfer::ExecuteRegExe", L"'%s %s' \r\n \r\n%s",
                      Utf8ToWideLenient(program), command, reason);
  return false;
}

}  // namespace portavo
