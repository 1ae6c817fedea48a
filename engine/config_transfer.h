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

namespace tinyxml2 {
class XMLElement;
}

namespace portavo {

class CZipper;
class KLoggerInterface;

class KConfigTransfer {
 public:
  // `logger` is not owned and must outlive the engine.
  explicit KConfigTransfer(KLoggerInterface* logger);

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

  // Destroyed only as part of the object that contains it.
  ~KConfigTransfer() = default;

 private:
  std::wstring serverVersion_;
  std::wstring installFolder_;
  KLoggerInterface* logger_;
};

}  // namespace portavo
