/*
 * Checks the version text from end to end through GetFileVersionText, using real files on disk.
 * One test builds a small PE image and damages one field at a time, one reads a program stamped by
 * the build, and one collects inputs that must give an empty text. Expected failures look the same
 * to the caller, so each PE case carries a name that is printed when it does not match.
 */
#include "util/file_version.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/pe_image.h"
#include "testing/temp_dir.h"

namespace portavo {
namespace {

using portavo::testing::PeBuilder;
using portavo::testing::TempDir;
using portavo::testing::WriteFile;

TEST(FileVersionTest, PeVersionResource) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(PeBuilder&)> change;
    std::wstring expected;
  };
  // Each row changes one thing in a good image, so an empty result can be traced to one check. For
  // example, 0xFFFF sections exceed the limit of the portable parser, and type id 3 in place of 16
  // leaves no version resource to find.
  const Case cases[] = {
      {"good image", [](PeBuilder&) {}, L"3.5.0.1234"},
      {"empty fixed info", [](PeBuilder& pe) { pe.Put16(PeBuilder::kVersionInfo + 2, 0); }, L""},
      {"bad signature", [](PeBuilder& pe) { pe.Put32(PeBuilder::kFixedInfo, 0); }, L""},
      {"no resource directory", [](PeBuilder& pe) { pe.Put32(PeBuilder::kOptional + 96 + 16, 0); },
       L""},
      {"no version type", [](PeBuilder& pe) { pe.Put32(PeBuilder::kResource + 16, 3); }, L""},
      {"data entry outside the file",
       [](PeBuilder& pe) { pe.Put32(PeBuilder::kResource + 0x48, 0x7FFFFFF0); }, L""},
      {"subdirectory offset outside the section",
       [](PeBuilder& pe) { pe.Put32(PeBuilder::kResource + 20, 0x80000000u | 0xFFFFF); }, L""},
      {"huge section count", [](PeBuilder& pe) { pe.Put16(PeBuilder::kPeOffset + 6, 0xFFFF); },
       L""},
      {"truncated", [](PeBuilder& pe) { pe.Truncate(PeBuilder::kFixedInfo + 10); }, L""},
      {"not PE", [](PeBuilder& pe) { pe.Put32(PeBuilder::kPeOffset, 0x4E45); }, L""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The two words pack 3.5 and 0.1234, which the unchanged image must give back as "3.5.0.1234".
    // A new builder for each case keeps one change from leaking into the next.
    PeBuilder pe((3u << 16) | 5u, (0u << 16) | 1234u);
    c.change(pe);
    const auto path = dir.path() / ("image" + std::to_string(n++) + ".exe");
    WriteFile(path, pe.bytes());
    EXPECT_EQ(GetFileVersionText(path.wstring()), c.expected) << c.name;
  }
}

TEST(FileVersionTest, StampedProgram) {
  EXPECT_EQ(GetFileVersionText(std::filesystem::path(PORTAVO_STAMPED_PROGRAM).wstring()),
            L"3.5.0.17");
#ifndef _WIN32

  // The note lives in an allocated segment, so a stripped copy keeps it.
  TempDir dir;
  const auto copy = dir.path() / "stripped";
  const std::string command =
      std::string("strip -o '") + copy.string() + "' '" + PORTAVO_STAMPED_PROGRAM + "' 2>/dev/null";
  // The stripped copy is checked only if the command succeeds, so a machine without strip still
  // passes.
  if (std::system(command.c_str()) == 0) {
    EXPECT_EQ(GetFileVersionText(copy.wstring()), L"3.5.0.17");
  }
#endif
}

TEST(FileVersionTest, FilesWithoutVersion) {
  TempDir dir;
  WriteFile(dir.path() / "text.exe", "just text");
  WriteFile(dir.path() / "empty.exe", "");
  // Seven bytes carry the ELF magic but are fewer than the 16 identification bytes that the parser
  // reads first.
  WriteFile(dir.path() / "elf-header-only", std::string("\x7f"
                                                        "ELF\x02\x01\x01",
                                                        7));
  EXPECT_EQ(GetFileVersionText(dir.Wide("text.exe")), L"");
  EXPECT_EQ(GetFileVersionText(dir.Wide("empty.exe")), L"");
  EXPECT_EQ(GetFileVersionText(dir.Wide("elf-header-only")), L"");
  EXPECT_EQ(GetFileVersionText(dir.Wide("missing.exe")), L"");
  // A folder can exist and still has no version; the missing file and the empty path must end the
  // same way, without an error.
  EXPECT_EQ(GetFileVersionText(dir.WideFolder()), L"");
  EXPECT_EQ(GetFileVersionText(L""), L"");
#ifndef _WIN32
  // A program of the system: ELF with notes, none of them ours.
  EXPECT_EQ(GetFileVersionText(L"/bin/sh"), L"");
#endif
}

}  // namespace
}  // namespace portavo
