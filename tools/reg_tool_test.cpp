/*
 * Tests the registry tool on two levels. RegToolTest calls RunRegTool inside the test process on a
 * database in a temporary folder, so exit code, output and stored bytes can be compared directly.
 * RegProgramTest starts the built program through the shell, for what only a process can show: its
 * exit status, redirected streams, the system root taken from the environment and several runs at
 * once. The tests set up their state with the tool's own ADD and read it back through the Registry
 * interface, an exported file or QUERY.
 */
#include "tools/reg_tool.h"

#include <sys/wait.h>

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/registry/registry_file.h"
#include "testing/temp_dir.h"

namespace portavo {
namespace {

using portavo::testing::ReadFile;
using portavo::testing::TempDir;
using portavo::testing::WriteFile;

constexpr auto kLM = RegistryRoot::kLocalMachine;
constexpr auto kCU = RegistryRoot::kCurrentUser;

// `ascii` as the bytes of a UTF-16LE file with its byte order mark.
std::string Utf16LeFile(std::string_view ascii) {
  std::string bytes = "\xFF\xFE";
  for (const char c : ascii) {
    bytes.push_back(c);
    // A zero high byte after each character makes it one UTF-16LE code unit: A becomes 41 00. This
    // holds for ASCII only.
    bytes.push_back('\0');
  }
  return bytes;
}

struct Outcome {
  // RunRegTool returns 0 or 1, so -1 cannot be taken for a result.
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the tool in-process against a store in a temporary folder.
class RegToolTest : public ::testing::Test {
 protected:
  // The lambda opens the store anew for every call, and RunRegTool releases it before it returns.
  // Calls in a row therefore behave like separate runs of the program that share nothing but the
  // database.
  Outcome Run(std::vector<std::string> args) {
    std::ostringstream out;
    std::ostringstream err;
    Outcome outcome;
    outcome.code = RunRegTool(
        args, [&](RegStatus& status) { return OpenRegistryAt(db_, &status); }, out, err);
    outcome.out = out.str();
    outcome.err = err.str();
    return outcome;
  }

  // A failure: exit code 1 and one line "ERROR: ..." holding `part`.
  void ExpectError(const std::vector<std::string>& args, const std::string& part) {
    const Outcome o = Run(args);
    // The helper is called from a loop over many cases, so each message carries the arguments to
    // tell which one failed.
    std::string joined;
    for (const std::string& a : args) {
      joined += a + " ";
    }
    EXPECT_EQ(o.code, 1) << joined;
    // A search backwards from position 0 can match only at the very start.
    EXPECT_EQ(o.err.rfind("ERROR: ", 0), 0u) << joined << o.err;
    // The first line break must also be the last character, which proves that there is exactly one
    // line and that it is complete. For an empty text both sides are the largest size_t and would
    // agree; the check for ERROR: above catches that case.
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << joined << o.err;
    EXPECT_NE(o.err.find(part), std::string::npos) << joined << o.err;
  }

  // Opens the store separately from the tool's runs. In an expression such as
  // Open()->GetValue(...) the registry lives until the end of the full expression, long enough to
  // fill the output arguments.
  std::unique_ptr<Registry> Open() { return OpenRegistryAt(db_); }

  // Writes out both root keys whole, the empty path standing for the root. Two equal texts mean
  // that no exported key or value has changed. HKCR needs no export of its own, as it shows the
  // Classes keys below these two.
  std::string Snapshot() {
    auto r = Open();
    std::ostringstream a;
    std::ostringstream b;
    WriteRegistryFile(*r, kLM, L"", a);
    WriteRegistryFile(*r, kCU, L"", b);
    return a.str() + b.str();
  }

  // Must stay in front of db_, whose initializer reads it: members are initialized in the order of
  // their declaration.
  TempDir dir_;
  std::string db_ = (dir_.path() / "registry.db").string();
};

TEST_F(RegToolTest, AddStoresEachTypeAsWindowsBytes) {
  struct Case {
    const char* name;
    std::vector<std::string> switches;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
  };
  // Text is UTF-16LE with a two-byte terminator, so x is stored as 'x', 0, 0, 0. Numbers are
  // stored lowest byte first, and 4294967295 is the largest REG_DWORD. A list ends each item and
  // then itself with a zero unit: an empty list is two bytes, and the last # in a#b# adds no third
  // item. The case with -T and -D shows that the dash and upper case work like /t and /d.
  const Case cases[] = {
      {"default string", {"/d", "x"}, kRegSz, {'x', 0, 0, 0}},
      {"no data", {}, kRegSz, {0, 0}},
      {"expand",
       {"/t", "REG_EXPAND_SZ", "/d", "%A%"},
       kRegExpandSz,
       {'%', 0, 'A', 0, '%', 0, 0, 0}},
      {"dword decimal", {"/t", "reg_dword", "/d", "4294967295"}, kRegDword, {255, 255, 255, 255}},
      {"dword hex", {"-T", "REG_DWORD", "-D", "0x1A"}, kRegDword, {0x1A, 0, 0, 0}},
      {"qword",
       {"/t", "REG_QWORD", "/d", "0x0102030405060708"},
       kRegQword,
       {8, 7, 6, 5, 4, 3, 2, 1}},
      {"binary", {"/t", "REG_BINARY", "/d", "00ffA0"}, kRegBinary, {0, 0xFF, 0xA0}},
      {"empty binary", {"/t", "REG_BINARY"}, kRegBinary, {}},
      {"multi",
       {"/t", "REG_MULTI_SZ", "/d", "a\\0b"},
       kRegMultiSz,
       {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
      {"multi with separator",
       {"/t", "REG_MULTI_SZ", "/s", "#", "/d", "a#b#"},
       kRegMultiSz,
       {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
      {"empty multi", {"/t", "REG_MULTI_SZ"}, kRegMultiSz, {0, 0}},
      {"none", {"/t", "REG_NONE", "/d", "z"}, kRegNone, {'z', 0, 0, 0}},
      {"non-ASCII", {"/d", "\xc3\xa9"}, kRegSz, {0xE9, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // The case's name is also the name of its value, so the cases do not meet within the shared
    // key and none needs /f.
    std::vector<std::string> args = {"ADD", "HKLM\\Software\\T", "/v", c.name};
    args.insert(args.end(), c.switches.begin(), c.switches.end());
    const Outcome o = Run(args);
    ASSERT_EQ(o.code, 0) << c.name << o.err;
    EXPECT_EQ(o.out, "The operation completed successfully.\n");
    RegistryValue value;
    const std::string name = c.name;
    // Widening the name character by character is enough because the case names are ASCII.
    ASSERT_EQ(Open()->GetValue(kLM, L"Software\\T", std::wstring(name.begin(), name.end()), value),
              kRegOk)
        << c.name;
    EXPECT_EQ(value.type, c.type) << c.name;
    EXPECT_EQ(value.data, c.data) << c.name;
  }
}

TEST_F(RegToolTest, ErrorsAreOneLineAndChangeNothing) {
  // Gives the overwriting case a value to run into. The snapshot is taken after it, so the
  // comparison at the end covers all the failing commands together.
  ASSERT_EQ(Run({"add", "HKCU\\Software\\X", "/v", "v", "/d", "1"}).code, 0);
  const std::string before = Snapshot();
  struct Case {
    std::vector<std::string> args;
    std::string part;
  };
  // The cases go from the command line through the key name to the verbs. 4294967296 is one more
  // than a REG_DWORD holds, abc has an odd number of digits, and a\0\0b has an empty item between
  // its separators. The files a.reg and b.reg need not exist, because the arguments are counted
  // before any file is opened.
  const Case cases[] = {
      {{}, "verb is missing"},
      {{"FROB", "HKLM"}, "unknown verb 'FROB'"},
      {{"FROB", "/?"}, "unknown verb 'FROB'"},
      {{"QUERY"}, "key is missing"},
      {{"QUERY", "HKU\\x"}, "Invalid key name 'HKU\\x'"},
      {{"QUERY", "HKCU\\Software\\Missing"}, "unable to find"},
      {{"QUERY", "HKCU\\Software\\X", "/v", "nope"}, "unable to find"},
      {{"QUERY", "HKCU\\Software\\X", "/v"}, "needs a value"},
      {{"QUERY", "HKCU\\Software\\X", "/z"}, "unknown switch '/z'"},
      {{"QUERY", "HKCU\\Software\\X", "/v", "a", "/ve"}, "exclude each other"},
      {{"ADD", "HKCU\\Software\\X", "/v", "v", "/d", "2"}, "already exists; add /f"},
      {{"ADD", "HKCU\\Software\\X", "/v", "n", "/t", "REG_FOO"}, "unknown type 'REG_FOO'"},
      {{"ADD", "HKCU\\Software\\X", "/v", "n", "/t", "REG_DWORD", "/d", "4294967296"}, "REG_DWORD"},
      {{"ADD", "HKCU\\Software\\X", "/v", "n", "/t", "REG_DWORD", "/d", "-1"}, "REG_DWORD"},
      {{"ADD", "HKCU\\Software\\X", "/v", "n", "/t", "REG_BINARY", "/d", "abc"}, "even number"},
      {{"ADD", "HKCU\\Software\\X", "/v", "n", "/t", "REG_BINARY", "/d", "zz"}, "hexadecimal"},
      {{"ADD", "HKCU\\Software\\X", "/v", "n", "/t", "REG_MULTI_SZ", "/d", "a\\0\\0b"}, "empty"},
      {{"ADD", "HKCU\\Software\\X", "/v", "n", "/s", "#", "/d", "a"}, "/s takes one character"},
      {{"ADD", "HKCU\\Software\\\\X", "/v", "n"}, "parameter is incorrect"},
      {{"ADD", "HKCU\\Software\\X", "/v", "n", "/d", "\xff"}, "not valid UTF-8"},
      {{"DELETE", "HKCU\\Software\\X"}, "add /f"},
      {{"DELETE", "HKCU\\Software\\X", "/v", "nope", "/f"}, "unable to find"},
      {{"DELETE", "HKCU", "/f"}, "root key cannot be deleted"},
      {{"DELETE", "HKCU\\Software\\Missing", "/f"}, "unable to find"},
      {{"EXPORT", "HKCU\\Software\\X"}, "file is missing"},
      {{"EXPORT", "HKCU\\Software\\Missing", (dir_.path() / "m.reg").string()}, "unable to find"},
      {{"IMPORT", (dir_.path() / "none.reg").string()}, "No such file"},
      {{"IMPORT", "a.reg", "b.reg"}, "too many arguments"},
  };
  for (const Case& c : cases) {
    ExpectError(c.args, c.part);
  }
  EXPECT_EQ(Snapshot(), before);
  // A failed EXPORT must not leave a file behind either.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "m.reg"));
}

TEST_F(RegToolTest, QueryShowsKeysValuesAndSubkeys) {
  ASSERT_EQ(Run({"ADD", "HKLM\\Software\\Q", "/ve", "/d", "def"}).code, 0);
  ASSERT_EQ(Run({"ADD", "HKLM\\Software\\Q", "/v", "n", "/t", "REG_DWORD", "/d", "26"}).code, 0);
  ASSERT_EQ(
      Run({"ADD", "HKLM\\Software\\Q\\Sub", "/v", "b", "/t", "REG_BINARY", "/d", "0aff"}).code, 0);
  // The key is found in any letter case. The output repeats the path as it was typed but takes Sub
  // from the store, and the root appears under its long name.
  Outcome o = Run({"query", "hkey_local_machine\\software\\q"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out,
            "\nHKEY_LOCAL_MACHINE\\software\\q\n"
            "    (Default)    REG_SZ    def\n"
            "    n    REG_DWORD    0x1a\n"
            "\n"
            "HKEY_LOCAL_MACHINE\\software\\q\\Sub\n");
  // With /s the subkey is shown with its own values and the empty line stands before each key, not
  // between values and subkeys. The number 26 appears as 0x1a in lower case, the binary data 0aff
  // in upper case.
  o = Run({"QUERY", "HKLM\\Software\\Q", "/s"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out,
            "\nHKEY_LOCAL_MACHINE\\Software\\Q\n"
            "    (Default)    REG_SZ    def\n"
            "    n    REG_DWORD    0x1a\n"
            "\nHKEY_LOCAL_MACHINE\\Software\\Q\\Sub\n"
            "    b    REG_BINARY    0AFF\n");
  // The value is stored as b and searched for as B. Software and Q hold no such value, so neither
  // gets a heading.
  o = Run({"QUERY", "HKLM\\Software", "/v", "B", "/s"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out,
            "\nHKEY_LOCAL_MACHINE\\Software\\Q\\Sub\n"
            "    b    REG_BINARY    0AFF\n"
            "End of search: 1 match(es) found.\n");
  // With a value name and no /s the subkey Sub is not listed, and an empty line follows the value.
  EXPECT_EQ(Run({"QUERY", "HKLM\\Software\\Q", "/ve"}).out,
            "\nHKEY_LOCAL_MACHINE\\Software\\Q\n    (Default)    REG_SZ    def\n\n");
}

TEST_F(RegToolTest, DeleteForms) {
  // The keys are written through HKCR but checked below HKLM\Software\Classes, which is where
  // writes to HKCR go.
  ASSERT_EQ(Run({"ADD", "HKCR\\CLSID\\{X}\\LocalServer32", "/ve", "/d", "srv"}).code, 0);
  ASSERT_EQ(Run({"ADD", "HKCR\\CLSID\\{X}", "/v", "a"}).code, 0);
  ASSERT_EQ(Run({"ADD", "HKCR\\CLSID\\{X}", "/v", "b"}).code, 0);
  ASSERT_EQ(Run({"ADD", "HKCR\\CLSID\\{X}", "/ve"}).code, 0);
  // The order matters: a goes by its name in the other letter case and the default value by /ve,
  // which leaves b for /va to remove.
  EXPECT_EQ(Run({"DELETE", "HKCR\\CLSID\\{X}", "/v", "A", "/f"}).code, 0);
  EXPECT_EQ(Run({"DELETE", "HKCR\\CLSID\\{X}", "/ve", "/F"}).code, 0);
  EXPECT_EQ(Run({"DELETE", "HKCR\\CLSID\\{X}", "/va", "/f"}).code, 0);
  std::vector<RegistryValue> values;
  ASSERT_EQ(Open()->ListValues(kLM, L"Software\\Classes\\CLSID\\{X}", values), kRegOk);
  EXPECT_TRUE(values.empty());
  // /va takes the key's values only, so its subkey must still be there.
  EXPECT_EQ(Open()->KeyExists(kLM, L"Software\\Classes\\CLSID\\{X}\\LocalServer32"), kRegOk);
  // Without a value switch the key goes together with LocalServer32, while its parent CLSID stays.
  EXPECT_EQ(Run({"DELETE", "HKEY_CLASSES_ROOT\\CLSID\\{X}", "-f"}).code, 0);
  EXPECT_EQ(Open()->KeyExists(kLM, L"Software\\Classes\\CLSID\\{X}"), kRegNotFound);
  EXPECT_EQ(Open()->KeyExists(kLM, L"Software\\Classes\\CLSID"), kRegOk);
}

TEST_F(RegToolTest, ExportAndImportThroughFiles) {
  ASSERT_EQ(Run({"ADD", "HKLM\\Software\\KELVARO\\Velastore3.5\\Server", "/v", "Port", "/t",
                 "REG_DWORD", "/d", "389"})
                .code,
            0);
  const std::string file = (dir_.path() / "~mrA1.tmp").string();
  // The file does not exist yet, so this also shows that /y is no error when there is nothing to
  // overwrite. The name need not end in .reg.
  Outcome o = Run({"EXPORT", "HKLM\\Software\\KELVARO\\Velastore3.5\\Server", file, "/Y"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "The operation completed successfully.\n");
  // A version 5 registry file: UTF-16LE with its byte order mark, CRLF.
  const std::string exported = ReadFile(file);
  // 389 is 0x185, written as eight digits: 00000185.
  EXPECT_EQ(exported,
            Utf16LeFile("Windows Registry Editor Version 5.00\r\n\r\n"
                        "[HKEY_LOCAL_MACHINE\\Software\\KELVARO\\Velastore3.5\\Server]\r\n"
                        "\"Port\"=dword:00000185\r\n\r\n"));
  // Without /y an existing file is refused and left as it was.
  ExpectError({"EXPORT", "HKLM\\Software\\KELVARO\\Velastore3.5\\Server", file}, "add /y");
  EXPECT_EQ(ReadFile(file), exported);
  // The whole branch is removed first, so the port read below can only come from the import, which
  // also has to create the missing keys.
  ASSERT_EQ(Run({"DELETE", "HKLM\\Software\\KELVARO", "/f"}).code, 0);
  o = Run({"IMPORT", file});
  ASSERT_EQ(o.code, 0) << o.err;
  std::uint32_t port = 0;
  EXPECT_EQ(
      ReadRegistryDword(*Open(), kLM, L"Software\\KELVARO\\Velastore3.5\\Server", L"Port", port),
      kRegOk);
  EXPECT_EQ(port, 389u);
  // A malformed file names its line and imports nothing, not even the keys
  // before the fault.
  const std::string before = Snapshot();
  const std::string bad = (dir_.path() / "bad.reg").string();
  WriteFile(bad, "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\New]\n\"a\"=\"1\"\n\"b\"=hex:1,zz\n");
  ExpectError({"IMPORT", bad}, "line 5");
  EXPECT_EQ(Snapshot(), before);
}

// The program itself, as other programs run it.
class RegProgramTest : public ::testing::Test {
 protected:
  // Runs the program with the shell; `redirect` adds redirections.
  int Shell(const std::string& args, const std::string& redirect = "") {
    // The two paths are quoted here, but args goes to the shell as it is. Callers must quote what
    // the shell would change: the backslash in HKLM\Software, or the ? in /?, which is a file name
    // pattern.
    const std::string command = "PORTAVO_SYSROOT='" + (dir_.path() / "sys").string() + "' '" +
                                PORTAVO_REG_PROGRAM + "' " + args + " " + redirect;
    const int status = std::system(command.c_str());
    // The result of std::system is a wait status, not the exit code. A program ended by a signal
    // gives -1, which equals none of the expected codes.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  TempDir dir_;
};

TEST_F(RegProgramTest, ExitCodesAndErrorLine) {
  const std::string err = (dir_.path() / "err").string();
  // The test does not create the folder sys, so the first ADD also shows that the tool sets up its
  // store by itself.
  EXPECT_EQ(Shell("ADD 'HKLM\\Software\\P' /v x /d 1 /f", ">/dev/null"), 0);
  EXPECT_EQ(Shell("QUERY 'HKLM\\Software\\P' /v x", ">/dev/null"), 0);
  EXPECT_EQ(Shell("QUERY 'HKLM\\Software\\Missing'", "2>'" + err + "'"), 1);
  // The error stream is compared whole, so any additional output would fail the test.
  EXPECT_EQ(ReadFile(err),
            "ERROR: The system was unable to find the specified registry key or value.\n");
  EXPECT_EQ(Shell("/?", ">/dev/null"), 0);
}

// Help before a verb is the overall usage, help right after one that verb's;
// neither opens the registry, so the system root stays empty.
TEST_F(RegProgramTest, HelpForTheToolAndEachVerb) {
  // Pieces that the usage must contain, not the full text, so the wording around them may change.
  // In the list for QUERY, the ROOTKEY line also shows that the description of KeyName was put in.
  const std::vector<std::string> overall = {"portavo-reg QUERY KeyName [/v ValueName | /ve] [/s]",
                                            "portavo-reg ADD KeyName",
                                            "portavo-reg DELETE KeyName",
                                            "portavo-reg EXPORT KeyName FileName [/y]",
                                            "portavo-reg IMPORT FileName",
                                            "portavo-reg Operation /?"};
  const std::vector<std::string> query = {"PORTAVO-REG QUERY KeyName [/v ValueName | /ve] [/s]",
                                          "ROOTKEY - [ HKLM | HKCU | HKCR ]", "  /ve  ", "  /s  "};
  struct Case {
    const char* arguments;  // as given to the shell
    std::vector<std::string> items;
  };
  // Each form of the help switch appears, some in upper case. The case with a key after /? shows
  // that help right after the verb wins over the arguments behind it.
  const Case cases[] = {
      {"'/?'", overall},
      {"--help", overall},
      {"'-?'", overall},
      {"/H", overall},
      {"QUERY '/?'", query},
      {"query --HELP", query},
      {"QUERY '/?' 'HKLM\\Software'", query},
      {"add '-?'",
       {"PORTAVO-REG ADD KeyName [/v ValueName | /ve] [/t Type] [/s Separator]", "[/d Data] [/f]",
        "REG_EXPAND_SZ", "REG_QWORD", "  /s  ", "  /f  "}},
      {"Delete /h", {"PORTAVO-REG DELETE KeyName [/v ValueName | /ve | /va] /f", "  /va  "}},
      {"EXPORT -h", {"PORTAVO-REG EXPORT KeyName FileName [/y]", "version 5", "  /y  "}},
      {"IMPORT '/?'", {"PORTAVO-REG IMPORT FileName", "REGEDIT4"}},
  };
  const std::string out = (dir_.path() / "out").string();
  const std::string err = (dir_.path() / "err").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(Shell(c.arguments, ">'" + out + "' 2>'" + err + "'"), 0);
    const std::string usage = ReadFile(out);
    std::vector<std::string> items = c.items;
    // These come from the ending that all usages share, so each case is checked for them as well.
    items.insert(items.end(), {"PORTAVO_SYSROOT", "0 - Successful", "1 - Failed"});
    for (const std::string& item : items) {
      EXPECT_NE(usage.find(item), std::string::npos) << item << "\n" << usage;
    }
    EXPECT_EQ(ReadFile(err), "");
    // Tested within the loop, so that the trace names the first command that creates the folder;
    // once it exists, the later cases fail too.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "sys")) << "the system root was touched";
  }
}

TEST_F(RegProgramTest, ConcurrentRunsLoseNothing) {
  // Eight tools at once, each adding its own value to one key.
  std::string script;
  // The & at the end of each command puts it in the background, so the next one starts without
  // waiting. For i = 3 the tool adds the value v3 with the data 3.
  for (int i = 0; i < 8; ++i) {
    script += "PORTAVO_SYSROOT='" + (dir_.path() / "sys").string() + "' '" + PORTAVO_REG_PROGRAM +
              "' ADD 'HKCU\\Software\\Many' /v v" + std::to_string(i) + " /d " + std::to_string(i) +
              " >/dev/null & ";
  }
  // A wait without operands returns 0 whatever the background commands returned, so the check
  // below covers the shell alone. A tool that failed shows up in the number of values.
  script += "wait";
  ASSERT_EQ(std::system(script.c_str()), 0);
  // Points this process at the same system root as the tools, for OpenSystemRegistry to find.
  portavo::testing::ScopedEnv root("PORTAVO_SYSROOT", (dir_.path() / "sys").string());
  auto registry = OpenSystemRegistry();
  ASSERT_NE(registry, nullptr);
  std::vector<RegistryValue> values;
  ASSERT_EQ(registry->ListValues(kCU, L"Software\\Many", values), kRegOk);
  // The eight names differ, so a run that failed or was overwritten by another would leave fewer
  // than eight.
  EXPECT_EQ(values.size(), 8u);
}

}  // namespace
}  // namespace portavo
