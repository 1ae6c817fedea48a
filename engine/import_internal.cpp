/*
 * Shared cleanup and error reporting for the import's steps: one wording for a failed journal
 * write, one loop over the planned files.
 */
#include "engine/import_internal.h"

#include "logging/logger_interface.h"

namespace portavo::import_internal {

void LogJournalFailure(KLoggerInterface& logger, std::wstring_view source,
                       const ImportJournal& journal, int error) {
  logger.LogError(source, L"Unable to write the import's journal '%s'. Reason: %s",
                  Wide(journal.path()), WriteFailureText(error));
}

// Returns nothing, so a caller cannot tell from here whether a file stayed; an empty plan is a
// no-op.
void RemoveStagedFiles(FileSystem& files, const std::vector<PlannedFile>& planned) {
  for (const PlannedFile& file : planned) {
    RemoveStagedFile(files, file);
  }
}

}  // namespace portavo::import_internal
