#include "platform/processes/process_table.h"

#include <windows.h>
#include <winternl.h>

#include <tlhelp32.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/processes/command_line.h"
#include "util/text.h"
#include "util/unique_handle.h"
#include "util/windows_error.h"

namespace portavo {
namespace {

// The start of the system's RTL_USER_PROCESS_PARAMETERS of a 64-bit process,
// as far as we read it: the command line and the environment block. The
// layout has stayed the same since the first 64-bit Windows (and Wine keeps
// it); winternl.h does not name the environment, so the head is ours.
struct ProcessParametersHead {
  ULONG maximumLength;
  ULONG length;  // of the whole structure, in bytes
  BYTE reserved1[8];
  PVOID reserved2[10];
  UNICODE_STRING imagePathName;
  UNICODE_STRING commandLine;
  PVOID environment;
};
static_assert(offsetof(ProcessParametersHead, commandLine) == 0x70);
static_assert(offsetof(ProcessParametersHead, environment) == 0x80);
// Where the structure keeps the environment block's size (Windows Vista on),
// and how long it is at least when it does.
constexpr std::size_t kEnvironmentSizeOffset = 0x3F0;
// No environment block is larger: the system limits a variable to 32767
// characters, and a block to what fits in the process's memory; a size past
// this is a process that changes its block while we read it.
constexpr std::size_t kMaxEnvironmentBytes = std::size_t{64} << 20;

// A handle of process `pid` with `access`, none unless the process runs: a
// process that has ended lives on as an object while some handle holds it,
// and must not be taken for a running one.
UniqueHandle OpenRunningProcess(int pid, DWORD access) {
  if (pid <= 0) {
    return UniqueHandle();
  }
  UniqueHandle process(::OpenProcess(access | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (process.valid()) {
    return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT ? std::move(process)
                                                                   : UniqueHandle();
  }
  // A process that grants us no waiting (a protected one of the system)
  // tells whether it still runs by its exit code.
  process.Reset(
      ::OpenProcess(access | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  DWORD code = 0;
  if (!process.valid() || !::GetExitCodeProcess(process.get(), &code) || code != STILL_ACTIVE) {
    return UniqueHandle();
  }
  return process;
}

// `size` bytes of another process's memory at `address`; false unless all
// were read.
bool ReadMemory(HANDLE process, const void* address, void* into, std::size_t size) {
  SIZE_T got = 0;
  return ::ReadProcessMemory(process, address, into, size, &got) && got == size;
}

// The head of process `process`'s parameters, and where they lie; false when
// they cannot be read. A process that is being started and has none yet
// gives true and a null `where`.
bool ReadParameters(HANDLE process, ProcessParametersHead& head, const BYTE*& where) {
  PROCESS_BASIC_INFORMATION basic{};
  ULONG got = 0;
  if (::NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic, &got) <
          0 ||
      basic.PebBaseAddress == nullptr) {
    return false;
  }
  const BYTE* peb = reinterpret_cast<const BYTE*>(basic.PebBaseAddress);
  PVOID parameters = nullptr;
  if (!ReadMemory(process, peb + offsetof(PEB, ProcessParameters), &parameters,
                  sizeof parameters)) {
    return false;
  }
  where = static_cast<const BYTE*>(parameters);
  if (where == nullptr) {
    return true;
  }
  return ReadMemory(process, where, &head, sizeof head);
}

// The environment block of a process, whole: entries each ended by a zero,
// without the final zero. False when it cannot be read.
bool ReadEnvironmentBlock(int pid, std::wstring& block) {
  block.clear();
  const UniqueHandle process = OpenRunningProcess(pid, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ);
  ProcessParametersHead head{};
  const BYTE* where = nullptr;
  if (!process.valid() || !ReadParameters(process.get(), head, where) || where == nullptr ||
      head.environment == nullptr) {
    return false;
  }
  // The size the system keeps with the parameters; where there is none,
  // what the memory region of the block holds from its start.
  std::size_t size = 0;
  if (head.length >= kEnvironmentSizeOffset + sizeof(ULONG_PTR)) {
    ULONG_PTR recorded = 0;
    if (ReadMemory(process.get(), where + kEnvironmentSizeOffset, &recorded, sizeof recorded)) {
      size = recorded;
    }
  }
  if (size == 0 || size > kMaxEnvironmentBytes) {
    MEMORY_BASIC_INFORMATION region{};
    if (::VirtualQueryEx(process.get(), head.environment, &region, sizeof region) == 0) {
      return false;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(head.environment);
    const auto base = reinterpret_cast<std::uintptr_t>(region.BaseAddress);
    size = std::min<std::size_t>(region.RegionSize - (start - base), kMaxEnvironmentBytes);
  }
  std::wstring raw(size / sizeof(wchar_t), L'\0');
  if (raw.empty() ||
      !ReadMemory(process.get(), head.environment, raw.data(), raw.size() * sizeof(wchar_t))) {
    return false;
  }
  // The block ends with an empty entry; an empty block is that alone.
  if (raw[0] == L'\0') {
    return true;
  }
  const std::size_t end = raw.find(std::wstring_view(L"\0\0", 2));
  if (end == std::wstring::npos) {
    return false;  // changed under our eyes
  }
  raw.resize(end + 1);
  block = std::move(raw);
  return true;
}

bool SameName(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The value of `name` in an environment block, names compared without
// regard to case as the system does; nothing when unset. A hidden entry
// ("=C:=C:\dir") has the name up to its second "=".
std::optional<std::wstring_view> EnvironmentValue(std::wstring_view block, std::wstring_view name) {
  while (!block.empty()) {
    const std::size_t end = std::min(block.find(L'\0'), block.size());
    const std::wstring_view entry = block.substr(0, end);
    const std::size_t equals = entry.find(L'=', 1);
    if (equals != std::wstring_view::npos && SameName(entry.substr(0, equals), name)) {
      return entry.substr(equals + 1);
    }
    block.remove_prefix(std::min(end + 1, block.size()));
  }
  return std::nullopt;
}

// The module name the tool-help snapshot gives for `pid`, for a process
// whose image path we may not read.
std::optional<std::string> SnapshotModuleName(int pid) {
  UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) {
    return std::nullopt;
  }
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == static_cast<DWORD>(pid)) {
      return WideToUtf8Lenient(entry.szExeFile);
    }
  }
  return std::nullopt;
}

// `path`'s last element as the file system spells it.
std::wstring NameOnDisk(const std::wstring& path) {
  WIN32_FIND_DATAW found{};
  const HANDLE search =
      ::FindFirstFileExW(path.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search != INVALID_HANDLE_VALUE) {
    ::FindClose(search);
    return found.cFileName;
  }
  const std::size_t separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? path : path.substr(separator + 1);
}

std::optional<std::wstring> ImagePath(int pid) {
  const UniqueHandle process = OpenRunningProcess(pid, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!process.valid()) {
    return std::nullopt;
  }
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD size = static_cast<DWORD>(path.size());
    if (::QueryFullProcessImageNameW(process.get(), 0, path.data(), &size)) {
      path.resize(size);
      return path;
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || path.size() > 32768) {
      return std::nullopt;
    }
    path.resize(path.size() * 2);
  }
}

class ToolHelpTable final : public ProcessTable {
 public:
  // The system root is the machine (a Wine prefix is one): every process is
  // listed.
  bool ListProcessIds(std::vector<int>& ids) const override {
    ids.clear();
    UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid()) {
      return false;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    if (!::Process32FirstW(snapshot.get(), &entry)) {
      return false;
    }
    do {
      // Id 0 is the system's idle process, no process of anyone's.
      if (entry.th32ProcessID != 0) {
        ids.push_back(static_cast<int>(entry.th32ProcessID));
      }
    } while (::Process32NextW(snapshot.get(), &entry));
    std::sort(ids.begin(), ids.end());
    return true;
  }

  bool ReadModuleName(int pid, std::string& name) const override {
    if (const std::optional<std::wstring> path = ImagePath(pid)) {
      name = WideToUtf8Lenient(NameOnDisk(*path));
      return !name.empty();
    }
    std::optional<std::string> fromSnapshot = SnapshotModuleName(pid);
    if (!fromSnapshot || fromSnapshot->empty()) {
      return false;
    }
    name = std::move(*fromSnapshot);
    return true;
  }

  bool ReadExecutablePath(int pid, std::string& path) const override {
    const std::optional<std::wstring> image = ImagePath(pid);
    if (!image || image->empty()) {
      return false;
    }
    path = WideToUtf8Lenient(*image);
    return true;
  }

  // The command line is read whole from the process's parameters and split
  // by the system's rules, as the process's own runtime splits it.
  bool ReadCommandLine(int pid, std::vector<std::string>& arguments) const override {
    arguments.clear();
    const UniqueHandle process =
        OpenRunningProcess(pid, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ);
    ProcessParametersHead head{};
    const BYTE* where = nullptr;
    if (!process.valid() || !ReadParameters(process.get(), head, where)) {
      return false;
    }
    if (where == nullptr || head.commandLine.Buffer == nullptr || head.commandLine.Length == 0) {
      return true;
    }
    std::wstring line(head.commandLine.Length / sizeof(wchar_t), L'\0');
    if (!ReadMemory(process.get(), head.commandLine.Buffer, line.data(),
                    line.size() * sizeof(wchar_t))) {
      return false;
    }
    for (const std::wstring& argument : SplitCommandLine(std::wstring_view(line))) {
      arguments.push_back(WideToUtf8Lenient(argument));
    }
    return true;
  }

  // A process's environment is read from its memory, which a process of
  // another user or a protected one does not let us read: such a process is
  // not found. The children that must not outlive their starter run in a
  // job that ends them with it (child_process.h), so this is only the
  // second line there.
  EndedProcesses EndProcessesWith(std::string_view variable, std::string_view value,
                                  std::uint32_t limitMs) const override;
};

// The exit code a process ended from outside gets: what a kill -9 gives on
// POSIX (128 + 9), so that both systems report the same number.
constexpr UINT kEndedExitCode = 137;

EndedProcesses ToolHelpTable::EndProcessesWith(std::string_view variable, std::string_view value,
                                               std::uint32_t limitMs) const {
  EndedProcesses result;
  std::vector<int> ids;
  if (!ListProcessIds(ids)) {
    return result;
  }
  result.listed = true;
  const ULONGLONG deadline = ::GetTickCount64() + limitMs;
  const auto failed = [&result](int pid, int error) {
    result.remaining.push_back(pid);
    if (result.error == 0) {
      result.error = error;
    }
  };
  std::vector<std::pair<int, UniqueHandle>> ending;
  for (const int pid : ids) {
    if (pid == CurrentProcessId()) {
      continue;
    }
    const std::optional<std::uint64_t> started = ReadProcessStartTime(pid);
    std::vector<std::optional<std::string>> values;
    if (!started || !ReadProcessEnvironment(pid, {variable}, values) || !values[0] ||
        *values[0] != value) {
      continue;
    }
    UniqueHandle process = OpenRunningProcess(pid, PROCESS_TERMINATE);
    const int openError = process.valid() ? 0 : LastErrorAsErrno();
    // While our handle is open the id cannot name another process: the same
    // start time says it named this one when the environment was read. A
    // different one (or none) says that process has ended.
    if (ReadProcessStartTime(pid) != started) {
      continue;
    }
    if (!process.valid()) {
      failed(pid, openError);
      continue;
    }
    if (!::TerminateProcess(process.get(), kEndedExitCode)) {
      failed(pid, LastErrorAsErrno());
      continue;
    }
    ending.emplace_back(pid, std::move(process));
  }
  for (const auto& [pid, process] : ending) {
    const ULONGLONG now = ::GetTickCount64();
    const DWORD wait = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
    if (::WaitForSingleObject(process.get(), wait) == WAIT_OBJECT_0) {
      result.ended.push_back(pid);
    } else {
      failed(pid, ETIMEDOUT);
    }
  }
  return result;
}

}  // namespace

const ProcessTable& SystemProcessTable() {
  static const ToolHelpTable table;
  return table;
}

std::optional<std::uint64_t> ReadProcessStartTime(int pid) {
  // A process that has ended but whose object lives on (a handle to it is
  // open) counts as ended.
  const UniqueHandle process = OpenRunningProcess(pid, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!process.valid()) {
    return std::nullopt;
  }
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (!::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) {
    return std::nullopt;
  }
  return (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

bool ReadProcessEnvironment(int pid, const std::vector<std::string_view>& names,
                            std::vector<std::optional<std::string>>& values) {
  values.clear();
  std::wstring block;
  if (!ReadEnvironmentBlock(pid, block)) {
    return false;
  }
  for (const std::string_view name : names) {
    const std::optional<std::wstring_view> value = EnvironmentValue(block, Utf8ToWideLenient(name));
    values.push_back(value ? std::optional<std::string>(WideToUtf8Lenient(*value)) : std::nullopt);
  }
  return true;
}

int CurrentProcessId() { return static_cast<int>(::GetCurrentProcessId()); }

std::optional<std::string> RunningExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (size == 0) {
      return std::nullopt;
    }
    if (size < path.size()) {
      path.resize(size);
      return WideToUtf8Lenient(path);
    }
    if (path.size() > 32768) {
      return std::nullopt;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace portavo
