/*
 * Binds the engine to one installation and lists what a transfer covers there. Init stores the
 * folder that GetConfigFiles and GetDatabases prefix to their names, so it has to run before them;
 * GetRegistryHives does not depend on it. The three only append to the caller's list, without
 * looking at the disk or the registry, so a list passed twice holds its entries twice.
 */
#include "engine/config_transfer.h"

#include "contract/server_contract.h"
#include "engine/import_transaction.h"
#include "logging/logger_interface.h"
#include "platform/system/file_system.h"
#include "util/file_version.h"
#include "util/format.h"
#include "util/path.h"
#include "util/text.h"

namespace portavo {
namespace {

constexpr std::wstring_view kDatabaseExtension = L".db";

// "config/" or "databases/": a folder of the installation as the first part
// of a relative path.
std::wstring Subfolder(std::wstring_view folder) {
  std::wstring text(folder);
  text.push_back(kPathSeparator);
  return text;
}

}  // namespace

// The registry is opened when openRegistry_ is called, not here, so constructing an engine touches
// neither the registry nor the installation.
KConfigTransfer::KConfigTransfer(KLoggerInterface* logger, Clock& clock)
    : logger_(logger),
      clock_(&clock),
      files_(&SystemFileSystem()),
      openRegistry_([](RegStatus* status) { return OpenSystemRegistry(status); }) {}

// Leaves logger_ null until UseLogger runs; Init reports a missing executable through that
// pointer.
KConfigTransfer::KConfigTransfer(Clock& clock) : KConfigTransfer(nullptr, clock) {}

KConfigTransfer::~KConfigTransfer() = default;

bool KConfigTransfer::Init(std::wstring_view installFolder) {
  installFolder_.assign(installFolder);
  // The catalogue paths are joined without adding a separator after the folder, so it must end in
  // one here.
  AppendBackslash(installFolder_);
  const std::wstring executable = ConcatStrings(installFolder_, server::kExecutableName);
  if (!Exists(*files_, WideToUtf8Lenient(executable))) {
    logger_->LogError(L"KConfigTransfer::Init", L"File not found '%s'.", executable);
    return false;
  }
  serverVersion_ = GetFileVersionText(executable);
  return true;
}

void KConfigTransfer::GetConfigFiles(TransferList& list) {
  struct Entry {
    std::wstring_view name;
    std::int32_t optional;
  };
  // Only VelastoreServer.xml and Replicators.xml travel through the file step;
  // the others are listed as excluded, and userdatabase.db travels with the
  // databases.
  constexpr Entry kConfigEntries[] = {
      {L"AccessProfiles.xml", 1}, {L"LDAPDatabase.xml", 1}, {L"VelastoreServer.xml", 0},
      {L"velalocations.xml", 1},  {L"Replicators.xml", 0},
  };
  const std::wstring config = FormatWide(L"%s%s", installFolder_, Subfolder(server::kConfigFolder));
  for (const Entry& entry : kConfigEntries) {
    list.push_back({entry.optional, ConcatStrings(config, entry.name)});
  }
  const std::wstring databases =
      FormatWide(L"%s%s", installFolder_, Subfolder(server::kDatabaseFolder));
  // Flagged 1 here to keep it out of the file step; GetDatabases lists the same path again.
  list.push_back({1, ConcatStrings(databases, L"userdatabase.db")});
}

void KConfigTransfer::GetRegistryHives(TransferList& list) {
  // The same branch under both roots: the machine's is flagged 0, the user's 1.
  list.push_back({0, FormatWide(L"HKLM\\%s", server::kRegistryBranch)});
  list.push_back({1, FormatWide(L"HKCU\\%s", server::kRegistryBranch)});
}

void KConfigTransfer::GetDatabases(TransferList& list) {
  struct Entry {
    std::wstring_view baseName;
    std::int32_t optional;
  };
  constexpr Entry kDatabaseEntries[] = {{L"veladatabase", 0}, {L"userdatabase", 1}};
  const std::wstring databases =
      FormatWide(L"%s%s", installFolder_, Subfolder(server::kDatabaseFolder));
  for (const Entry& entry : kDatabaseEntries) {
    // With the folder "/srv/vela/", "veladatabase" becomes "/srv/vela/", then the database
    // subfolder with its separator, then "veladatabase.db".
    list.push_back({entry.optional,
                    ConcatStrings(ConcatStrings(databases, entry.baseName), kDatabaseExtension)});
  }
}

// An override is the place to refuse an archive by its version.
bool KConfigTransfer::IsVersionSupported(std::string_view /*version*/) { return true; }

}  // namespace portavo
