// What imports whose process died left in an installation, told without
// changing anything: for a client whose server ended in the middle of a
// transfer, before the next run on the installation finishes the job.
#pragma once

#include <string>
#include <vector>

namespace portavo {

class FileSystem;

// One line per scratch folder of a dead import in `installFolder` (native,
// with or without a trailing separator), saying how far it came and what
// the next run on the installation does with it; empty when there is none.
std::vector<std::wstring> DescribeInterruptedImports(FileSystem& files,
                                                     const std::string& installFolder);

}  // namespace portavo
