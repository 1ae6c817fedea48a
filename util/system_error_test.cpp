#include "util/system_error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace portavo {
namespace {

TEST(SystemErrorTest, Texts) {
  struct Case {
    const char* name;
    std::int32_t code;
    bool withCode;
    std::wstring expected;
  };
  const Case cases[] = {
      {"zero", 0, false, L""},
      {"zero with code", 0, true, L""},
      {"errno with code", ENOENT, true, L"No such file or directory (0x00000002)"},
      {"errno without code", EACCES, false, L"Permission denied"},
      {"service manager number", 1060, true,
       L"The specified service does not exist as an installed service. (0x00000424)"},
      {"runtime result code", static_cast<std::int32_t>(0x80040154u), false, L"Class not registered"},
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
  errno = ENOTDIR;
  EXPECT_EQ(GetSystemErrorText(-1, true), L"Not a directory (0x00000014)");
  errno = 0;
  EXPECT_EQ(GetSystemErrorText(-1, true), L"");
}

}  // namespace
}  // namespace portavo
