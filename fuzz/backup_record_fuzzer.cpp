// Arbitrary bytes as the record of backups (backup/backups.record), which
// any user who can write the backup folder can change: read, and its lines
// resolved by name. Must end without a crash, a hang or unbounded memory,
// and every line it accepts must name a recordable backup.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/backup_record.h"
#include "fuzz/fuzz_seeds.h"
#include "platform/system/file_system.h"

namespace {

std::string RecordFolder() {
  const char* tmp = std::getenv("TMPDIR");
  const std::string folder = std::string(tmp != nullptr ? tmp : "/tmp") + "/backup-record-fuzz-" +
                             std::to_string(::getpid());
  portavo::SystemFileSystem().MakeFolder(folder, 0700);
  return folder;
}

portavo::fuzz::Seeds MakeSeeds() {
  return {
      {"plain",
       "# Backups written by Portavo\n"
       "1\t2016-03-02T09:05:03Z\t1234\tVelastoreBackup_20160302090503\t20160302090503\t"
       "VelastoreBackup_20160302090503.zip\n"},
      {"encrypted",
       "2\t2016-03-02T09:05:03Z\t99\tVelastoreBackup_20160302090503\t20160302090503\t"
       "VelastoreBackup_20160302090503_1.zip\tencrypted\n"},
      {"torn", "3\t2016-03-02T09:0"},
  };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  portavo::fuzz::WriteSeedsIfAsked(MakeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string folder = RecordFolder();
  const std::string path = folder + "/" + portavo::backup_record::kFileName;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::vector<portavo::BackupRecordEntry> entries;
  if (portavo::ReadBackupRecord(portavo::SystemFileSystem(), folder, entries) == 0) {
    for (const portavo::BackupRecordEntry& entry : portavo::LatestByName(entries)) {
      if (!portavo::IsRecordableName(entry.name, entry.archive)) {
        std::abort();
      }
    }
  }
  ::unlink(path.c_str());
  return 0;
}
