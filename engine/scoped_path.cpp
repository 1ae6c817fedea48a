#include "engine/scoped_path.h"

#include <unistd.h>

#include "util/files.h"
#include "util/text.h"

namespace portavo {

void ScopedPath::Remove() {
  if (path_.empty()) {
    return;
  }
  if (kind_ == Kind::kFolder) {
    DeleteFolderTree(path_);
  } else {
    ::unlink(WideToUtf8Lenient(path_).c_str());
  }
  path_.clear();
}

}  // namespace portavo
