// Writes the seed corpus of registry_file_fuzzer into the folder given as the
// only argument: exports of our own writer (every type, wrapped hex lists,
// non-ASCII names, nested keys) and REGEDIT4 files with deletions.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/registry/registry.h"
#include "platform/registry/registry_file.h"

namespace {

using namespace portavo;

// Binary mode keeps CR LF and the lone 0xE9 byte of the seeds unchanged. An open that fails also
// yields false, because it leaves the stream in a failed state.
bool Save(const std::string& folder, const std::string& name, const std::string& bytes) {
  std::ofstream out(folder + "/" + name, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: registry_file_seeds FUZZ_FOLDER\n";
    return 2;
  }
  // The corpus of registry_file_fuzzer inside the fuzz folder.
  const std::string folder = std::string(argv[1]) + "/registry_file_fuzzer.corpus";
  std::filesystem::create_directories(folder);
  auto registry = OpenMemoryRegistry();
  const std::wstring key = L"Software\\KELVARO\\Velastore3.5\\Server";
  std::vector<std::uint8_t> multi;
  EncodeRegistryMultiString({L"Terminal Server", L"\u00fcber"}, multi);
  std::vector<std::uint8_t> binary(120);
  for (std::size_t i = 0; i < binary.size(); ++i) {
    // Only the low eight bits are kept: index 36 gives 252, index 37 gives 259, stored as 3.
    binary[i] = static_cast<std::uint8_t>(i * 7);
  }
  // An empty name means the key's default value; the text has a backslash and quotes, which the
  // file format escapes.
  WriteRegistryString(*registry, RegistryRoot::kLocalMachine, key, L"", L"C:\\Vela \"3.5\"");
  WriteRegistryString(*registry, RegistryRoot::kLocalMachine, key, L"Path", L"%ProgramFiles%\\V",
                      kRegExpandSz);
  WriteRegistryDword(*registry, RegistryRoot::kLocalMachine, key, L"Port", 389);
  // Bit 40 lies in the upper half, so a value cut to 32 bits would come out as 0.
  registry->SetValue(RegistryRoot::kLocalMachine, key, L"Big", kRegQword,
                     EncodeRegistryQword(1ull << 40));
  registry->SetValue(RegistryRoot::kLocalMachine, key, L"Suite", kRegMultiSz, multi);
  registry->SetValue(RegistryRoot::kLocalMachine, key, L"Blob", kRegBinary, binary);
  registry->SetValue(RegistryRoot::kLocalMachine, key, L"None", kRegNone, {});
  // Set as raw bytes to get a string of one UTF-16 unit with no terminating zero.
  registry->SetValue(RegistryRoot::kLocalMachine, key, L"Raw", kRegSz, {'x', 0});
  WriteRegistryString(*registry, RegistryRoot::kCurrentUser, key + L"\\\u03a9", L"\u00e9", L"");
  registry->CreateKey(RegistryRoot::kClassesRoot, L"CLSID\\{47A8A3E7-9C7E-4204-B29A-490E6E5E1757}");

  bool ok = true;
  const std::pair<RegistryRoot, const char*> roots[] = {
      {RegistryRoot::kLocalMachine, "machine.reg"},
      {RegistryRoot::kCurrentUser, "user.reg"},
      {RegistryRoot::kClassesRoot, "classes.reg"},
  };
  for (const auto& [root, name] : roots) {
    std::ostringstream out;
    // `ok` stands last so that the other files are still written after one has failed; put first,
    // it would cut the chain short.
    ok = WriteRegistryFile(*registry, root, L"", out).ok() && Save(folder, name, out.str()) && ok;
  }
  // The byte 0xE9 is an accented e in a Western code page and not valid UTF-8 here. The hex(2)
  // list has one byte per character: 25 41 25 00 is "%A%" and its zero. The dword 0000001f is 31.
  ok = Save(folder, "regedit4.reg",
            "REGEDIT4\r\n\r\n[-HKEY_LOCAL_MACHINE\\Software\\Old]\r\n"
            "[HKEY_CURRENT_USER\\Software\\X]\r\n\"gone\"=-\r\n\"s\"=\"caf\xe9\"\r\n"
            "@=dword:0000001f\r\n\"e\"=hex(2):25,41,25,00\r\n; comment\r\n") &&
       ok;
  return ok ? 0 : 1;
}
