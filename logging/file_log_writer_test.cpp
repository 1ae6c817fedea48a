/*
 * Runs the log writer against real files in temporary folders and compares file names and exact
 * bytes with what the options call for. A test sets the fake clock, hands entries or new-file
 * commands to a writer and then reads the folder back. Two times are in play: an entry's own time
 * goes into its line, while the clock supplies the time in file names and header lines. Entries
 * keep the start time unless a test passes another, so moving the clock changes the names but not
 * the lines.
 */
#include "logging/file_log_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "testing/fake_clock.h"
#include "testing/temp_dir.h"
#include "util/text.h"

namespace portavo {
namespace {

namespace fs = std::filesystem;
using portavo::testing::FakeClock;
using portavo::testing::ReadFile;
using portavo::testing::TempDir;
using portavo::testing::WriteFile;

// The day of the month is the fourth value, 12; the third does not show up in any expected text.
// The 42 milliseconds must come out padded, as 042, in lines and names alike.
constexpr LocalTime kStart{2016, 5, 4, 12, 13, 39, 46, 42};
constexpr char kMark[] = "\xEF\xBB\xBF";
// This matches only a file created while the clock stands at kStart. Tests that create files at a
// later time therefore set NoFileHeader or compare names alone.
constexpr char kHeader[] = "12.05.2016 13:39:46:042;4;Log;New Log File Created\r\n";

LocalTime At(int hour, int minute, int second, int ms = 0) {
  return {2016, 5, 4, 12, hour, minute, second, ms};
}

// The level follows from the type: 1, 2 and 4 give levels 1, 2 and 3, and any other type, such as
// 32, gives 4. A test that needs another pairing must set the level afterwards.
KLogEntry Entry(std::wstring text, std::int32_t type = 1, std::wstring source = L"T::F",
                LocalTime time = kStart) {
  KLogEntry entry;
  entry.type = type;
  entry.level = type == 1 ? 1 : type == 2 ? 2 : type == 4 ? 3 : 4;
  entry.source = std::move(source);
  entry.text = std::move(text);
  entry.time = time;
  return entry;
}

// The target travels in the source field, where HandleCommand looks for it; an empty one addresses
// every writer. No time is set here, so the time in a header line has to come from the clock.
KLogEntry NewFileCommand(std::wstring target = {}) {
  KLogEntry entry;
  entry.type = kLogCommandStartNewFile;
  entry.source = std::move(target);
  return entry;
}

// GoogleTest builds a new fixture for each test, so folder and clock start afresh there. Cases
// looped over inside one test share clock_ and must set it back themselves. Writers hold a
// reference to clock_, which outlives them because they are local to the test body.
class KFileLogWriterTest : public ::testing::Test {
 protected:
  // Both -1 values switch the type and level filters off, so only a given source filter can hold
  // an entry back.
  std::unique_ptr<KFileLogWriter> Writer(std::wstring fileName, std::uint32_t options,
                                         std::wstring sourceFilter = {}) {
    return std::make_unique<KFileLogWriter>(-1, -1, std::move(sourceFilter), dir_.WideFolder(),
                                            std::move(fileName), options, clock_);
  }
  // The names in the folder, sorted.
  std::set<std::string> Names() const {
    // A directory iterator yields names in no fixed order; the set makes the result comparable.
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(dir_.path())) {
      names.insert(item.path().filename().string());
    }
    return names;
  }
  std::string Read(const std::string& name) const { return ReadFile(dir_.path() / name); }

  TempDir dir_;
  FakeClock clock_{kStart};
};

TEST_F(KFileLogWriterTest, NewFileHoldsMarkHeaderAndLines) {
  auto writer = Writer(L"KConfigTransfer.log", KFileLogWriter::TimeStampedFiles);
  // The command alone creates the file, before any entry exists. It is read back while the writer
  // still has it open, so mark and header must not wait for the file to be closed.
  writer->HandleCommand(NewFileCommand());
  EXPECT_EQ(Read("KConfigTransfer_2016_05_12_13_39_46_.log"), std::string(kMark) + kHeader);

  writer->WriteEntry(
      Entry(L"Failed to copy 'a.db'", 1, L"KConfigTransfer::ImportFinal", At(13, 40, 1, 7)));
  writer->WriteEntry(Entry(L"\u00e4 ok", 32, L"A::B", At(13, 40, 2, 999)));
  // Destroying the writer closes the file before the final read.
  writer.reset();
  EXPECT_EQ(Read("KConfigTransfer_2016_05_12_13_39_46_.log"),
            std::string(kMark) + kHeader +
                "12.05.2016 13:40:01:007;1;KConfigTransfer::ImportFinal;Failed to copy 'a.db'\r\n"
                "12.05.2016 13:40:02:999;32;A::B;\xC3\xA4 ok\r\n");
}

// Covers the asymmetry in time-stamped names: a file name with a dot gets a "_" between the time
// and the extension, one without a dot gets none and ends in ".txt".
TEST_F(KFileLogWriterTest, NamesFollowTheMode) {
  const struct {
    const char* name;
    std::wstring fileName;
    std::uint32_t options;
    const char* expected;
  } cases[] = {
      {"plain", L"app.log", 0, "app.log"},
      {"plain without dot is dated", L"app", 0, "app_2016_05_12.txt"},
      {"numbered", L"app.log", KFileLogWriter::NumberedFiles, "app_0.log"},
      {"numbered without dot", L"app", KFileLogWriter::NumberedFiles, "app_0.txt"},
      {"seconds", L"app.log", KFileLogWriter::TimeStampedFiles, "app_2016_05_12_13_39_46_.log"},
      {"seconds without dot", L"app", KFileLogWriter::TimeStampedFiles,
       "app_2016_05_12_13_39_46.txt"},
      {"milliseconds", L"app.log", KFileLogWriter::TimeStampedFilesMs,
       "app_2016_05_12_13_39_46_042_.log"},
      {"milliseconds without dot", L"app", KFileLogWriter::TimeStampedFilesMs,
       "app_2016_05_12_13_39_46_042.txt"},
      {"stem up to the last dot", L"a.b.log", KFileLogWriter::NumberedFiles, "a.b_0.log"},
      {"time stamp wins over number", L"app.log",
       KFileLogWriter::NumberedFiles | KFileLogWriter::TimeStampedFiles,
       "app_2016_05_12_13_39_46_.log"},
  };
  for (const auto& c : cases) {
    // Declared before the writer, so that the writer is destroyed first and lets go of its file
    // before the folder object ends. The other looped tests depend on the same order.
    TempDir dir;
    KFileLogWriter writer(-1, -1, L"", dir.WideFolder(), c.fileName, c.options, clock_);
    writer.WriteEntry(Entry(L"x"));
    EXPECT_TRUE(fs::exists(dir.path() / c.expected)) << c.name;
    EXPECT_EQ(writer.currentPath(), dir.Wide(c.expected)) << c.name;
  }
  // A folder given without its trailing separator gets one.
  KFileLogWriter writer(-1, -1, L"", dir_.Wide("logs"), L"app", 0, clock_);
  // Nothing has been written and "logs" was not created: the path is already worked out by the
  // constructor, without opening a file.
  EXPECT_EQ(writer.currentPath(), (dir_.path() / "logs" / "app_2016_05_12.txt").wstring());
}

TEST_F(KFileLogWriterTest, LineBreaksAreFlattenedUnlessKept) {
  const struct {
    const char* name;
    std::uint32_t options;
    const char* line;
  } cases[] = {
      {"flattened", 0, "12.05.2016 13:39:46:042;1;T::F;a b c\r\n"},
      {"kept", KFileLogWriter::KeepLineBreaks, "12.05.2016 13:39:46:042;1;T::F;a\r\nb\r\nc\r\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    KFileLogWriter writer(-1, -1, L"", dir.WideFolder(), L"app.log",
                          c.options | KFileLogWriter::NoFileHeader, clock_);
    // The text mixes both kinds of line end. Flattening drops the CR and turns each LF into a
    // blank, giving "a b c". Keeping them still turns the bare LF into CR LF, while the existing
    // CR LF must not grow a second CR.
    writer.WriteEntry(Entry(L"a\r\nb\nc"));
    EXPECT_EQ(ReadFile(dir.path() / "app.log"), c.line) << c.name;
  }
}

TEST_F(KFileLogWriterTest, MarkAndHeaderOnlyForNewFiles) {
  const struct {
    const char* name;
    std::string before;
    std::uint32_t options;
    std::string after;
  } cases[] = {
      {"existing content is appended to", "old\r\n", 0,
       "old\r\n12.05.2016 13:39:46:042;1;T::F;x\r\n"},
      {"a file with only the mark gets the header", kMark, 0,
       std::string(kMark) + kHeader + "12.05.2016 13:39:46:042;1;T::F;x\r\n"},
      {"an empty file gets both", "", 0,
       std::string(kMark) + kHeader + "12.05.2016 13:39:46:042;1;T::F;x\r\n"},
      {"NoFileHeader", "", KFileLogWriter::NoFileHeader, "12.05.2016 13:39:46:042;1;T::F;x\r\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir.path() / "app.log", c.before);
    KFileLogWriter writer(-1, -1, L"", dir.WideFolder(), L"app.log", c.options, clock_);
    writer.WriteEntry(Entry(L"x"));
    EXPECT_EQ(ReadFile(dir.path() / "app.log"), c.after) << c.name;
    // The count is the file's length with one byte per line end.
    EXPECT_EQ(writer.currentSize(),
              static_cast<std::int64_t>(c.after.size()) -
                  static_cast<std::int64_t>(std::count(c.after.begin(), c.after.end(), '\n')) +
                  static_cast<std::int64_t>(std::count(c.before.begin(), c.before.end(), '\n')))
        << c.name;
  }
}

// Each of the first three entries fails exactly one filter and passes the other two, so a filter
// that stopped working would let its own line through. Without a header the file must equal the
// one passing line.
TEST_F(KFileLogWriterTest, FiltersHoldEntriesBack) {
  KFileLogWriter writer(2, 3, L"kconfigtransfer::export", dir_.WideFolder(), L"app.log",
                        KFileLogWriter::NoFileHeader, clock_);
  writer.WriteEntry(Entry(L"wrong type", 1, L"KConfigTransfer::Export"));
  writer.WriteEntry(Entry(L"wrong source", 2, L"KConfigTransfer::Import"));
  KLogEntry tooHigh = Entry(L"level too high", 2, L"KConfigTransfer::Export");
  // Entry would give type 2 the level 2, which passes the limit of 3.
  tooHigh.level = 4;
  writer.WriteEntry(tooHigh);
  writer.WriteEntry(Entry(L"passes", 2, L"KCONFIGTRANSFER::EXPORT"));
  EXPECT_EQ(Read("app.log"), "12.05.2016 13:39:46:042;2;KCONFIGTRANSFER::EXPORT;passes\r\n");
}

// The source filter doubles as the writer's name. It is matched exactly here, although the same
// filter ignores case when it is applied to entries.
TEST_F(KFileLogWriterTest, NewFileCommandWithATargetReachesOnlyThatWriter) {
  auto unnamed = Writer(L"a.log", KFileLogWriter::NumberedFiles);
  auto named = Writer(L"b.log", KFileLogWriter::NumberedFiles, L"Target");
  unnamed->HandleCommand(NewFileCommand(L"Target"));
  named->HandleCommand(NewFileCommand(L"target"));  // compared with regard to case
  EXPECT_TRUE(Names().empty());
  named->HandleCommand(NewFileCommand(L"Target"));
  EXPECT_EQ(Names(), (std::set<std::string>{"b_0.log"}));
  // Other command codes and ordinary entries handed over as commands do nothing.
  KLogEntry other = NewFileCommand();
  // The target is empty and would reach this writer, so the type code alone is what makes the
  // command ignored.
  other.type = 65540;
  unnamed->HandleCommand(other);
  unnamed->HandleCommand(Entry(L"x"));
  EXPECT_EQ(Names(), (std::set<std::string>{"b_0.log"}));
}

TEST_F(KFileLogWriterTest, MissingFolderDropsLinesUntilItExists) {
  KFileLogWriter writer(-1, -1, L"", dir_.Wide("logs/"), L"app.log", 0, clock_);
  writer.WriteEntry(Entry(L"lost"));
  // A new-file command must not create the folder either, and its failed open must not stop the
  // later entry from trying again.
  writer.HandleCommand(NewFileCommand());
  EXPECT_FALSE(fs::exists(dir_.path() / "logs"));
  fs::create_directory(dir_.path() / "logs");
  writer.WriteEntry(Entry(L"kept"));
  EXPECT_EQ(Read("logs/app.log"),
            std::string(kMark) + kHeader + "12.05.2016 13:39:46:042;1;T::F;kept\r\n");
}

TEST_F(KFileLogWriterTest, CloseAfterEachLineReopensForEveryLine) {
  for (const bool closeEach : {false, true}) {
    TempDir dir;
    KFileLogWriter writer(-1, -1, L"", dir.WideFolder(), L"app.log",
                          closeEach ? KFileLogWriter::CloseAfterEachLine : 0u, clock_);
    writer.WriteEntry(Entry(L"one"));
    fs::remove(dir.path() / "app.log");
    writer.WriteEntry(Entry(L"two"));
    // A file kept open goes on into the removed file; one closed after each
    // line is made afresh. (On Windows the name of a removed file stays
    // until its last handle is closed.)
#ifdef _WIN32
    if (!closeEach) {
      continue;
    }
#endif
    EXPECT_EQ(fs::exists(dir.path() / "app.log"), closeEach) << closeEach;
  }
}

TEST_F(KFileLogWriterTest, SizeRotationKeepsTheLineThatPassedTheLimit) {
  auto writer = Writer(L"app.log", KFileLogWriter::NumberedFiles);
  // The header as counted: 3 bytes for the mark, 52 for the line, less 1 because CR LF counts
  // once, which makes 54. The limit is thus 94. The long line counts 58 and brings the file to
  // 112, past the limit; "next" counts 36 and stops at 90, so it starts no further file.
  const std::int64_t headerSize = 3 + static_cast<std::int64_t>(sizeof(kHeader) - 1) - 1;
  writer->SetLimits(headerSize + 40, 3);  // a 41-byte line passes it
  writer->WriteEntry(Entry(L"this line passes the limit"));
  // The new file is started right after the line that passed the limit, not when the next entry
  // arrives.
  EXPECT_EQ(Names(), (std::set<std::string>{"app_0.log", "app_1.log"}));
  writer->WriteEntry(Entry(L"next"));
  EXPECT_EQ(Read("app_1.log"), std::string(kMark) + kHeader +
                                   "12.05.2016 13:39:46:042;1;T::F;this line passes the limit\r\n");
  EXPECT_EQ(Read("app_0.log"),
            std::string(kMark) + kHeader + "12.05.2016 13:39:46:042;1;T::F;next\r\n");
}

TEST_F(KFileLogWriterTest, TimeStampedFileOutgrowsTheLimitUntilItsSecondHasPassed) {
  auto writer = Writer(L"app.log", KFileLogWriter::TimeStampedFiles | KFileLogWriter::NoFileHeader);
  // Each line alone is longer than 10 bytes, so only the clock decides whether a new file may
  // start.
  writer->SetLimits(10, 3);
  writer->WriteEntry(Entry(L"one"));
  writer->WriteEntry(Entry(L"two"));
  EXPECT_EQ(Names(), (std::set<std::string>{"app_2016_05_12_13_39_46_.log"}));
  clock_.Set(At(13, 39, 47));
  // This line still goes into the old file, because the size is checked after writing. By then the
  // second has passed, so a new file starts and "four" lands there.
  writer->WriteEntry(Entry(L"three"));
  writer->WriteEntry(Entry(L"four"));
  EXPECT_EQ(Read("app_2016_05_12_13_39_46_.log"),
            "12.05.2016 13:39:46:042;1;T::F;one\r\n12.05.2016 13:39:46:042;1;T::F;two\r\n"
            "12.05.2016 13:39:46:042;1;T::F;three\r\n");
  EXPECT_EQ(Read("app_2016_05_12_13_39_47_.log"), "12.05.2016 13:39:46:042;1;T::F;four\r\n");
}

TEST_F(KFileLogWriterTest, NumberedRotationKeepsTheCountLimit) {
  auto writer = Writer(L"app.log", KFileLogWriter::NumberedFiles | KFileLogWriter::NoFileHeader);
  // Each round fills number 0 and then shifts it up. The fourth command drops "file 1" from number
  // 2, moves "file 2" and "file 3" to 2 and 1, and leaves number 0 empty.
  for (int i = 0; i < 4; ++i) {
    writer->WriteEntry(Entry(L"file " + std::to_wstring(i)));
    writer->HandleCommand(NewFileCommand());
  }
  EXPECT_EQ(Names(), (std::set<std::string>{"app_0.log", "app_1.log", "app_2.log"}));
  EXPECT_EQ(Read("app_0.log"), "");
  EXPECT_EQ(Read("app_1.log"), "12.05.2016 13:39:46:042;1;T::F;file 3\r\n");
  EXPECT_EQ(Read("app_2.log"), "12.05.2016 13:39:46:042;1;T::F;file 2\r\n");
}

TEST_F(KFileLogWriterTest, TimeStampedPruningKeepsTheNewestFiles) {
  const std::string older[] = {"app_2016_05_12_10_00_00_.log", "app_2016_05_12_11_00_00_.log",
                               "app_2016_05_12_12_00_00_.log"};
  const std::string current = "app_2016_05_12_13_39_46_.log";
  const std::string next = "app_2016_05_12_13_50_00_.log";
  const struct {
    const char* name;
    int olderFiles;
    std::set<std::string> after;
  } cases[] = {
      // The current file and two older ones: three, none deleted, four after.
      {"three present", 2, {older[1], older[2], current, next}},
      // The current file and three older ones: the two oldest go.
      {"four present", 3, {older[2], current, next}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (int i = 0; i < c.olderFiles; ++i) {
      // Takes the newest of the older names: with two files the indexes are 1 and 2, with three
      // they are 0 to 2.
      WriteFile(dir.path() / older[3 - c.olderFiles + i], "old\r\n");
    }
    // Has the same extension but another stem. If pruning counted it, the first case would see
    // four files and delete some.
    WriteFile(dir.path() / "unrelated.log", "x");
    clock_.Set(kStart);
    KFileLogWriter writer(-1, -1, L"", dir.WideFolder(), L"app.log",
                          KFileLogWriter::TimeStampedFiles, clock_);
    writer.WriteEntry(Entry(L"x"));
    clock_.Set(At(13, 50, 0));
    writer.HandleCommand(NewFileCommand());
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(dir.path())) {
      names.insert(item.path().filename().string());
    }
    names.erase("unrelated.log");
    EXPECT_EQ(names, c.after) << c.name;
  }
}

TEST_F(KFileLogWriterTest, NewFileWithinTheSameSecondAppends) {
  auto writer = Writer(L"app.log", KFileLogWriter::TimeStampedFiles);
  writer->HandleCommand(NewFileCommand());
  writer->WriteEntry(Entry(L"one"));
  // Still the same second, so the name does not change. The command reopens the existing file, and
  // as that has content, no second header is written.
  clock_.Set(At(13, 39, 46, 900));
  writer->HandleCommand(NewFileCommand());
  writer->WriteEntry(Entry(L"two"));
  EXPECT_EQ(Names(), (std::set<std::string>{"app_2016_05_12_13_39_46_.log"}));
  EXPECT_EQ(Read("app_2016_05_12_13_39_46_.log"), std::string(kMark) + kHeader +
                                                      "12.05.2016 13:39:46:042;1;T::F;one\r\n" +
                                                      "12.05.2016 13:39:46:042;1;T::F;two\r\n");
}

// The old file is renamed after the time of the command, 14:00:01, not the time it was started.
// For a name without a dot the date must not appear twice, although the current name already
// carries it.
TEST_F(KFileLogWriterTest, PlainModeKeepsTheOldFileUnderItsTime) {
  const struct {
    const char* name;
    std::wstring fileName;
    const char* fresh;
    const char* kept;
  } cases[] = {
      {"with dot", L"app.log", "app.log", "app_2016_05_12_14_00_01.log"},
      {"without dot", L"app", "app_2016_05_12.txt", "app_2016_05_12_14_00_01.txt"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The previous case left the clock at 14:00:01.
    clock_.Set(kStart);
    KFileLogWriter writer(-1, -1, L"", dir.WideFolder(), c.fileName, KFileLogWriter::NoFileHeader,
                          clock_);
    writer.WriteEntry(Entry(L"old"));
    clock_.Set(At(14, 0, 1));
    writer.HandleCommand(NewFileCommand());
    writer.WriteEntry(Entry(L"new"));
    EXPECT_EQ(ReadFile(dir.path() / c.kept), "12.05.2016 13:39:46:042;1;T::F;old\r\n") << c.name;
    EXPECT_EQ(ReadFile(dir.path() / c.fresh), "12.05.2016 13:39:46:042;1;T::F;new\r\n") << c.name;
  }
}

TEST_F(KFileLogWriterTest, UnconvertibleTextIsWrittenEmpty) {
  auto writer = Writer(L"app.log", KFileLogWriter::NoFileHeader);
  // A lone surrogate has no valid UTF-8 form. Only the text field ends up empty; the time, type
  // and source are still written, so the entry leaves a trace.
  writer->WriteEntry(Entry(std::wstring(1, static_cast<wchar_t>(0xD800)), 1, L"T::F"));
  EXPECT_EQ(Read("app.log"), "12.05.2016 13:39:46:042;1;T::F;\r\n");
}

}  // namespace
}  // namespace portavo
