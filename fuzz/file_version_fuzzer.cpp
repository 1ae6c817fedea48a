// Arbitrary bytes as an executable whose version is read: PE version
// resources and ELF version notes must be parsed without reading out of
// bounds, looping or allocating without limit.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_seeds.h"
#include "testing/pe_image.h"
#include "util/file_version.h"
#include "util/text.h"

namespace {

// The scratch file every input is written to; removed at exit.
class ScratchFile {
 public:
  ScratchFile() {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir != nullptr ? dir : "/tmp") + "/portavo-fuzz-version-" +
            std::to_string(::getpid());
  }
  ~ScratchFile() { std::remove(path_.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An ELF64 header with one PT_NOTE program header and one version note.
std::string ElfWithNote() {
  std::string elf(64 + 56 + 36, '\0');
  const auto put = [&elf](std::size_t at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      elf[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
  };
  elf.replace(0, 7, "\x7f" "ELF\x02\x01\x01");
  put(32, 64, 8);  // program headers right after the file header
  put(54, 56, 2);
  put(56, 1, 2);
  put(64, 4, 4);        // PT_NOTE
  put(64 + 8, 120, 8);  // its offset
  put(64 + 32, 36, 8);  // its size
  put(120, 8, 4);
  put(124, 16, 4);
  put(128, 1, 4);
  elf.replace(132, 8, std::string("Portavo\0", 8));
  put(140, 3, 4);
  put(144, 5, 4);
  put(148, 0, 4);
  put(152, 17, 4);
  return elf;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  portavo::fuzz::WriteSeedsIfAsked([] {
    return portavo::fuzz::Seeds{
        {"pe-version", portavo::testing::PeBuilder((3u << 16) | 5u, 1234u).bytes()},
        {"elf-note", ElfWithNote()},
    };
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ScratchFile scratch;
  std::FILE* file = std::fopen(scratch.path().c_str(), "wb");
  if (file == nullptr) {
    return 0;
  }
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  (void)portavo::GetFileVersionText(portavo::Utf8ToWideLenient(scratch.path()));
  return 0;
}
