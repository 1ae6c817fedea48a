/*
 * Checks the registry interface from outside, through its methods and the typed helpers built on
 * them. The parameterised cases run the same expectations against a store in memory and, except on
 * Windows, one in a file, with a fresh store for each case. The remaining tests need no fixture:
 * they pin down the byte encodings, the expansion of environment references and the parsing of
 * root names, and then how a store file is created, shared and refused. Many cases write with one
 * spelling and read with another, so the folding of names is exercised throughout.
 */
#include "platform/registry/registry.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace portavo {
namespace {

using portavo::testing::ScopedEnv;
using portavo::testing::TempDir;

#ifdef _WIN32
// Windows compares every letter without regard to case, not only A-Z.
constexpr bool kAllLettersFold = true;
// Windows has no store in a file: the cases run on a private branch of the
// registry only.
constexpr bool kStoresInFiles[] = {false};
#else
// Only A-Z fold in the POSIX store; NamesCompareWithoutCaseAndKeepTheirCase picks its expected
// result by this constant.
constexpr bool kAllLettersFold = false;
// These become the values of GetParam(): true runs a case on a store in a file, false on the one
// in memory.
constexpr bool kStoresInFiles[] = {false, true};
#endif

// Every case runs against a store in memory (on Windows: a private branch of
// the registry) and a store in a file.
class RegistryTest : public ::testing::TestWithParam<bool> {
 protected:
  // Both stores are opened for user 42. A fatal assertion here keeps the test body from running,
  // so the bodies can dereference registry_ without a check of their own.
  void SetUp() override {
    if (GetParam()) {
      RegStatus status = -1;
      registry_ = OpenRegistryAt((dir_.path() / "registry.db").string(), &status, {42});
      ASSERT_EQ(status, kRegOk);
    } else {
      registry_ = OpenMemoryRegistry({42});
    }
    ASSERT_NE(registry_, nullptr);
  }

  // Uses EXPECT_TRUE because the ASSERT macros return without a value and so compile only in
  // functions returning void.
  std::vector<std::uint8_t> Str(std::wstring_view text) {
    std::vector<std::uint8_t> data;
    EXPECT_TRUE(EncodeRegistryString(text, data));
    return data;
  }

  // Members are destroyed in reverse order, so the store is closed while its directory object
  // still exists. Keep dir_ declared first.
  TempDir dir_;
  std::unique_ptr<Registry> registry_;
};

constexpr auto kLM = RegistryRoot::kLocalMachine;
constexpr auto kCU = RegistryRoot::kCurrentUser;
constexpr auto kCR = RegistryRoot::kClassesRoot;

// Type and bytes must come back exactly as given, whether or not they suit each other.
TEST_P(RegistryTest, ValuesKeepTypeAndBytes) {
  Registry& r = *registry_;
  // Several rows don't fit their type on purpose: a kRegSz without a terminator, empty kRegBinary
  // data, and a type given as a bare number. The store has to keep such data without judging or
  // repairing it. The empty name is the key's default value.
  const std::vector<RegistryValue> values = {
      {L"", kRegSz, Str(L"default")},
      {L"Empty", kRegSz, {0, 0}},
      {L"NoTerminator", kRegSz, {'a', 0}},
      {L"Path", kRegExpandSz, Str(L"%HOME%\\x")},
      {L"Bin", kRegBinary, {}},
      {L"Dword", kRegDword, EncodeRegistryDword(0xDEADBEEF)},
      {L"Multi", kRegMultiSz, {0, 0}},
      {L"Qword", kRegQword, EncodeRegistryQword(0x0102030405060708ull)},
      {L"None", kRegNone, {1, 2, 3}},
      {L"Odd type", 0x12345678, {9}},
  };
  for (const RegistryValue& v : values) {
    ASSERT_EQ(r.SetValue(kLM, L"Software\\Test", v.name, v.type, v.data), kRegOk) << v.name;
  }
  for (const RegistryValue& v : values) {
    RegistryValue got;
    // The path is spelled in another case than the one written, so each read also depends on
    // folding.
    ASSERT_EQ(r.GetValue(kLM, L"SOFTWARE\\test", v.name, got), kRegOk) << v.name;
    EXPECT_EQ(got, v) << v.name;
  }
  std::vector<RegistryValue> listed;
  ASSERT_EQ(r.ListValues(kLM, L"Software\\Test", listed), kRegOk);
  ASSERT_EQ(listed.size(), values.size());
  // Listings are sorted by folded name: the empty name comes first, then "bin", "dword", "empty"
  // and so on up to "qword". That differs from the order of insertion above.
  EXPECT_EQ(listed[0].name, L"");
  EXPECT_EQ(listed[1].name, L"Bin");
  EXPECT_EQ(listed.back().name, L"Qword");
}

TEST_P(RegistryTest, NamesCompareWithoutCaseAndKeepTheirCase) {
  Registry& r = *registry_;
  ASSERT_EQ(r.CreateKey(kLM, L"Software\\MixedCase\\Sub"), kRegOk);
  // Creating the same key in another case succeeds and adds nothing, which the listing below
  // confirms by showing MixedCase once, spelled as it was first created.
  ASSERT_EQ(r.CreateKey(kLM, L"SOFTWARE\\MIXEDCASE\\sub"), kRegOk);
  ASSERT_EQ(WriteRegistryDword(r, kLM, L"software\\mixedcase", L"Value", 1), kRegOk);
  ASSERT_EQ(WriteRegistryDword(r, kLM, L"software\\mixedcase", L"VALUE", 2), kRegOk);
  std::vector<std::wstring> keys;
  ASSERT_EQ(r.ListSubkeys(kLM, L"Software", keys), kRegOk);
  // This test never creates Classes; it is there from the opening of the store.
  EXPECT_EQ(keys, std::vector<std::wstring>({L"Classes", L"MixedCase"}));
  std::vector<RegistryValue> values;
  ASSERT_EQ(r.ListValues(kLM, L"Software\\MixedCase", values), kRegOk);
  ASSERT_EQ(values.size(), 1u);
  // The second write replaced the data but not the name, so the first spelling stands beside the
  // second number.
  EXPECT_EQ(values[0].name, L"Value");
  EXPECT_EQ(values[0].data, EncodeRegistryDword(2));
  // Only A-Z fold: other letters are compared exactly (on POSIX).
  ASSERT_EQ(r.CreateKey(kLM, L"Software\\\u00c4"), kRegOk);
  // U+00C4 and U+00E4 are the upper and lower case of one letter outside A-Z, so the POSIX store
  // holds them to be two different names.
  EXPECT_EQ(r.KeyExists(kLM, L"Software\\\u00e4"), kAllLettersFold ? kRegOk : kRegNotFound);
}

TEST_P(RegistryTest, MissingThingsAndBadNames) {
  Registry& r = *registry_;
  RegistryValue value;
  std::vector<std::wstring> keys;
  EXPECT_EQ(r.GetValue(kLM, L"Software\\Nope", L"x", value), kRegNotFound);
  EXPECT_EQ(r.KeyExists(kLM, L"Software\\Nope"), kRegNotFound);
  EXPECT_EQ(r.ListSubkeys(kLM, L"Software\\Nope", keys), kRegNotFound);
  EXPECT_EQ(r.DeleteKey(kLM, L"Software\\Nope"), kRegNotFound);
  // Here the key exists and only the value is missing, while the calls above fail on the key. The
  // answer is the same for both.
  EXPECT_EQ(r.DeleteValue(kLM, L"Software", L"nope"), kRegNotFound);
  EXPECT_EQ(r.GetValue(kLM, L"Software", L"nope", value), kRegNotFound);
  struct Case {
    const char* name;
    std::wstring path;
  };
  // The first three paths each produce an empty name when split. The string with the NUL passes
  // its length, 4 + 1 + 4 = 9, because a constructor given only the pointer would stop at the NUL
  // and yield the valid name "Soft".
  const Case bad[] = {
      {"empty component", L"Software\\\\x"},
      {"leading separator", L"\\Software"},
      {"trailing separator", L"Software\\"},
      {"name too long", L"Software\\" + std::wstring(256, L'k')},
      {"NUL in name", std::wstring(L"Soft\0ware", 9)},
      {"line break in name", L"Soft\rware"},
  };
  for (const Case& c : bad) {
    EXPECT_EQ(r.CreateKey(kLM, c.path), kRegInvalidParameter) << c.name;
  }
  std::wstring deep = L"a";
  // Starts from one name and adds kMaxKeyDepth - 1 more, so `deep` lies exactly at the limit and
  // is accepted, while one further name is refused. Under kClassesRoot it would be refused
  // already, since two names are put in front there.
  for (std::size_t i = 1; i < kMaxKeyDepth; ++i) {
    deep += L"\\a";
  }
  EXPECT_EQ(r.CreateKey(kCU, deep), kRegOk);
  EXPECT_EQ(r.CreateKey(kCU, deep + L"\\a"), kRegInvalidParameter);
  // The path is valid and new, so only the overlong value name can cause the refusal. The check
  // that follows shows that the name is examined before the key is made.
  EXPECT_EQ(r.SetValue(kLM, L"x", std::wstring(kMaxValueNameLength + 1, L'v'), kRegNone, {}),
            kRegInvalidParameter);
  EXPECT_EQ(r.KeyExists(kLM, L"x"), kRegNotFound) << "a refused value makes no key";
}

TEST_P(RegistryTest, DeleteKeyTakesTheSubtreeAndSparesTheRest) {
  Registry& r = *registry_;
  ASSERT_EQ(WriteRegistryString(r, kLM, L"A\\B\\C", L"v", L"1"), kRegOk);
  ASSERT_EQ(WriteRegistryString(r, kLM, L"A\\B", L"v", L"2"), kRegOk);
  // A sibling whose name begins with the deleted key's name. A deletion that matched paths as text
  // prefixes would take it along with A\B.
  ASSERT_EQ(WriteRegistryString(r, kLM, L"A\\BB", L"v", L"3"), kRegOk);
  // Deletes by a folded spelling, and the values of both B and C have to go with their keys.
  ASSERT_EQ(r.DeleteKey(kLM, L"a\\b"), kRegOk);
  EXPECT_EQ(r.KeyExists(kLM, L"A\\B\\C"), kRegNotFound);
  EXPECT_EQ(r.KeyExists(kLM, L"A\\B"), kRegNotFound);
  std::wstring text;
  EXPECT_EQ(ReadRegistryString(r, kLM, L"A\\BB", L"v", text), kRegOk);
  EXPECT_EQ(text, L"3");
  // A re-created key starts empty.
  ASSERT_EQ(r.CreateKey(kLM, L"A\\B\\C"), kRegOk);
  EXPECT_EQ(ReadRegistryString(r, kLM, L"A\\B\\C", L"v", text), kRegNotFound);
  // Roots are never deleted.
  EXPECT_EQ(r.DeleteKey(kLM, L""), kRegAccessDenied);
  EXPECT_EQ(r.DeleteKey(kCR, L""), kRegAccessDenied);
  EXPECT_EQ(r.DeleteValue(kLM, L"A\\BB", L"v"), kRegOk);
  // The second deletion finds the key but no value, and that counts as kRegNotFound rather than as
  // success.
  EXPECT_EQ(r.DeleteValue(kLM, L"A\\BB", L"v"), kRegNotFound);
}

// Builds one class in both branches step by step: first the machine's, then the user's copy of the
// same key, then a key that only the user has. Reads through kCR must then combine the two.
TEST_P(RegistryTest, ClassesRootMergesUserOverMachine) {
  Registry& r = *registry_;
  const std::wstring clsid = L"CLSID\\{47A8A3E7-9C7E-4204-B29A-490E6E5E1757}";
  ASSERT_EQ(WriteRegistryString(r, kCR, clsid + L"\\LocalServer32", L"", L"/machine"), kRegOk);
  std::wstring text;
  ASSERT_EQ(
      ReadRegistryString(r, kLM, L"Software\\Classes\\" + clsid + L"\\LocalServer32", L"", text),
      kRegOk);
  EXPECT_EQ(text, L"/machine") << "writes through HKCR land in the machine's classes";
  ASSERT_EQ(WriteRegistryString(r, kCU, L"Software\\Classes\\" + clsid + L"\\LocalServer32", L"",
                                L"/user"),
            kRegOk);
  ASSERT_EQ(WriteRegistryString(r, kCU, L"Software\\Classes\\" + clsid + L"\\UserOnly", L"", L"u"),
            kRegOk);
  // The user's LocalServer32 exists by now, yet this write still goes to the machine's key, so the
  // value "Machine" is missing from the user's copy.
  ASSERT_EQ(WriteRegistryString(r, kCR, clsid + L"\\LocalServer32", L"Machine", L"m"), kRegOk);
  ASSERT_EQ(ReadRegistryString(r, kCR, clsid + L"\\LocalServer32", L"", text), kRegOk);
  EXPECT_EQ(text, L"/user");
  ASSERT_EQ(ReadRegistryString(r, kCR, clsid + L"\\LocalServer32", L"machine", text), kRegOk);
  // The user's key is found first but lacks this value, so the read has to go on to the machine's.
  // Precedence is decided for each value, not for the whole key.
  EXPECT_EQ(text, L"m");
  std::vector<std::wstring> keys;
  ASSERT_EQ(r.ListSubkeys(kCR, clsid, keys), kRegOk);
  // LocalServer32 is present in both branches and is listed once; UserOnly comes from the user's
  // branch alone.
  EXPECT_EQ(keys, std::vector<std::wstring>({L"LocalServer32", L"UserOnly"}));
  EXPECT_EQ(r.KeyExists(kCR, clsid + L"\\UserOnly"), kRegOk);
  // Another user sees only the machine's classes.
  if (GetParam()) {
    // A second connection to the same file while the first is still open, for user 43. Only a
    // store in a file can be opened twice this way.
    auto other = OpenRegistryAt((dir_.path() / "registry.db").string(), nullptr, {43});
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(ReadRegistryString(*other, kCR, clsid + L"\\LocalServer32", L"", text), kRegOk);
    EXPECT_EQ(text, L"/machine");
    // The new user has a branch of its own, so nothing that user 42 wrote under kCurrentUser
    // appears in it.
    EXPECT_EQ(other->KeyExists(kCU, L"Software\\Classes\\CLSID"), kRegNotFound);
  }
}

TEST_P(RegistryTest, TransactionsApplyWholeOrNothing) {
  Registry& r = *registry_;
  EXPECT_EQ(r.RunInTransaction([&] {
    EXPECT_EQ(WriteRegistryDword(r, kLM, L"T", L"a", 1), kRegOk);
    // The inner transaction succeeds, but its work is final only with the outer one, whose failure
    // below must undo "b" as well as "a".
    EXPECT_EQ(r.RunInTransaction([&] { return WriteRegistryDword(r, kLM, L"T", L"b", 2); }),
              kRegOk);
    return kRegInvalidData;
  }),
            kRegInvalidData);
  // The key itself was made by the first write in the transaction, so it has to vanish too, not
  // only its values.
  EXPECT_EQ(r.KeyExists(kLM, L"T"), kRegNotFound);
  EXPECT_EQ(r.RunInTransaction([&] {
    EXPECT_EQ(WriteRegistryDword(r, kLM, L"T", L"a", 1), kRegOk);
    // A failing inner step leaves nothing, but the outer work stays.
    EXPECT_EQ(r.RunInTransaction([&] {
      EXPECT_EQ(WriteRegistryDword(r, kLM, L"T", L"b", 2), kRegOk);
      return kRegNotFound;
    }),
              kRegNotFound);
    return kRegOk;
  }),
            kRegOk);
  std::uint32_t n = 0;
  EXPECT_EQ(ReadRegistryDword(r, kLM, L"T", L"a", n), kRegOk);
  // The inner step wrote "b" and then reported failure, so just that part was undone, while "a"
  // was committed with the outer transaction.
  EXPECT_EQ(ReadRegistryDword(r, kLM, L"T", L"b", n), kRegNotFound);
}

// Mixes changes, deletions and creations under several roots in one transaction that fails, then
// compares the state with listings taken before.
TEST_P(RegistryTest, FailedTransactionLeavesNothingBehind) {
  Registry& r = *registry_;
  ASSERT_EQ(WriteRegistryString(r, kCU, L"Software\\App", L"Changed", L"before"), kRegOk);
  ASSERT_EQ(WriteRegistryDword(r, kCU, L"Software\\App", L"Deleted", 7), kRegOk);
  ASSERT_EQ(WriteRegistryString(r, kCU, L"Software\\App\\Tree\\Leaf", L"v", L"leaf"), kRegOk);
  ASSERT_EQ(r.SetValue(kCU, L"Software\\App\\Tree", L"Bin", kRegBinary, {1, 2, 3}), kRegOk);
  ASSERT_EQ(WriteRegistryString(r, kCR, L".vela", L"", L"Vela.File"), kRegOk);
  // Listings are compared whole, so a difference in the name, type or data of any value would
  // show, as would a value lost or added.
  std::vector<RegistryValue> appBefore;
  std::vector<RegistryValue> treeBefore;
  std::vector<RegistryValue> leafBefore;
  ASSERT_EQ(r.ListValues(kCU, L"Software\\App", appBefore), kRegOk);
  ASSERT_EQ(r.ListValues(kCU, L"Software\\App\\Tree", treeBefore), kRegOk);
  ASSERT_EQ(r.ListValues(kCU, L"Software\\App\\Tree\\Leaf", leafBefore), kRegOk);
  const RegStatus result = r.RunInTransaction([&] {
    // Differs from the stored value in the spelling of the name, the type and the data, so the
    // rollback has three things to restore.
    EXPECT_EQ(WriteRegistryString(r, kCU, L"Software\\App", L"CHANGED", L"after", kRegExpandSz),
              kRegOk);
    EXPECT_EQ(r.DeleteValue(kCU, L"Software\\App", L"Deleted"), kRegOk);
    EXPECT_EQ(WriteRegistryDword(r, kCU, L"Software\\App\\New\\Deeper", L"n", 1), kRegOk);
    EXPECT_EQ(r.CreateKey(kLM, L"Software\\Fresh\\Key"), kRegOk);
    EXPECT_EQ(r.DeleteKey(kCU, L"Software\\App\\Tree"), kRegOk);
    // Made again with other content after its deletion.
    EXPECT_EQ(WriteRegistryString(r, kCU, L"Software\\App\\TREE", L"Other", L"x"), kRegOk);
    EXPECT_EQ(r.DeleteKey(kCR, L".vela"), kRegOk);
    EXPECT_EQ(WriteRegistryString(r, kCR, L".vela2", L"", L"Vela.File"), kRegOk);
    // Each step above succeeded; the status returned here is the only reason for the rollback.
    return kRegInvalidData;
  });
  EXPECT_EQ(result, kRegInvalidData);
  std::vector<RegistryValue> values;
  ASSERT_EQ(r.ListValues(kCU, L"Software\\App", values), kRegOk);
  EXPECT_EQ(values, appBefore) << "values changed and deleted come back, with their names";
  ASSERT_EQ(r.ListValues(kCU, L"Software\\App\\Tree", values), kRegOk);
  EXPECT_EQ(values, treeBefore);
  ASSERT_EQ(r.ListValues(kCU, L"Software\\App\\Tree\\Leaf", values), kRegOk);
  EXPECT_EQ(values, leafBefore);
  std::vector<std::wstring> keys;
  ASSERT_EQ(r.ListSubkeys(kCU, L"Software\\App", keys), kRegOk);
  // The key was deleted and made again as TREE, so the old spelling proves that the original came
  // back and that the new one didn't stay. New, created in the transaction, must not be listed
  // either.
  EXPECT_EQ(keys, std::vector<std::wstring>({L"Tree"})) << "the deleted subtree keeps its name";
  EXPECT_EQ(r.KeyExists(kLM, L"Software\\Fresh"), kRegNotFound);
  std::wstring text;
  EXPECT_EQ(ReadRegistryString(r, kCR, L".vela", L"", text), kRegOk);
  EXPECT_EQ(text, L"Vela.File");
  EXPECT_EQ(r.KeyExists(kCR, L".vela2"), kRegNotFound);
}

// The helpers sit on top of GetValue and SetValue and add the conversion between stored bytes and
// C++ types.
TEST_P(RegistryTest, TypedConveniences) {
  Registry& r = *registry_;
  ScopedEnv env("PORTAVO_TEST_FOLDER", "/opt/vela");
  ASSERT_EQ(WriteRegistryString(r, kLM, L"SOFTWARE\\KELVARO\\Velastore3.5", L"Path",
                                L"%PORTAVO_TEST_FOLDER%/srv/%NOT_SET_ANYWHERE%/", kRegExpandSz),
            kRegOk);
  std::wstring text;
  ASSERT_EQ(ReadRegistryString(r, kLM, L"SOFTWARE\\KELVARO\\Velastore3.5", L"Path", text), kRegOk);
  // With expansion on by default, the variable that is set is replaced, while the reference to an
  // unset one stays as written, percent signs included.
  EXPECT_EQ(text, L"/opt/vela/srv/%NOT_SET_ANYWHERE%/");
  // The last argument turns expansion off, which shows that the stored text still holds the
  // reference and is expanded only when read.
  ASSERT_EQ(ReadRegistryString(r, kLM, L"SOFTWARE\\KELVARO\\Velastore3.5", L"Path", text, false),
            kRegOk);
  EXPECT_EQ(text, L"%PORTAVO_TEST_FOLDER%/srv/%NOT_SET_ANYWHERE%/");
  ASSERT_EQ(WriteRegistryDword(r, kLM, L"SYSTEM\\CurrentControlSet\\Services\\kvela3", L"Start", 2),
            kRegOk);
  // The value exists but is a DWORD, so reading it as a string is refused by type instead of being
  // converted. The DWORD read below finds the same value intact.
  EXPECT_EQ(
      ReadRegistryString(r, kLM, L"SYSTEM\\CurrentControlSet\\Services\\kvela3", L"Start", text),
      kRegUnsupportedType);
  std::uint32_t start = 0;
  EXPECT_EQ(
      ReadRegistryDword(r, kLM, L"SYSTEM\\CurrentControlSet\\Services\\kvela3", L"Start", start),
      kRegOk);
  EXPECT_EQ(start, 2u);
  std::vector<std::uint8_t> multi;
  // The second string lies outside the 16-bit range and is stored as two UTF-16 units, so the
  // round trip covers surrogate pairs as well.
  ASSERT_TRUE(EncodeRegistryMultiString({L"Terminal Server", L"\U0001F600"}, multi));
  ASSERT_EQ(r.SetValue(kLM, L"System\\CurrentControlSet\\Control\\ProductOptions", L"ProductSuite",
                       kRegMultiSz, multi),
            kRegOk);
  std::vector<std::wstring> texts;
  ASSERT_EQ(ReadRegistryMultiString(r, kLM, L"System\\CurrentControlSet\\Control\\ProductOptions",
                                    L"ProductSuite", texts),
            kRegOk);
  EXPECT_EQ(texts, std::vector<std::wstring>({L"Terminal Server", L"\U0001F600"}));
}

// The name generator gives each run a readable suffix, File or Memory, in place of an index.
INSTANTIATE_TEST_SUITE_P(Stores, RegistryTest, ::testing::ValuesIn(kStoresInFiles),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "File" : "Memory";
                         });

TEST(RegistryValuesTest, Encodings) {
  std::vector<std::uint8_t> data;
  ASSERT_TRUE(EncodeRegistryString(L"A\u00e9\U0001F600", data));
  // The bytes are UTF-16, low byte first. For U+1F600, subtracting 0x10000 leaves 0xF600; its
  // upper ten bits, 0x3D, give 0xD83D (3D D8) and its lower ten, 0x200, give 0xDE00 (00 DE). The
  // last two zeros are the terminator.
  EXPECT_EQ(data, std::vector<std::uint8_t>({'A', 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
  EXPECT_EQ(DecodeRegistryString(data), L"A\u00e9\U0001F600");
  // Decoding is lenient: a high surrogate without its partner becomes U+FFFD and the text after it
  // is kept. This input also has no terminator, which is accepted.
  EXPECT_EQ(DecodeRegistryString({0x00, 0xD8, 'x', 0}), L"\uFFFDx") << "unpaired surrogate";
  EXPECT_EQ(DecodeRegistryString({'a', 0, 'b'}), L"a") << "odd byte dropped";
  EXPECT_FALSE(EncodeRegistryString(std::wstring(1, static_cast<wchar_t>(0xD800)), data));
  ASSERT_TRUE(EncodeRegistryMultiString({}, data));
  // An empty list is just the zero unit that ends the list, and it must decode to no strings
  // rather than to one empty string.
  EXPECT_EQ(data, std::vector<std::uint8_t>({0, 0}));
  EXPECT_TRUE(DecodeRegistryMultiString(data).empty());
  ASSERT_TRUE(EncodeRegistryMultiString({L"a", L"b"}, data));
  // Each string carries its own zero unit and one more closes the list: a, 0, b, 0, 0 makes five
  // units, or ten bytes.
  EXPECT_EQ(data, std::vector<std::uint8_t>({'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}));
  EXPECT_EQ(DecodeRegistryMultiString(data), std::vector<std::wstring>({L"a", L"b"}));
}

TEST(RegistryValuesTest, ExpansionAndRoots) {
  ScopedEnv a("PORTAVO_X", "x");
  EXPECT_EQ(ExpandEnvironmentReferences(L"%PORTAVO_X%%PORTAVO_X%"), L"xx");
  // A percent sign without a partner opens no reference and stays as text.
  EXPECT_EQ(ExpandEnvironmentReferences(L"100%"), L"100%");
  // The first percent sign is kept as text and the second opens the reference, so a doubled sign
  // is no escape that would suppress the expansion.
  EXPECT_EQ(ExpandEnvironmentReferences(L"%%PORTAVO_X%"), L"%x");
  // The unknown name is kept with its opening sign, but the sign that closed it is free to open
  // the next reference. That is why PORTAVO_X is still expanded and no percent sign is left in
  // front of the x.
  EXPECT_EQ(ExpandEnvironmentReferences(L"%NOPE_NOT_SET%PORTAVO_X%"), L"%NOPE_NOT_SETx");
  EXPECT_EQ(ParseRegistryRoot(L"hklm"), RegistryRoot::kLocalMachine);
  EXPECT_EQ(ParseRegistryRoot(L"HKEY_Current_User"), RegistryRoot::kCurrentUser);
  EXPECT_EQ(ParseRegistryRoot(L"HKCR"), RegistryRoot::kClassesRoot);
  // The long and short names of three roots are accepted in any case above; the users' root has no
  // RegistryRoot, so the answer is empty, not a fallback.
  EXPECT_EQ(ParseRegistryRoot(L"HKU"), std::nullopt);
}

TEST(RegistryStoreTest, SystemStoreIsPrivateAndShared) {
#ifdef _WIN32
  GTEST_SKIP() << "the store below the system root is the POSIX one";
#endif
  TempDir dir;
  // Points the system store at a directory the test has not created, so opening has to make the
  // path as well as the file.
  ScopedEnv root("PORTAVO_SYSROOT", (dir.path() / "sys").string());
  RegStatus status = -1;
  auto first = OpenSystemRegistry(&status);
  ASSERT_EQ(status, kRegOk);
  ASSERT_EQ(WriteRegistryString(*first, kLM, L"Software\\X", L"v", L"1"), kRegOk);
  struct stat info {};
  ASSERT_EQ(::stat(SystemRegistryPath().c_str(), &info), 0);
  // The mask keeps only the permission bits: the owner may read and write, group and others have
  // no access.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Opened while `first` is still alive, so the value read below travels through the shared file
  // and not through a reopened store.
  auto second = OpenSystemRegistry(&status);
  ASSERT_NE(second, nullptr);
  std::wstring text;
  EXPECT_EQ(ReadRegistryString(*second, kLM, L"Software\\X", L"v", text), kRegOk);
  EXPECT_EQ(text, L"1");
}

TEST(RegistryStoreTest, NotADatabaseIsReported) {
#ifdef _WIN32
  GTEST_SKIP() << "no registry store in a file on Windows";
#endif
  TempDir dir;
  // 4096 bytes of 'x' lack the header of an SQLite file. SQLite reports such a file as
  // SQLITE_NOTADB, which FromSqlite turns into kRegCorrupt.
  portavo::testing::WriteFile(dir.path() / "registry.db", std::string(4096, 'x'));
  RegStatus status = 0;
  // A failed opening answers twice: a null pointer, and the reason through `status`.
  EXPECT_EQ(OpenRegistryAt((dir.path() / "registry.db").string(), &status), nullptr);
  EXPECT_EQ(status, kRegCorrupt);
}

}  // namespace
}  // namespace portavo
