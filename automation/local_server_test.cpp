/*
 * Pins how the server's command line is read and rebuilt, and which registry keys registration
 * writes and removes. The command-line tests are independent tables and literals. The registration
 * test drives RegisterServer and then UnregisterServer over one in-memory registry, so each step
 * relies on the keys the step before it left.
 */
#include "automation/local_server.h"

#include <gtest/gtest.h>

namespace portavo {
namespace {

// A switch word starts after a hyphen or slash, ignores case and must match up to white space or
// the end of the line. A tab ends it, while a trailing `X` or a following `/portavo` makes it a
// different word, so those lines serve normally.
TEST(ParseServerSwitchTest, FirstMatchingWordDecides) {
  const struct {
    const char* name;
    const wchar_t* line;
    ServerSwitch expected;
  } cases[] = {
      {"nothing", L"/usr/bin/portavo", ServerSwitch::kServe},
      {"embedding only", L"/usr/bin/portavo -Embedding", ServerSwitch::kServe},
      {"slash", L"portavo /RegServer", ServerSwitch::kRegServer},
      {"hyphen mixed case", L"portavo -rEgSeRvEr", ServerSwitch::kRegServer},
      {"word goes on", L"portavo -RegServerX", ServerSwitch::kServe},
      {"word ends at tab", L"portavo -RegServer\tx", ServerSwitch::kRegServer},
      {"unregister", L"portavo /unregserver", ServerSwitch::kUnregServer},
      {"per user", L"portavo -RegServerPerUser", ServerSwitch::kRegServerPerUser},
      {"unregister per user", L"portavo -UnregServerPerUser", ServerSwitch::kUnregServerPerUser},
      {"first match wins", L"portavo -UnregServer -RegServer", ServerSwitch::kUnregServer},
      {"path with hyphen and slashes", L"/opt/my-tools/portavo-x/bin -RegServer",
       ServerSwitch::kRegServer},
      {"quoted path", L"\"/opt/a b/portavo\" /RegServer", ServerSwitch::kRegServer},
      {"switch inside the path", L"/opt/-RegServer/portavo -Embedding", ServerSwitch::kServe},
      {"switch as a path part", L"/RegServer /x", ServerSwitch::kRegServer},
      {"no word", L"portavo - /", ServerSwitch::kServe},
  };
  for (const auto& c : cases) {
    // The row's name is printed on failure, and EXPECT lets the remaining rows run.
    EXPECT_EQ(ParseServerSwitch(c.line), c.expected) << c.name;
  }
}

TEST(CommandLineOfArgumentsTest, QuotesWhatNeedsIt) {
  const char* argv[] = {"/opt/a b/portavo", "-Embedding"};
  EXPECT_EQ(CommandLineOfArguments(2, argv), L"\"/opt/a b/portavo\" -Embedding");
}

TEST(RegisterServerTest, RegistersClassAndLibraryAndStopsAtTheFirstFailure) {
  // `entry` keeps only a pointer to this description, so it must outlive `entry`. Its version 1, 0
  // is what the `\1.0` key below is checked against.
  static const TypeLibraryDescription library{L"Lib", GUID{7, 7, 7, {7}}, 1, 0, {}, {}};
  LocalServerClass entry;
  entry.registration = {GUID{8, 8, 8, {8}}, L"Thing Class", library.libraryId, L"1.0"};
  entry.typeLibrary = &library;
  auto registry = OpenMemoryRegistry();
  const std::wstring classKey = L"Software\\Classes\\CLSID\\" + GuidToString(GUID{8, 8, 8, {8}});
  const std::wstring libKey = L"Software\\Classes\\TypeLib\\" + GuidToString(GUID{7, 7, 7, {7}});

  // A 300-character module path is refused before anything is written, which the missing class key
  // then proves.
  EXPECT_EQ(RegisterServer(*registry, RegistrationScope::kUser, entry, std::wstring(300, L'p')),
            kPathTooLongResult);
  EXPECT_EQ(registry->KeyExists(RegistryRoot::kCurrentUser, classKey), kRegNotFound);

#ifdef _WIN32
  // The system registers a type library from the module, and this one has
  // none: registration stops there, and the class key it wrote stays.
  EXPECT_TRUE(Failed(RegisterServer(*registry, RegistrationScope::kUser, entry, L"C:\\thing.exe")));
  EXPECT_EQ(registry->KeyExists(RegistryRoot::kCurrentUser, classKey), kRegOk);
  EXPECT_EQ(registry->KeyExists(RegistryRoot::kCurrentUser, libKey), kRegNotFound);
  return;
#endif
  // ASSERT, because the key checks and the unregistration below mean nothing unless this
  // succeeded.
  ASSERT_EQ(RegisterServer(*registry, RegistrationScope::kUser, entry, L"/bin/thing"), S_OK);
  EXPECT_EQ(registry->KeyExists(RegistryRoot::kCurrentUser, classKey), kRegOk);
  EXPECT_EQ(registry->KeyExists(RegistryRoot::kCurrentUser, libKey + L"\\1.0"), kRegOk);
  // User scope must leave the machine-wide root untouched.
  EXPECT_EQ(registry->KeyExists(RegistryRoot::kLocalMachine, classKey), kRegNotFound);

  ASSERT_EQ(UnregisterServer(*registry, RegistrationScope::kUser, entry), S_OK);
  EXPECT_EQ(registry->KeyExists(RegistryRoot::kCurrentUser, classKey), kRegNotFound);
  EXPECT_EQ(registry->KeyExists(RegistryRoot::kCurrentUser, libKey), kRegNotFound);
  // The parent CLSID key is shared with other classes, so unregistering removes just this class's
  // own subkey.
  EXPECT_EQ(registry->KeyExists(RegistryRoot::kCurrentUser, L"Software\\Classes\\CLSID"), kRegOk);
}

}  // namespace
}  // namespace portavo
