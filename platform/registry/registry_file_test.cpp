/*
 * Checks the registry file format from both sides, against registries held in memory. Files are
 * built as byte strings, so that encoding, line ends and wrapping are under test as well as the
 * values. Exports are compared byte for byte with texts written out by hand, and imports are
 * checked by reading the values back or by exporting again. Malformed files have to name the right
 * line and leave the registry as it was. The last test alone works on real files, in a temporary
 * folder.
 */
#include "platform/registry/registry_file.h"

#include <sstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace portavo {
namespace {

using portavo::testing::ReadFile;
using portavo::testing::TempDir;
using portavo::testing::WriteFile;

constexpr auto kLM = RegistryRoot::kLocalMachine;
constexpr auto kCU = RegistryRoot::kCurrentUser;

// The bytes of a version 5 file: byte order mark, then UTF-16LE.
std::string Utf16File(std::u16string_view text, bool bom = true) {
  // Without the mark the result is a fragment, to search for inside an export or to append after a
  // mark already written.
  std::string bytes = bom ? "\xFF\xFE" : "";
  for (const char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

// The stored bytes of a string: UTF-16LE with its terminating zero, so "%A%" becomes 25 00 41 00
// 25 00 00 00.
std::vector<std::uint8_t> Str(std::wstring_view text) {
  std::vector<std::uint8_t> data;
  EncodeRegistryString(text, data);
  return data;
}

std::vector<std::uint8_t> Bytes(std::size_t count, std::uint8_t first = 0) {
  std::vector<std::uint8_t> data(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The cast wraps at 256: Bytes(5000, 7) counts 7, 8 and so on up to 255 and goes on from 0 at
    // index 249.
    data[i] = static_cast<std::uint8_t>(first + i);
  }
  return data;
}

std::string Export(Registry& registry, RegistryRoot root, std::wstring_view path) {
  std::ostringstream out;
  const RegistryFileResult result = WriteRegistryFile(registry, root, path, out);
  // EXPECT, because ASSERT cannot be used in a function that returns a value; a failed export
  // still returns what was written.
  EXPECT_TRUE(result.ok()) << result.status;
  return out.str();
}

RegistryFileResult Import(Registry& registry, const std::string& bytes) {
  std::istringstream in(bytes);
  return ImportRegistryFile(registry, in);
}

// Every type, empty texts, non-ASCII text and data the quoted forms cannot
// carry.
void FillSample(Registry& r) {
  std::vector<std::uint8_t> multi;
  EncodeRegistryMultiString({L"one", L"", L"\u00fcber \U0001F600"}, multi);
  std::vector<std::uint8_t> emptyMulti;
  EncodeRegistryMultiString({}, emptyMulti);
  const std::wstring key = L"Software\\KELVARO\\Velastore3.5\\Server";
  // Several entries are odd on purpose. "Unterminated" is one UTF-16 unit without a closing zero,
  // "Inner zero" has a zero between two letters, "Line break" would split a quoted line in two,
  // and "Short dword" has two bytes where a dword has four. The backslashes of "Long" and the
  // quotes of the longest name are characters that need escaping, which doubles their length in
  // quoted form.
  const std::vector<RegistryValue> values = {
      {L"", kRegSz, Str(L"C:\\Program Files\\Vela \"3.5\"")},
      {L"Empty", kRegSz, Str(L"")},
      {L"Greek \u03a9", kRegSz, Str(L"\u03b1\u03b2\u03b3 \u00e9\U0001F600")},
      {L"Path", kRegExpandSz, Str(L"%ProgramFiles%\\Vela\\")},
      {L"Port", kRegDword, EncodeRegistryDword(389)},
      {L"Big", kRegQword, EncodeRegistryQword(0x1122334455667788ull)},
      {L"Suite", kRegMultiSz, multi},
      {L"EmptySuite", kRegMultiSz, emptyMulti},
      {L"Blob", kRegBinary, Bytes(5000, 7)},
      {L"EmptyBlob", kRegBinary, {}},
      {L"None", kRegNone, {}},
      {L"Odd\\\"name\"", 0x6789, {1, 2, 3}},
      {L"Unterminated", kRegSz, {'x', 0}},
      {L"Inner zero", kRegSz, {'a', 0, 0, 0, 'b', 0, 0, 0}},
      {L"Line break", kRegSz, Str(L"a\r\nb")},
      {L"Short dword", kRegDword, {1, 2}},
      // Too long for one quoted line: written as hex(1) lists instead.
      {L"Long", kRegSz, Str(std::wstring(200000, L'\\'))},
      {std::wstring(kMaxValueNameLength, L'"'), kRegSz, Str(L"longest name")},
  };
  for (const RegistryValue& v : values) {
    // A failed ASSERT leaves only this helper, not the test that called it; the test goes on with
    // a partly filled registry.
    ASSERT_EQ(r.SetValue(kLM, key, v.name, v.type, v.data), kRegOk) << v.name;
  }
  // Two nested keys without values: they survive the round trip only if the export writes keys for
  // their own sake.
  ASSERT_EQ(r.CreateKey(kLM, key + L"\\Empty\\Deeper"), kRegOk);
  ASSERT_EQ(WriteRegistryString(r, kLM, key + L"\\alpha", L"x", L"y"), kRegOk);
}

TEST(RegistryFileTest, RoundTripGivesIdenticalBytes) {
  auto source = OpenMemoryRegistry();
  FillSample(*source);
  const std::wstring key = L"Software\\KELVARO\\Velastore3.5\\Server";
  const std::string first = Export(*source, kLM, key);
  // Looks at the written text itself, since a mistake made alike by the writer and the reader
  // would cancel out in the round trip. The fourth line shows both escapes in a name, and a type
  // without a form of its own, 0x6789, written as hex(6789).
  for (const char16_t* line :
       {u"\"Long\"=hex(1):5c,00,5c,00,", u"\"Unterminated\"=hex(1):78,00\r\n",
        u"\"Short dword\"=hex(4):01,02\r\n", u"\"Empty\"=\"\"\r\n",
        u"\"Odd\\\\\\\"name\\\"\"=hex(6789):01,02,03\r\n"}) {
    EXPECT_NE(first.find(Utf16File(line, false)), std::string::npos);
  }
  auto target = OpenMemoryRegistry();
  const RegistryFileResult result = Import(*target, first);
  ASSERT_TRUE(result.ok()) << result.line << ": "
                           << std::string(result.message.begin(), result.message.end());
  // Covers the subkeys too; the value lists compared below are those of the top key alone.
  EXPECT_EQ(Export(*target, kLM, key), first);
  std::vector<RegistryValue> before;
  std::vector<RegistryValue> after;
  ASSERT_EQ(source->ListValues(kLM, key, before), kRegOk);
  ASSERT_EQ(target->ListValues(kLM, key, after), kRegOk);
  EXPECT_EQ(after, before);
}

TEST(RegistryFileTest, WritesTheWindowsLayout) {
  auto r = OpenMemoryRegistry();
  const std::wstring key = L"Software\\T";
  ASSERT_EQ(WriteRegistryString(*r, kLM, key, L"", L"d\\\"q"), kRegOk);
  ASSERT_EQ(r->SetValue(kLM, key, L"Bin", kRegBinary, Bytes(30)), kRegOk);
  ASSERT_EQ(WriteRegistryDword(*r, kLM, key, L"dw", 0xAB), kRegOk);
  ASSERT_EQ(WriteRegistryString(*r, kLM, key, L"Exp", L"%A%", kRegExpandSz), kRegOk);
  ASSERT_EQ(r->SetValue(kLM, key, L"q", kRegQword, EncodeRegistryQword(1)), kRegOk);
  ASSERT_EQ(r->SetValue(kLM, key, L"n", kRegNone, {}), kRegOk);
  ASSERT_EQ(WriteRegistryString(*r, kLM, key + L"\\b", L"s", L""), kRegOk);
  // Creates "A" along with "A\z", and after "b", so the expected order below comes from sorting
  // and not from the order of creation.
  ASSERT_EQ(r->CreateKey(kLM, key + L"\\A\\z"), kRegOk);
  // Values stand in name order without regard to case, the default value first: "dw" comes before
  // "Exp", which plain character codes would turn round. A key precedes its subkeys. The type in
  // "hex(b)" is itself hexadecimal, 11 for a qword. The "Bin" line is 80 characters long: 10 for
  // the name and "hex:", 23 bytes at 3 characters each, and the backslash.
  const std::u16string expected =
      u"Windows Registry Editor Version 5.00\r\n"
      u"\r\n"
      u"[HKEY_LOCAL_MACHINE\\Software\\T]\r\n"
      u"@=\"d\\\\\\\"q\"\r\n"
      u"\"Bin\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,\\\r\n"
      u"  17,18,19,1a,1b,1c,1d\r\n"
      u"\"dw\"=dword:000000ab\r\n"
      u"\"Exp\"=hex(2):25,00,41,00,25,00,00,00\r\n"
      u"\"n\"=hex(0):\r\n"
      u"\"q\"=hex(b):01,00,00,00,00,00,00,00\r\n"
      u"\r\n"
      u"[HKEY_LOCAL_MACHINE\\Software\\T\\A]\r\n"
      u"\r\n"
      u"[HKEY_LOCAL_MACHINE\\Software\\T\\A\\z]\r\n"
      u"\r\n"
      u"[HKEY_LOCAL_MACHINE\\Software\\T\\b]\r\n"
      u"\"s\"=\"\"\r\n"
      u"\r\n";
  EXPECT_EQ(Export(*r, kLM, key), Utf16File(expected));
  // Continuation lines carry 25 bytes, as the Windows tool writes them.
  ASSERT_EQ(r->SetValue(kLM, L"W", L"ShellState", kRegBinary, Bytes(46)), kRegOk);
  // The longer name leaves room for 20 bytes on the first line: 17 characters, 60 for the bytes
  // and the backslash make 78, and one more byte would pass 80. The 46 bytes are thus split into
  // 20, 25 and 1.
  const std::u16string wrapped =
      u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\W]\r\n"
      u"\"ShellState\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,\\\r\n"
      u"  14,15,16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27,28,29,2a,2b,2c,\\\r\n"
      u"  2d\r\n\r\n";
  EXPECT_EQ(Export(*r, kLM, L"W"), Utf16File(wrapped));
}

TEST(RegistryFileTest, ImportsFilesAsTheWindowsToolWritesThem) {
  auto r = OpenMemoryRegistry();
  // Byte order mark, header, blank line, key, values, blank line: written
  // out unit by unit.
  std::string file = "\xFF\xFE";
  // The values are listed in name order and wrapped as the writer does it, which the byte
  // comparison at the end of the test relies on. "Suite" carries many zero bytes after the end of
  // its list.
  file += Utf16File(
      u"Windows Registry Editor Version 5.00\r\n\r\n"
      u"[HKEY_CURRENT_USER\\Software\\KELVARO\\Velastore3.5\\Server]\r\n"
      u"@=\"Velastore\"\r\n"
      u"\"Caf\u00e9\"=\"\u00e9\"\r\n"
      u"\"Data\"=hex:01,02\r\n"
      u"\"Install\"=\"C:\\\\Program Files\\\\Vela\\\\\"\r\n"
      u"\"Port\"=dword:00000185\r\n"
      u"\"Suite\"=hex(7):61,00,00,00,62,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,\\\r\n"
      u"  00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,\\\r\n"
      u"  00,00,00\r\n"
      u"\r\n",
      false);
  const RegistryFileResult result = Import(*r, file);
  ASSERT_TRUE(result.ok()) << result.line;
  const std::wstring key = L"Software\\KELVARO\\Velastore3.5\\Server";
  std::wstring text;
  ASSERT_EQ(ReadRegistryString(*r, kCU, key, L"", text), kRegOk);
  EXPECT_EQ(text, L"Velastore");
  ASSERT_EQ(ReadRegistryString(*r, kCU, key, L"Install", text), kRegOk);
  EXPECT_EQ(text, L"C:\\Program Files\\Vela\\");
  std::uint32_t port = 0;
  // Asks for "port" where the file has "Port": value names are found without regard to case. The
  // file's 00000185 is hexadecimal, 256 + 128 + 5 = 389.
  ASSERT_EQ(ReadRegistryDword(*r, kCU, key, L"port", port), kRegOk);
  EXPECT_EQ(port, 389u);
  std::vector<std::wstring> suite;
  ASSERT_EQ(ReadRegistryMultiString(*r, kCU, key, L"Suite", suite), kRegOk);
  // The zeros after the list add no empty strings here, yet they stay in the stored data, as the
  // export at the end shows.
  EXPECT_EQ(suite, std::vector<std::wstring>({L"a", L"b"}));
  RegistryValue data;
  ASSERT_EQ(r->GetValue(kCU, key, L"Data", data), kRegOk);
  EXPECT_EQ(data.data, std::vector<std::uint8_t>({1, 2}));
  ASSERT_EQ(ReadRegistryString(*r, kCU, key, L"Caf\u00e9", text), kRegOk);
  EXPECT_EQ(text, L"\u00e9");
  // Written in name order, the file comes back byte for byte.
  EXPECT_EQ(Export(*r, kCU, key), file);
}

TEST(RegistryFileTest, Regedit4AndDeletions) {
  auto r = OpenMemoryRegistry();
  ASSERT_EQ(WriteRegistryString(*r, kLM, L"Software\\Old\\Sub", L"v", L"1"), kRegOk);
  ASSERT_EQ(WriteRegistryString(*r, kLM, L"Software\\Keep", L"gone", L"1"), kRegOk);
  ASSERT_EQ(WriteRegistryString(*r, kLM, L"Software\\Keep", L"stays", L"1"), kRegOk);
  // Uses bare '\n' line ends and no mark, so it is read as single-byte text. One key and one value
  // to be deleted do not exist, which must not fail the import. The "latin" line is not valid
  // UTF-8 and falls back to Latin-1, while "utf8" is decoded as UTF-8. The last line has blanks in
  // each place where they are allowed, and a dword of fewer than eight digits.
  const std::string file =
      "REGEDIT4\n"
      "\n"
      "; a comment\n"
      "[-HKEY_LOCAL_MACHINE\\Software\\Old]\n"
      "[-HKEY_LOCAL_MACHINE\\Software\\NeverWasThere]\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Keep]\n"
      "\"gone\"=-\n"
      "\"missing\"=-\n"
      "\"latin\"=\"caf\xe9\"\n"
      "\"utf8\"=\"caf\xc3\xa9\"\n"
      "\"exp\"=hex(2):25,41,25,00\n"
      "  \"spaced\" = dword:1F  \n";
  const RegistryFileResult result = Import(*r, file);
  ASSERT_TRUE(result.ok()) << result.line;
  // The old key had a subkey, so this also shows that a deletion takes the whole branch.
  EXPECT_EQ(r->KeyExists(kLM, L"Software\\Old"), kRegNotFound);
  RegistryValue value;
  EXPECT_EQ(r->GetValue(kLM, L"Software\\Keep", L"gone", value), kRegNotFound);
  EXPECT_EQ(r->GetValue(kLM, L"Software\\Keep", L"stays", value), kRegOk);
  std::wstring text;
  ASSERT_EQ(ReadRegistryString(*r, kLM, L"Software\\Keep", L"latin", text), kRegOk);
  EXPECT_EQ(text, L"caf\u00e9");
  ASSERT_EQ(ReadRegistryString(*r, kLM, L"Software\\Keep", L"utf8", text), kRegOk);
  EXPECT_EQ(text, L"caf\u00e9");
  ASSERT_EQ(r->GetValue(kLM, L"Software\\Keep", L"exp", value), kRegOk);
  // The file gives one byte per character, 25 41 25 00; the stored value has to be the eight bytes
  // of the UTF-16 form.
  EXPECT_EQ(value.data, Str(L"%A%")) << "single-byte hex(2) data becomes UTF-16";
  std::uint32_t n = 0;
  ASSERT_EQ(ReadRegistryDword(*r, kLM, L"Software\\Keep", L"spaced", n), kRegOk);
  EXPECT_EQ(n, 0x1Fu);
}

TEST(RegistryFileTest, BadInputNamesItsLineAndChangesNothing) {
  const std::u16string head =
      u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Added]\r\n"
      u"\"ok\"=\"1\"\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t line;
  };
  std::string odd = Utf16File(head + u"\"a\"=\"b\"\r\n");
  odd.push_back('x');
  std::u16string surrogate = head + u"\"a\"=\"";
  // The first half of a surrogate pair, followed by a quote and not by its second half. It is
  // added as a number because it is not a character a literal can name.
  surrogate.push_back(static_cast<char16_t>(0xD800));
  surrogate += u"\"\r\n";
  const Case cases[] = {
      {"odd UTF-16 length", odd, 6},
      {"truncated in a unit", Utf16File(head).substr(0, 11), 1},
      {"missing header", Utf16File(u"[HKEY_LOCAL_MACHINE\\Software\\Added]\r\n"), 1},
      {"empty file", "", 1},
      {"UTF-16 header in a single-byte file", "REGEDIT5\r\n", 1},
      {"unknown value type", Utf16File(head + u"\"a\"=word:1\r\n"), 5},
      {"bad hex", Utf16File(head + u"\"a\"=hex:01,0g\r\n"), 5},
      {"bad hex on a continuation line", Utf16File(head + u"\"a\"=hex:01,\\\r\n  02,345\r\n"), 6},
      {"empty hex entry", Utf16File(head + u"\"a\"=hex:01,,02\r\n"), 5},
      {"hex list ends with the file", Utf16File(head + u"\"a\"=hex:01,\\\r\n"), 6},
      {"bad hex type", Utf16File(head + u"\"a\"=hex(zz):01\r\n"), 5},
      {"long dword", Utf16File(head + u"\"a\"=dword:123456789\r\n"), 5},
      {"unterminated string", Utf16File(head + u"\"a\"=\"abc\r\n"), 5},
      {"unterminated name", Utf16File(head + u"\"a=\"abc\"\r\n"), 5},
      {"unknown escape", Utf16File(head + u"\"a\"=\"\\n\"\r\n"), 5},
      {"text after a string", Utf16File(head + u"\"a\"=\"b\" c\r\n"), 5},
      {"no equals sign", Utf16File(head + u"\"a\" \"b\"\r\n"), 5},
      {"unknown root", Utf16File(head + u"[HKEY_USERS\\S-1-5-18]\r\n"), 5},
      {"unclosed key", Utf16File(head + u"[HKEY_LOCAL_MACHINE\\x\r\n"), 5},
      {"empty key name", Utf16File(head + u"[HKEY_LOCAL_MACHINE\\a\\\\b]\r\n"), 5},
      {"root deletion", Utf16File(head + u"[-HKEY_LOCAL_MACHINE]\r\n"), 5},
      {"stray text", Utf16File(head + u"hello\r\n"), 5},
      {"value before any key",
       Utf16File(u"Windows Registry Editor Version 5.00\r\n\"a\"=\"b\"\r\n"), 2},
      {"unpaired surrogate", Utf16File(surrogate), 5},
      {"NUL in a line", Utf16File(head + std::u16string(u"\"a\"=\"\0\"\r\n", 8)), 5},
      {"megabyte line", Utf16File(head + u"\"a\"=\"" + std::u16string(1 << 20, u'x') + u"\"\r\n"),
       5},
      {"megabyte single-byte line",
       "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Added]\n\"a\"=\"" + std::string(1 << 20, 'x'), 3},
      {"invalid UTF-8 after a UTF-8 mark",
       "\xEF\xBB\xBFREGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Added]\n\"a\"=\"\xff\"\n", 3},
  };
  for (const Case& c : cases) {
    auto r = OpenMemoryRegistry();
    // Gives the registry some content, so that an import that wiped it would be noticed as well as
    // one that added to it.
    ASSERT_EQ(WriteRegistryString(*r, kLM, L"Software\\Existing", L"v", L"1"), kRegOk);
    // The empty path exports the whole root, so a stray key anywhere under it shows up in the
    // comparison.
    const std::string before = Export(*r, kLM, L"");
    const RegistryFileResult result = Import(*r, c.bytes);
    EXPECT_NE(result.status, kRegOk) << c.name;
    EXPECT_EQ(result.line, c.line) << c.name;
    EXPECT_FALSE(result.message.empty()) << c.name;
    EXPECT_EQ(Export(*r, kLM, L""), before) << c.name;
  }
}

TEST(RegistryFileTest, ExportToFileIsAllOrNothing) {
  TempDir dir;
  auto r = OpenMemoryRegistry();
  ASSERT_EQ(WriteRegistryString(*r, kCU, L"Software\\X", L"v", L"1"), kRegOk);
  const std::string path = (dir.path() / "out.reg").string();
  const RegistryFileResult first = ExportRegistryFile(*r, kCU, L"Software\\X", path, false);
  ASSERT_TRUE(first.ok()) << first.status << ": "
                          << std::string(first.message.begin(), first.message.end());
  const std::string exported = ReadFile(path);
  EXPECT_EQ(exported.substr(0, 2), "\xFF\xFE");
  // Puts known content in place of the export, so that each failed export below can be shown to
  // have left it alone.
  WriteFile(path, "old");
  EXPECT_EQ(ExportRegistryFile(*r, kCU, L"Software\\X", path, false).status, kRegFileExists);
  EXPECT_EQ(ReadFile(path), "old");
  // Overwriting is allowed here, but the key does not exist. The error comes up after the
  // temporary file has been started, and the old file must still survive it.
  EXPECT_EQ(ExportRegistryFile(*r, kCU, L"Software\\Missing", path, true).status, kRegNotFound);
  EXPECT_EQ(ReadFile(path), "old");
  ASSERT_TRUE(ExportRegistryFile(*r, kCU, L"Software\\X", path, true).ok());
  EXPECT_EQ(ReadFile(path), exported);
  // The same status as for the missing key, from another cause: the folder is missing, and
  // FileError turns ENOENT into kRegNotFound.
  EXPECT_EQ(
      ExportRegistryFile(*r, kCU, L"Software\\X", (dir.path() / "no/such/dir.reg").string(), true)
          .status,
      kRegNotFound);
  // Nothing but the export itself is left in the folder.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++entries;
  }
  // Counts the leftovers of the failed exports too: a temporary file that was not removed would
  // make it 2 or more.
  EXPECT_EQ(entries, 1u);
  auto target = OpenMemoryRegistry();
  // Reads the file back through the overload that takes a path, into an empty registry, so the
  // value found below can only have come from the file.
  ASSERT_TRUE(ImportRegistryFile(*target, path).ok());
  std::wstring text;
  EXPECT_EQ(ReadRegistryString(*target, kCU, L"Software\\X", L"v", text), kRegOk);
  EXPECT_EQ(ImportRegistryFile(*target, (dir.path() / "none.reg").string()).status, kRegNotFound);
}

}  // namespace
}  // namespace portavo
