// Arbitrary bytes as an archive, extracted into a fresh folder. Whatever the
// bytes, the extraction must end (true or false) without a crash, and nothing
// may appear outside the target folder or as a link inside it.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/files.h"
#include "util/text.h"
#include "zip/unzipper.h"

namespace {

void Fail(const char* what, const std::string& path) {
  std::fprintf(stderr, "zip_extract_fuzzer: %s: %s\n", what, path.c_str());
  std::abort();
}

// Every entry below `folder` must be a plain file or folder.
void CheckTree(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    const std::string path = folder + "/" + name;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      Fail("cannot stat", path);
    }
    if (S_ISDIR(info.st_mode)) {
      CheckTree(path);
    } else if (!S_ISREG(info.st_mode)) {
      Fail("not a plain file", path);
    }
  }
  ::closedir(dir);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = std::string(tmp != nullptr ? tmp : "/tmp") + "/zip-fuzz-XXXXXX";
  if (::mkdtemp(base.data()) == nullptr) {
    Fail("cannot make a temporary folder", base);
  }
  const std::string archive = base + "/archive.zip";
  const std::string out = base + "/out";
  if (FILE* file = std::fopen(archive.c_str(), "wb")) {
    std::fwrite(data, 1, size, file);
    std::fclose(file);
  }

  {
    portavo::CUnzipper unzipper(portavo::Utf8ToWideLenient(archive));
    if (unzipper.IsOpen()) {
      unzipper.ExtractAll(portavo::Utf8ToWideLenient(out));
    }
  }

  DIR* dir = ::opendir(base.c_str());
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && name != "archive.zip" && name != "out") {
      Fail("written outside the target folder", base + "/" + name);
    }
  }
  ::closedir(dir);
  CheckTree(out);
  portavo::DeleteFolderTree(portavo::Utf8ToWideLenient(base));
  return 0;
}
