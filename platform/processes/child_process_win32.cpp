#include "platform/processes/child_process.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/processes/command_line.h"
#include "util/text.h"
#include "util/unique_handle.h"
#include "util/windows_error.h"

namespace portavo {
namespace {

// The longest command line CreateProcessW takes, its terminator included.
constexpr std::size_t kMaxCommandLine = 32767;

// The command line whose split (command_line.h) is `arguments`: the first
// element by the program's rule, in quotes and taken literally up to the
// next quote, the others quoted as they need. False when the first element
// holds a quote, which no command line can carry.
bool ComposeCommandLine(const std::vector<std::wstring>& arguments, std::wstring& line) {
  line.clear();
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i == 0) {
      if (arguments[0].find(L'"') != std::wstring::npos) {
        return false;
      }
      line.append(L"\"").append(arguments[0]).append(L"\"");
      continue;
    }
    line.push_back(L' ');
    line += QuoteArgument(std::wstring_view(arguments[i]));
  }
  return true;
}

// The name of an environment entry: up to the first "=" after its first
// character (the system's hidden entries, "=C:=C:\dir", start with one).
std::wstring_view EntryName(std::wstring_view entry) {
  return entry.substr(0, std::min(entry.find(L'=', 1), entry.size()));
}

bool SameName(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Our environment with `overrides` (wide "NAME=value") set over it, as the
// block CreateProcessW takes: entries sorted by name without regard to case
// (the order the system keeps), each ended by a zero, and one zero more.
std::wstring ChildEnvironmentBlock(const std::vector<std::wstring>& overrides) {
  std::vector<std::wstring> entries;
  if (wchar_t* ours = ::GetEnvironmentStringsW()) {
    for (const wchar_t* entry = ours; *entry != L'\0';) {
      const std::wstring_view text(entry);
      entries.emplace_back(text);
      entry += text.size() + 1;
    }
    ::FreeEnvironmentStringsW(ours);
  }
  for (const std::wstring& extra : overrides) {
    const std::wstring_view name = EntryName(extra);
    std::erase_if(entries,
                  [name](const std::wstring& entry) { return SameName(EntryName(entry), name); });
    entries.push_back(extra);
  }
  std::stable_sort(
      entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        const std::wstring_view nameA = EntryName(a);
        const std::wstring_view nameB = EntryName(b);
        return ::CompareStringOrdinal(nameA.data(), static_cast<int>(nameA.size()), nameB.data(),
                                      static_cast<int>(nameB.size()), TRUE) == CSTR_LESS_THAN;
      });
  std::wstring block;
  for (const std::wstring& entry : entries) {
    block.append(entry).push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

// An inheritable copy of our standard handle `which`, for a child that shares
// our streams; none when we have no such stream or it cannot be copied (the
// child then has none either).
UniqueHandle InheritableStandardHandle(DWORD which) {
  const HANDLE ours = ::GetStdHandle(which);
  if (ours == nullptr || ours == INVALID_HANDLE_VALUE) {
    return UniqueHandle();
  }
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), ours, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return UniqueHandle();
  }
  return UniqueHandle(copy);
}

// The attribute list that names the only handles a child inherits, deleted
// on every path.
class HandleListAttribute {
 public:
  HandleListAttribute() = default;
  ~HandleListAttribute() {
    if (initialized_) {
      ::DeleteProcThreadAttributeList(list());
    }
  }
  HandleListAttribute(const HandleListAttribute&) = delete;
  HandleListAttribute& operator=(const HandleListAttribute&) = delete;

  // 0 or the errno of the failing step. `handles` must outlive the list.
  int Set(std::vector<HANDLE>& handles) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) {
      return LastErrorAsErrno();
    }
    initialized_ = true;
    if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                     handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return LastErrorAsErrno();
    }
    return 0;
  }

  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
  }

 private:
  std::vector<unsigned char> buffer_;
  bool initialized_ = false;
};

// The errno value of a failed CreateProcessW.
int StartErrorAsErrno(DWORD error) {
  switch (error) {
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
    case ERROR_BAD_FORMAT:
      return ENOEXEC;
    case ERROR_FILENAME_EXCED_RANGE:
      return E2BIG;
    default: {
      const int mapped = ErrnoFromWindowsError(error);
      return mapped != 0 ? mapped : EIO;
    }
  }
}

// The job whose processes end with this process: each child started with
// endWithParent runs in it, and the system ends them all when the last
// handle of the job goes. That handle is ours alone (inherited by no child),
// made on first use and never closed: it goes when this process ends,
// however it ends. Null, with the errno of the failure in `error`, when the
// job cannot be made.
HANDLE JobEndingWithUs(int& error) {
  static const std::pair<HANDLE, int> job = []() -> std::pair<HANDLE, int> {
    UniqueHandle made(::CreateJobObjectW(nullptr, nullptr));
    if (!made.valid()) {
      return {nullptr, LastErrorAsErrno()};
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(made.get(), JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits)) {
      return {nullptr, LastErrorAsErrno()};
    }
    return {made.Release(), 0};
  }();
  error = job.second;
  return job.first;
}

// Puts the suspended child `process` into `job` and lets its thread run.
// 0, or the errno of the failure: the child is then ended (it never ran).
int RunInJob(HANDLE job, HANDLE process, HANDLE thread) {
  int error = 0;
  if (!::AssignProcessToJobObject(job, process)) {
    error = LastErrorAsErrno();
  } else if (::ResumeThread(thread) == static_cast<DWORD>(-1)) {
    error = LastErrorAsErrno();
  }
  if (error != 0) {
    ::TerminateProcess(process, 1);
    ::WaitForSingleObject(process, INFINITE);
  }
  return error;
}

bool InJob() {
  BOOL inJob = FALSE;
  return ::IsProcessInJob(::GetCurrentProcess(), nullptr, &inJob) && inJob;
}

}  // namespace

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                         const ChildStartOptions& options) {
  if (const int error = BeginStart(program, arguments, options); error != 0) {
    return StartFailed(error);
  }
  std::wstring wideProgram;
  if (!Utf8ToWide(program, wideProgram)) {
    return StartFailed(EINVAL);
  }
  std::vector<std::wstring> wideArguments;
  wideArguments.reserve(arguments.size());
  for (const std::string& argument : arguments) {
    std::wstring wide;
    if (!Utf8ToWide(argument, wide)) {
      return StartFailed(EINVAL);
    }
    wideArguments.push_back(std::move(wide));
  }
  std::wstring commandLine;
  if (!ComposeCommandLine(wideArguments, commandLine)) {
    return StartFailed(EINVAL);
  }
  if (commandLine.size() >= kMaxCommandLine) {
    return StartFailed(E2BIG);
  }
  std::vector<std::wstring> overrides;
  for (const std::string& extra : options.environment) {
    std::wstring wide;
    if (!Utf8ToWide(extra, wide)) {
      return StartFailed(EINVAL);
    }
    overrides.push_back(std::move(wide));
  }

  // The child's standard input, output and error: inheritable handles of
  // ours (one may stand for several streams) that live until the child has
  // its own copies.
  std::vector<UniqueHandle> owned;
  HANDLE streams[3] = {nullptr, nullptr, nullptr};
  UniqueFd readEnd;
  if (options.captureOutput) {
    HANDLE readHandle = nullptr;
    HANDLE writeHandle = nullptr;
    if (!::CreatePipe(&readHandle, &writeHandle, nullptr, 0)) {
      pipeFailed_ = true;
      return StartFailed(LastErrorAsErrno());
    }
    UniqueHandle readOwner(readHandle);
    owned.emplace_back(writeHandle);
    // Only the child's end is inheritable, and only the handle list below
    // lets it be inherited.
    if (!::SetHandleInformation(writeHandle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
      pipeFailed_ = true;
      return StartFailed(LastErrorAsErrno());
    }
    // Our end becomes a C runtime descriptor, so that it is read and closed
    // as every other descriptor is (ReadToEnd, UniqueFd).
    const int fd =
        ::_open_osfhandle(reinterpret_cast<std::intptr_t>(readHandle), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
      pipeFailed_ = true;
      return StartFailed(EMFILE);
    }
    readOwner.Release();  // the descriptor owns it now
    readEnd.Reset(fd);
    owned.push_back(InheritableStandardHandle(STD_INPUT_HANDLE));
    streams[0] = owned.back().get();
    streams[1] = streams[2] = writeHandle;
  } else if (options.nullStandardStreams) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    owned.emplace_back(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                     OPEN_EXISTING, 0, nullptr));
    if (!owned.back().valid()) {
      return StartFailed(LastErrorAsErrno());
    }
    streams[0] = streams[1] = streams[2] = owned.back().get();
  } else {
    for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
      owned.push_back(InheritableStandardHandle(which));
    }
    for (std::size_t i = 0; i < 3; ++i) {
      streams[i] = owned[i].get();
    }
  }
  std::vector<HANDLE> inherited;
  for (const HANDLE handle : streams) {
    if (handle != nullptr &&
        std::find(inherited.begin(), inherited.end(), handle) == inherited.end()) {
      inherited.push_back(handle);
    }
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = streams[0];
  startup.StartupInfo.hStdOutput = streams[1];
  startup.StartupInfo.hStdError = streams[2];
  HandleListAttribute attribute;
  DWORD flags = 0;
  if (!inherited.empty()) {
    if (const int failure = attribute.Set(inherited); failure != 0) {
      return StartFailed(failure);
    }
    startup.lpAttributeList = attribute.list();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  std::wstring environment;
  if (!overrides.empty()) {
    environment = ChildEnvironmentBlock(overrides);
    flags |= CREATE_UNICODE_ENVIRONMENT;
  }
  if (options.newSession) {
    // No console of ours (closing it must not end the child), a process
    // group of its own (our console's Ctrl+C does not reach it), and out of
    // our job when we run in one that allows it (a job that ends its
    // processes with it would end the child with us).
    flags |= DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  }

  HANDLE job = nullptr;
  if (options.endWithParent) {
    int jobError = 0;
    job = JobEndingWithUs(jobError);
    if (job == nullptr) {
      return StartFailed(jobError);
    }
    // The child runs none of its program before it is in the job.
    flags |= CREATE_SUSPENDED;
  }

  PROCESS_INFORMATION info{};
  const auto create = [&](DWORD extraFlags) {
    return ::CreateProcessW(wideProgram.c_str(), commandLine.data(), nullptr, nullptr,
                            inherited.empty() ? FALSE : TRUE, flags | extraFlags,
                            environment.empty() ? nullptr : environment.data(), nullptr,
                            &startup.StartupInfo, &info);
  };
  BOOL created = FALSE;
  if (options.newSession && InJob()) {
    created = create(CREATE_BREAKAWAY_FROM_JOB);
    if (!created && ::GetLastError() == ERROR_ACCESS_DENIED) {
      created = create(0);  // the job keeps its processes; the child stays in it
    }
  } else {
    created = create(0);
  }
  if (!created) {
    const DWORD error = ::GetLastError();
    // A folder is no program (EACCES as on POSIX), whichever error the
    // system chose for it (Windows says access denied, Wine invalid handle).
    const DWORD attributes = ::GetFileAttributesW(wideProgram.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return StartFailed(EACCES);
    }
    return StartFailed(StartErrorAsErrno(error));
  }
  UniqueHandle thread(info.hThread);
  if (job != nullptr) {
    if (const int error = RunInJob(job, info.hProcess, info.hThread); error != 0) {
      ::CloseHandle(info.hProcess);
      return StartFailed(error);
    }
  }
  process_ = info.hProcess;
  pid_ = static_cast<int>(info.dwProcessId);
  // Our copies of the child's handles go now (with `owned`), so that
  // reading ends when the child's copies are closed.
  output_ = std::move(readEnd);
  return true;
}

int ChildProcess::Wait() {
  output_.Reset();
  if (process_ != nullptr) {
    UniqueHandle process(std::exchange(process_, nullptr));
    pid_ = -1;
    DWORD code = 0;
    if (::WaitForSingleObject(process.get(), INFINITE) == WAIT_OBJECT_0 &&
        ::GetExitCodeProcess(process.get(), &code)) {
      exitCode_ = static_cast<int>(code);
      exited_ = true;
    }
  }
  return exitCode_;
}

void ChildProcess::Release() {
  output_.Reset();
  UniqueHandle process(std::exchange(process_, nullptr));
  pid_ = -1;
}

}  // namespace portavo
