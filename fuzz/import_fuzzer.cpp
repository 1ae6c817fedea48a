// Arbitrary bytes as the manifest of an unpacked archive, applied by
// ImportFinal to a scratch installation. Must end without a crash, a hang or
// unbounded memory, and must never write outside the installation and the
// scratch folder, whatever names the manifest lists.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/config_transfer.h"
#include "fuzz/fuzz_seeds.h"
#include "logging/logger_interface.h"
#include "util/text.h"

namespace {

namespace fs = std::filesystem;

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

class Engine final : public portavo::KConfigTransfer {
 public:
  using KConfigTransfer::KConfigTransfer;
};

void Write(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

const char kHeader[] =
    R"(<?xml version="1.0" encoding="UTF-8" ?><Velastore version="" archive="a" )"
    R"(dbversion="4.0.0.1" timestamp="20160302090503">)";

portavo::fuzz::Seeds MakeSeeds() {
  return {
      {"good", std::string(kHeader) +
                   "<files><file>config\\VelastoreServer.xml</file></files><registry><hive>"
                   "~mr1.tmp</hive></registry><databases><database>databases\\vela.db"
                   "</database></databases></Velastore>"},
      {"escape", std::string(kHeader) +
                     "<files><file>..\\escaped.txt</file><file>C:\\x</file><file>\\x</file>"
                     "</files><registry/><databases/></Velastore>"},
      {"hostile-hive", std::string(kHeader) +
                           "<files/><registry><hive>~mr2.tmp</hive></registry><databases/>"
                           "</Velastore>"},
  };
}

struct World {
  fs::path root;
  fs::path install;
  fs::path scratch;
};

World& TheWorld() {
  static World world = [] {
    const char* tmp = std::getenv("TMPDIR");
    World w;
    w.root =
        fs::path(tmp != nullptr ? tmp : "/tmp") / ("import-fuzz-" + std::to_string(::getpid()));
    w.install = w.root / "srv";
    w.scratch = w.root / "scratch";
    fs::create_directories(w.install / "config");
    fs::create_directories(w.install / "databases");
    Write(w.install / "VelaServer.exe", "server");
    // The registry tool succeeds without touching anything.
    ::setenv("PORTAVO_REG_TOOL", "/bin/true", 1);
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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& world = TheWorld();
  std::error_code error;
  fs::remove_all(world.scratch, error);
  fs::create_directories(world.scratch / "config");
  fs::create_directories(world.scratch / "databases");
  Write(world.scratch / "config/VelastoreServer.xml", "<Server/>");
  Write(world.scratch / "databases/vela.db", "db");
  Write(world.scratch / "~mr1.tmp",
        "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\KELVARO\\Velastore3.5\\Server]\r\n"
        "\"Port\"=\"389\"\r\n");
  Write(world.scratch / "~mr2.tmp", "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n");
  Write(world.scratch / "content.xml", std::string(reinterpret_cast<const char*>(data), size));

  QuietLogger logger;
  Engine engine(&logger);
  engine.Init(world.install.wstring());
  engine.ImportFinal(world.scratch.wstring());

  // Nothing may appear beside the installation and the scratch folder.
  for (const auto& entry : fs::directory_iterator(world.root)) {
    if (entry.path() != world.install && entry.path() != world.scratch) {
      std::fprintf(stderr, "import wrote outside the installation: %s\n", entry.path().c_str());
      std::abort();
    }
  }
  return 0;
}
