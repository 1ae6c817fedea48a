// The registry over the Windows registry API: the machine's registry itself,
// and the private branches that OpenMemoryRegistry gives tests.
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/registry/registry.h"

namespace portavo {
namespace {

constexpr auto kCU = RegistryRoot::kCurrentUser;
constexpr auto kCR = RegistryRoot::kClassesRoot;

// The dash closes the number: process 412 looks for "412-", which does not match a name such as
// "4120-7" of process 4120.
std::wstring ProcessPrefix() { return std::to_wstring(::GetCurrentProcessId()) + L"-"; }

// A key of this run below HKCU\Software\PortavoTest, deleted at the end.
class SystemRegistryTest : public ::testing::Test {
 protected:
  // The tick count after the process id keeps a later process with a reused id out of this run's
  // key. The status starts at -1 so that the check shows that the open wrote it.
  void SetUp() override {
    RegStatus status = -1;
    registry_ = OpenSystemRegistry(&status);
    ASSERT_EQ(status, kRegOk);
    ASSERT_NE(registry_, nullptr);
    key_ = L"Software\\PortavoTest\\" + ProcessPrefix() + std::to_wstring(::GetTickCount64());
  }
  // GoogleTest runs this even when SetUp failed an assertion, hence the null check. The result of
  // the delete is ignored, as the test may have removed the key itself.
  void TearDown() override {
    if (registry_ != nullptr) {
      registry_->DeleteKey(kCU, key_);
    }
  }

  std::unique_ptr<Registry> registry_;
  std::wstring key_;
};

TEST_F(SystemRegistryTest, ReadsWritesAndRemovesKeys) {
  Registry& r = *registry_;
  // Sub is written while its parent does not exist yet, so the write has to create the whole path.
  // The emoji lies beyond U+FFFF and takes two wchar_t units on Windows.
  ASSERT_EQ(WriteRegistryString(r, kCU, key_ + L"\\Sub", L"Name", L"caf\u00e9 \U0001F600"), kRegOk);
  ASSERT_EQ(WriteRegistryDword(r, kCU, key_, L"Count", 389), kRegOk);
  std::wstring text;
  ASSERT_EQ(ReadRegistryString(r, kCU, key_ + L"\\SUB", L"name", text), kRegOk);
  EXPECT_EQ(text, L"caf\u00e9 \U0001F600");
  std::vector<std::wstring> keys;
  ASSERT_EQ(r.ListSubkeys(kCU, key_, keys), kRegOk);
  EXPECT_EQ(keys, std::vector<std::wstring>({L"Sub"}));
  // A failing transaction of the machine's registry leaves nothing either.
  EXPECT_EQ(r.RunInTransaction([&] {
    // Both changes succeed inside; the error returned afterwards has to undo them, so Count must
    // read 389 again, not 1, and Sub must be back.
    EXPECT_EQ(WriteRegistryDword(r, kCU, key_, L"Count", 1), kRegOk);
    EXPECT_EQ(r.DeleteKey(kCU, key_ + L"\\Sub"), kRegOk);
    return kRegAccessDenied;
  }),
            kRegAccessDenied);
  std::uint32_t count = 0;
  ASSERT_EQ(ReadRegistryDword(r, kCU, key_, L"Count", count), kRegOk);
  EXPECT_EQ(count, 389u);
  ASSERT_EQ(ReadRegistryString(r, kCU, key_ + L"\\Sub", L"Name", text), kRegOk);
  ASSERT_EQ(r.DeleteKey(kCU, key_), kRegOk);
  EXPECT_EQ(r.KeyExists(kCU, key_), kRegNotFound);
  // An empty path names the root itself: it exists, but a delete of it must be refused.
  EXPECT_EQ(r.DeleteKey(kCU, L""), kRegAccessDenied);
  EXPECT_EQ(r.KeyExists(kCR, L""), kRegOk);
}

TEST(MemoryRegistryTest, BranchIsPrivateAndGoesWithTheObject) {
  auto system = OpenSystemRegistry();
  ASSERT_NE(system, nullptr);
  const std::wstring scratch = L"Software\\Portavo\\Scratch";
  // The branches of this process (other test programs may run meanwhile).
  const auto ours = [&] {
    std::vector<std::wstring> names;
    std::vector<std::wstring> mine;
    // A failed listing, as when the scratch key does not exist, counts as no branches.
    if (system->ListSubkeys(kCU, scratch, names) == kRegOk) {
      for (std::wstring& name : names) {
        if (name.starts_with(ProcessPrefix())) {
          mine.push_back(std::move(name));
        }
      }
    }
    return mine;
  };
  ASSERT_TRUE(ours().empty());
  {
    auto first = OpenMemoryRegistry();
    auto second = OpenMemoryRegistry();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(WriteRegistryDword(*first, kCU, L"Software\\X", L"v", 1), kRegOk);
    EXPECT_EQ(second->KeyExists(kCU, L"Software\\X"), kRegNotFound);
    EXPECT_EQ(system->KeyExists(kCU, L"Software\\X"), kRegNotFound);
    EXPECT_EQ(ours().size(), 2u);
  }
  EXPECT_TRUE(ours().empty());
}

TEST(RegistryErrorTextTest, SystemTextsForOtherResults) {
  EXPECT_EQ(RegistryErrorText(kRegNotFound),
            L"The system was unable to find the specified registry key or value.");
  const std::wstring text = RegistryErrorText(1018);  // ERROR_KEY_DELETED
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find(L"Registry error"), std::wstring::npos)
      << std::string(text.begin(), text.end());
  // Windows ends its message texts with a line break, which must not reach the caller.
  EXPECT_EQ(text.find(L'\n'), std::wstring::npos);
}

TEST(WindowsStoreTest, NoStoreInAFile) {
  // The status starts as success, so the check below proves that the refusal was reported and not
  // just left at its initial value.
  RegStatus status = kRegOk;
  EXPECT_EQ(OpenRegistryAt("C:\\registry.hiv", &status), nullptr);
  EXPECT_EQ(status, kRegInvalidParameter);
  EXPECT_EQ(SystemRegistryPath(), "");
}

}  // namespace
}  // namespace portavo
