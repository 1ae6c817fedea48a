// What each system gives the file helpers of util/files.h: its own backend,
// files_posix.cpp or files_win32.cpp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/files.h"

namespace portavo::files_backend {

// The names of the files (never folders) that `pattern` names, sorted. Its
// last component may hold * and ?; without them it names one file.
std::vector<std::wstring> MatchingFileNames(std::wstring_view pattern);

enum class Creation { kCreated, kTaken, kFailed };

// Creates the file (empty, mode 0600 where files have modes) or folder (mode
// 0700) `path` exclusively. kTaken when the name exists; on kFailed the
// thread's last error says why.
Creation CreateNew(const std::wstring& path, TempKind kind);

// The calling thread's last error (errno, or GetLastError() on Windows), and
// its code for a name that is taken.
int LastError();
void SetNameTaken();

}  // namespace portavo::files_backend
