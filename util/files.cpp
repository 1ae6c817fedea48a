/*
 * Lists files that match a pattern and creates uniquely named temporary entries, leaving the
 * system calls to files_backend. Both functions build full names here from a folder text and a
 * short name.
 */
#include "util/files.h"

#include <random>

#include "util/files_backend.h"
#include "util/format.h"
#include "util/path.h"
#include "util/text.h"

namespace portavo {

std::size_t FindFiles(std::wstring_view pattern, std::list<std::wstring>& files) {
  // Cleared before the pattern is checked, so a bad pattern leaves an empty list rather than old
  // entries.
  files.clear();
  PathParts parts;
  if (pattern.empty() || !SplitPath(pattern, parts)) {
    return 0;
  }
  std::wstring prefix = ConcatStrings(parts.drive, parts.folder);
  AppendBackslash(prefix);
  for (const std::wstring& name : files_backend::MatchingFileNames(pattern)) {
    files.push_back(ConcatStrings(prefix, name));
  }
  return files.size();
}

std::optional<std::wstring> CreateUniqueTemp(std::wstring_view folder, std::wstring_view prefix,
                                             TempKind kind, SystemStatus* failure) {
  std::wstring base(folder);
  AppendBackslash(base);
  const auto fail = [&]() -> std::optional<std::wstring> {
    if (failure != nullptr) {
      *failure = SystemStatus::Failed(files_backend::LastError(),
                                      "create a new " +
                                          std::string(kind == TempKind::kFile ? "file" : "folder") +
                                          " in '" + WideToUtf8Lenient(folder) + "'");
    }
    return std::nullopt;
  };
  // Like the Windows facility: up to four hexadecimal digits, starting at a
  // random number and counting up past taken names.
  static thread_local std::minstd_rand generator{std::random_device{}()};
  const unsigned start = static_cast<unsigned>(generator() & 0xFFFFu);
  for (unsigned step = 0; step < 0x10000u; ++step) {
    // The mask wraps the count: from 0xFFFE it goes to 0xFFFF, then 0, which is skipped, then 1.
    // Each of the 65535 usable numbers is tried once.
    const unsigned number = ((start + step) & 0xFFFFu);
    if (number == 0) {
      continue;
    }
    const std::wstring path = FormatWide(L"%s%s%X.tmp", base, prefix, number);
    switch (files_backend::CreateNew(path, kind)) {
      case files_backend::Creation::kCreated:
        return path;
      case files_backend::Creation::kTaken:
        continue;
      case files_backend::Creation::kFailed:
        // Only a taken name is worth another number; other failures end the search at once.
        return fail();
    }
  }
  // Must come before fail(), which takes the reason from files_backend::LastError().
  files_backend::SetNameTaken();
  return fail();
}

}  // namespace portavo
