/*
 * Opens a transfer archive and gets its manifest out, reporting each failure as a fault code for
 * the caller to word. OpenTransferArchive comes first, since it checks the directory before
 * anything is written to disk; ReadManifestEntry then works on the same unzipper and unpacks the
 * one entry it needs.
 */
#include "engine/archive_reading.h"

#include <utility>

#include "util/path.h"
#include "util/text.h"

namespace portavo {

bool IsEncryptedArchive(std::wstring_view path) {
  CUnzipper unzipper;
  // An unreadable directory gives no answer, which counts as not encrypted.
  return unzipper.Open(path) && unzipper.HasEncryptedEntries().value_or(false);
}

ArchiveOpenFault OpenTransferArchive(CUnzipper& unzipper, std::wstring_view path,
                                     std::uint64_t* announced) {
  if (!unzipper.Open(path)) {
    return ArchiveOpenFault::kUnopened;
  }
  if (unzipper.EntryCount() == 0) {
    return ArchiveOpenFault::kNoEntries;
  }
  if (!unzipper.CheckEntries()) {
    return ArchiveOpenFault::kBadEntries;
  }
  if (announced != nullptr) {
    const std::optional<std::uint64_t> size = unzipper.AnnouncedSize();
    if (!size) {
      return ArchiveOpenFault::kTooLarge;
    }
    *announced = *size;
  }
  return ArchiveOpenFault::kNone;
}

ManifestReading ReadManifestEntry(CUnzipper& unzipper, const std::string& scratchFolder,
                                  tinyxml2::XMLDocument& document, FileSystem& files) {
  ManifestReading reading;
  const std::wstring wanted = ToLowerText(manifest::kFileName);
  std::optional<ZipEntryInfo> entry;
  for (bool more = unzipper.GoToFirstEntry(); more; more = unzipper.GoToNextEntry()) {
    ZipEntryInfo info;
    // An entry whose details cannot be read is passed over, as is a folder of the manifest's name.
    if (unzipper.GetEntryInfo(info) && !info.isFolder && ToLowerText(info.name) == wanted) {
      entry = std::move(info);
      break;  // the current entry is the manifest
    }
  }
  if (!entry) {
    reading.fault = ManifestFault::kMissing;
    return reading;
  }
  reading.size = entry->uncompressedSize;
  // Tested on the announced size before unpacking, so that an oversized manifest never reaches the
  // scratch folder.
  if (reading.size > manifest::kMaxFileSize) {
    reading.fault = ManifestFault::kTooLarge;
    return reading;
  }
  if (!unzipper.ExtractCurrent(Utf8ToWideLenient(scratchFolder))) {
    reading.fault = ManifestFault::kUnpacked;
    return reading;
  }
  // Uses the entry's own spelling of the name, which may differ in case from the one searched for.
  const std::string unpacked = JoinNativePath(scratchFolder, WideToUtf8Lenient(entry->name));
  const bool loaded = LoadManifest(document, Utf8ToWideLenient(unpacked), reading.text, files);
  // Removed before the result is looked at, so that a failed load leaves no file behind either.
  files.Remove(unpacked);
  if (!loaded) {
    // An error in the document means the text was read but did not parse; without one, reading it
    // failed.
    reading.fault = document.Error() ? ManifestFault::kNotXml : ManifestFault::kUnreadable;
    return reading;
  }
  reading.fault = CheckManifestRoot(document);
  return reading;
}

}  // namespace portavo
