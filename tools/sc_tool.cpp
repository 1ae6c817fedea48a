#include "tools/sc_tool.h"

#include <array>
#include <ostream>
#include <string_view>

#include "platform/registry/registry.h"
#include "util/format.h"
#include "util/system_error.h"
#include "util/text.h"

namespace portavo {
namespace {

// The help test searches this text for fragments, among them the dashed command names and the
// example "1060 no such service gives 36", so a change of wording or spacing here may need one
// there. The example numbers follow from ScExitStatus.
constexpr const char* kUsage =
    "portavo-sc: the service control tool, with the command syntax of sc.exe.\n"
    "\n"
    "USAGE:\n"
    "        portavo-sc [command] [service name] <option1> <option2>...\n"
    "        portavo-sc [help | --help | -h | /? | -?]   shows this text, as does\n"
    "        portavo-sc [command] /?\n"
    "\n"
    "        The commands take any letter case:\n"
    "          query-----------Shows the status of a service: its type, state,\n"
    "                          checkpoint, wait hint and process id.\n"
    "          queryex---------The same as query.\n"
    "          start-----------Starts a service; shows it start pending.\n"
    "          stop------------Sends a service the stop control (SIGTERM) and\n"
    "                          waits until it answers, at most 30 seconds;\n"
    "                          shows its status then.\n"
    "          create----------Creates a service:\n"
    "                          portavo-sc create NAME binPath= COMMANDLINE\n"
    "                              [DisplayName= TEXT]\n"
    "                              [start= demand|auto|disabled]\n"
    "                          (start= demand when omitted).\n"
    "          delete----------Deletes a service's configuration; a running\n"
    "                          service runs on until it stops.\n"
    "\n"
    "OPTIONS:\n"
    "        The options of create are written as on Windows: the name with its\n"
    "        \"=\" as one argument, the value as the next (binPath= /opt/vela/x).\n"
    "        COMMANDLINE is the program's path, quoted when it holds a blank, and\n"
    "        its arguments; %NAME% references are expanded when the service\n"
    "        starts. The service runs detached, with PORTAVO_SERVICE_NAME set to\n"
    "        its name. Service names are 1 to 256 characters without / or \\ and\n"
    "        compare without regard to letter case.\n"
    "\n"
    "ENVIRONMENT:\n"
    "        PORTAVO_SYSROOT  the folder that stands in for the system: a\n"
    "                         service's configuration is in its registry\n"
    "                         (registry.db, under\n"
    "                         HKLM\\SYSTEM\\CurrentControlSet\\Services\\NAME), its\n"
    "                         status in run/services/NAME. Default:\n"
    "                         $XDG_STATE_HOME/portavo, else\n"
    "                         $HOME/.local/state/portavo.\n"
    "\n"
    "EXIT STATUS:\n"
    "        0  success.\n"
    "        N  the Windows error number's low eight bits (a system error number\n"
    "           where the system failed), which is all an exit status carries,\n"
    "           or 1 when those are 0; the error is one line\n"
    "           [SC] OPERATION FAILED N: text on standard error. For example\n"
    "           1060 no such service gives 36, 1056 already running 32, 1062 not\n"
    "           started 38, 1073 exists 49, 1392 damaged status record 112.\n"
    "        87 a command line that cannot be understood, with one line\n"
    "           [SC] 87: text on standard error.\n";

// Texts of the numbers this tool meets that are not the system's errno
// values; everything else is an errno value.
std::wstring ErrorText(int code) {
  // The 87 case serves a manager call that returns that number; Usage writes its own text and does
  // not come through here.
  switch (code) {
    case kServiceErrorAccessDenied:
      return L"Access is denied.";
    case kScUsageError:
      return L"The parameter is incorrect.";
    case kServiceErrorInvalidName:
      return L"The service name is invalid.";
    case kServiceErrorDatabaseLocked:
      return L"The service database is locked.";
    case kServiceErrorRecordDamaged:
      return L"The status record of the service is damaged (the file or directory is "
             L"corrupted and unreadable).";
    case kRegDiskFull:
    case kRegBusy:
    case kRegCorrupt:
    case kRegIoFailed:
      return RegistryErrorText(code);
    default:
      return GetSystemErrorText(code, false);
  }
}

// One line, whatever the names in it hold.
std::string OneLine(std::wstring text) {
  // Control characters, line breaks and tabs among them, become "?" one for one, so a name can
  // neither split a line of the output nor add one.
  for (wchar_t& c : text) {
    if (c < 0x20 || c == 0x7F) {
      c = L'?';
    }
  }
  return WideToUtf8Lenient(text);
}

// Returns the code unchanged, so that a caller reports and leaves in one statement. The code must
// not be 0, which RunScTool's callers read as success.
int Fail(std::ostream& err, std::string_view operation, int code) {
  err << "[SC] " << operation << " FAILED " << code << ": " << OneLine(ErrorText(code)) << "\n";
  return code;
}

int Usage(std::ostream& err, std::string what) {
  // The text may quote the command line, which may hold anything.
  for (char& c : what) {
    // Where char is signed, the bytes of a multi-byte UTF-8 character are negative; without the
    // test for c >= 0 they would count as control characters and accented names would turn into
    // "?".
    if ((c >= 0 && c < 0x20) || c == 0x7F) {
      c = '?';
    }
  }
  err << "[SC] " << kScUsageError << ": " << what << " (portavo-sc --help shows the usage)\n";
  return kScUsageError;
}

bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only, whatever the locale: 'A' is 65 and becomes 97, 'a'. Other bytes
    // must match exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

bool IsHelpWord(std::string_view arg) {
  return SameWord(arg, "help") || SameWord(arg, "--help") || SameWord(arg, "-h") || arg == "/?" ||
         arg == "-?";
}

const char* StateName(std::uint32_t state) {
  static constexpr std::array<const char*, 8> kNames = {
      "UNKNOWN", "STOPPED",          "START_PENDING", "STOP_PENDING",
      "RUNNING", "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
  // The table is indexed by the state number, so its order is fixed: 4 gives RUNNING. A number of
  // 8 or more is outside the table and reads UNKNOWN.
  return state < kNames.size() ? kNames[state] : "UNKNOWN";
}

// The tests find the state and the process id by these labels with their exact padding. TYPE is
// fixed text and does not come from the status.
void PrintStatus(std::ostream& out, const std::wstring& name, const ServiceStatus& status) {
  out << "SERVICE_NAME: " << OneLine(name) << "\n"
      << "        TYPE               : 10  WIN32_OWN_PROCESS\n"
      << "        STATE              : " << status.currentState << "  "
      << StateName(status.currentState) << "\n"
      << "        CHECKPOINT         : "
      << WideToUtf8Lenient(FormatWide(L"0x%x", status.checkPoint)) << "\n"
      << "        WAIT_HINT          : " << WideToUtf8Lenient(FormatWide(L"0x%x", status.waitHint))
      << "\n"
      << "        PID                : " << status.processId << "\n";
}

// Gathers the whole configuration before it calls the manager, so a bad option anywhere in the
// list leaves nothing created. When an option is repeated, the last value counts.
int Create(ServiceManager& manager, const std::wstring& name,
           const std::vector<std::string>& options, std::ostream& out, std::ostream& err) {
  ServiceConfig config;
  bool haveImage = false;
  // Names sit at even indexes and their values right after them: in "binPath= /a start= auto",
  // index 0 sets the image path and index 2 the start type.
  for (std::size_t i = 0; i < options.size(); i += 2) {
    const std::string& option = options[i];
    // The name is checked before the value is looked for, so that "binPath=/a/b" is answered with
    // the hint to write the two apart, not with a missing value.
    if (!SameWord(option, "binPath=") && !SameWord(option, "DisplayName=") &&
        !SameWord(option, "start=")) {
      return Usage(err, "unknown option " + option +
                            " (write the option with its \"=\" and the value apart)");
    }
    if (i + 1 >= options.size()) {
      return Usage(err, "the option " + option + " has no value");
    }
    std::wstring value;
    if (!Utf8ToWide(options[i + 1], value)) {
      return Usage(err, "the value of " + option + " is not UTF-8 text");
    }
    if (SameWord(option, "binPath=")) {
      config.imagePath = value;
      // An empty value counts as no program, even when an earlier binPath= gave one.
      haveImage = !value.empty();
    } else if (SameWord(option, "DisplayName=")) {
      config.displayName = value;
    } else {
      if (SameWord(options[i + 1], "demand")) {
        config.startType = kServiceDemandStart;
      } else if (SameWord(options[i + 1], "auto")) {
        config.startType = kServiceAutoStart;
      } else if (SameWord(options[i + 1], "disabled")) {
        config.startType = kServiceDisabled;
      } else {
        return Usage(err, "start= takes demand, auto or disabled");
      }
    }
  }
  if (!haveImage) {
    return Usage(err, "create needs binPath= and a program");
  }
  // By now the name is only known to be UTF-8; other refusals, such as 1073 for a service that
  // exists, come from this call.
  if (const int error = manager.CreateService(name, config); error != kServiceOk) {
    return Fail(err, "CreateService", error);
  }
  out << "[SC] CreateService SUCCESS\n";
  return 0;
}

// delete, start, stop, query or queryex (`command`) on the service `name`.
int RunOnService(ServiceManager& manager, const std::string& command, const std::wstring& name,
                 std::ostream& out, std::ostream& err) {
  int error = 0;
  const std::unique_ptr<Service> service = manager.OpenService(name, error);
  if (!service) {
    return Fail(err, "OpenService", error);
  }
  ServiceStatus status;
  if (SameWord(command, "delete")) {
    if (const int failed = service->Delete(); failed != kServiceOk) {
      return Fail(err, "DeleteService", failed);
    }
    out << "[SC] DeleteService SUCCESS\n";
    return 0;
  }
  if (SameWord(command, "start")) {
    if (const int failed = service->Start(); failed != kServiceOk) {
      return Fail(err, "StartService", failed);
    }
  } else if (SameWord(command, "stop")) {
    if (const int failed = service->SendStop(status); failed != kServiceOk) {
      return Fail(err, "ControlService", failed);
    }
    PrintStatus(out, service->name(), status);
    return 0;
  }
  if (const int failed = service->QueryStatus(status); failed != kServiceOk) {
    return Fail(err, "QueryServiceStatus", failed);
  }
  PrintStatus(out, service->name(), status);
  return 0;
}

}  // namespace

int ScExitStatus(int result) {
  if (result == 0) {
    return 0;
  }
  // 1392 is 5 * 256 + 112 and gives 112; 1024 is 4 * 256, so its low byte is 0 and the result is
  // 1.
  const int low = result & 0xFF;
  return low == 0 ? 1 : low;
}

int RunScTool(const std::vector<std::string>& args, const ServiceManagerOpener& openManager,
              std::ostream& out, std::ostream& err) {
  // No arguments, or help as the first one, shows the usage, as sc.exe does;
  // "/?" after a command too, since no service name holds a "/".
  if (args.empty() || IsHelpWord(args[0]) || (args.size() >= 2 && args[1] == "/?")) {
    out << kUsage;
    out.flush();
    return out ? 0 : 1;
  }
  if (args.size() < 2) {
    return Usage(err, "a command and a service name are needed");
  }
  const std::string& command = args[0];
  const bool create = SameWord(command, "create");
  const bool known = create || SameWord(command, "delete") || SameWord(command, "start") ||
                     SameWord(command, "stop") || SameWord(command, "query") ||
                     SameWord(command, "queryex");
  if (!known) {
    return Usage(err, "unknown command " + command);
  }
  if (!create && args.size() != 2) {
    return Usage(err, command + " takes the service name only");
  }
  std::wstring name;
  if (!Utf8ToWide(args[1], name)) {
    return Usage(err, "the service name is not UTF-8 text");
  }

  int error = 0;
  const std::unique_ptr<ServiceManager> manager = openManager(error);
  if (!manager) {
    return Fail(err, "OpenSCManager", error);
  }
  if (create) {
    return Create(*manager, name, std::vector<std::string>(args.begin() + 2, args.end()), out, err);
  }
  return RunOnService(*manager, command, name, out, err);
}

}  // namespace portavo
