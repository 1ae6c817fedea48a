/*
 * Fills SecretText objects and compares view() with the bytes expected, through growth,
 * truncation, moves, clearing and equality. Further tests convert UTF-16 into a text and take a
 * value out of the process environment, checking the variable is gone afterwards. The Linux memory
 * test passes the address from view().data() to a reader of /proc/self/smaps, so it inspects the
 * pages that really hold the bytes. Page-dependent lengths come from secret_storage::PageSize(),
 * so growth is forced whatever the page size.
 */
#include "platform/system/secret.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "platform/system/secret_backend.h"
#include "testing/temp_dir.h"

namespace portavo {
namespace {

SecretText Secret(std::string_view bytes) {
  SecretText secret;
  secret.Append(bytes);
  return secret;
}

// A text over several pages, appended byte by byte and in pieces, moves to
// larger storage without losing or changing a byte.
TEST(SecretTextTest, GrowsKeepingEveryByte) {
  const std::size_t page = secret_storage::PageSize();
  std::string expected;
  SecretText secret;
  // Single bytes cross the first page boundary, and the later piece brings the size to 3 * page +
  // 13. The alphabet does not line up with a 4096-byte page (4096 % 26 is 14), so a shifted or
  // repeated page shows up as a mismatch.
  for (std::size_t i = 0; i < page + 10; ++i) {
    const char byte = static_cast<char>('a' + i % 26);
    secret.Append(byte);
    expected.push_back(byte);
  }
  ASSERT_EQ(secret.view(), expected);
  const std::string piece(2 * page + 3, 'x');
  secret.Append(piece);
  expected += piece;
  // A default string_view has a null pointer and length 0; appending it must change nothing.
  secret.Append(std::string_view());
  EXPECT_EQ(secret.size(), expected.size());
  EXPECT_EQ(secret.view(), expected);

  secret.Truncate(5);
  EXPECT_EQ(secret.view(), "abcde");
  // Truncate only shortens: 9 is beyond the current 5 bytes, so the cut "fghi" must not come back,
  // and the next byte lands at index 5.
  secret.Truncate(9);
  EXPECT_EQ(secret.view(), "abcde");
  secret.Append('!');
  EXPECT_EQ(secret.view(), "abcde!");
}

TEST(SecretTextTest, MoveTakesTheBytesAndLeavesTheSourceEmpty) {
  SecretText first = Secret("open sesame");
  const char* storage = first.view().data();
  SecretText second(std::move(first));
  EXPECT_EQ(second.view(), "open sesame");
  EXPECT_EQ(second.view().data(), storage) << "the storage moves, not a copy";
  EXPECT_TRUE(first.empty());  // NOLINT(bugprone-use-after-move): it is defined here
  EXPECT_EQ(first.view(), "");

  SecretText third = Secret("replaced");
  // The target already holds a value here, so the assignment must replace it rather than fill an
  // empty text.
  third = std::move(second);
  EXPECT_EQ(third.view(), "open sesame");
  EXPECT_TRUE(second.empty());  // NOLINT(bugprone-use-after-move)

  // A moved-from text is usable again.
  second.Append("again");
  EXPECT_EQ(second.view(), "again");
}

TEST(SecretTextTest, ClearEmptiesAndTheTextCanBeFilledAgain) {
  SecretText secret = Secret("to be forgotten");
  secret.Clear();
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(secret.view(), "");
  secret.Clear();
  secret.Append("new");
  EXPECT_EQ(secret.view(), "new");
}

TEST(SecretTextTest, Equality) {
  using namespace std::string_view_literals;
  struct Case {
    const char* name;
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  // The sv suffix keeps the length at 3 for "a\0b"; a plain literal would stop at the zero byte,
  // and both sides would be just "a".
  for (const Case& c : {
           Case{"both empty", "", "", true},
           Case{"same bytes", "hunter2", "hunter2", true},
           Case{"last byte differs", "hunter2", "hunter3", false},
           Case{"first byte differs", "hunter2", "Hunter2", false},
           Case{"a prefix", "hunter", "hunter2", false},
           Case{"empty and not", "", "x", false},
           Case{"past a zero byte", "a\0b"sv, "a\0c"sv, false},
           Case{"zero bytes alike", "a\0b"sv, "a\0b"sv, true},
       }) {
    EXPECT_EQ(Secret(c.a) == Secret(c.b), c.equal) << c.name;
    EXPECT_EQ(Secret(c.b) == Secret(c.a), c.equal) << c.name;
  }
  EXPECT_TRUE(SecretText() == Secret(""));
}

TEST(SecretTextTest, Utf16IsAppendedAsUtf8) {
  struct Case {
    const char* name;
    std::u16string_view utf16;
    std::string_view utf8;
  };
  // The pair D83D DD11 is one code point and gives four bytes, while a surrogate without its
  // partner becomes U+FFFD (EF BF BD) and the "b" after it survives. The split literals keep "b"
  // from being read as another hex digit of the escape.
  for (const Case& c : {
           Case{"ASCII", u"pass", "pass"},
           Case{"two bytes", u"\u00e9t\u00e9", "\xc3\xa9t\xc3\xa9"},
           Case{"three bytes", u"\u20ac", "\xe2\x82\xac"},
           Case{"a surrogate pair", u"\U0001F511", "\xf0\x9f\x94\x91"},
           Case{"a lone high surrogate",
                std::u16string_view(u"a\xd83d"
                                    "b",
                                    3),
                "a\xef\xbf\xbd"
                "b"},
           Case{"a lone low surrogate at the end", std::u16string_view(u"a\xdc11", 2),
                "a\xef\xbf\xbd"},
       }) {
    // The leading ">" shows that the conversion adds to what the text holds instead of replacing
    // it.
    SecretText secret = Secret(">");
    AppendUtf16AsUtf8(secret, c.utf16);
    EXPECT_EQ(secret.view(), std::string(">") + std::string(c.utf8)) << c.name;
  }
}

TEST(SecretTextTest, TakeFromEnvironmentRemovesTheVariable) {
  const char* name = "PORTAVO_TEST_SECRET_VARIABLE";
  {
    const testing::ScopedEnv set(name, "s3cret value");
    SecretText value;
    ASSERT_TRUE(TakeSecretFromEnvironment(name, value));
    EXPECT_EQ(value.view(), "s3cret value");
    EXPECT_EQ(std::getenv(name), nullptr);
  }
  const testing::ScopedEnv unset(name, std::nullopt);
  // An unset variable must leave the old value alone, so the false result is the only sign of it.
  SecretText value = Secret("untouched");
  EXPECT_FALSE(TakeSecretFromEnvironment(name, value));
  EXPECT_EQ(value.view(), "untouched");
}

#ifndef _WIN32
// A variable set to nothing is given (Windows cannot hold one).
TEST(SecretTextTest, TakeFromEnvironmentGivesAnEmptyValue) {
  const char* name = "PORTAVO_TEST_SECRET_VARIABLE";
  const testing::ScopedEnv set(name, "");
  // Starting from "old" proves that an empty variable overwrites the value, unlike an unset one.
  SecretText value = Secret("old");
  ASSERT_TRUE(TakeSecretFromEnvironment(name, value));
  EXPECT_TRUE(value.empty());
  EXPECT_EQ(std::getenv(name), nullptr);
}

// The VmFlags of the mapping of /proc/self/smaps that holds `address`;
// empty when none does.
std::string MappingFlags(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::istringstream head(line);
    // Only a mapping's header line parses as hex, dash, hex; property lines fall through to the
    // VmFlags check and belong to the last header seen. The end address is exclusive.
    if (head >> std::hex >> start >> dash >> end && dash == '-') {
      inside = start <= at && at < end;
    } else if (inside && line.starts_with("VmFlags:")) {
      // Cutting the 8 characters of "VmFlags:" leaves the space before the first flag, and the
      // added one closes the last, so a search for " dd " matches a whole flag anywhere.
      return line.substr(8) + " ";
    }
  }
  return "";
}

// The storage is kept out of core files, also after it has grown.
TEST(SecretTextTest, StorageIsNotDumped) {
  SecretText secret = Secret("kept out of core files");
  EXPECT_NE(MappingFlags(secret.view().data()).find(" dd "), std::string::npos)
      << MappingFlags(secret.view().data());
  secret.Append(std::string(3 * secret_storage::PageSize(), 'x'));
  // Growth may have moved the bytes, so the address is fetched again.
  const std::string flags = MappingFlags(secret.view().data());
  EXPECT_NE(flags.find(" dd "), std::string::npos) << flags;
  // The temporary string lives until the full expression ends, so its address is still mapped
  // while smaps is read; 100 characters are too long for the string's internal buffer.
  const std::string heap = MappingFlags(std::string(100, 'x').data());
  EXPECT_EQ(heap.find(" dd "), std::string::npos) << "the check tells them apart: " << heap;
}
#endif

}  // namespace
}  // namespace portavo
