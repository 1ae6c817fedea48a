/*
 * Builds, saves, loads and reads the XML manifest that lists an archive's files, registry branches
 * and databases. A writer calls CreateManifest, adds groups and then their entries, and ends with
 * SaveManifest; a reader calls LoadManifest, checks the root, and then lists entries or digests by
 * group. Elements belong to the tinyxml2 document, so pointers to them last only until it is
 * cleared or destroyed. Text is wide outside and UTF-8 inside the document. The functions that
 * take a root or group element accept null, so the result of one step can be passed on to the next
 * unchecked.
 */
#include "engine/manifest.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "engine/config_transfer.h"
#include "util/format.h"
#include "util/system_error.h"
#include "util/text.h"

namespace portavo {
namespace {

// unique_ptr does not call its deleter for a null pointer, so a failed open never reaches fclose.
// The result of the close is dropped here, which suits reading; SaveManifest closes by hand to see
// it.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePointer = std::unique_ptr<std::FILE, FileCloser>;

// UTF-8 of `text`; empty when the text holds no valid Unicode.
std::string ToUtf8(std::wstring_view text) {
  std::string utf8;
  if (!WideToUtf8(text, utf8)) {
    utf8.clear();
  }
  return utf8;
}

std::wstring LibraryError(const tinyxml2::XMLDocument& document) {
  const char* text = document.ErrorStr();
  // The null test matters because a string cannot be built from a null pointer.
  return Utf8ToWideLenient(text == nullptr ? "" : text);
}

// 64 hexadecimal digits (either case) into `digest`.
bool ParseDigest(std::string_view text, EntryDigest& digest) {
  // The exact length is checked first, which keeps both indexes in the loop within the text.
  if (text.size() != digest.size() * 2) {
    return false;
  }
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = HexDigitValue(static_cast<wchar_t>(text[2 * i]));
    const int low = HexDigitValue(static_cast<wchar_t>(text[2 * i + 1]));
    if (high < 0 || low < 0) {
      return false;
    }
    // The first digit is the high half: "a7" gives 10 * 16 + 7 = 167. Bytes are stored as they are
    // read, so after a failure the digest may be partly overwritten and must not be used.
    digest[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return true;
}

}  // namespace

tinyxml2::XMLElement* CreateManifest(tinyxml2::XMLDocument& document,
                                     std::wstring_view serverVersion, std::wstring_view archiveName,
                                     std::wstring_view timestamp) {
  document.Clear();
  // Parse empties the document before it reads, so the declaration has to go in before the root is
  // added.
  if (document.Parse(manifest::kDeclaration) != tinyxml2::XML_SUCCESS) {
    return nullptr;
  }
  tinyxml2::XMLNode* node = document.InsertEndChild(document.NewElement(manifest::kRootName));
  tinyxml2::XMLElement* root = node == nullptr ? nullptr : node->ToElement();
  if (root == nullptr) {
    return nullptr;
  }
  // The library copies attribute values, so the temporary strings may end with each statement. A
  // text that is not valid Unicode becomes an empty attribute; for the archive name,
  // CheckManifestRoot later refuses that.
  root->SetAttribute(manifest::kVersionAttribute, ToUtf8(serverVersion).c_str());
  root->SetAttribute(manifest::kArchiveAttribute, ToUtf8(archiveName).c_str());
  root->SetAttribute(manifest::kDbVersionAttribute, manifest::kDbVersion);
  root->SetAttribute(manifest::kTimestampAttribute, ToUtf8(timestamp).c_str());
  return root;
}

// Each call appends a new element, even if the group is already there. FindManifestGroup returns
// only the first of that name, so a group should be added once and its element reused.
tinyxml2::XMLElement* AddManifestGroup(tinyxml2::XMLElement* root, const manifest::Group& group) {
  if (root == nullptr) {
    return nullptr;
  }
  tinyxml2::XMLNode* node = root->InsertEndChild(root->GetDocument()->NewElement(group.name));
  return node == nullptr ? nullptr : node->ToElement();
}

bool AddManifestEntry(tinyxml2::XMLElement* groupElement, const manifest::Group& group,
                      std::wstring_view text, const EntryDigest* digest) {
  if (groupElement == nullptr) {
    return false;
  }
  tinyxml2::XMLDocument* document = groupElement->GetDocument();
  tinyxml2::XMLNode* node = groupElement->InsertEndChild(document->NewElement(group.entryName));
  tinyxml2::XMLElement* entry = node == nullptr ? nullptr : node->ToElement();
  if (entry == nullptr) {
    return false;
  }
  // Without a digest the attribute is left out altogether, which ListManifestDigests tells apart
  // from one that is present but malformed.
  if (digest != nullptr) {
    entry->SetAttribute(manifest::kSha256Attribute, DigestText(*digest).c_str());
  }
  // The text goes in as a text node, so the library escapes characters such as & and < when it
  // prints.
  return entry->InsertEndChild(document->NewText(ToUtf8(text).c_str())) != nullptr;
}

std::string DigestText(const EntryDigest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : digest) {
    // The high half goes first, in the order ParseDigest reads: byte 167 gives 10 and 7, written
    // "a7".
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 15]);
  }
  return text;
}

bool SaveManifest(const tinyxml2::XMLDocument& document, std::wstring_view path,
                  std::wstring& errorText) {
  errorText.clear();
  const std::string native = WideToUtf8Lenient(path);
  // Mode "w" cuts an existing file to nothing at once, so its old content is gone even if the
  // writing fails later. The "e" keeps the descriptor from being inherited by programs started
  // meanwhile.
  FilePointer file(std::fopen(native.c_str(), "wbe"));
  if (!file) {
    errorText = FormatWide(L"Cannot create '%s': %s", path, GetSystemErrorText(-1, false));
    return false;
  }
  tinyxml2::XMLPrinter printer(file.get(), /*compact=*/false);
  document.Print(&printer);
  // The library does not look at write errors; a full disk must not leave a
  // cut-off manifest that passes for a good one.
  const bool written = std::ferror(file.get()) == 0;
  // Closing flushes what is still buffered, so a write error may show only here. release() gives
  // up ownership first; otherwise the deleter would close the file a second time.
  const int closed = std::fclose(file.release());
  if (!written || closed != 0) {
    errorText = FormatWide(L"Cannot write '%s': %s", path, GetSystemErrorText(-1, false));
    return false;
  }
  return true;
}

bool LoadManifest(tinyxml2::XMLDocument& document, std::wstring_view path, std::wstring& errorText,
                  FileSystem& files) {
  errorText.clear();
  document.Clear();
  const std::string native = WideToUtf8Lenient(path);
  FilePointer file(std::fopen(native.c_str(), "rbe"));
  if (!file) {
    errorText = FormatWide(L"Cannot open '%s': %s", path, GetSystemErrorText(-1, false));
    return false;
  }
  // Asked once the file is open, so that a missing or unreadable file is
  // told by the open's own reason; a folder opens for reading here.
  FileStatus status;
  if (files.StatTarget(native, status) != 0 || status.kind != FileKind::kRegular) {
    errorText = FormatWide(L"'%s' is not a file", path);
    return false;
  }
  // The size is checked before parsing because the library reads the whole file into memory. A
  // file of exactly the maximum size is still accepted.
  if (status.size > manifest::kMaxFileSize) {
    errorText = FormatWide(L"'%s' is too large for a manifest (%lld bytes, at most %u)", path,
                           static_cast<long long>(status.size),
                           static_cast<unsigned>(manifest::kMaxFileSize));
    return false;
  }
  if (document.LoadFile(file.get()) != tinyxml2::XML_SUCCESS) {
    errorText = LibraryError(document);
    return false;
  }
  return true;
}

// Tests the root's name before its archive attribute, so a foreign XML file is told as having no
// root. An empty archive name counts as none.
ManifestFault CheckManifestRoot(const tinyxml2::XMLDocument& document) {
  const tinyxml2::XMLElement* root = document.RootElement();
  if (root == nullptr || std::strcmp(root->Name(), manifest::kRootName) != 0) {
    return ManifestFault::kNoRoot;
  }
  const char* archive = root->Attribute(manifest::kArchiveAttribute);
  if (archive == nullptr || *archive == '\0') {
    return ManifestFault::kNoArchive;
  }
  return ManifestFault::kNone;
}

bool CheckManifest(const tinyxml2::XMLDocument& document, KConfigTransfer& engine) {
  if (CheckManifestRoot(document) != ManifestFault::kNone) {
    return false;
  }
  // The root cannot be null here, since CheckManifestRoot has just passed.
  const tinyxml2::XMLElement* root = document.RootElement();
  const char* version = root->Attribute(manifest::kVersionAttribute);
  return version != nullptr && engine.IsVersionSupported(version);
}

const tinyxml2::XMLElement* FindManifestGroup(const tinyxml2::XMLElement* root,
                                              const manifest::Group& group) {
  return root == nullptr ? nullptr : root->FirstChildElement(group.name);
}

std::vector<std::wstring> ListManifestEntries(const tinyxml2::XMLElement* groupElement,
                                              const manifest::Group& group) {
  std::vector<std::wstring> entries;
  if (groupElement == nullptr) {
    return entries;
  }
  for (const tinyxml2::XMLElement* entry = groupElement->FirstChildElement(group.entryName);
       entry != nullptr; entry = entry->NextSiblingElement(group.entryName)) {
    std::wstring text;
    const char* utf8 = entry->GetText();
    // GetText gives null for an element without text. Such an entry, or one that is not valid
    // UTF-8, stays in the list as an empty string, so the count and positions still match the
    // elements.
    if (utf8 == nullptr || !Utf8ToWide(utf8, text)) {
      text.clear();
    }
    entries.push_back(std::move(text));
  }
  return entries;
}

// Entries come in a fixed order of groups, files first, then registry, then databases, whatever
// their order in the document. A null root gives an empty list.
std::vector<ManifestEntryDigest> ListManifestDigests(const tinyxml2::XMLElement* root) {
  std::vector<ManifestEntryDigest> entries;
  for (const manifest::Group* group :
       {&manifest::kFiles, &manifest::kRegistry, &manifest::kDatabases}) {
    const tinyxml2::XMLElement* groupElement = FindManifestGroup(root, *group);
    for (const tinyxml2::XMLElement* entry =
             groupElement == nullptr ? nullptr : groupElement->FirstChildElement(group->entryName);
         entry != nullptr; entry = entry->NextSiblingElement(group->entryName)) {
      ManifestEntryDigest listed;
      const char* utf8 = entry->GetText();
      if (utf8 == nullptr || !Utf8ToWide(utf8, listed.name)) {
        listed.name.clear();
      }
      // Without the attribute, the record keeps the value it was constructed with. Only a digest
      // that parses completely is marked as given, so callers should look at the record before
      // they use the digest.
      if (const char* text = entry->Attribute(manifest::kSha256Attribute)) {
        listed.record = ParseDigest(text, listed.digest) ? ManifestEntryDigest::Record::kGiven
                                                         : ManifestEntryDigest::Record::kMalformed;
      }
      entries.push_back(std::move(listed));
    }
  }
  return entries;
}

}  // namespace portavo
