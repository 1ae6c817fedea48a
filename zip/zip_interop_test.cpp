// Archives written here read in other tools, and archives of other tools
// (Python's zipfile, Info-ZIP's zip, 7-Zip) extract here; so do archives
// encrypted with AES, here and by 7-Zip (7zz) and libarchive (bsdtar).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "zip/unzipper.h"
#include "zip/zip_test_util.h"
#include "zip/zipper.h"

namespace portavo {
namespace {

using testing::ListTree;
using testing::RunCommand;
using testing::ShellQuote;
using testing::TempDir;

// Lists an archive through Python's zipfile: one line per entry,
// "name|Y-M-D h:m:s|external attributes|system made by", after testzip().
constexpr char kListScript[] = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as archive:
    bad = archive.testzip()
    if bad is not None:
        sys.exit('damaged entry: ' + bad)
    for info in archive.infolist():
        print('%s|%04d-%02d-%02d %02d:%02d:%02d|%d|%d' % ((info.filename,) + info.date_time +
              (info.external_attr, info.create_system)))
)";

// Writes an archive the way other programs do: names with "\" and with "/",
// a folder entry, stored and deflated data, a fixed local time.
constexpr char kWriteScript[] = R"(
import sys, zipfile
when = (2020, 6, 15, 10, 20, 30)
with zipfile.ZipFile(sys.argv[1], 'w') as archive:
    archive.writestr(zipfile.ZipInfo('logs/', when), '')
    for name, method in (('config\\VelastoreServer.xml', zipfile.ZIP_DEFLATED),
                         ('databases/veladatabase.db', zipfile.ZIP_STORED),
                         ('~mr3A.tmp', zipfile.ZIP_DEFLATED)):
        info = zipfile.ZipInfo(name, when)
        info.compress_type = method
        archive.writestr(info, 'content of ' + name * 50)
)";

// Each test gets its own fixture object, hence a new temporary folder and an archive path inside
// it. Tests share nothing through the disk and can run in any order.
class ZipInteropTest : public ::testing::Test {
 protected:
  // A skip raised in SetUp also keeps the test body from running, so a machine without one of
  // these programs reports a skipped test and not a failed command.
  void SetUp() override {
    for (const char* program : {"python3", "unzip", "zip"}) {
      if (!testing::HaveProgram(program)) {
        GTEST_SKIP() << program << " is not installed (scripts/install-deps installs it)";
      }
    }
  }

  // Writes the script to a file in work_, replacing that of an earlier call, and runs it with the
  // archive as sys.argv[1]. A script that ends through sys.exit with a message, or by an
  // exception, has a nonzero exit code and fails the test here. The check is an EXPECT, so the
  // caller still gets the output.
  std::string Python(const char* script, const std::filesystem::path& archive) {
    const auto file = work_.path() / "script.py";
    testing::WriteFile(file, script);
    const auto result =
        RunCommand("python3 " + ShellQuote(file.string()) + " " + ShellQuote(archive.string()));
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.output;
  }

  // Must stay declared before archive_, whose initializer calls work_.path(): members are
  // initialized in the order of their declaration.
  TempDir work_;
  std::filesystem::path archive_ = work_.path() / "Site1.zip";
};

// Text with runs of random bytes, a third of it: many reads and deflate
// blocks, some of them stored.
std::string MixedData(std::size_t size) {
  std::string data(size, '\0');
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::uint32_t state = 2463534242u;
  for (std::size_t i = 0; i < size; ++i) {
    // The unsigned arithmetic wraps modulo 2^32. Only the top byte of the state is used below, as
    // the low bits of such a generator repeat after short periods.
    state = state * 1103515245u + 12345u;
    // Blocks of 8192 bytes alternate as text, text, random: bytes 0 to 16383 are text, 16384 to
    // 24575 random, and text starts again at 24576. The text steps through the literal by 7, which
    // shares no factor with 26, so it repeats every 26 bytes; index 25 is the terminating zero,
    // still inside the array.
    data[i] = (i / 8192) % 3 == 2 ? static_cast<char>(state >> 24)
                                  : "<Replicator port=\"389\"/>\n"[(i * 7) % 26];
  }
  return data;
}

// Reads a little-endian 16-bit number, the byte order of ZIP headers: bytes 02 00 give 2. The
// casts to unsigned char keep a byte of 0x80 or more from being sign-extended into the high bits.
// Both at and at + 1 must lie within the string.
std::uint16_t Read16(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// Formats a time just as kListScript prints an entry's date. It uses local time because the DOS
// date and time of a ZIP entry carry no zone.
std::string LocalText(std::time_t seconds) {
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

TEST_F(ZipInteropTest, OurArchivesReadInOtherTools) {
  TempDir install;
  testing::WriteFile(install.path() / "config/VelastoreServer.xml", "<config/>\n");
  testing::WriteFile(install.path() / "databases/veladatabase.db", std::string(70000, 'd'));
  testing::WriteFile(install.path() / "content.xml", "<Velastore/>\n");
  // The seconds of all three times are even, since DOS times count in steps of two seconds; an odd
  // one would not come back unchanged from the listing.
  testing::SetLocalMtime(install.path() / "config/VelastoreServer.xml", 2021, 3, 4, 5, 6, 8);
  testing::SetLocalMtime(install.path() / "databases/veladatabase.db", 2023, 7, 8, 22, 1, 2);
  testing::SetLocalMtime(install.path() / "content.xml", 2024, 1, 2, 3, 4, 6);
  {
    CZipper zipper(archive_.wstring(), install.WideFolder());
    ASSERT_TRUE(zipper.AddFileUnder(L"config/VelastoreServer.xml", L"config"));
    ASSERT_TRUE(zipper.AddFileUnder(L"databases/veladatabase.db", L"databases"));
    ASSERT_TRUE(zipper.AddFile(L"content.xml"));
    ASSERT_TRUE(zipper.Close());
  }
  const auto tested = RunCommand("unzip -t " + ShellQuote(archive_.string()));
  EXPECT_EQ(tested.exitCode, 0) << tested.output;

  // The entries are expected in the order they were added, with "\" between folder and file name.
  // The 32 is kAttributeArchive (0x20) alone, with no Unix mode in the upper half, and the 0 is
  // the code for MS-DOS as the system that made the entry.
  const std::string expected =
      "config\\VelastoreServer.xml|" +
      LocalText(testing::GetMtime(install.path() / "config/VelastoreServer.xml")) + "|32|0\n" +
      "databases\\veladatabase.db|" +
      LocalText(testing::GetMtime(install.path() / "databases/veladatabase.db")) + "|32|0\n" +
      "content.xml|" + LocalText(testing::GetMtime(install.path() / "content.xml")) + "|32|0\n";
  EXPECT_EQ(Python(kListScript, archive_), expected);
}

// The mode and owner an entry records read in Python's zipfile and in
// Info-ZIP's unzip, which gives them back on extraction (the owner with -X,
// when it runs as root).
TEST_F(ZipInteropTest, RecordedModesAndOwnersReadInOtherTools) {
  TempDir install;
  testing::WriteFile(install.path() / "config/VelastoreServer.xml", "<config/>\n");
  testing::WriteFile(install.path() / "content.xml", "<Velastore/>\n");
  {
    CZipper zipper(archive_.wstring(), install.WideFolder());
    // The mode and the two ids differ from what a newly written file would normally have, so the
    // values found below must come from the archive.
    ASSERT_TRUE(zipper.AddFileUnder(L"config/VelastoreServer.xml", L"config",
                                    ZipUnixAttributes{0640, 4242, 4243}));
    ASSERT_TRUE(zipper.AddFile(L"content.xml"));
    ASSERT_TRUE(zipper.Close());
  }
  const std::string listing = Python(kListScript, archive_);
  EXPECT_NE(listing.find("config\\VelastoreServer.xml|"), std::string::npos) << listing;
  // The upper 16 bits hold the Unix mode, with 0100000 marking a regular file, and the low byte
  // still holds the archive attribute: 0100640 is 0x81A0, so the whole is 0x81A00020. The system
  // stays 0, MS-DOS, even with a mode recorded.
  EXPECT_NE(listing.find("|" + std::to_string((0100640u << 16) | 0x20u) + "|0\n"),
            std::string::npos)
      << listing;
  EXPECT_NE(listing.find("content.xml|"), std::string::npos);
  // The entry added without Unix attributes keeps the plain value 32, so a mode given for one
  // entry does not leak into the next.
  EXPECT_NE(listing.find("|32|0\n"), std::string::npos) << listing;

  // With -Z, unzip acts as zipinfo and prints each entry's mode as ls does; 0640 reads as
  // rw-r-----.
  const auto info = RunCommand("unzip -Z " + ShellQuote(archive_.string()));
  EXPECT_EQ(info.exitCode, 0) << info.output;
  EXPECT_NE(info.output.find("-rw-r-----"), std::string::npos) << info.output;
  const auto verbose = RunCommand("unzip -Z -v " + ShellQuote(archive_.string()));
  // The header ID of the Info-ZIP extra field that carries the owner and group ids; the verbose
  // listing names the extra fields by ID.
  EXPECT_NE(verbose.output.find("0x7875"), std::string::npos) << verbose.output;

  const auto out = work_.path() / "out";
  const auto extracted = RunCommand("unzip -X -q " + ShellQuote(archive_.string()) + " -d " +
                                    ShellQuote(out.string()));
  // 1: a warning, that the names use "\" as their separator.
  ASSERT_LE(extracted.exitCode, 1) << extracted.output;
  // Made on MS-DOS: unzip takes "\" for the folder separator it is.
  struct stat file {};
  // An ASSERT, because the fields of file mean nothing unless stat succeeded. It also shows that
  // the folder was made from the "\" in the name.
  ASSERT_EQ(::stat((out / "config" / "VelastoreServer.xml").c_str(), &file), 0);
  // The mask drops the file type bits, leaving the permissions with the setuid, setgid and sticky
  // bits.
  EXPECT_EQ(file.st_mode & 07777u, 0640u);
  // Only root may give a file to another user, so for anyone else the ids on disk say nothing
  // about the archive.
  if (::geteuid() == 0) {
    EXPECT_EQ(file.st_uid, 4242u);
    EXPECT_EQ(file.st_gid, 4243u);
  }
}

TEST_F(ZipInteropTest, PythonArchivesExtract) {
  Python(kWriteScript, archive_);
  const auto out = work_.path() / "out";
  CUnzipper unzipper(archive_.wstring());
  ASSERT_TRUE(unzipper.ExtractAll(out.wstring()));
  // The script stores a folder entry for logs/ alone; config/ and databases/ have to be created
  // from the entry names, one split at "\" and the other at "/". The empty logs/ must appear too.
  EXPECT_EQ(ListTree(out),
            (std::vector<std::string>{"config/", "config/VelastoreServer.xml", "databases/",
                                      "databases/veladatabase.db", "logs/", "~mr3A.tmp"}));
  std::string repeated;
  // In the script, name * 50 binds tighter than the +, so the prefix occurs once and the name 50
  // times.
  for (int i = 0; i < 50; ++i) {
    repeated += "databases/veladatabase.db";
  }
  EXPECT_EQ(testing::ReadFile(out / "databases/veladatabase.db"), "content of " + repeated);
  // The entry's time is taken as local time, so this text is the same in whatever time zone the
  // test runs.
  EXPECT_EQ(LocalText(testing::GetMtime(out / "config/VelastoreServer.xml")),
            "2020-06-15 10:20:30");
}

TEST_F(ZipInteropTest, InfoZipArchivesExtract) {
  TempDir source;
  testing::WriteFile(source.path() / "config/VelastoreServer.xml", "<config/>\n");
  testing::WriteFile(source.path() / "databases/veladatabase.db", std::string(9000, 'q'));
  testing::SetLocalMtime(source.path() / "config/VelastoreServer.xml", 2021, 3, 4, 5, 6, 8);
  // The cd makes the stored names relative to the source folder; -r descends into the two folders
  // given.
  const auto made = RunCommand("cd " + ShellQuote(source.path().string()) + " && zip -qr " +
                               ShellQuote(archive_.string()) + " config databases");
  ASSERT_EQ(made.exitCode, 0) << made.output;

  const auto out = work_.path() / "out";
  CUnzipper unzipper(archive_.wstring());
  ASSERT_TRUE(unzipper.ExtractAll(out.wstring()));
  EXPECT_EQ(ListTree(out), (std::vector<std::string>{"config/", "config/VelastoreServer.xml",
                                                     "databases/", "databases/veladatabase.db"}));
  EXPECT_EQ(testing::ReadFile(out / "databases/veladatabase.db"), std::string(9000, 'q'));
  EXPECT_EQ(testing::GetMtime(out / "config/VelastoreServer.xml"),
            testing::GetMtime(source.path() / "config/VelastoreServer.xml"));
}

TEST_F(ZipInteropTest, LargeEntriesReadInOtherTools) {
  TempDir install;
  // 3 MiB is 24 reads of kReadSize, so the entry cannot pass through the zipper in a single chunk.
  const std::string data = MixedData(3 << 20);
  testing::WriteFile(install.path() / "veladatabase.db", data);
  testing::WriteFile(install.path() / "empty.db", "");
  {
    CZipper zipper(archive_.wstring(), install.WideFolder());
    ASSERT_TRUE(zipper.AddFile(L"veladatabase.db"));
    ASSERT_TRUE(zipper.AddFile(L"empty.db"));
    ASSERT_TRUE(zipper.Close());
  }
  const auto tested = RunCommand("unzip -t " + ShellQuote(archive_.string()));
  EXPECT_EQ(tested.exitCode, 0) << tested.output;
  Python(kListScript, archive_);  // fails on a bad CRC
  const auto entries = testing::ListArchive(archive_);
  // Stops here on a wrong count, since entries[0] is used below.
  ASSERT_EQ(entries.size(), 2u);
  // Deflated for real: two thirds of the data are text.
  EXPECT_EQ(entries[0].compressionMethod, 8u);
  // The random third, 1048576 of 3145728 bytes, hardly shrinks, while the repeating text nearly
  // vanishes. The limit of 1887436 bytes lies between that third and the full size, so it fails if
  // the text was not compressed.
  EXPECT_LT(entries[0].compressedSize, data.size() * 6 / 10);
  // The flags say nothing but how hard the data were deflated (bits 1 and
  // 2), the same in the local header (the first entry's at 0) and the
  // directory: no encryption, no data descriptor, no UTF-8 name.
  const std::string bytes = testing::ReadFile(archive_);
  EXPECT_EQ(entries[0].flags & ~0x6u, 0u);
  // A local header starts with a 4-byte signature and a 2-byte version, which puts the flags at
  // offset 6.
  EXPECT_EQ(Read16(bytes, 6), entries[0].flags);
  const auto out = work_.path() / "out";
  CUnzipper unzipper(archive_.wstring());
  ASSERT_TRUE(unzipper.ExtractAll(out.wstring()));
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data, as EXPECT_EQ
  // would.
  EXPECT_TRUE(testing::ReadFile(out / "veladatabase.db") == data);
  EXPECT_EQ(testing::ReadFile(out / "empty.db"), "");
}

// Archives that zlib deflated, at its fastest, default and best levels
// (Info-ZIP's zip and minizip both deflate with zlib), extract here.
TEST_F(ZipInteropTest, ArchivesDeflatedByZlibExtract) {
  TempDir source;
  const std::string data = MixedData(1500000);
  testing::WriteFile(source.path() / "veladatabase.db", data);
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  // Returns a function that makes the archive at the given level when its case runs, not when the
  // table is built. The inner lambda copies level, because the parameter is gone once infoZip has
  // returned.
  const auto infoZip = [&](const char* level) {
    return [this, &source, level] {
      // zip updates an archive that already exists, so the previous case's file must go first.
      std::filesystem::remove(archive_);
      const auto made =
          RunCommand("cd " + ShellQuote(source.path().string()) + " && zip -q " + level + " " +
                     ShellQuote(archive_.string()) + " veladatabase.db");
      // ASSERT_EQ needs a function returning void and leaves only this lambda; the loop then goes
      // on to the extraction.
      ASSERT_EQ(made.exitCode, 0) << made.output;
    };
  };
  const Case cases[] = {
      {"zip -1", infoZip("-1")},
      {"zip -6", infoZip("-6")},
      {"zip -9", infoZip("-9")},
      {"minizip",
       [&] { testing::WriteRawArchive(archive_, {testing::FileEntry("veladatabase.db", data)}); }},
  };
  for (const Case& c : cases) {
    c.make();
    const auto out = work_.path() / "out";
    // Without this, a file left by the previous case, whose content is the same, could hide an
    // extraction that wrote nothing.
    std::filesystem::remove_all(out);
    CUnzipper unzipper(archive_.wstring());
    ASSERT_TRUE(unzipper.ExtractAll(out.wstring())) << c.name;
    EXPECT_TRUE(testing::ReadFile(out / "veladatabase.db") == data) << c.name;
  }
}

// The passphrases of the encrypted archives: throwaway values of these tests
// alone, the second non-ASCII. 7-Zip reads a passphrase for AES as its
// UTF-8 bytes, as CZipper writes it; it refuses to write with a non-ASCII
// one (E_INVALIDARG, 7zz 26.02), so its archives here have the first.
const char* const kPassphrases[] = {"throwaway-Passphrase-1",
                                    "p\xC3\xA4ssw\xC3\xB6rt \xE2\x82\xAC"};

// Adds encryption tools to the fixture. Its SetUp replaces the base one without calling it, so
// python3, unzip and zip are not required; the tests built on it must not use Python() or those
// programs.
class ZipAesInteropTest : public ZipInteropTest {
 protected:
  void SetUp() override {
    for (const char* program : {"7zz", "bsdtar"}) {
      if (!testing::HaveProgram(program)) {
        GTEST_SKIP() << program << " is not installed (scripts/install-deps installs it)";
      }
    }
  }

  // 7zz with `arguments` in a UTF-8 locale, so that it reads the passphrase
  // as the bytes given.
  testing::CommandResult SevenZip(const std::string& arguments) {
    // The arguments go to the shell as they are, so callers must quote paths and passphrases
    // themselves. With input from /dev/null, a prompt from 7zz meets end of file and cannot hang
    // the test.
    return RunCommand("LC_ALL=C.UTF-8 7zz " + arguments + " </dev/null");
  }
};

TEST_F(ZipAesInteropTest, OurEncryptedArchivesReadInOtherTools) {
  TempDir install;
  // The sizes cover an entry with no data, one of a few bytes, and one that takes six reads of up
  // to 128 KiB.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"empty.db", ""}, {"content.xml", "<Velastore/>\n"}, {"veladatabase.db", MixedData(700000)}};
  for (const auto& [name, data] : files) {
    testing::WriteFile(install.path() / name, data);
  }
  for (const char* passphrase : kPassphrases) {
    SCOPED_TRACE(passphrase);
    {
      CZipper zipper(archive_.wstring(), install.WideFolder());
      // Set before the first AddFile, as the listing below expects every entry to be encrypted.
      zipper.SetPassphrase(passphrase);
      for (const auto& file : files) {
        // Widening byte by byte is correct only because these names are plain ASCII.
        ASSERT_TRUE(zipper.AddFile(std::wstring(file.first.begin(), file.first.end())));
      }
      ASSERT_TRUE(zipper.Close());
    }
    const std::string archive = ShellQuote(archive_.string());
    const std::string secret = ShellQuote(std::string("-p") + passphrase);
    const auto listing = SevenZip("l -slt " + secret + " " + archive);
    ASSERT_EQ(listing.exitCode, 0) << listing.output;
    std::size_t aes = 0;
    // With -slt, 7zz prints a Method line for each entry. The ++at steps past the start of the
    // match, or find would return the same position forever. The count must equal the number of
    // files, so the empty one has to be encrypted as well.
    for (std::size_t at = 0;
         (at = listing.output.find("Method = AES-256 Deflate", at)) != std::string::npos; ++at) {
      ++aes;
    }
    EXPECT_EQ(aes, files.size()) << listing.output;

    const auto sevenOut = work_.path() / "7zz";
    const auto bsdtarOut = work_.path() / "bsdtar";
    // bsdtar changes into the -C folder and needs it to exist, whereas 7zz creates its own output
    // folder.
    std::filesystem::create_directories(bsdtarOut);
    const auto extracted =
        SevenZip("x -y " + secret + " -o" + ShellQuote(sevenOut.string()) + " " + archive);
    EXPECT_EQ(extracted.exitCode, 0) << extracted.output;
    const auto untarred = RunCommand("bsdtar -x --passphrase " + ShellQuote(passphrase) + " -C " +
                                     ShellQuote(bsdtarOut.string()) + " -f " + archive);
    EXPECT_EQ(untarred.exitCode, 0) << untarred.output;
    for (const auto& [name, data] : files) {
      EXPECT_TRUE(testing::ReadFile(sevenOut / name) == data) << "7zz: " << name;
      EXPECT_TRUE(testing::ReadFile(bsdtarOut / name) == data) << "bsdtar: " << name;
    }
    // A wrong passphrase is refused there as here.
    const auto wrong = SevenZip("t -pwrong " + archive);
    EXPECT_NE(wrong.exitCode, 0) << wrong.output;
    // Both folders are emptied so that the round with the second passphrase cannot pass on files
    // extracted with the first.
    std::filesystem::remove_all(sevenOut);
    std::filesystem::remove_all(bsdtarOut);
  }
}

TEST_F(ZipAesInteropTest, SevenZipEncryptedArchivesExtract) {
  TempDir source;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"small.txt", "tiny"}, {"veladatabase.db", MixedData(400000)}};
  for (const auto& [name, data] : files) {
    testing::WriteFile(source.path() / name, data);
  }
  struct Case {
    const char* name;
    const char* options;
  };
  // -mx=0 stores the data without compression, so the two cases cover encryption over deflated and
  // over plain stored data.
  const Case cases[] = {{"deflated", "-mx=5 -mmt=1"}, {"stored", "-mx=0 -mmt=1"}};
  for (const Case& c : cases) {
    {
      const char* const passphrase = kPassphrases[0];
      SCOPED_TRACE(c.name);
      std::filesystem::remove(archive_);
      const auto made = RunCommand(
          "cd " + ShellQuote(source.path().string()) + " && LC_ALL=C.UTF-8 7zz a -tzip " +
          c.options + " -mem=AES256 " + ShellQuote(std::string("-p") + passphrase) + " " +
          ShellQuote(archive_.string()) + " small.txt veladatabase.db </dev/null");
      ASSERT_EQ(made.exitCode, 0) << made.output;
      for (const ZipEntryInfo& entry : testing::ListArchive(archive_)) {
        // An ASSERT, because the lines below dereference aes.
        ASSERT_TRUE(entry.aes.has_value());
        // In the AES extra field, strength 1 is a 128-bit key, 2 is 192 and 3 is 256, which
        // matches -mem=AES256.
        EXPECT_EQ(entry.aes->strength, 3u);
        // The AE version and inner method are printed for the test log, not checked: the test
        // passes with whichever 7zz chose.
        std::printf("7zz %s: %s is AE-%u, method %u\n", c.name,
                    std::string(entry.name.begin(), entry.name.end()).c_str(), entry.aes->version,
                    entry.aes->method);
      }
      const auto out = work_.path() / "out";
      std::filesystem::remove_all(out);
      CUnzipper unzipper(archive_.wstring());
      // Must come before ExtractAll, which needs the passphrase to decrypt the entries.
      unzipper.SetPassphrase(passphrase);
      ASSERT_TRUE(unzipper.ExtractAll(out.wstring()))
          << testing::FailureText(unzipper.lastFailure());
      for (const auto& [name, data] : files) {
        EXPECT_TRUE(testing::ReadFile(out / name) == data) << name;
      }
    }
  }
}

}  // namespace
}  // namespace portavo
