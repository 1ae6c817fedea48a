// KConfigTransfer: the transfer engine. Binds itself to one installation of
// the directory server, knows which files, registry branches and databases a
// transfer covers, and exports and imports them.
//
// Every message goes through the logger given at construction, with the
// reporting operation ("KConfigTransfer::Init") as source. Not thread-safe:
// the automation object calls it from one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/transfer_item.h"
#include "platform/clock.h"

namespace tinyxml2 {
class XMLElement;
}

namespace portavo {

class CZipper;
class KLoggerInterface;

class KConfigTransfer {
 public:
  // `logger` and `clock` are not owned and must outlive the engine. The
  // clock gives the manifest's timestamp and the backup's name.
  explicit KConfigTransfer(KLoggerInterface* logger, Clock& clock = SystemClock());

  KConfigTransfer(const KConfigTransfer&) = delete;
  KConfigTransfer& operator=(const KConfigTransfer&) = delete;

  // Binds the engine to the installation in `installFolder`, which gains a
  // trailing "/" unless it is empty or ends in "/" or "\". True when the
  // server executable exists there; its file version becomes the server
  // version. On false ("File not found '%s'." is logged) the new folder is
  // kept and the server version keeps its previous value.
  bool Init(std::wstring_view installFolder);

  // The installation folder as given to the last Init, with its trailing
  // separator; empty before the first Init.
  const std::wstring& installFolder() const { return installFolder_; }
  // "major.minor.build.revision" of the server executable, or empty.
  const std::wstring& serverVersion() const { return serverVersion_; }

  // Writes the configuration of the installation into the ZIP archive
  // `archivePath`: the configuration files, the saved registry branches and
  // the databases, then the manifest "content.xml" as the last entry. The
  // archive is written beside its target under a temporary name and moved
  // over the target only when it is complete, so a failed export leaves
  // whatever was at the target untouched and no temporary file behind. True
  // only when the complete archive is in place.
  bool Export(std::wstring_view archivePath);

  // The folder below the installation folder that holds `filePath` (native
  // separators, no trailing one), compared without regard to letter case;
  // empty for a file directly in the installation folder or outside it.
  std::wstring ArchiveFolderOf(std::wstring_view filePath) const;

  // First stage of an import, while the server still runs: unpacks the
  // archive into a new scratch folder "~mc....tmp" in the installation folder,
  // checks its manifest, checks everything the manifest lists, and writes a
  // backup archive of the current state. `scratch` is emptied at once and set
  // to the scratch folder as soon as the archive was unpacked, so that the
  // caller can remove it whatever follows. False, with nothing written
  // outside the scratch folder, when the archive cannot be opened or fully
  // unpacked (a damaged entry), its manifest is missing or refused, a group
  // is missing, an entry name is refused, a listed file is missing, or a
  // registry file writes outside the server's branches: what ImportFinal
  // would refuse half-way is refused here, before the server is stopped and
  // anything changes. A failed backup does not make it fail.
  bool ImportPrepare(std::wstring_view archivePath, std::wstring& scratch);

  // Writes a full export into installation folder +
  // "backup/VelastoreBackup_YYYYMMDDhhmmss.zip" (local time). A name already
  // taken gets a counter before ".zip" ("..._1.zip"); the name is claimed
  // exclusively, so no backup is ever replaced. The result of the export.
  bool CreateBackup();

  // Second stage, while the server is down: reads the manifest in `scratch`
  // again and applies its groups in order (configuration files, registry
  // branches, databases), then removes the scratch folder. A failing group
  // stops the import there; what was applied before stays.
  bool ImportFinal(const std::wstring& scratch);

  // The ten operations a derived engine may replace, in their fixed order.
  // The export steps add their group to the manifest root and their files to
  // the archive; the import steps apply one manifest group from the scratch
  // folder; the catalogue operations append to `list` and cannot fail.
  virtual bool ExportFiles(CZipper& zipper, tinyxml2::XMLElement* root);
  virtual bool ExportRegFile(CZipper& zipper, tinyxml2::XMLElement* root);
  virtual bool ExportDatabase(CZipper& zipper, tinyxml2::XMLElement* root);
  // Called by the manifest check with the root's "version" attribute (UTF-8).
  // This engine accepts every value, also an empty one.
  virtual bool IsVersionSupported(std::string_view version);
  virtual bool ImportFiles(const std::wstring& scratch, const tinyxml2::XMLElement* group);
  virtual bool ImportRegFile(const std::wstring& scratch, const tinyxml2::XMLElement* group);
  virtual bool ImportDbFile(const std::wstring& scratch, const tinyxml2::XMLElement* group);
  virtual void GetConfigFiles(TransferList& list);
  virtual void GetRegistryHives(TransferList& list);
  virtual void GetDatabases(TransferList& list);

  // Runs the registry tool once: with `exportKey` it saves the registry
  // branch `keyPath` with everything below it into `filePath`, replacing
  // that file; without, it loads `filePath` into the registry (`keyPath` is
  // not used). Blocks until the tool ends. True exactly when the tool ran and
  // ended with exit code 0; otherwise one warning names the command and the
  // tool's explanation (or why it could not start) and nothing else changes.
  bool ExecuteRegExe(std::wstring_view keyPath, bool exportKey, std::wstring_view filePath);

 protected:
  KLoggerInterface& logger() { return *logger_; }
  Clock& clock() { return *clock_; }

  // Destroyed only as part of the object that contains it.
  ~KConfigTransfer() = default;

 private:
  // Checks the three groups of the manifest `root` in `scratch` as the import
  // steps will apply them, logging what they would log; true when all of
  // them can be applied.
  bool CheckArchiveContents(const std::wstring& scratch, const tinyxml2::XMLElement* root);

  std::wstring serverVersion_;
  std::wstring installFolder_;
  KLoggerInterface* logger_;
  Clock* clock_;
};

// `unixSeconds` as local time (time zone and daylight saving of the system)
// formatted by the wcsftime pattern `pattern`, at most 255 characters;
// "Invalid DateTime" when the time cannot be converted or lies outside the
// years 100 to 9999.
std::wstring FormatLocalTime(std::int64_t unixSeconds, std::wstring_view pattern);

}  // namespace portavo
