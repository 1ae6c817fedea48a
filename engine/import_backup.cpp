// KConfigTransfer: the backup an import writes of the current state before
// anything changes.
#include <string>

#include "contract/server_contract.h"
#include "engine/backup_record.h"
#include "engine/config_transfer.h"
#include "engine/import_internal.h"
#include "engine/import_transaction.h"
#include "logging/logger_interface.h"
#include "platform/system/file_system.h"
#include "util/format.h"
#include "util/path.h"
#include "util/text.h"

namespace portavo {

using namespace import_internal;

bool KConfigTransfer::CreateBackup(const ByteProgress& progress) {
  const std::wstring backupFolder = ConcatStrings(installFolder_, server::kBackupFolder);
  // An existing folder is fine. A folder that cannot be made is named with
  // its own reason (a full disk, say), not the missing folder's that the
  // export would give.
  const bool newFolder = !Exists(*files_, Utf8(backupFolder));
  const int folderError = files_->MakeFolder(Utf8(backupFolder), 0755);

  const std::wstring name = FormatWide(L"%s\\%s", server::kBackupFolder, BackupNameBase());
  const std::wstring base = ConcatStrings(installFolder_, ArchiveToNativePath(name));
  const std::wstring stamp = FormatLocalTime(clock_->UnixSeconds(), kBackupStampPattern);
  lastBackupPath_ = ConcatStrings(base, stamp);
  if (folderError != 0) {
    logger_->LogError(L"KConfigTransfer::CreateBackup",
                      L"Unable to create the backup folder '%s'. Reason: %s", backupFolder,
                      WriteFailureText(folderError));
    return false;
  }
  // A new folder is made durable in its parent first: a power cut after the
  // import could otherwise take the folder, and the backup with it.
  if (const int error =
          newFolder ? files_->FlushFolder(Utf8(installFolder_.empty() ? L"." : installFolder_)) : 0;
      error != 0) {
    logger_->LogError(L"KConfigTransfer::CreateBackup",
                      L"Unable to write the folder '%s'. Reason: %s", installFolder_,
                      WriteFailureText(error));
    return false;
  }
  // The archive takes the first free name from this one on; it never
  // replaces a file.
  if (!ExportArchive(lastBackupPath_, /*replace=*/false, &lastBackupPath_, progress)) {
    return false;
  }
  // The name says nothing a user could not give a file of his own: only the
  // record makes it a backup, one that is counted and chosen. Unrecorded, it
  // is no backup, and the import must not go on without one.
  std::wstring error;
  if (!RecordWrittenBackup(*files_, Utf8(lastBackupPath_), clock_->UnixSeconds(),
                           Utf8(installFolder_), error, passphrase_.view())) {
    logger_->LogError(L"KConfigTransfer::CreateBackup",
                      L"Unable to add the backup '%s' to the record of backups '%s': %s",
                      lastBackupPath_, JoinPath(backupFolder, Wide(backup_record::kFileName)),
                      error);
    WithdrawBackup(*files_, Utf8(lastBackupPath_));
    return false;
  }
  return true;
}

}  // namespace portavo
