// transfer_probe: the transfer engine from the command line, for the check
// that archives travel between the systems (scripts/archives-both-ways).
// Test-only.
//
//   transfer_probe setup INSTALL_DIR            a small installation, and
//                                               both server branches filled
//   transfer_probe fresh INSTALL_DIR            the least an import accepts
//                                               (its backup needs the main
//                                               database and the machine
//                                               branch), each of which the
//                                               archive replaces
//   transfer_probe export INSTALL_DIR ARCHIVE [PASSPHRASE_FILE]
//                                               KConfigTransfer's Export
//   transfer_probe import INSTALL_DIR ARCHIVE [PASSPHRASE_FILE]
//                                               ImportPrepare and ImportFinal
//   transfer_probe check INSTALL_DIR            the installation's files and
//                                               both branches, as text
//
// The registry is the system's (on POSIX the one of PORTAVO_SYSROOT), and so
// is the registry tool (portavo-reg beside the program, or PORTAVO_REG_TOOL).
// What setup writes says which system wrote it, so that an installation
// imported on the other system can be told from one set up there. The check
// text is the same on both systems for the same installation: relative paths
// with "/", file contents and registry data in hexadecimal, keys and values
// in the registry's order, and nothing of backups, logs or the server program.
// With PASSPHRASE_FILE the engine's passphrase is that file's bytes (UTF-8 on
// both systems, one trailing line end left out): the export encrypts with
// it, the import opens the archive with it.
// Exit code 0 on success; 1 with the engine's messages on standard error;
// 2 for a call it does not know.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "engine/config_transfer.h"
#include "platform/registry/registry.h"
#include "platform/system/secret.h"
#include "testing/recording_logger.h"
#include "util/text.h"

namespace portavo {
namespace {

namespace fs = std::filesystem;

constexpr std::wstring_view kServerBranch = L"Software\\KELVARO\\Velastore3.5\\Server";
constexpr RegistryRoot kRoots[] = {RegistryRoot::kLocalMachine, RegistryRoot::kCurrentUser};

#ifdef _WIN32
constexpr std::string_view kOrigin = "Windows";
#else
constexpr std::string_view kOrigin = "POSIX";
#endif

class Engine final : public KConfigTransfer {
 public:
  using KConfigTransfer::KConfigTransfer;
};

bool WriteWholeFile(const fs::path& path, std::string_view content) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.string().c_str());
  }
  return static_cast<bool>(out);
}

std::string ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Bytes that do not compress, and every byte value, the same on each run.
std::string DatabaseBytes(std::size_t size) {
  std::string bytes;
  bytes.reserve(size + 256);
  for (int value = 0; value < 256; ++value) {
    bytes.push_back(static_cast<char>(value));
  }
  std::uint32_t state = 0x2545F491u;
  while (bytes.size() < size + 256) {
    state = state * 1664525u + 1013904223u;
    bytes.push_back(static_cast<char>(state >> 24));
  }
  return bytes;
}

bool Succeeded(RegStatus status, std::wstring_view what) {
  if (status != kRegOk) {
    std::fprintf(stderr, "registry: %s failed with %d\n", WideToUtf8Lenient(what).c_str(),
                 static_cast<int>(status));
  }
  return status == kRegOk;
}

bool DeleteServerBranches(Registry& registry) {
  bool ok = true;
  for (const RegistryRoot root : kRoots) {
    const RegStatus status = registry.DeleteKey(root, kServerBranch);
    ok = (status == kRegNotFound || Succeeded(status, L"deleting a server branch")) && ok;
  }
  return ok;
}

std::unique_ptr<Registry> OpenRegistry() {
  RegStatus status = kRegOk;
  std::unique_ptr<Registry> registry = OpenSystemRegistry(&status);
  if (!registry) {
    std::fprintf(stderr, "the registry cannot be opened (%d)\n", static_cast<int>(status));
  }
  return registry;
}

bool WriteServerProgram(const fs::path& install) {
  return WriteWholeFile(install / "VelaServer.exe", "server");
}

int Fresh(const fs::path& install) {
  const std::unique_ptr<Registry> registry = OpenRegistry();
  return registry && WriteServerProgram(install) &&
                 WriteWholeFile(install / "databases" / "veladatabase.db", "fresh") &&
                 DeleteServerBranches(*registry) &&
                 Succeeded(WriteRegistryString(*registry, RegistryRoot::kLocalMachine,
                                               kServerBranch, L"Port", L"0"),
                           L"setting the port")
             ? 0
             : 1;
}

// One value that setup writes.
struct Value {
  std::wstring name;
  std::uint32_t type;
  std::vector<std::uint8_t> data;
};

std::vector<std::uint8_t> StringData(std::wstring_view text) {
  std::vector<std::uint8_t> data;
  EncodeRegistryString(text, data);
  return data;
}

int Setup(const fs::path& install) {
  const std::string origin(kOrigin);
  const bool filesWritten =
      WriteServerProgram(install) &&
      // UTF-8 and CRLF line ends, which no system may translate.
      WriteWholeFile(install / "config" / "VelastoreServer.xml",
                     "<Server port=\"389\" origin=\"" + origin +
                         "\">\r\n  <Site name=\"Z\xC3\xBCrich \xE2\x98\xBA\"/>\r\n</Server>\r\n") &&
      WriteWholeFile(install / "config" / "Replicators.xml",
                     "<Replicators>\n  <Replicator host=\"b.example\" from=\"" + origin +
                         "\"/>\n</Replicators>\n") &&
      WriteWholeFile(install / "databases" / "veladatabase.db", DatabaseBytes(70000)) &&
      WriteWholeFile(install / "databases" / "userdatabase.db",
                     std::string("user\0\r\n\x1A\xFF", 9) + origin);
  if (!filesWritten) {
    return 1;
  }

  const std::unique_ptr<Registry> registry = OpenRegistry();
  if (!registry || !DeleteServerBranches(*registry)) {
    return 1;
  }
  const std::wstring originText = Utf8ToWideLenient(origin);
  std::vector<std::uint8_t> hosts;
  EncodeRegistryMultiString({L"a.example", L"b.example", L"\u00E9t\u00E9.example"}, hosts);
  std::vector<std::uint8_t> key;
  for (int i = 0; i < 100; ++i) {
    key.push_back(static_cast<std::uint8_t>(i * 7 + 3));
  }
  const std::wstring replication = std::wstring(kServerBranch) + L"\\Replication";
  const struct {
    RegistryRoot root;
    std::wstring key;
    Value value;
  } values[] = {
      {RegistryRoot::kLocalMachine,
       std::wstring(kServerBranch),
       {L"", kRegSz, StringData(L"Velastore")}},
      {RegistryRoot::kLocalMachine,
       std::wstring(kServerBranch),
       {L"Port", kRegSz, StringData(L"389")}},
      {RegistryRoot::kLocalMachine,
       std::wstring(kServerBranch),
       {L"Origin", kRegSz, StringData(originText)}},
      {RegistryRoot::kLocalMachine,
       std::wstring(kServerBranch),
       {L"Site", kRegSz, StringData(L"Z\u00FCrich \u263A \U0001F600")}},
      {RegistryRoot::kLocalMachine,
       std::wstring(kServerBranch),
       {L"Quote \"and\\ back", kRegSz, StringData(L"C:\\Vela \"quoted\"")}},
      {RegistryRoot::kLocalMachine,
       std::wstring(kServerBranch),
       {L"Empty", kRegSz, StringData(L"")}},
      {RegistryRoot::kLocalMachine,
       std::wstring(kServerBranch),
       {L"Home", kRegExpandSz, StringData(L"%SystemRoot%\\Vela")}},
      {RegistryRoot::kLocalMachine, std::wstring(kServerBranch), {L"Hosts", kRegMultiSz, hosts}},
      {RegistryRoot::kLocalMachine,
       std::wstring(kServerBranch),
       {L"MaxConnections", kRegDword, EncodeRegistryDword(0x12345678u)}},
      {RegistryRoot::kLocalMachine,
       std::wstring(kServerBranch),
       {L"Serial", kRegQword, EncodeRegistryQword(0x0123456789ABCDEFull)}},
      {RegistryRoot::kLocalMachine, std::wstring(kServerBranch), {L"Key", kRegBinary, key}},
      {RegistryRoot::kLocalMachine, replication, {L"Enabled", kRegDword, EncodeRegistryDword(1)}},
      {RegistryRoot::kLocalMachine,
       replication + L"\\Peers\\b.example",
       {L"Weight", kRegDword, EncodeRegistryDword(7)}},
      {RegistryRoot::kCurrentUser,
       std::wstring(kServerBranch),
       {L"Layout", kRegSz, StringData(L"wide")}},
      {RegistryRoot::kCurrentUser,
       std::wstring(kServerBranch),
       {L"Origin", kRegSz, StringData(originText)}},
      {RegistryRoot::kCurrentUser,
       std::wstring(kServerBranch) + L"\\Columns",
       {L"Width", kRegDword, EncodeRegistryDword(120)}},
  };
  for (const auto& entry : values) {
    if (!Succeeded(registry->SetValue(entry.root, entry.key, entry.value.name, entry.value.type,
                                      entry.value.data),
                   L"setting " + entry.key + L"\\" + entry.value.name)) {
      return 1;
    }
  }
  // A key without values travels too.
  return Succeeded(registry->CreateKey(RegistryRoot::kLocalMachine, replication + L"\\Empty"),
                   L"creating an empty key")
             ? 0
             : 1;
}

std::string Hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text.push_back(kDigits[data[i] >> 4]);
    text.push_back(kDigits[data[i] & 0xF]);
  }
  return text;
}

// The content in lines of 32 bytes, so that a difference shows where it is.
void PrintBytes(std::string& out, const std::uint8_t* data, std::size_t size) {
  for (std::size_t at = 0; at < size; at += 32) {
    out += "  " + Hex(data + at, std::min<std::size_t>(32, size - at)) + "\n";
  }
}

bool PrintKey(std::string& out, Registry& registry, RegistryRoot root, const std::wstring& path) {
  std::vector<RegistryValue> values;
  std::vector<std::wstring> subkeys;
  if (!Succeeded(registry.ListValues(root, path, values), L"listing " + path) ||
      !Succeeded(registry.ListSubkeys(root, path, subkeys), L"listing " + path)) {
    return false;
  }
  out += "key " + WideToUtf8Lenient(RegistryRootShortName(root)) + "\\" + WideToUtf8Lenient(path) +
         "\n";
  for (const RegistryValue& value : values) {
    out += "value \"" + WideToUtf8Lenient(value.name) + "\" type " + std::to_string(value.type) +
           " size " + std::to_string(value.data.size()) + "\n";
    PrintBytes(out, value.data.data(), value.data.size());
  }
  for (const std::wstring& subkey : subkeys) {
    if (!PrintKey(out, registry, root, path + L"\\" + subkey)) {
      return false;
    }
  }
  return true;
}

int Check(const fs::path& install) {
  std::string out;
  std::vector<std::string> names;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(install, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string relative = fs::relative(it->path(), install).generic_string();
    if (it->is_directory() && (relative == "backup" || relative == "logs")) {
      it.disable_recursion_pending();
      continue;
    }
    if (relative != "VelaServer.exe") {
      names.push_back(relative + (it->is_directory() ? "/" : ""));
    }
  }
  if (error) {
    std::fprintf(stderr, "cannot list %s: %s\n", install.string().c_str(), error.message().c_str());
    return 1;
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name.back() == '/') {
      out += "folder " + name + "\n";
      continue;
    }
    const std::string content = ReadWholeFile(install / fs::path(name).make_preferred());
    out += "file " + name + " size " + std::to_string(content.size()) + "\n";
    PrintBytes(out, reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  }

  const std::unique_ptr<Registry> registry = OpenRegistry();
  if (!registry) {
    return 1;
  }
  for (const RegistryRoot root : kRoots) {
    const RegStatus exists = registry->KeyExists(root, kServerBranch);
    if (exists == kRegNotFound) {
      out += "no key " + WideToUtf8Lenient(RegistryRootShortName(root)) + "\\" +
             WideToUtf8Lenient(kServerBranch) + "\n";
    } else if (!Succeeded(exists, L"looking for a server branch") ||
               !PrintKey(out, *registry, root, std::wstring(kServerBranch))) {
      return 1;
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// The bytes of `file` without one trailing line end ("\n" or "\r\n"), into
// `passphrase`.
bool ReadPassphrase(const fs::path& file, SecretText& passphrase) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read the passphrase file %s\n", file.string().c_str());
    return false;
  }
  for (char byte = 0; in.get(byte);) {
    passphrase.Append(byte);
  }
  if (passphrase.view().ends_with('\n')) {
    passphrase.Truncate(passphrase.size() - 1);
    if (passphrase.view().ends_with('\r')) {
      passphrase.Truncate(passphrase.size() - 1);
    }
  }
  return true;
}

// Runs `transfer` on an engine bound to `install`, with the passphrase of
// `passphraseFile` when one is named; the engine's messages go to standard
// error, each with its kind and source.
template <typename Transfer>
int RunEngine(const fs::path& install, const fs::path& passphraseFile, Transfer transfer) {
  testing::RecordingLogger logger;
  Engine engine(&logger);
  if (!passphraseFile.empty()) {
    SecretText passphrase;
    if (!ReadPassphrase(passphraseFile, passphrase)) {
      return 1;
    }
    engine.SetPassphrase(std::move(passphrase));
  }
  const bool done = engine.Init(fs::absolute(install).wstring()) && transfer(engine);
  for (const testing::RecordedMessage& message : logger.messages()) {
    const char* kind = message.kind == KLogKind::kError     ? "error"
                       : message.kind == KLogKind::kWarning ? "warning"
                       : message.kind == KLogKind::kInfo    ? "info"
                                                            : "debug";
    std::fprintf(stderr, "%s %s: %s\n", kind, WideToUtf8Lenient(message.source).c_str(),
                 WideToUtf8Lenient(message.text).c_str());
  }
  return done ? 0 : 1;
}

int Export(const fs::path& install, const fs::path& archive, const fs::path& passphraseFile) {
  return RunEngine(install, passphraseFile, [&archive](Engine& engine) {
    return engine.Export(fs::absolute(archive).wstring());
  });
}

int Import(const fs::path& install, const fs::path& archive, const fs::path& passphraseFile) {
  return RunEngine(install, passphraseFile, [&archive](Engine& engine) {
    std::wstring scratch;
    if (!engine.ImportPrepare(fs::absolute(archive).wstring(), scratch)) {
      if (!scratch.empty()) {
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
      }
      return false;
    }
    return engine.ImportFinal(scratch);
  });
}

int Usage() {
  std::fputs(
      "usage: transfer_probe setup|fresh|check INSTALL_DIR\n"
      "       transfer_probe export|import INSTALL_DIR ARCHIVE [PASSPHRASE_FILE]\n",
      stderr);
  return 2;
}

}  // namespace
}  // namespace portavo

int main(int argc, char** argv) {
#ifdef _WIN32
  // The check text is compared byte for byte with the other system's.
  ::_setmode(::_fileno(stdout), _O_BINARY);
#endif
  if (argc < 3) {
    return portavo::Usage();
  }
  const std::string_view command = argv[1];
  const std::filesystem::path install = argv[2];
  if (argc == 3 && command == "setup") {
    return portavo::Setup(install);
  }
  if (argc == 3 && command == "fresh") {
    return portavo::Fresh(install);
  }
  if (argc == 3 && command == "check") {
    return portavo::Check(install);
  }
  const std::filesystem::path passphraseFile = argc == 5 ? argv[4] : "";
  if ((argc == 4 || argc == 5) && command == "export") {
    return portavo::Export(install, argv[3], passphraseFile);
  }
  if ((argc == 4 || argc == 5) && command == "import") {
    return portavo::Import(install, argv[3], passphraseFile);
  }
  return portavo::Usage();
}
