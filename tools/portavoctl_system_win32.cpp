/*
 * Answers the system questions of portavoctl with Windows calls. Folder rights are found by
 * creating a file that deletes itself, and private folders are created with an access list built
 * from the SID of the process's user. Both draw random names until one is free, up to kNameTries
 * times, and turn other errors into errno values for the shared callers.
 */
#include "tools/portavoctl_system.h"

#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "util/unique_handle.h"
#include "util/windows_error.h"

namespace portavo {

namespace {

// Names tried before giving up on finding a free one.
constexpr int kNameTries = 100;

// Eight hexadecimal digits, each from the low four bits of one draw: a draw ending in 0x2f gives
// 15 and so 'f'.
std::wstring RandomSuffix(std::mt19937& generator) {
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring suffix;
  for (int i = 0; i < 8; ++i) {
    suffix.push_back(kDigits[generator() & 15]);
  }
  return suffix;
}

std::mt19937 SeededGenerator() {
  std::random_device device;
  // The process id and the tick count are mixed in so that runs are likely to differ even where
  // the random device repeats itself.
  return std::mt19937(device() ^ GetCurrentProcessId() ^ GetTickCount());
}

// "D:P(A;OICI;FA;;;SID)": full access for the current user alone, inherited
// by everything below, nothing from the parent. Empty when the user's SID
// cannot be read.
std::wstring UserOnlyAccessList() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return {};
  }
  const UniqueHandle token(raw);
  DWORD size = 0;
  // Called without a buffer only to learn the size; it fails by design. A size still 0 afterwards
  // means that the token could not be read.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return {};
  }
  TOKEN_USER user{};
  // Only the fixed part is copied: the SID pointer in `user` still points into `buffer`, which
  // must live until the SID is converted.
  std::memcpy(&user, buffer.data(), sizeof user);
  LPWSTR sid = nullptr;
  if (!ConvertSidToStringSidW(user.User.Sid, &sid)) {
    return {};
  }
  std::wstring text = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
  // The SID text was allocated by the system and is released here, after `text` has taken its
  // copy.
  LocalFree(sid);
  return text;
}

}  // namespace

bool MayCreateFilesIn(const std::filesystem::path& folder, int& error) {
  // Windows decides by the folder's access list (its read-only attribute
  // means nothing for the files in it): the one sure answer is a file made
  // and gone again.
  std::mt19937 generator = SeededGenerator();
  for (int i = 0; i < kNameTries; ++i) {
    const std::wstring probe =
        (folder / (L".~pvctl" + RandomSuffix(generator) + L".tmp")).wstring();
    // CREATE_NEW fails on a name in use, so no existing file is opened. The delete-on-close flag
    // removes the probe when `file` closes its handle, on the return below.
    const UniqueHandle file(CreateFileW(
        probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (file.valid()) {
      return true;
    }
    // Only a name already taken is worth another try; a refusal such as access denied would meet
    // each further name too.
    if (GetLastError() != ERROR_FILE_EXISTS) {
      error = LastErrorAsErrno();
      return false;
    }
  }
  error = EEXIST;
  return false;
}

bool MakePrivateFolder(const std::filesystem::path& parent, std::string_view prefix,
                       std::filesystem::path& made, int& error) {
  const std::wstring accessList = UserOnlyAccessList();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (accessList.empty() || !ConvertStringSecurityDescriptorToSecurityDescriptorW(
                                accessList.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    error = LastErrorAsErrno();
    return false;
  }
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = descriptor;
  std::mt19937 generator = SeededGenerator();
  const std::wstring widePrefix(prefix.begin(), prefix.end());  // ASCII
  // Stays the result when all the tries hit existing names. The loop leaves by break, not by
  // return, so that the descriptor is released below on each outcome.
  error = EEXIST;
  for (int i = 0; i < kNameTries; ++i) {
    const std::filesystem::path path = parent / (widePrefix + RandomSuffix(generator));
    // The access list is given at creation, so there is no moment at which the folder exists with
    // inherited rights.
    if (CreateDirectoryW(path.c_str(), &attributes)) {
      made = path;
      error = 0;
      break;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      error = LastErrorAsErrno();
      break;
    }
  }
  LocalFree(descriptor);
  return error == 0;
}

// Every path is this system's own.
std::optional<std::string> ForeignPathMessage(std::string_view, PathRole) { return std::nullopt; }

std::string_view SystemHelpText() {
  return "The server program must be registered once: `portavo /RegServer` for the\n"
         "machine (or `portavo /RegServerPerUser` for the current user). portavoctl\n"
         "starts it when needed; it ends when its last client has gone.\n"
         "\n"
         "System: portavoctl, portavo and the directory server's tools use the machine's\n"
         "own registry (the server's branches HKLM and HKCU\n"
         "Software\\KELVARO\\Velastore3.5\\Server, saved and loaded with reg.exe), its\n"
         "service control manager (the server's service kvela3) and its COM\n"
         "registration of PortavoConfig.\n";
}

std::string_view CancelKeysText() { return "Ctrl-C or Ctrl-Break"; }

}  // namespace portavo
