/*
 * Goes through the names in an installation folder, keeps those that carry the scratch prefix and
 * an owner that no longer runs, and turns the journal found in each into one line of text. The
 * journal's phase and its server fields choose the wording. The lines promise what the next run
 * will do, so they have to change together with the recovery that does it.
 */
#include "engine/interrupted_imports.h"

#include <optional>

#include "engine/import_transaction.h"
#include "platform/system/file_system.h"
#include "util/path.h"
#include "util/text.h"

namespace portavo {

std::vector<std::wstring> DescribeInterruptedImports(FileSystem& files,
                                                     const std::string& installFolder) {
  std::vector<std::wstring> lines;
  // Joining with an empty name is meant to leave a trailing separator, since the names below are
  // appended to this string directly.
  const std::string folder = JoinNativePath(installFolder.empty() ? "." : installFolder, "");
  std::vector<std::string> names;
  files.ListNames(folder, names);
  for (const std::string& name : names) {
    const std::optional<std::wstring> owner =
        OwnerTagOf(Utf8ToWideLenient(name), transfer_names::kScratchPrefix);
    // A name without an owner tag is no scratch folder, and one whose owner still runs belongs to
    // a live import, which must not be told as interrupted.
    if (!owner || OwnerRuns(*owner)) {
      continue;
    }
    const std::wstring where = Utf8ToWideLenient(folder + name);
    const std::optional<JournalState> state = ImportJournal::Read(files, folder + name);
    // This test has to come first, as the branches after it dereference the journal state.
    if (!state) {
      lines.push_back(L"'" + where +
                      L"': an import that had changed nothing yet; the next run removes it");
    } else if (state->phase == ImportPhase::kCommitted) {
      lines.push_back(L"'" + where +
                      L"': an import that had been applied completely; the next run tidies up "
                      L"after it and starts the server again if it is down");
    } else if (state->phase == ImportPhase::kRolledBack) {
      lines.push_back(L"'" + where +
                      L"': an import that had been rolled back; the next run tidies up after it");
    } else if (IsUnfinished(state->phase) && state->server && state->serverStopped) {
      lines.push_back(L"'" + where +
                      L"': an import that was being applied with the server stopped; the next "
                      L"run rolls it back (the files and registry branches as before it) and "
                      L"starts the server again the way it ran");
    } else {
      // The parentheses are needed because + binds tighter than ?:, and the ending about the
      // server is added only when the journal names one.
      lines.push_back(L"'" + where +
                      L"': an import that had changed nothing yet; the next run removes what it "
                      L"left" +
                      (state->server ? L" and starts the server again if it is down" : L""));
    }
  }
  return lines;
}

}  // namespace portavo
