// portavo-reg: the registry tool, with the command syntax of the Windows
// registry tool for QUERY, ADD, DELETE, EXPORT and IMPORT.
//
// The whole program lives here so that tests can run it in-process against
// any registry; main() only hands over the arguments and the system store.
// It never asks a question: where the Windows tool would prompt, the switch
// that confirms (/f for ADD over an existing value and for DELETE, /y for
// EXPORT onto an existing file) is required and its absence is an error that
// changes nothing.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "platform/registry/registry.h"

namespace portavo {

// Opens the registry once the command line has been understood; nullptr with
// `status` set when it cannot.
using RegistryOpener = std::function<std::unique_ptr<Registry>(RegStatus& status)>;

// Runs one command: `args` are the arguments after the program name (UTF-8).
// Results and the success message go to `out`; a failure writes exactly one
// line "ERROR: ..." to `err`. Returns the exit code: 0 on success, 1 on
// any failure (the registry is then unchanged). A help switch ("/?", "-?",
// "/h", "-h" or "--help") as the first argument writes the tool's usage to
// `out`, right after a verb that verb's usage; the registry is then not
// opened.
int RunRegTool(const std::vector<std::string>& args, const RegistryOpener& openRegistry,
               std::ostream& out, std::ostream& err);

}  // namespace portavo
