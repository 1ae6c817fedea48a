// Arbitrary bytes as an archive, extracted into a fresh folder. Whatever the
// bytes, the extraction must end (true or false) without a crash; a false
// result comes with a failure record and a true one without; an archive that
// fails the check of its entries has nothing extracted; nothing may appear in
// the temporary folder but the archive and the target folder, and below the
// target nothing but plain files and folders, holding no more bytes than the
// directory announced. Encrypted entries are opened with a fixed passphrase,
// the one the encrypted seed of archive_seeds was written with, so that the
// fuzzer gets past their verifier and into their data and code.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_seeds.h"
#include "util/files.h"
#include "util/text.h"
#include "zip/unzipper.h"

namespace {

// Inputs above this size are skipped. Overlapping entries are refused and an
// entry never comes out larger than announced, so what an extraction writes
// is bounded by what its compressed data inflate to: at most about 1032
// bytes per input byte (deflate's best ratio), 16 MiB for 16 KiB. Larger
// inputs would only make runs slower and disks fuller.
constexpr std::size_t kMaxInputSize = 16 * 1024;

// The passphrase of the encrypted seed (fuzz/archive_seeds.cpp).
constexpr char kPassphrase[] = "fuzz passphrase";

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "zip_extract_fuzzer: %s: %s\n", what, detail.c_str());
  std::abort();
}

std::string Describe(const portavo::ZipFailure& failure) {
  return portavo::WideToUtf8Lenient(portavo::ZipFailureKindName(failure.kind)) + " (errno " +
         std::to_string(failure.error) + ", entry " + portavo::WideToUtf8Lenient(failure.entry) +
         ", path " + portavo::WideToUtf8Lenient(failure.path) + ")";
}

// The names in `folder`, without "." and "..".
template <typename Visit>
void ForEachName(const std::string& folder, Visit visit) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    Fail("cannot list", folder);
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      visit(name);
    }
  }
  ::closedir(dir);
}

// Every entry below `folder` must be a plain file or folder (a link is
// neither: lstat does not follow it). Returns the bytes of the files.
std::uint64_t CheckTree(const std::string& folder) {
  std::uint64_t bytes = 0;
  ForEachName(folder, [&](const std::string& name) {
    const std::string path = folder + "/" + name;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      Fail("cannot stat", path);
    }
    if (S_ISDIR(info.st_mode)) {
      bytes += CheckTree(path);
    } else if (S_ISREG(info.st_mode)) {
      bytes += static_cast<std::uint64_t>(info.st_size);
    } else {
      Fail("not a plain file or folder", path);
    }
  });
  return bytes;
}

std::string Little(std::uint64_t value, int bytes) {
  std::string text;
  for (int i = 0; i < bytes; ++i) {
    text.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
  return text;
}

// The fields that the local header and the directory record of a stored
// entry share, from the flags on.
std::string StoredFields(const std::string& name, const std::string& data) {
  const auto crc = static_cast<std::uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  return Little(0, 2) + Little(0, 2) + Little(0, 2) + Little(0x5021, 2) + Little(crc, 4) +
         Little(data.size(), 4) + Little(data.size(), 4) + Little(name.size(), 2) + Little(0, 2);
}

std::string LocalEntry(const std::string& name, const std::string& data) {
  return "PK\x03\x04" + Little(20, 2) + StoredFields(name, data) + name + data;
}

// The directory record of the stored entry `name` holding `data`, whose
// local header is at `offset`.
std::string Record(const std::string& name, const std::string& data, std::uint64_t offset) {
  return "PK\x01\x02" + Little(20, 2) + Little(20, 2) + StoredFields(name, data) + Little(0, 6) +
         Little(0x20, 4) + Little(offset, 4) + name;
}

std::string Archive(const std::string& body, const std::vector<std::string>& records) {
  std::string directory;
  for (const std::string& record : records) {
    directory += record;
  }
  return body + directory + "PK\x05\x06" + Little(0, 4) + Little(records.size(), 2) +
         Little(records.size(), 2) + Little(directory.size(), 4) + Little(body.size(), 4) +
         Little(0, 2);
}

// Archives whose entries share or overlap their data, which the seeds of
// archive_seeds (written by zip writers) never have.
portavo::fuzz::Seeds MakeSeeds() {
  const std::string data = "shared data";
  const std::string inner = LocalEntry("in.txt", data);
  return {
      {"shared.zip",
       Archive(LocalEntry("a.txt", data), {Record("a.txt", data, 0), Record("b.txt", data, 0)})},
      {"nested.zip", Archive(LocalEntry("out.txt", inner),
                             {Record("out.txt", inner, 0),
                              Record("in.txt", data, LocalEntry("out.txt", "").size())})},
      {"side-by-side.zip", Archive(LocalEntry("a.txt", data) + inner,
                                   {Record("a.txt", data, 0),
                                    Record("in.txt", data, LocalEntry("a.txt", data).size())})},
  };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  portavo::fuzz::WriteSeedsIfAsked(MakeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInputSize) {
    return 0;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string base = std::string(tmp != nullptr ? tmp : "/tmp") + "/zip-fuzz-XXXXXX";
  if (::mkdtemp(base.data()) == nullptr) {
    Fail("cannot make a temporary folder", base);
  }
  const std::string archive = base + "/archive.zip";
  const std::string out = base + "/out";
  FILE* file = std::fopen(archive.c_str(), "wb");
  if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) {
    Fail("cannot write the archive", archive);
  }

  std::optional<std::uint64_t> announced;
  bool checked = false;
  bool extracted = false;
  {
    portavo::CUnzipper unzipper(portavo::Utf8ToWideLenient(archive));
    unzipper.SetPassphrase(kPassphrase);
    if (!unzipper.IsOpen()) {
      if (!unzipper.lastFailure().failed()) {
        Fail("Open failed without a failure record", archive);
      }
    } else {
      if (unzipper.lastFailure().failed()) {
        Fail("Open succeeded with a failure record", Describe(unzipper.lastFailure()));
      }
      announced = unzipper.AnnouncedSize();
      // The cheap questions of a caller before it extracts: an answer, and
      // a record that agrees with it.
      unzipper.HasEncryptedEntries();
      if (unzipper.GoToFirstEntry() &&
          unzipper.CheckPassphrase() == unzipper.lastFailure().failed()) {
        Fail("CheckPassphrase result and failure record disagree",
             Describe(unzipper.lastFailure()));
      }
      checked = unzipper.CheckEntries();
      if (checked == unzipper.lastFailure().failed()) {
        Fail("CheckEntries result and failure record disagree", Describe(unzipper.lastFailure()));
      }
      extracted = unzipper.ExtractAll(portavo::Utf8ToWideLenient(out));
      if (extracted == unzipper.lastFailure().failed()) {
        Fail("ExtractAll result and failure record disagree", Describe(unzipper.lastFailure()));
      }
      if (!checked && extracted) {
        Fail("extracted an archive whose entries failed the check", archive);
      }
    }
  }

  // The temporary folder holds the archive and, at most, the target folder.
  bool hasOut = false;
  ForEachName(base, [&](const std::string& name) {
    const std::string path = base + "/" + name;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      Fail("cannot stat", path);
    }
    if (name == "archive.zip" && S_ISREG(info.st_mode)) {
      return;
    }
    if (name == "out" && S_ISDIR(info.st_mode)) {
      hasOut = true;
      return;
    }
    Fail("written outside the target folder", path);
  });
  if (hasOut) {
    if (!checked) {
      Fail("extracted something of an archive whose entries failed the check", out);
    }
    const std::uint64_t bytes = CheckTree(out);
    // Nothing is announced when the sizes overflow 64 bits; no disk holds that.
    if (announced && bytes > *announced) {
      Fail("extracted more than the directory announced", std::to_string(bytes));
    }
  }
  portavo::DeleteFolderTree(portavo::Utf8ToWideLenient(base));
  return 0;
}
