// The archive manifest "content.xml": an XML document that names the archive,
// records which server and database version wrote it and when, and lists the
// archive entries of each group (configuration files, saved registry
// branches, database files).
//
// The export builds it with CreateManifest, AddManifestGroup and
// AddManifestEntry and saves it with SaveManifest; the import loads it with
// LoadManifest, checks it with CheckManifest and reads each group with
// FindManifestGroup and ListManifestEntries. The functions log nothing; the
// callers report. Thread-safe as far as each document is used by one thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <tinyxml2.h>

#include "engine/entry_digest.h"
#include "platform/system/file_system.h"

namespace portavo {

class KConfigTransfer;

namespace manifest {

inline constexpr char kDeclaration[] = R"(<?xml version="1.0" encoding="UTF-8" ?>)";
inline constexpr char kRootName[] = "Velastore";
inline constexpr char kVersionAttribute[] = "version";
inline constexpr char kArchiveAttribute[] = "archive";
inline constexpr char kDbVersionAttribute[] = "dbversion";
inline constexpr char kTimestampAttribute[] = "timestamp";
inline constexpr char kDbVersion[] = "4.0.0.1";
// Of an entry element: the SHA-256 of the entry's data, 64 lower-case
// hexadecimal digits. Readers that do not know it pass it over.
inline constexpr char kSha256Attribute[] = "sha256";
// The name of the manifest in the archive and of its temporary file.
inline constexpr wchar_t kFileName[] = L"content.xml";
// A manifest lists a handful of entries; a file larger than this is refused
// before it is parsed, so a hostile archive cannot make the import read a
// huge document into memory.
inline constexpr std::size_t kMaxFileSize = 16u << 20;

// A group and the name of its entries.
struct Group {
  const char* name;
  const char* entryName;
};
inline constexpr Group kFiles{"files", "file"};
inline constexpr Group kRegistry{"registry", "hive"};
inline constexpr Group kDatabases{"databases", "database"};

}  // namespace manifest

// Clears `document`, gives it the XML declaration and the root element
// "Velastore" with the attributes "version", "archive", "dbversion"
// ("4.0.0.1") and "timestamp", in this order, and returns the root. A text
// that is not valid Unicode is written empty. Nothing when the declaration or
// root cannot be inserted.
tinyxml2::XMLElement* CreateManifest(tinyxml2::XMLDocument& document,
                                     std::wstring_view serverVersion, std::wstring_view archiveName,
                                     std::wstring_view timestamp);

// Appends an empty group element to `root` and returns it; nothing when the
// element cannot be inserted.
tinyxml2::XMLElement* AddManifestGroup(tinyxml2::XMLElement* root, const manifest::Group& group);

// Appends an entry element of the group's entry name holding `text` (UTF-8;
// written empty when it is not valid Unicode) to `groupElement`, with the
// entry's `digest` when one is given. True when the element and its text
// were inserted; false leaves no text (and, when the element could not be
// inserted, no element).
bool AddManifestEntry(tinyxml2::XMLElement* groupElement, const manifest::Group& group,
                      std::wstring_view text, const EntryDigest* digest = nullptr);

// Saves `document` to `path`, pretty-printed, UTF-8 without byte order mark,
// replacing the file. On false, `errorText` says why; the file may then be
// incomplete.
bool SaveManifest(const tinyxml2::XMLDocument& document, std::wstring_view path,
                  std::wstring& errorText);

// Loads `path` into `document`. False, with the XML library's error
// description (or the reason the file was not read) in `errorText`, when the
// file cannot be read, is larger than manifest::kMaxFileSize, or is not
// well-formed XML (nesting deeper than the library's limit included). A
// document without a root element loads; CheckManifest refuses it. What
// the file is (a regular one, and its size) is asked of `files`.
bool LoadManifest(tinyxml2::XMLDocument& document, std::wstring_view path, std::wstring& errorText,
                  FileSystem& files = SystemFileSystem());

enum class ManifestFault {
  kNone,
  // Of the archive holding it (see engine/archive_reading.h):
  kMissing,     // no entry content.xml at the top level
  kTooLarge,    // it announces more than manifest::kMaxFileSize: `size`
  kUnpacked,    // it could not be unpacked: unzipper.lastFailure() says why
  kUnreadable,  // unpacked, it could not be read back: `text`
  kNotXml,      // not well-formed XML: `text` is the XML library's reason
  // Of the document:
  kNoRoot,     // no root element <Velastore>
  kNoArchive,  // the root has no "archive" attribute, or an empty one
};

// Of a manifest loaded into `document`: kNoRoot or kNoArchive, checked in
// this order, or kNone.
ManifestFault CheckManifestRoot(const tinyxml2::XMLDocument& document);

// True when the document has a root element named exactly "Velastore" with a
// non-empty "archive" attribute and a "version" attribute (which may be
// empty) that the engine's IsVersionSupported accepts; tested in this order.
bool CheckManifest(const tinyxml2::XMLDocument& document, KConfigTransfer& engine);

// The first child element of `root` with the group's name; nothing when
// there is none (or no root).
const tinyxml2::XMLElement* FindManifestGroup(const tinyxml2::XMLElement* root,
                                              const manifest::Group& group);

// The texts of the child elements of `groupElement` that carry the group's
// entry name, in document order; other elements are passed over. An entry
// without text, or whose text is not valid UTF-8, reads as an empty text.
std::vector<std::wstring> ListManifestEntries(const tinyxml2::XMLElement* groupElement,
                                              const manifest::Group& group);

// An entry of the manifest with the digest it records.
struct ManifestEntryDigest {
  std::wstring name;  // the entry's text, as ListManifestEntries reads it
  enum class Record { kNone, kMalformed, kGiven } record = Record::kNone;
  EntryDigest digest{};  // for kGiven
};

// Every entry of the three groups (the first group element of each name),
// in document order, with its "sha256": none, one that is not 64
// hexadecimal digits (kMalformed), or the digest.
std::vector<ManifestEntryDigest> ListManifestDigests(const tinyxml2::XMLElement* root);

// The digest as the manifest writes it: 64 lower-case hexadecimal digits.
std::string DigestText(const EntryDigest& digest);

}  // namespace portavo
