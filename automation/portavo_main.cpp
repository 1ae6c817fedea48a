// portavo: the local server of PortavoConfig.
//
//   portavo -RegServer | -UnregServer           register for the machine
//   portavo -RegServerPerUser | -UnregServerPerUser   for the current user
//   portavo -Embedding                          serve (the runtime starts it
//                                               so when a client asks)
//   portavo --help | -h | /?                    usage
//
// The exit code of a registration switch is 0 or the first failure; serving
// ends with 0 once the last client has let go; 2 for anything else on the
// command line (printed with the usage, before anything is done).
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "automation/local_server.h"
#include "automation/portavo_config.h"
#include "platform/component/com_server.h"
#include "platform/processes/process_table.h"
#include "platform/system/sysroot.h"
#include "util/system_error.h"
#include "util/text.h"

namespace {

using namespace portavo;

constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "Usage: portavo [SWITCH]\n"
    "\n"
    "portavo is the local automation server of PortavoConfig, the object through\n"
    "which portavoctl and programs of your own export and import the configuration\n"
    "of a Velastore directory server installation. Register it once; a client then\n"
    "starts it when it asks for PortavoConfig, and it ends when its last client has\n"
    "gone.\n"
    "\n"
    "  -RegServerPerUser    register PortavoConfig for the current user\n"
    "                       (HKCU\\Software\\Classes)\n"
    "  -RegServer           register it for the whole machine (HKLM\\Software\\Classes)\n"
    "  -UnregServerPerUser  remove the registration of the current user\n"
    "  -UnregServer         remove the registration of the machine\n"
    "  -Embedding           serve PortavoConfig to the clients that ask for it (what a\n"
    "                       client passes when it starts the server); with no argument\n"
    "                       portavo serves as well\n"
    "  --help, -h, /?       print this text\n"
    "\n"
    "Switches may start with \"-\" or \"/\" and are not case-sensitive.\n"
    "\n"
#ifdef _WIN32
    "The registration goes into the system's registry, the type library PortavoLib\n"
    "included; registering for the machine needs an administrator.\n"
#else
    "Environment:\n"
    "  PORTAVO_SYSROOT  the folder that stands in for the system: the registry\n"
    "                   (registry.db) the registration goes into and the rendezvous\n"
    "                   of the automation server. Default: $XDG_STATE_HOME/portavo,\n"
    "                   else $HOME/.local/state/portavo.\n"
    "  PORTAVO_CALLBACK_TIMEOUT_MS\n"
    "                   how long a client may leave a progress report unanswered\n"
    "                   before its transfer is stopped, in milliseconds, from 100 to\n"
    "                   600000 (ten minutes). Default and for any other value: 30000.\n"
#endif
    "\n"
    "Exit codes:\n"
    "  0    registered, unregistered, or served until the last client had gone\n"
    "  2    an unknown argument (nothing was done)\n"
#ifdef _WIN32
    "  other  a registration failed: its result code\n";
#else
    "  other  a registration failed: the low byte of its result code\n";
#endif

bool SameWord(std::string_view a, std::string_view b) {
  return ToLowerText(Utf8ToWideLenient(a)) == ToLowerText(Utf8ToWideLenient(b));
}

bool IsHelp(std::string_view argument) {
  for (const std::string_view spelling : {"--help", "-h", "/h", "-?", "/?", "-help", "/help"}) {
    if (SameWord(argument, spelling)) {
      return true;
    }
  }
  return false;
}

// What a registration switch did, for its one line.
std::string RegistrationText(ServerSwitch which) {
  switch (which) {
    case ServerSwitch::kRegServer:
      return "registered PortavoConfig for the machine (HKLM\\Software\\Classes)";
    case ServerSwitch::kRegServerPerUser:
      return "registered PortavoConfig for the current user (HKCU\\Software\\Classes)";
    case ServerSwitch::kUnregServer:
      return "removed the machine's registration of PortavoConfig";
    case ServerSwitch::kUnregServerPerUser:
      return "removed the current user's registration of PortavoConfig";
    case ServerSwitch::kServe:
      break;
  }
  return {};
}

// Where the registration went, for its one line.
std::string RegistrationPlace() {
#ifdef _WIN32
  return "the registry";
#else
  return "the system root " + SystemRootPath();
#endif
}

// The program's arguments as UTF-8. On Windows they are read from the
// process's UTF-16 command line: the runtime's argv is in the ANSI code
// page, which cannot hold every path.
std::vector<std::string> ProgramArguments(int argc, char** argv) {
#ifdef _WIN32
  std::vector<std::string> arguments;
  if (SystemProcessTable().ReadCommandLine(CurrentProcessId(), arguments) && !arguments.empty()) {
    return arguments;
  }
#endif
  return std::vector<std::string>(argv, argv + argc);
}

#ifndef _WIN32
// The callback reply limit from PORTAVO_CALLBACK_TIMEOUT_MS, read once
// when serving, before anything is served: whole milliseconds from 100 to 600000. A value
// that is not one of those keeps the default and is named on standard error.
void ApplyCallbackTimeoutSetting() {
  constexpr const char* kVariable = "PORTAVO_CALLBACK_TIMEOUT_MS";
  constexpr std::int64_t kLeast = 100;
  constexpr std::int64_t kMost = 600000;
  const char* text = std::getenv(kVariable);
  if (text == nullptr) {
    return;
  }
  std::int64_t ms = 0;
  const char* end = text + std::strlen(text);
  const auto [stop, error] = std::from_chars(text, end, ms);
  if (error != std::errc() || stop != end || stop == text || ms < kLeast || ms > kMost) {
    std::cerr << "portavo: " << kVariable << "='" << text << "' ignored: whole milliseconds from "
              << kLeast << " to " << kMost << " are taken; the limit stays "
              << kDefaultCallbackReplyTimeout.count() << " ms\n";
    return;
  }
  SetCallbackReplyTimeout(std::chrono::milliseconds(ms));
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments = ProgramArguments(argc, argv);
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (IsHelp(arguments[i])) {
      std::cout << kUsage;
      return 0;
    }
  }
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (!IsServerSwitch(Utf8ToWideLenient(arguments[i]))) {
      std::cerr << "portavo: unknown argument '" << arguments[i] << "'\n" << kUsage;
      return kExitUsage;
    }
  }
  std::vector<const char*> pointers;
  for (const std::string& argument : arguments) {
    pointers.push_back(argument.c_str());
  }
  const std::wstring commandLine =
      CommandLineOfArguments(static_cast<int>(pointers.size()), pointers.data());
  const ServerSwitch which = ParseServerSwitch(commandLine);
#ifndef _WIN32
  if (which == ServerSwitch::kServe) {
    ApplyCallbackTimeoutSetting();
  }
#endif
  const int result = RunLocalServer(PortavoConfigClass(), commandLine);
  if (which != ServerSwitch::kServe) {
    if (result == 0) {
      std::cout << "portavo: " << RegistrationText(which) << " in " << RegistrationPlace()
                << "\n";
    } else {
      const bool registering =
          which == ServerSwitch::kRegServer || which == ServerSwitch::kRegServerPerUser;
      // A registry failure comes as a system error code wrapped in a result.
      const auto code = static_cast<std::uint32_t>(result);
      const std::wstring reason =
          (code & 0xFFFF0000u) == 0x80070000u
              ? GetSystemErrorText(static_cast<std::int32_t>(code & 0xFFFFu), false)
              : GetSystemErrorText(result, false);
      std::cerr << "portavo: the " << (registering ? "registration" : "unregistration")
                << " failed in " << RegistrationPlace() << ": "
                << WideToUtf8Lenient(reason) << " (" << std::hex << "0x" << code << std::dec
                << ")\n";
    }
  }
  return result;
}
