/*
 * Starts a program with its standard streams tied to files, waits for it with a time limit and
 * reads back what it wrote. Files take output of any length without a reader, so the child cannot
 * block on a full pipe while the parent only waits. A later run in the same scratch folder
 * overwrites the files of the earlier one.
 */
#include "tools/portavoctl_test_run.h"

#include <windows.h>

#include "platform/processes/command_line.h"
#include "testing/temp_dir.h"
#include "util/text.h"
#include "util/unique_handle.h"

namespace portavo::testing {

namespace {

// A file the child inherits as one of its standard streams.
UniqueHandle InheritableFile(const std::filesystem::path& path, DWORD access, DWORD disposition) {
  // Handles are not inheritable by default; without this the child could not use the values put in
  // its startup information.
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.bInheritHandle = TRUE;
  return UniqueHandle(CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &attributes, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace

ProgramRun RunProgram(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments,
                      const std::filesystem::path& scratch, unsigned limitMs) {
  ProgramRun run;
  std::vector<std::wstring> words{program.wstring()};
  for (const std::string& argument : arguments) {
    words.push_back(Utf8ToWideLenient(argument));
  }
  // Not const, because CreateProcessW may write into the command line it is given.
  std::wstring commandLine = JoinArguments(words);
  const std::filesystem::path outPath = scratch / "run-out.txt";
  const std::filesystem::path errPath = scratch / "run-err.txt";
  {
    // The inner block closes this process's handles to the streams and the child before the files
    // are read.
    const UniqueHandle input = InheritableFile(L"NUL", GENERIC_READ, OPEN_EXISTING);
    const UniqueHandle out = InheritableFile(outPath, GENERIC_WRITE, CREATE_ALWAYS);
    const UniqueHandle err = InheritableFile(errPath, GENERIC_WRITE, CREATE_ALWAYS);
    if (!input.valid() || !out.valid() || !err.valid()) {
      // The caller sees exit code -1 and two empty texts, the same as when the process cannot be
      // created.
      return run;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.get();
    startup.hStdOutput = out.get();
    startup.hStdError = err.get();
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
      return run;
    }
    const UniqueHandle processHandle(process.hProcess);
    const UniqueHandle threadHandle(process.hThread);
    DWORD code = 0;
    // Ending a process is not immediate, so a second wait of up to ten seconds follows. The exit
    // code stays -1, and the output written until then is still returned.
    if (WaitForSingleObject(process.hProcess, limitMs) != WAIT_OBJECT_0) {
      TerminateProcess(process.hProcess, 1);
      WaitForSingleObject(process.hProcess, 10000);
    } else if (GetExitCodeProcess(process.hProcess, &code)) {
      // Codes with the top bit set turn negative: 0xC0000005 becomes -1073741819.
      run.exitCode = static_cast<int>(code);
    }
  }
  run.out = ReadFile(outPath);
  run.err = ReadFile(errPath);
  return run;
}

}  // namespace portavo::testing
