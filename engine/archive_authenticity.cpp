/*
 * Decides whether a passphrase opens an archive and whether the unpacked entries are those its
 * manifest lists. The passphrase check walks the directory and asks only the entries' verifiers;
 * the digest check works afterwards on digests already computed, first from manifest to entries
 * and then back. Both stop at the first entry that settles the matter and return its name for
 * EntryMismatchText.
 */
#include "engine/archive_authenticity.h"

#include <algorithm>
#include <map>

#include "platform/registry/registry.h"
#include "util/format.h"
#include "util/path.h"
#include "util/text.h"

namespace portavo {

namespace {

// A name as the import matches names: "\" separators, case folded.
std::wstring MatchName(std::wstring_view name) {
  // The round trip through the native form brings both kinds of separator to one spelling before
  // the case is folded.
  return FoldRegistryName(NativeToArchivePath(ArchiveToNativePath(name)));
}

bool IsManifestName(std::wstring_view name) {
  return ToLowerText(name) == ToLowerText(manifest::kFileName);
}

}  // namespace

std::wstring EntryMismatchText(std::wstring_view entry) {
  return FormatWide(
      L"The entry <%s> does not match the archive's manifest: the archive was changed or "
      L"damaged.",
      entry);
}

PassphraseOutcome CheckArchivePassphrase(CUnzipper& unzipper, std::string_view passphrase) {
  unzipper.SetPassphrase(passphrase);
  const std::optional<bool> encrypted = unzipper.HasEncryptedEntries();
  if (!encrypted) {
    return {PassphraseCheck::kFailed, {}};
  }
  if (!*encrypted) {
    return {passphrase.empty() ? PassphraseCheck::kPlain : PassphraseCheck::kNotEncrypted, {}};
  }
  if (passphrase.empty()) {
    return {PassphraseCheck::kNeeded, {}};
  }
  // The first entry the passphrase fails on is only remembered: whether it is a mismatch or the
  // passphrase is wrong depends on entries still to come.
  std::optional<std::wstring> unopened;
  bool opened = false;
  for (bool more = unzipper.GoToFirstEntry(); more; more = unzipper.GoToNextEntry()) {
    ZipEntryInfo info;
    if (!unzipper.GetEntryInfo(info)) {
      return {PassphraseCheck::kFailed, {}};
    }
    // A folder entry carries no data, so nothing to authenticate.
    if (info.isFolder) {
      continue;
    }
    if (!info.encrypted()) {
      return {PassphraseCheck::kEntryMismatch, info.name};
    }
    if (unzipper.CheckPassphrase()) {
      opened = true;
    } else if (unzipper.lastFailure().kind != ZipFailure::Kind::kWrongPassphrase) {
      // Any other failure says nothing about the passphrase, so it must not be counted as a wrong
      // one.
      return {PassphraseCheck::kFailed, info.name};
    } else if (!unopened) {
      unopened = info.name;
    }
  }
  if (!unopened) {
    return {PassphraseCheck::kOpened, {}};
  }
  // With three entries of which only the second fails, `opened` is true and the second is named;
  // when all three fail, the passphrase is wrong and none is named.
  return opened ? PassphraseOutcome{PassphraseCheck::kEntryMismatch, *unopened}
                : PassphraseOutcome{PassphraseCheck::kWrong, {}};
}

std::optional<std::wstring> FindDigestMismatch(const tinyxml2::XMLElement* root,
                                               const ExtractedDigests& extracted, bool encrypted) {
  const std::vector<ManifestEntryDigest> listed = ListManifestDigests(root);
  // One entry with a record of any kind, even a malformed one, puts the whole list under the
  // check.
  const bool recorded = std::any_of(listed.begin(), listed.end(), [](const auto& entry) {
    return entry.record != ManifestEntryDigest::Record::kNone;
  });
  if (!recorded && !encrypted) {
    return std::nullopt;
  }
  // Points into `extracted`, which outlives the map. The manifest is left out, as it cannot list
  // its own digest.
  std::map<std::wstring, const EntryDigest*> byName;
  for (const auto& [name, digest] : extracted) {
    if (!IsManifestName(name)) {
      byName.emplace(MatchName(name), &digest);
    }
  }
  std::map<std::wstring, bool> matched;
  for (const ManifestEntryDigest& entry : listed) {
    const auto found = byName.find(MatchName(entry.name));
    if (entry.record != ManifestEntryDigest::Record::kGiven || found == byName.end() ||
        *found->second != entry.digest) {
      return entry.name;
    }
    // Keyed by the folded name, so that the pass below finds it however the manifest spelled it.
    matched[found->first] = true;
  }
  // The other direction: an entry that was unpacked but is not listed.
  for (const auto& [name, digest] : extracted) {
    if (!IsManifestName(name) && !matched.contains(MatchName(name))) {
      return name;
    }
  }
  return std::nullopt;
}

}  // namespace portavo
