/*
 * Checks GetSystemErrorText with a separate set of tests for each platform. The POSIX set compares
 * whole texts; the Windows set mostly checks their form, because the system owns the wording
 * there. Both also set errno and pass -1 to see that the thread's last error is used.
 */
#include "util/system_error.h"

#include <cerrno>
#include <cwchar>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

namespace portavo {
namespace {

#ifndef _WIN32

TEST(SystemErrorTest, Texts) {
  struct Case {
    const char* name;
    std::int32_t code;
    bool withCode;
    std::wstring expected;
  };
  // The hex suffix is padded to eight digits: 1060 is 0x424 and shows as 0x00000424. The two
  // unknown positive codes take different paths: 999 is looked up as an errno value, 424242 among
  // the platform's numbers.
  const Case cases[] = {
      {"zero", 0, false, L""},
      {"zero with code", 0, true, L""},
      {"errno with code", ENOENT, true, L"No such file or directory (0x00000002)"},
      {"errno without code", EACCES, false, L"Permission denied"},
      {"service manager number", 1060, true,
       L"The specified service does not exist as an installed service. (0x00000424)"},
      {"runtime result code", static_cast<std::int32_t>(0x80040154u), false,
       L"Class not registered"},
      {"server stopping", static_cast<std::int32_t>(0x8008000Eu), false,
       L"Object server is stopping when OLE service contacts it"},
      {"unknown code in decimal", 999, false, L"999"},
      {"unknown code adds no code", 424242, true, L"424242"},
      {"unknown negative code", -7, true, L"-7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetSystemErrorText(c.code, c.withCode), c.expected) << c.name;
  }
}

TEST(SystemErrorTest, MinusOneReadsTheThreadsLastError) {
  // Set directly before the call, so that nothing in between can change errno. ENOTDIR is 20 on
  // Linux, hence 0x14.
  errno = ENOTDIR;
  EXPECT_EQ(GetSystemErrorText(-1, true), L"Not a directory (0x00000014)");
  errno = 0;
  EXPECT_EQ(GetSystemErrorText(-1, true), L"");
}

#else

// Below 1000 a code is an errno value, with the C runtime's text, as on
// Linux; the platform's numbers above have the system's own texts (Wine
// words some of them differently from Windows): one line each, the code
// after it when asked for.
TEST(SystemErrorTest, TextsAreTheSystemsOnOneLine) {
  EXPECT_EQ(GetSystemErrorText(ENOENT, false), L"No such file or directory");
  EXPECT_EQ(GetSystemErrorText(ENOSPC, false), L"No space left on device");
  // One code of each kind: an errno value, a service manager number and an HRESULT that wraps a
  // Win32 error.
  for (const std::int32_t code :
       {std::int32_t{EACCES}, std::int32_t{ERROR_SERVICE_DOES_NOT_EXIST},
        static_cast<std::int32_t>(0x80070005u)}) {
    const std::wstring text = GetSystemErrorText(code, false);
    EXPECT_FALSE(text.empty()) << code;
    EXPECT_EQ(text.find_first_of(L"\r\n"), std::wstring::npos) << code;
    // System messages on Windows usually end in a line break, which becomes a blank and must then
    // be trimmed.
    EXPECT_NE(text.back(), L' ') << code;
    wchar_t suffix[32];
    std::swprintf(suffix, 32, L" (0x%08x)", static_cast<unsigned>(code));
    // The plain text is the base here, so the test holds whatever words the system uses.
    EXPECT_EQ(GetSystemErrorText(code, true), text + suffix) << code;
  }
  EXPECT_EQ(GetSystemErrorText(0, true), L"");
  EXPECT_EQ(GetSystemErrorText(999, true), L"999");
  EXPECT_EQ(GetSystemErrorText(424242, true), L"424242");
}

TEST(SystemErrorTest, MinusOneReadsTheThreadsLastError) {
  errno = ENOENT;
  EXPECT_EQ(GetSystemErrorText(-1, true), L"No such file or directory (0x00000002)");
  errno = 0;
  EXPECT_EQ(GetSystemErrorText(-1, true), L"");
}

#endif

}  // namespace
}  // namespace portavo
