/*
 * Reads a transfer archive and renders what it holds as text or as one JSON document. RunList
 * makes a Lister, whose Run opens the archive, checks the passphrase, records the entries, parses
 * the manifest and calls Render, in that order. Render unpacks each registry file the manifest
 * names, replays it through ListingSink into a registry in memory and walks that for both forms. A
 * step that fails leaves its sentence in reason_ and the half-built listing is dropped, so RunList
 * prints a whole listing or one error line.
 */
#include "tools/portavoctl_list.h"

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <tinyxml2.h>
#include <nlohmann/json.hpp>

#include "engine/archive_authenticity.h"
#include "engine/archive_reading.h"
#include "engine/manifest.h"
#include "engine/registry_json.h"
#include "platform/registry/registry.h"
#include "platform/registry/registry_file.h"
#include "platform/system/file_system.h"
#include "tools/portavoctl_paths.h"
#include "tools/reg_command.h"
#include "util/files.h"
#include "util/path.h"
#include "util/system_error.h"
#include "util/terminal_text.h"
#include "util/text.h"
#include "zip/unzipper.h"

namespace portavo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The server's branches are a few hundred values; a registry file past this
// is refused rather than loaded whole into memory.
constexpr std::uint64_t kMaxRegistryFileSize = 64u << 20;

std::string Utf8(std::wstring_view text) { return WideToUtf8Lenient(text); }

// Text from the archive as the text listing and the messages show it: its
// control characters escaped (util/terminal_text.h). The JSON document holds
// it as it stands; JSON escapes them itself.
std::string Shown(std::wstring_view text) { return TerminalText(text); }
std::string Shown(std::string_view utf8) { return TerminalText(utf8); }

// One archive entry as ReadEntries saw it. It is filled there by position, so the order of the
// members must match: the two sizes could be swapped without a compile error.
struct Entry {
  std::wstring name;
  std::uint64_t size = 0;
  std::uint64_t compressedSize = 0;
  std::uint32_t dosDateTime = 0;
};

// The high half is the date (7 bits of year from 1980, 4 of month, 5 of day), the low half the
// time (5 bits of hour, 6 of minute, 5 of seconds halved). 0x486248A1 splits into 0x4862, which is
// 36 + 1980, 3 and 2, and 0x48A1, which is 9, 5 and 1 * 2: "2016-03-02 09:05:02". The fields are
// not checked: 0 gives "1980-00-00 00:00:00".
std::string DosTimeText(std::uint32_t dos) {
  const std::uint32_t date = dos >> 16;
  const std::uint32_t time = dos & 0xFFFF;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", (date >> 9) + 1980, (date >> 5) & 15,
                     date & 31, time >> 11, (time >> 5) & 63, (time & 31) * 2);
}

// Words the failure so that it reads on after "cannot list 'ARCHIVE': ". The entry name comes from
// the archive and is escaped once, here, for the cases that quote it.
std::string ZipReason(const ZipFailure& failure) {
  const std::string entry = Shown(failure.entry);
  switch (failure.kind) {
    case ZipFailure::Kind::kUnreadable:
      return "it cannot be read: " + Utf8(GetSystemErrorText(failure.error, false));
    case ZipFailure::Kind::kDamaged:
      return entry.empty() ? "it is not a ZIP archive, or it is damaged"
                           : "the entry '" + entry + "' is damaged";
    case ZipFailure::Kind::kRefusedName:
      return "the entry name '" + entry + "' could lead outside the folder it is unpacked into";
    case ZipFailure::Kind::kDuplicateName:
      return "the entry '" + entry +
             "' is there twice: another entry has the same name (without regard to case, \"/\" "
             "as \"\\\")";
    case ZipFailure::Kind::kUnsupported:
      return "the entry '" + entry +
             "' is encrypted otherwise than with AES, or compressed by an unsupported method";
    case ZipFailure::Kind::kNoPassphrase:
      return std::string(archive_texts::kNeedsPassphrase);
    case ZipFailure::Kind::kWrongPassphrase:
      return std::string(archive_texts::kWrongPassphrase);
    case ZipFailure::Kind::kNoSpace:
      return "the temporary folder has no room for the entry '" + entry + "'";
    case ZipFailure::Kind::kWriteFailed:
      return "the entry '" + entry + "' cannot be unpacked into the temporary folder: " +
             Utf8(GetSystemErrorText(failure.error, false));
    default:
      return Utf8(ZipFailureKindName(failure.kind));
  }
}

// Builds the keys and values of one registry file in a registry of its own
// and remembers the keys that head a subtree, in file order.
class ListingSink final : public RegistryApplyingSink {
 public:
  using RegistryApplyingSink::RegistryApplyingSink;

  RegStatus OnKey(RegistryRoot root, std::wstring_view path) override {
    Remember(root, path);
    return RegistryApplyingSink::OnKey(root, path);
  }
  RegStatus OnValue(RegistryRoot root, std::wstring_view path,
                    const RegistryValue& value) override {
    Remember(root, path);
    return RegistryApplyingSink::OnValue(root, path, value);
  }

  const std::vector<reg_tool::KeyName>& tops() const { return tops_; }

 private:
  // Keeps out keys that an earlier top covers, since the walk from that top reaches them. After
  // "Software\X", "Software\X\Y" is skipped, while "Software\XY" becomes a top of its own: the
  // backslash added before the prefix test keeps the two apart. A top with an empty path is the
  // root itself and covers all of that root.
  void Remember(RegistryRoot root, std::wstring_view path) {
    const std::wstring folded = FoldRegistryName(path);
    for (const reg_tool::KeyName& top : tops_) {
      const std::wstring topFolded = FoldRegistryName(top.path);
      if (top.root == root &&
          (topFolded.empty() || folded == topFolded || folded.starts_with(topFolded + L"\\"))) {
        return;
      }
    }
    tops_.push_back({root, std::wstring(path)});
  }

  std::vector<reg_tool::KeyName> tops_;
};

// Appends the key at `path` and then, depth first, the keys below it to the flat array `keys`, so
// a parent stands before its children. `path` starts at the root, not at `top`. The first failure
// ends the walk with `keys` partly filled; the caller drops it.
RegStatus WalkKeys(Registry& registry, const reg_tool::KeyName& top, const std::wstring& path,
                   json& keys) {
  std::vector<RegistryValue> values;
  if (RegStatus s = registry.ListValues(top.root, path, values); s != kRegOk) {
    return s;
  }
  json key{{"key", Utf8(reg_tool::FullName(top, path))}, {"values", json::array()}};
  for (const RegistryValue& value : values) {
    key["values"].push_back({{"name", Utf8(value.name)},
                             {"type", Utf8(RegistryTypeName(value.type))},
                             {"data", RegistryDataJson(value)}});
  }
  keys.push_back(std::move(key));
  std::vector<std::wstring> subkeys;
  if (RegStatus s = registry.ListSubkeys(top.root, path, subkeys); s != kRegOk) {
    return s;
  }
  for (const std::wstring& name : subkeys) {
    if (RegStatus s = WalkKeys(registry, top, path.empty() ? name : path + L"\\" + name, keys);
        s != kRegOk) {
      return s;
    }
  }
  return kRegOk;
}

// Serves one listing: Run appends to entries_ and does not clear it, so another archive needs a
// new Lister. Apart from FindEntry, a helper that returns false or nothing has set reason_ first.
class Lister {
 public:
  Lister(const fs::path& archive, bool asJson, std::string_view passphrase)
      : archive_(archive), json_(asJson), passphrase_(passphrase) {}

  // The listing, or the reason in `reason_`.
  std::optional<std::string> Run() {
    // Held for the whole of Run, because ReadManifest and Render unpack into the folder; scratch_
    // is just its path and is of no use once Run has returned.
    PrivateTempFolder scratch;
    if (scratch.path().empty()) {
      return Fail("no private temporary folder: " +
                  Utf8(GetSystemErrorText(scratch.error(), false)));
    }
    scratch_ = scratch.path();
    switch (OpenTransferArchive(unzipper_, archive_.wstring())) {
      case ArchiveOpenFault::kNone:
        break;
      case ArchiveOpenFault::kNoEntries:
        return Fail("it holds no entries: it is no transfer archive");
      default:
        return Fail(ZipReason(unzipper_.lastFailure()));
    }
    if (!OpenWithPassphrase()) {
      return std::nullopt;
    }
    if (!ReadEntries()) {
      return std::nullopt;
    }
    tinyxml2::XMLDocument manifest;
    if (!ReadManifest(manifest)) {
      return std::nullopt;
    }
    // ReadManifest has refused a document without a root, so Render may use the pointer unchecked.
    // `manifest` owns the element and must outlive the call.
    return Render(manifest.RootElement());
  }

  const std::string& reason() const { return reason_; }

 private:
  // The listing of the archive whose manifest has `root`, in text or JSON.
  std::optional<std::string> Render(const tinyxml2::XMLElement* root) {
    const auto attribute = [root](const char* name) {
      // tinyxml2 returns null for an attribute that is not there, which must not reach the
      // std::string constructor: a missing one is listed as empty.
      const char* value = root->Attribute(name);
      return std::string(value == nullptr ? "" : value);
    };
    // Both forms are built side by side, whichever was asked for, so an archive refused in one is
    // refused in the other too.
    json document{{"archive", archive_.string()},
                  {"manifest",
                   {{"version", attribute(manifest::kVersionAttribute)},
                    {"archive", attribute(manifest::kArchiveAttribute)},
                    {"dbversion", attribute(manifest::kDbVersionAttribute)},
                    {"timestamp", attribute(manifest::kTimestampAttribute)}}},
                  {"encrypted", encrypted_},
                  {"entries", json::array()},
                  {"registry", json::array()}};
    std::ostringstream text;
    text << "archive    " << Shown(archive_.string()) << "\n"
         << "name       " << Shown(attribute(manifest::kArchiveAttribute)) << "\n"
         << "version    " << Shown(attribute(manifest::kVersionAttribute)) << "\n"
         << "dbversion  " << Shown(attribute(manifest::kDbVersionAttribute)) << "\n"
         << "timestamp  " << Shown(attribute(manifest::kTimestampAttribute)) << "\n"
         << "encrypted  " << (encrypted_ ? "yes (AES-256)" : "no") << "\n\n"
         << "entries: " << entries_.size() << "\n";
    for (const Entry& entry : entries_) {
      document["entries"].push_back({{"name", Utf8(entry.name)},
                                     {"size", entry.size},
                                     {"compressedSize", entry.compressedSize},
                                     {"modified", DosTimeText(entry.dosDateTime)}});
      text << fmt::format("  {:>12}  {}  {}\n", entry.size, DosTimeText(entry.dosDateTime),
                          Shown(entry.name));
    }
    for (const std::wstring& hive :
         ListManifestEntries(FindManifestGroup(root, manifest::kRegistry), manifest::kRegistry)) {
      json keys = json::array();
      std::ostringstream query;
      if (!ListRegistryFile(hive, keys, query)) {
        return std::nullopt;
      }
      document["registry"].push_back({{"entry", Utf8(hive)}, {"keys", std::move(keys)}});
      text << "\nregistry file " << Shown(hive) << ":\n" << query.str();
    }
    if (json_) {
      // By default the library throws on bytes that are not UTF-8; replace writes U+FFFD for them,
      // so an odd attribute or path still gives a document. Other non-ASCII text stays unescaped
      // (the third argument).
      return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    }
    return text.str();
  }

  // std::nullopt_t converts to an empty optional of whatever type, so Run can `return Fail(...)`;
  // the bool methods call it and then return false.
  std::nullopt_t Fail(std::string reason) {
    reason_ = std::move(reason);
    return std::nullopt;
  }

  // The passphrase opens an encrypted archive; a plain one needs none.
  bool OpenWithPassphrase() {
    const PassphraseOutcome outcome = CheckArchivePassphrase(unzipper_, passphrase_);
    encrypted_ = outcome.check == PassphraseCheck::kOpened;
    switch (outcome.check) {
      case PassphraseCheck::kPlain:
      case PassphraseCheck::kOpened:
      case PassphraseCheck::kNotEncrypted:  // nothing is applied: it is shown
        return true;
      case PassphraseCheck::kNeeded:
        Fail(std::string(archive_texts::kNeedsPassphrase));
        return false;
      case PassphraseCheck::kWrong:
        Fail(std::string(archive_texts::kWrongPassphrase));
        return false;
      case PassphraseCheck::kEntryMismatch:
        Fail(Shown(EntryMismatchText(outcome.entry)));
        return false;
      case PassphraseCheck::kFailed:
        break;
    }
    Fail(ZipReason(unzipper_.lastFailure()));
    return false;
  }

  // Records the entries in archive order and refuses a bad name before the manifest or a registry
  // file is unpacked. Unpack relies on both: it finds an entry by its index here and builds a path
  // from its name.
  bool ReadEntries() {
    bool more = unzipper_.GoToFirstEntry();
    while (more) {
      ZipEntryInfo info;
      if (!unzipper_.GetEntryInfo(info)) {
        // The entry that failed has no name to show, so the message gives the one before it, or ''
        // if it was the first.
        Fail("the entry after '" + (entries_.empty() ? "" : Shown(entries_.back().name)) +
             "' cannot be read");
        return false;
      }
      if (info.mixedSeparators || !IsSafeRelativeName(info.name)) {
        Fail("the entry name '" + Shown(info.name) +
             "' could lead outside the folder it is unpacked into");
        return false;
      }
      entries_.push_back({info.name, info.uncompressedSize, info.compressedSize, info.dosDateTime});
      more = unzipper_.GoToNextEntry();
    }
    return true;
  }

  // The index of the entry named `name` (without regard to the case of A-Z).
  std::optional<std::size_t> FindEntry(std::wstring_view name) const {
    const std::wstring folded = ToLowerText(name);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (ToLowerText(entries_[i].name) == folded) {
        return i;
      }
    }
    return std::nullopt;
  }

  // Unpacks entry `index` into the scratch folder; its path there.
  std::optional<fs::path> Unpack(std::size_t index) {
    // Walks from the first entry as ReadEntries did, so that `index` means the same entry: 0 takes
    // no step, 2 takes two. `at` turns false if the archive ends early, which has a message of its
    // own.
    bool at = unzipper_.GoToFirstEntry();
    for (std::size_t i = 0; at && i < index; ++i) {
      at = unzipper_.GoToNextEntry();
    }
    if (!at || !unzipper_.ExtractCurrent(scratch_.wstring())) {
      Fail(at ? ZipReason(unzipper_.lastFailure())
              : "the entry '" + Shown(entries_[index].name) + "' cannot be found again");
      return std::nullopt;
    }
    return scratch_ / fs::path(ArchiveToNativePath(entries_[index].name));
  }

  bool ReadManifest(tinyxml2::XMLDocument& manifest) {
    // There is no default below: a ManifestFault added later needs a case, or the method returns
    // false with an empty reason_.
    const ManifestReading reading =
        ReadManifestEntry(unzipper_, Utf8(scratch_.wstring()), manifest, SystemFileSystem());
    switch (reading.fault) {
      case ManifestFault::kNone:
        return true;
      case ManifestFault::kMissing:
        Fail("it holds no manifest content.xml: it is no transfer archive");
        break;
      case ManifestFault::kTooLarge:
        Fail(fmt::format("its manifest content.xml is too large ({} bytes)", reading.size));
        break;
      case ManifestFault::kUnpacked:
        Fail(ZipReason(unzipper_.lastFailure()));
        break;
      case ManifestFault::kUnreadable:
        Fail("its manifest content.xml cannot be read back");
        break;
      case ManifestFault::kNotXml:
        Fail("its manifest content.xml is not well-formed XML: " + Shown(reading.text));
        break;
      case ManifestFault::kNoRoot:
        Fail("its content.xml is not the manifest of a transfer archive (no <Velastore> root)");
        break;
      case ManifestFault::kNoArchive:
        Fail("its manifest names no archive (the attribute 'archive' is missing or empty)");
        break;
    }
    return false;
  }

  bool ListRegistryFile(const std::wstring& hive, json& keys, std::ostream& query) {
    const std::optional<std::size_t> index = FindEntry(hive);
    if (!index) {
      Fail("its manifest names the registry file '" + Shown(hive) +
           "', which the archive does not hold");
      return false;
    }
    // Tested on the size the entry gives, before the file is unpacked. The limit is 64 << 20 =
    // 67108864 bytes; a file of just that size is still listed.
    if (entries_[*index].size > kMaxRegistryFileSize) {
      Fail(fmt::format("the registry file '{}' is too large to list ({} bytes)", Shown(hive),
                       entries_[*index].size));
      return false;
    }
    const std::optional<fs::path> path = Unpack(*index);
    if (!path) {
      return false;
    }
    std::unique_ptr<Registry> registry = OpenMemoryRegistry();
    ListingSink sink(*registry);
    RegistryFileResult result;
    {
      // The inner scope closes the stream before the file is removed: Windows does not delete a
      // file that is open this way.
      std::ifstream in(*path, std::ios::binary);
      if (!in) {
        Fail("the registry file '" + Shown(hive) + "' cannot be read back");
        return false;
      }
      result = ReadRegistryFile(in, sink);
    }
    std::error_code code;
    // Removed at once, so that one registry file at a time lies unpacked. An error is ignored:
    // what is left goes with the scratch folder.
    fs::remove(*path, code);
    if (!result.ok()) {
      Fail("the registry file '" + Shown(hive) + "' is malformed" +
           (result.line != 0 ? " at line " + std::to_string(result.line) : std::string()) + ": " +
           Shown(result.message));
      return false;
    }
    reg_tool::Command command;
    // Stands for /s on the command line: Query then prints the top's whole subtree, the same keys
    // WalkKeys collects for JSON.
    command.switches.emplace(L"s", L"");
    for (const reg_tool::KeyName& top : sink.tops()) {
      if (std::optional<reg_tool::Failure> failure =
              reg_tool::Query(*registry, top, command, query, reg_tool::QueryText::kEscaped)) {
        Fail("the registry file '" + Shown(hive) + "' cannot be shown: " + Shown(failure->text));
        return false;
      }
      if (RegStatus s = WalkKeys(*registry, top, top.path, keys); s != kRegOk) {
        Fail("the registry file '" + Shown(hive) +
             "' cannot be shown: " + Utf8(RegistryErrorText(s)));
        return false;
      }
    }
    return true;
  }

  fs::path archive_;
  bool json_;
  // A view, not a copy: the caller's passphrase must outlive the Lister.
  std::string_view passphrase_;
  bool encrypted_ = false;
  fs::path scratch_;
  CUnzipper unzipper_;
  std::vector<Entry> entries_;
  std::string reason_;
};

}  // namespace

bool ArchiveIsEncrypted(const fs::path& archive) { return IsEncryptedArchive(archive.wstring()); }

int RunList(const fs::path& archive, bool asJson, std::ostream& out, std::ostream& err,
            std::string_view passphrase) {
  std::error_code code;
  // Makes the path absolute and resolves "." and ".." by text alone: in /data, "x/../Site1.zip"
  // becomes "/data/Site1.zip". If that fails, the path is used as given; the error line names it
  // as given in either case.
  const fs::path absolute = fs::absolute(archive, code).lexically_normal();
  Lister lister(code ? archive : absolute, asJson, passphrase);
  const std::optional<std::string> listing = lister.Run();
  if (!listing) {
    err << "portavoctl: cannot list '" << Shown(archive.string()) << "': " << lister.reason()
        << "\n";
    return 1;
  }
  out << *listing << std::flush;
  // Tested after the flush, so that a full disk or a closed pipe gives exit code 1 even though the
  // listing was made.
  return out ? 0 : 1;
}

}  // namespace portavo
