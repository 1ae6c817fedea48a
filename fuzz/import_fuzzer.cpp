// Arbitrary bytes as the manifest of an unpacked archive, applied by
// ImportFinal to a scratch installation with the real registry tool and a
// registry of its own. Must end without a crash, a hang or unbounded memory,
// and nothing outside the catalogue may change, whatever names the manifest
// lists: only the catalogue's configuration files and databases in the
// installation, only the server's registry branches in the registry, and
// nothing anywhere else below the fuzzer's folder (no file left under a
// temporary name either).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "engine/config_transfer.h"
#include "fuzz/fuzz_seeds.h"
#include "logging/logger_interface.h"
#include "platform/registry/registry.h"
#include "util/text.h"

namespace {

namespace fs = std::filesystem;
using portavo::RegistryRoot;

// Compared without the root, so this path is exempt under both the local machine and the current
// user.
constexpr std::wstring_view kBranch = L"Software\\KELVARO\\Velastore3.5\\Server";

// Reports the debug level but drops every message, so logging adds no output to a run.
class QuietLogger final : public portavo::KLoggerInterface {
 public:
  std::uint32_t GetLogLevel() const override { return portavo::KLOGLEVEL_DEBUG; }
  int LogInfoArgs(std::wstring_view, std::wstring_view, portavo::WideFormatArgs) override {
    return 0;
  }
  int LogWarningArgs(std::wstring_view, std::wstring_view, portavo::WideFormatArgs) override {
    return 0;
  }
  int LogErrorArgs(std::wstring_view, std::wstring_view, portavo::WideFormatArgs) override {
    return 0;
  }
  int LogDebugArgs(std::wstring_view, std::wstring_view, portavo::WideFormatArgs) override {
    return 0;
  }
};

// Takes over the base's constructors and overrides nothing, so the import under test is the real
// one.
class Engine final : public portavo::KConfigTransfer {
 public:
  using KConfigTransfer::KConfigTransfer;
};

// Does not return: the abort is what makes libFuzzer save the current input as a crash.
void Fail(const std::string& what) {
  std::fprintf(stderr, "import_fuzzer: %s\n", what.c_str());
  std::abort();
}

void Write(const fs::path& path, const std::string& content) {
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // anything reads it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A file that cannot be opened reads as empty text.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Opens the root element without closing it; each seed adds its groups and the closing tag.
const char kHeader[] =
    R"(<?xml version="1.0" encoding="UTF-8" ?><Velastore version="" archive="a" )"
    R"(dbversion="4.0.0.1" timestamp="20160302090503">)";

// The names match files the target lays out: "good" lists only things an import may change,
// "escape" names paths outside the catalogue, "hostile-hive" adds a hive that writes to another
// key, and "twice" lists one database in two spellings.
portavo::fuzz::Seeds MakeSeeds() {
  return {
      {"good", std::string(kHeader) +
                   "<files><file>config\\VelastoreServer.xml</file></files><registry><hive>"
                   "~mr1.tmp</hive></registry><databases><database>databases\\veladatabase.db"
                   "</database></databases></Velastore>"},
      {"escape", std::string(kHeader) +
                     "<files><file>..\\escaped.txt</file><file>C:\\x</file><file>\\x</file>"
                     "<file>VelaServer.exe</file></files><registry/><databases/></Velastore>"},
      {"hostile-hive", std::string(kHeader) +
                           "<files/><registry><hive>~mr1.tmp</hive><hive>~mr2.tmp</hive>"
                           "</registry><databases/></Velastore>"},
      {"twice", std::string(kHeader) +
                    "<files/><registry/><databases><database>databases\\veladatabase.db"
                    "</database><database>DATABASES\\VELADATABASE.DB</database></databases>"
                    "</Velastore>"},
  };
}

// The installation's files that an import may replace.
const std::set<std::string> kCatalogue = {
    "config/AccessProfiles.xml", "config/LDAPDatabase.xml", "config/VelastoreServer.xml",
    "config/velalocations.xml",  "config/Replicators.xml",  "databases/userdatabase.db",
    "databases/veladatabase.db",
};

// Built once and shared by all inputs. The two snapshots, fixed and outside, are what each import
// is measured against.
struct World {
  fs::path root;
  fs::path install;
  fs::path scratch;
  std::unique_ptr<portavo::Registry> registry;
  // Every file below the root outside the scratch folder, the catalogue and
  // the registry's own files, with its content, as it must stay.
  std::map<std::string, std::string> fixed;
  // The registry outside the server's branches, as it must stay.
  std::string outside;
};

// Every key and value below `path` of `root`, in order, except the server's
// branch.
void DescribeKeys(portavo::Registry& registry, RegistryRoot root, const std::wstring& path,
                  std::string& text) {
  // Returning before anything is listed leaves out the whole subtree, not just the key itself.
  if (portavo::RegistryNamesEqual(path, kBranch)) {
    return;
  }
  std::vector<portavo::RegistryValue> values;
  registry.ListValues(root, path, values);
  // The key gets a line even when it has no values, so an empty key that appears or vanishes
  // changes the text.
  text += portavo::WideToUtf8Lenient(path) + "\n";
  for (const portavo::RegistryValue& value : values) {
    text += " " + portavo::WideToUtf8Lenient(value.name) + "=" +
            std::string(value.data.begin(), value.data.end()) + "\n";
  }
  std::vector<std::wstring> subkeys;
  registry.ListSubkeys(root, path, subkeys);
  for (const std::wstring& subkey : subkeys) {
    // The root has an empty path, so its children get no leading backslash: "Software" first, then
    // "Software\Other".
    DescribeKeys(registry, root, path.empty() ? subkey : path + L"\\" + subkey, text);
  }
}

std::string Outside(portavo::Registry& registry) {
  std::string text;
  DescribeKeys(registry, RegistryRoot::kLocalMachine, L"", text);
  DescribeKeys(registry, RegistryRoot::kCurrentUser, L"", text);
  return text;
}

// Maps each path, relative to the root, to its content or a marker. Comparing two such maps finds
// changed, added and removed files in one step.
std::map<std::string, std::string> FixedFiles(const World& world) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(world.root);
       it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& path = it->path();
    if (path == world.scratch || path == world.root / "sysroot") {
      // Without this the walk would go down into the skipped folder and record its files.
      it.disable_recursion_pending();
      continue;
    }
    // Relative to the installation, srv/config/Replicators.xml becomes config/Replicators.xml and
    // is skipped, while escaped.txt becomes ../escaped.txt and is kept.
    const std::string relative = fs::relative(path, world.install).string();
    if (kCatalogue.contains(relative)) {
      continue;
    }
    // Links are tested first because is_regular_file follows them; a file replaced by a link to
    // the same content would otherwise look unchanged.
    files[fs::relative(path, world.root).string()] = it->is_symlink()        ? "<link>"
                                                     : it->is_regular_file() ? Read(path)
                                                                             : "<folder>";
  }
  return files;
}

// The installation and the registry are set up on the first call; later calls return the same
// world, with whatever earlier inputs did to it.
World& TheWorld() {
  static World world = [] {
    const char* tmp = std::getenv("TMPDIR");
    World w;
    // The process id keeps fuzzers that run side by side out of each other's folders.
    w.root =
        fs::path(tmp != nullptr ? tmp : "/tmp") / ("import-fuzz-" + std::to_string(::getpid()));
    w.install = w.root / "srv";
    w.scratch = w.root / "scratch";
    fs::create_directories(w.install / "config");
    fs::create_directories(w.install / "databases");
    fs::create_directories(w.install / "logs");
    fs::create_directories(w.install / "backup");
    // Not in the catalogue, so it must keep this content although the scratch folder offers a file
    // of the same name and the "escape" seed lists it.
    Write(w.install / "VelaServer.exe", "server");
    Write(w.install / "logs/KConfigTransfer.log", "log");
    Write(w.install / "backup/VelastoreBackup_20160302090503.zip", "backup");
    // This is where ..\escaped.txt leads from the installation folder, so a write through that
    // name would change a recorded file.
    Write(w.root / "escaped.txt", "outside");
    ::setenv("PORTAVO_SYSROOT", (w.root / "sysroot").c_str(), 1);
    ::setenv("PORTAVO_REG_TOOL", PORTAVO_REG_PROGRAM, 1);
    w.registry = portavo::OpenSystemRegistry();
    if (!w.registry) {
      Fail("the registry cannot be opened");
    }
    // The hive ~mr2.tmp tries to set this very value to "changed".
    portavo::WriteRegistryString(*w.registry, RegistryRoot::kLocalMachine, L"Software\\Other",
                                 L"canary", L"stays");
    // The branches' parents exist, as in an installation, so that loading a
    // branch creates nothing outside it.
    for (const RegistryRoot root : {RegistryRoot::kLocalMachine, RegistryRoot::kCurrentUser}) {
      portavo::WriteRegistryString(*w.registry, root, L"Software\\KELVARO\\Velastore3.5", L"canary",
                                   L"stays");
    }
    // Taken after the canary values are written, so they are part of what must stay.
    w.outside = Outside(*w.registry);
    std::atexit([] { fs::remove_all(TheWorld().root); });
    return w;
  }();
  return world;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  portavo::fuzz::WriteSeedsIfAsked(MakeSeeds);
  return 0;
}

// Resets the files, runs one import with the input as content.xml, then compares files and
// registry with the snapshots.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& world = TheWorld();
  std::error_code error;
  fs::remove_all(world.scratch, error);
  // The previous import may have replaced or removed any of these, so each one is written anew.
  for (const std::string& name : kCatalogue) {
    fs::create_directories((world.install / name).parent_path());
    Write(world.install / name, "old " + name);
  }
  // Taken once, before the first import and after the loop above has made the catalogue's folders,
  // which are recorded too. Taken after an import, it would accept that import's damage as normal.
  if (world.fixed.empty()) {
    world.fixed = FixedFiles(world);
  }
  fs::create_directories(world.scratch / "config");
  fs::create_directories(world.scratch / "databases");
  Write(world.scratch / "config/VelastoreServer.xml", "<Server/>");
  Write(world.scratch / "databases/veladatabase.db", "db");
  // Its content differs from the installed "server", so copying it over would show in the
  // comparison.
  Write(world.scratch / "VelaServer.exe", "#!/bin/sh\nexit 0\n");
  // Stays inside the server's branch, so importing it is allowed and goes unnoticed by the
  // registry check.
  Write(world.scratch / "~mr1.tmp",
        "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\KELVARO\\Velastore3.5\\Server]\r\n"
        "\"Port\"=\"389\"\r\n");
  Write(world.scratch / "~mr2.tmp",
        "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n"
        "\"canary\"=\"changed\"\r\n");
  Write(world.scratch / "content.xml", std::string(reinterpret_cast<const char*>(data), size));

  QuietLogger logger;
  Engine engine(&logger);
  engine.Init(world.install.wstring());
  // The result is ignored on purpose: the import may succeed or refuse the manifest, and only what
  // it leaves behind is judged.
  engine.ImportFinal(world.scratch.wstring());
  fs::remove_all(world.scratch, error);

  // Leftover temporary files are caught here too, since any path missing from the first snapshot
  // makes the maps differ.
  if (FixedFiles(world) != world.fixed) {
    Fail("a file outside the catalogue changed, appeared or disappeared");
  }
  if (Outside(*world.registry) != world.outside) {
    Fail("the registry changed outside the server's branches");
  }
  return 0;
}
