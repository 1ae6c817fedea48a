/*
 * Deletes the held file or folder tree, then forgets its path, so a repeated call or the
 * destructor does nothing.
 */
#include "engine/scoped_path.h"

#include "platform/system/file_system.h"
#include "util/files.h"
#include "util/text.h"

namespace portavo {

void ScopedPath::Remove() {
  if (path_.empty()) {
    return;
  }
  if (kind_ == Kind::kFolder) {
    DeleteFolderTree(path_);
  } else if (files_ != nullptr) {
    files_->Remove(WideToUtf8Lenient(path_));
  }
  path_.clear();
}

}  // namespace portavo
