/*
 * Starts a child process whose standard streams are files, waits for it with a limit and reads
 * back what it wrote. RunProgram turns the UTF-8 arguments into one command line and hands it with
 * two paths below the scratch folder to StartWithFileStreams, which opens the streams, starts the
 * child and gives back its handles. The wait must come before the files are read, since the child
 * fills them until it ends. The file names are fixed, so a later run in the same folder overwrites
 * the earlier output.
 */
#include "tools/portavoctl_test_run_win32.h"
#include "tools/portavoctl_test_run.h"

#include <windows.h>

#include <utility>

#include "platform/processes/command_line.h"
#include "testing/temp_dir.h"
#include "util/text.h"
#include "util/unique_handle.h"

namespace portavo::testing {

namespace {

// A file the child inherits as one of its standard streams.
UniqueHandle InheritableFile(const std::filesystem::path& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.bInheritHandle = TRUE;
  // Sharing for reading and writing lets RunProgram open the output files even while some process
  // that inherited them still holds them.
  return UniqueHandle(CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &attributes, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace

bool StartWithFileStreams(const std::filesystem::path& program, std::wstring commandLine,
                          const std::filesystem::path& out, const std::filesystem::path& err,
                          DWORD flags, StartedProcess& started) {
  const UniqueHandle input = InheritableFile(L"NUL", GENERIC_READ, OPEN_EXISTING);
  const UniqueHandle output = InheritableFile(out, GENERIC_WRITE, CREATE_ALWAYS);
  const UniqueHandle error = InheritableFile(err, GENERIC_WRITE, CREATE_ALWAYS);
  if (!input.valid() || !output.valid() || !error.valid()) {
    return false;
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input.get();
  startup.hStdOutput = output.get();
  startup.hStdError = error.get();
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line, so it gets the buffer of our own copy. The
  // TRUE lets the child inherit the three handles.
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr,
                      nullptr, &startup, &process)) {
    return false;
  }
  started.process = UniqueHandle(process.hProcess);
  started.thread = UniqueHandle(process.hThread);
  return true;
}

ProgramRun RunProgram(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments,
                      const std::filesystem::path& scratch, unsigned limitMs) {
  ProgramRun run;
  std::vector<std::wstring> words{program.wstring()};
  for (const std::string& argument : arguments) {
    words.push_back(Utf8ToWideLenient(argument));
  }
  std::wstring commandLine = JoinArguments(words);
  const std::filesystem::path outPath = scratch / "run-out.txt";
  const std::filesystem::path errPath = scratch / "run-err.txt";
  StartedProcess started;
  if (!StartWithFileStreams(program, std::move(commandLine), outPath, errPath, CREATE_NO_WINDOW,
                            started)) {
    return run;
  }
  DWORD code = 0;
  // After a timeout exitCode stays -1: the 1 given to TerminateProcess is not reported.
  // Termination is only begun by that call, hence the second wait, of at most ten seconds.
  if (WaitForSingleObject(started.process.get(), limitMs) != WAIT_OBJECT_0) {
    TerminateProcess(started.process.get(), 1);
    WaitForSingleObject(started.process.get(), 10000);
  } else if (GetExitCodeProcess(started.process.get(), &code)) {
    run.exitCode = static_cast<int>(code);
  }
  run.out = ReadFile(outPath);
  run.err = ReadFile(errPath);
  return run;
}

}  // namespace portavo::testing
