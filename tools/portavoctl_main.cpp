// portavoctl: exports or imports the configuration of a directory server
// installation through PortavoConfig, the automation object of Portavo, and
// looks into transfer archives and backups on its own.
//
//   portavoctl export ARCHIVE --install-dir DIR [--encrypt] [--passphrase-file F]
//                            [--log-level N] [--quiet]
//   portavoctl import ARCHIVE --install-dir DIR [--only GROUPS]
//                            [--dry-run [--diff] [--json] | --always]
//                            [--passphrase-file F] [--log-level N] [--quiet]
//   portavoctl restore [BACKUP] --install-dir DIR [--only GROUPS]
//                      [--dry-run [--diff] [--json] | --always]
//                      [--passphrase-file F] [--log-level N] [--quiet]
//   portavoctl verify ARCHIVE [--install-dir DIR] [--passphrase-file F]
//   portavoctl list ARCHIVE [--json] [--passphrase-file F]
//   portavoctl backups --install-dir DIR [--keep N]
//
// Exit codes: 0 done, 1 refused or failed, 2 a usage error or PortavoConfig
// could not be activated, 130 cancelled; of a dry run: 0 nothing would
// change, 2 something would, 1 refused or failed.
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "platform/system/secret.h"
#include "tools/passphrase_source.h"
#include "tools/portavoctl_backups.h"
#include "tools/portavoctl_console.h"
#include "tools/portavoctl_list.h"
#include "tools/portavoctl_paths.h"
#include "tools/portavoctl_system.h"
#include "tools/portavoctl_transfer.h"
#include "tools/portavoctl_verify.h"
#include "util/text.h"

namespace {

using namespace portavo;

constexpr const char* kCommandsHelp =
    "portavoctl moves the configuration of a Velastore directory server installation\n"
    "through one ZIP archive, by driving PortavoConfig, the automation object of the\n"
    "Portavo local server `portavo`.\n"
    "\n"
    "  export ARCHIVE   writes the installation's configuration files, registry\n"
    "                   branches and databases into ARCHIVE (replaced only when the\n"
    "                   new archive is complete).\n"
    "  import ARCHIVE   checks ARCHIVE, writes a backup into DIR/backup, stops the\n"
    "                   server the way it runs (service or process), applies the\n"
    "                   archive and starts the server again.\n"
    "  restore [BACKUP] brings the installation back exactly to what BACKUP holds\n"
    "                   (the newest in DIR/backup when none is named): configuration\n"
    "                   files and databases the backup lacks are removed and the\n"
    "                   server's registry branches replaced whole. Like an import,\n"
    "                   it writes a backup of the current state first.\n"
    "                   An import or restore that would change nothing does\n"
    "                   nothing: \"Nothing to change; the server was not stopped.\",\n"
    "                   exit 0 (--always: stop, apply and start all the same).\n"
    "  import/restore --only GROUPS\n"
    "                   takes only the named groups of the archive, a comma list\n"
    "                   of config, registry, databases; the others stay exactly as\n"
    "                   they are, the archive is still checked whole and the\n"
    "                   backup holds everything (a restore is exact within them).\n"
    "  import/restore --dry-run\n"
    "                   shows what the import or restore would change (files with\n"
    "                   their sizes, registry values with their data, and how the\n"
    "                   server would be stopped), changing nothing; --diff adds the\n"
    "                   unified diff of each changed configuration file, --json\n"
    "                   prints the server's JSON document instead.\n"
    "  verify ARCHIVE   makes every check an import makes before anything changes,\n"
    "                   changing nothing (with --install-dir also the destinations\n"
    "                   and the room on the disk); exit 0 when an import would be\n"
    "                   accepted, 1 with every reason otherwise.\n"
    "  list ARCHIVE     shows the manifest, the entries and the registry keys and\n"
    "                   values of ARCHIVE (no server needed; --json for a program).\n"
    "  backups          lists the backups in DIR/backup, newest first; --keep N\n"
    "                   removes all but the N newest.\n"
    "\n"
    "Encrypted archives: export --encrypt writes every entry as WinZip AES-256\n"
    "(7-Zip, WinZip and bsdtar read it). The passphrase comes from\n"
    "--passphrase-file FILE (its first line; a pipe too), else PORTAVO_PASSPHRASE,\n"
    "else a prompt without echo on a terminal; never from the command line. An\n"
    "encrypted archive is checked against its manifest entry by entry before\n"
    "anything changes, and the backup of its import is encrypted too.\n"
    "\n"
    "Commands are matched without regard to case. During an export, import or\n"
    "restore the progress is shown on standard error (one updating line on a\n"
    "terminal, a line a step otherwise, nothing with --quiet). Ctrl-C cancels:\n"
    "before the directory server is stopped nothing is changed; after, the import\n"
    "or restore is completed or rolled back, and portavoctl waits for it (a second\n"
    "Ctrl-C leaves at once).\n"
    "Every step is logged to DIR/logs/KConfigTransfer_YYYY_MM_DD_hh_mm_ss_.log (a\n"
    "file a run; at least the three newest stay).\n"
    "\n";

// What --help says: the commands, the system's part, the exit codes.
std::string Description() {
  return std::string(kCommandsHelp) + std::string(SystemHelpText()) +
         "\n"
         "Exit codes:\n"
         "  0    done\n"
         "  1    refused or failed: the installation folder, the archive or its folder\n"
         "       was refused, or the transfer failed (the reason is printed on standard\n"
         "       error and is in the log)\n"
         "  2    usage error, or PortavoConfig could not be activated\n"
         "  130  cancelled (" +
         std::string(CancelKeysText()) +
         "); the line before says what state the\n"
         "       installation is in\n"
         "Exit codes of import and restore --dry-run:\n"
         "  0    nothing would change\n"
         "  1    refused or failed, or PortavoConfig could not be activated (the\n"
         "       reason is printed on standard error)\n"
         "  2    something would change (also a usage error, which says so on\n"
         "       standard error)\n";
}

// UnknownVerb lowers only the argument, so the names here must be lower case. A command registered
// in main but absent here is refused before the parser sees it.
constexpr std::string_view kVerbs[] = {"export", "import", "restore", "verify", "list", "backups"};
// The same names as in kVerbs, in the form the two error messages print.
constexpr const char* kVerbList = "export, import, restore, verify, list, backups";

// Every line of a parse error starts with the program's name.
void PrintUsageError(std::string_view text) {
  // Splits at line feeds and skips empty lines: "a\n\nb" gives two prefixed lines. A last line
  // without a line feed ends at the end of the text, and start then moves past it, which ends the
  // loop.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    if (end > start) {
      std::cerr << "portavoctl: " << text.substr(start, end - start) << "\n";
    }
    start = end + 1;
  }
}

// The verb of the command line: the first argument that is no option. Its
// text when it names no verb; nothing otherwise (also when there is none:
// the parser says so).
std::optional<std::string> UnknownVerb(const std::vector<std::string>& arguments) {
  // Index 0 is the program's name. The value of an option standing before the verb would be taken
  // for the verb, but the top level has only flags, such as --version, and these take no value.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string_view arg = arguments[i];
    if (arg.starts_with("-")) {
      continue;
    }
    // Widening the verb character by character is enough because the names are plain ASCII; the
    // argument can hold other text and is converted from UTF-8.
    const std::wstring lowered = ToLowerText(Utf8ToWideLenient(arg));
    for (const std::string_view verb : kVerbs) {
      if (lowered == std::wstring(verb.begin(), verb.end())) {
        return std::nullopt;
      }
    }
    // Returned as typed, not lowered, so that the message quotes what the user wrote.
    return std::string(arg);
  }
  return std::nullopt;
}

// What the command line asked for, as the parser fills it in.
struct Commands {
  TransferRequest transfer;
  std::string only;  // import and restore: --only GROUPS
  // --passphrase-file of whichever command; --encrypt of export.
  std::string passphraseFile;
  std::vector<CLI::Option*> passphraseFileOptions;
  bool encrypt = false;
  // PORTAVO_PASSPHRASE, taken out of the environment first thing.
  std::optional<SecretText> passphraseVariable;
  std::string verifyArchive;
  std::string verifyDir;
  std::string listArchive;
  bool json = false;
  std::string backupsDir;
  int keep = 0;
  CLI::App* verify = nullptr;
  CLI::Option* verifyDirOption = nullptr;
  CLI::App* list = nullptr;
  CLI::App* backups = nullptr;
  CLI::Option* keepOption = nullptr;
};

void AddPassphraseFileOption(CLI::App& command, Commands& commands) {
  commands.passphraseFileOptions.push_back(command.add_option(
      "--passphrase-file", commands.passphraseFile,
      "The passphrase of an encrypted archive: the first line of FILE (else PORTAVO_PASSPHRASE, "
      "else asked at the terminal)"));
}

// import and restore: the dry run, --only and --always.
void AddImportOptions(CLI::App& command, Commands& commands) {
  TransferRequest& transfer = commands.transfer;
  CLI::Option* dryRun = command.add_flag(
      "--dry-run", transfer.dryRun,
      "Show what would change, changing nothing (exit 0: nothing would, 2: something would)");
  command.add_flag("--diff", transfer.diff, "With --dry-run: each configuration file's diff")
      ->needs(dryRun);
  command.add_flag("--json", transfer.json, "With --dry-run: the plan as one JSON document")
      ->needs(dryRun);
  command
      .add_option("--only", commands.only,
                  "Take only these groups of the archive, a comma list of config, registry, "
                  "databases; the others stay as they are (the backup holds all)")
      ->check(CLI::Validator(
          [](const std::string& text) {
            std::int32_t flags = 0;
            return ParseOnlyGroups(text, flags).value_or(std::string());
          },
          "GROUPS"));
  command
      .add_flag("--always", transfer.always,
                "Stop, apply and start again even when nothing would change (without: nothing "
                "is done then, exit 0)")
      ->excludes(dryRun);
}

// export, import and restore: the commands that drive PortavoConfig.
void AddTransferCommands(CLI::App& app, Commands& commands) {
  TransferRequest& transfer = commands.transfer;
  for (const TransferVerb verb :
       {TransferVerb::kExport, TransferVerb::kImport, TransferVerb::kRestore}) {
    CLI::App* command = app.add_subcommand(
        VerbName(verb),
        verb == TransferVerb::kExport ? "Write the installation's configuration into ARCHIVE"
        : verb == TransferVerb::kImport
            ? "Apply ARCHIVE to the installation (stops and restarts the server)"
            : "Bring the installation back exactly to BACKUP (stops and restarts the server)");
    if (verb == TransferVerb::kRestore) {
      command->add_option("BACKUP", transfer.archive,
                          "The backup to restore: a path, or a name in DIR/backup (default: "
                          "the newest there)");
    } else {
      command->add_option("ARCHIVE", transfer.archive, "The transfer archive (a ZIP file)")
          ->required();
    }
    command
        ->add_option("--install-dir", transfer.installDir,
                     "The installation folder of the directory server (holds VelaServer.exe)")
        ->required();
    command
        ->add_option("--log-level", transfer.logLevel,
                     "The log level: 0 critical, 1 errors, 2 warnings, 3 information (the "
                     "default: every step), 4 debug")
        ->check(CLI::Range(0, 4));
    command->add_flag("--quiet,-q", transfer.quiet,
                      "Print nothing but errors: no progress, no line when done");
    if (verb != TransferVerb::kExport) {
      AddImportOptions(*command, commands);
    }
    if (verb == TransferVerb::kExport) {
      command->add_flag("--encrypt", commands.encrypt,
                        "Encrypt every entry with AES-256 (WinZip AE-2, as 7-Zip reads it) under a "
                        "passphrase");
    }
    AddPassphraseFileOption(*command, commands);
    command->callback([&commands, verb] {
      commands.transfer.verb = verb;
      if (!commands.only.empty()) {
        ParseOnlyGroups(commands.only, commands.transfer.groups);
      }
    });
  }
}

// verify, list and backups: the commands that look without a server.
void AddLookingCommands(CLI::App& app, Commands& commands) {
  commands.verify =
      app.add_subcommand("verify", "Check ARCHIVE as an import would, changing nothing");
  commands.verify
      ->add_option("ARCHIVE", commands.verifyArchive, "The transfer archive (a ZIP file)")
      ->required();
  commands.verifyDirOption = commands.verify->add_option(
      "--install-dir", commands.verifyDir,
      "The installation folder the import would go to (its destinations and free space are "
      "checked too)");
  AddPassphraseFileOption(*commands.verify, commands);
  commands.list = app.add_subcommand(
      "list", "Show what ARCHIVE holds: manifest, entries, registry keys and values");
  commands.list->add_option("ARCHIVE", commands.listArchive, "The transfer archive (a ZIP file)")
      ->required();
  commands.list->add_flag("--json", commands.json, "One JSON document instead of text");
  AddPassphraseFileOption(*commands.list, commands);
  commands.backups = app.add_subcommand(
      "backups", "List the backups in DIR/backup, newest first; --keep N removes older ones");
  commands.backups
      ->add_option("--install-dir", commands.backupsDir,
                   "The installation folder of the directory server")
      ->required();
  commands.keepOption =
      commands.backups
          ->add_option("--keep", commands.keep,
                       "Remove all backups but the N newest (N >= 1); only backups are removed")
          ->check(CLI::Range(1, 1000000));
}

// Parses the command line into `app`'s commands. The exit code when that
// ends the run (help, version, a usage error); nothing when a command is to
// run.
std::optional<int> Parse(CLI::App& app, const std::vector<std::string>& arguments) {
  if (std::optional<std::string> verb = UnknownVerb(arguments)) {
    std::cerr << "portavoctl: unknown command '" << *verb << "'; the commands are: " << kVerbList
              << "\n";
    return kExitUsage;
  }
  try {
    std::vector<const char*> pointers;
    for (const std::string& argument : arguments) {
      pointers.push_back(argument.c_str());
    }
    app.parse(static_cast<int>(pointers.size()), pointers.data());
  } catch (const CLI::CallForHelp&) {
    // The top level shows every command with its options.
    std::cout << (app.get_subcommands().empty() ? app.help("", CLI::AppFormatMode::All)
                                                : app.help());
    return kExitDone;
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) {
      return app.exit(error) == 0 ? kExitDone : kExitUsage;
    }
    if (app.get_subcommands().empty() && std::string_view(error.get_name()) == "RequiredError") {
      PrintUsageError(std::string("no command given; the commands are: ") + kVerbList);
    } else {
      PrintUsageError(error.what());
    }
    std::cerr << "portavoctl: see portavoctl --help\n";
    return kExitUsage;
  }
  return std::nullopt;
}

// True, having said why, when `path` is refused for its role (see
// tools/portavoctl_paths.h).
bool RefuseForeignPath(const std::string& path, PathRole role) {
  if (std::optional<std::string> message = ForeignPathMessage(path, role)) {
    std::cerr << *message << "\n";
    return true;
  }
  return false;
}

// The passphrase sources the command line and the environment gave.
PassphraseSources SourcesOf(Commands& commands) {
  PassphraseSources sources;
  for (const CLI::Option* option : commands.passphraseFileOptions) {
    if (option->count() > 0) {
      sources.file = commands.passphraseFile;
    }
  }
  sources.variable = std::move(commands.passphraseVariable);
  return sources;
}

// The passphrase for `purpose` into `passphrase`; the exit code when there
// is none to be had (said why).
std::optional<int> TakePassphrase(PassphrasePurpose purpose, PassphraseSources sources,
                                  SecretText& passphrase) {
  PassphraseResult result = ObtainPassphrase(purpose, std::move(sources));
  switch (result.status) {
    case PassphraseStatus::kGiven:
      passphrase = std::move(result.passphrase);
      return std::nullopt;
    case PassphraseStatus::kCancelled:
      std::cerr << "portavoctl: cancelled at the passphrase prompt; nothing was changed\n";
      return kExitCancelled;
    case PassphraseStatus::kNotGiven:
    case PassphraseStatus::kRefused:
      break;
  }
  std::cerr << "portavoctl: " << result.message << "\n";
  return kExitFailed;
}

// The passphrase to open `archive` with, into `passphrase`: the one a
// source gives (--passphrase-file, PORTAVO_PASSPHRASE: the server then
// refuses an archive that is not encrypted), else the terminal's when the
// archive is encrypted; empty when none is needed. The exit code when the
// run ends here.
std::optional<int> PassphraseToOpen(const std::string& archive, Commands& commands,
                                    SecretText& passphrase) {
  PassphraseSources sources = SourcesOf(commands);
  if (!sources.file && !sources.variable && !ArchiveIsEncrypted(PathFromUtf8(archive))) {
    return std::nullopt;
  }
  return TakePassphrase(PassphrasePurpose::kOpenArchive, std::move(sources), passphrase);
}

// Runs verify, list or backups, whichever was parsed; nothing for another.
std::optional<int> RunLookingCommand(Commands& commands) {
  SecretText passphrase;
  if (commands.verify->parsed()) {
    if (RefuseForeignPath(commands.verifyArchive, PathRole::kArchive) ||
        RefuseForeignPath(commands.verifyDir, PathRole::kFolder)) {
      return kExitUsage;
    }
    if (std::optional<int> ended = PassphraseToOpen(commands.verifyArchive, commands, passphrase)) {
      return ended;
    }
    return RunVerify(PathFromUtf8(commands.verifyArchive),
                     commands.verifyDirOption->count() > 0
                         ? std::optional<std::filesystem::path>(PathFromUtf8(commands.verifyDir))
                         : std::nullopt,
                     std::cout, std::cerr, &passphrase);
  }
  if (commands.list->parsed()) {
    if (RefuseForeignPath(commands.listArchive, PathRole::kArchive)) {
      return kExitUsage;
    }
    if (std::optional<int> ended = PassphraseToOpen(commands.listArchive, commands, passphrase)) {
      return ended;
    }
    return RunList(PathFromUtf8(commands.listArchive), commands.json, std::cout, std::cerr,
                   passphrase.view());
  }
  if (commands.backups->parsed()) {
    if (RefuseForeignPath(commands.backupsDir, PathRole::kFolder)) {
      return kExitUsage;
    }
    return RunBackups(
        PathFromUtf8(commands.backupsDir),
        commands.keepOption->count() > 0 ? std::optional<int>(commands.keep) : std::nullopt,
        std::cout, std::cerr);
  }
  return std::nullopt;
}

// The passphrase of the transfer: for an export with --encrypt a new one,
// for an import or restore the archive's (see PassphraseToOpen). The exit
// code when the run ends here.
std::optional<int> TransferPassphrase(const TransferRequest& transfer, Commands& commands,
                                      SecretText& passphrase) {
  if (transfer.verb != TransferVerb::kExport) {
    return PassphraseToOpen(transfer.archive, commands, passphrase);
  }
  PassphraseSources sources = SourcesOf(commands);
  if (!commands.encrypt) {
    if (sources.file) {
      std::cerr << "portavoctl: --passphrase-file goes with --encrypt on export\n";
      return kExitUsage;
    }
    return std::nullopt;
  }
  return TakePassphrase(PassphrasePurpose::kNewArchive, std::move(sources), passphrase);
}

// Runs export, import or restore: the paths checked, the backup to restore
// chosen, the export's destination checked, the passphrase taken, then the
// transfer.
int RunTransferCommand(Commands& commands) {
  TransferRequest& transfer = commands.transfer;
  if (RefuseForeignPath(transfer.archive, PathRole::kArchive) ||
      RefuseForeignPath(transfer.installDir, PathRole::kFolder)) {
    return kExitUsage;
  }
  if (transfer.verb == TransferVerb::kRestore) {
    std::string error;
    const std::optional<std::filesystem::path> backup =
        ChooseBackup(PathFromUtf8(transfer.installDir), transfer.archive, error);
    if (!backup) {
      std::cerr << "portavoctl: " << error << "\n";
      return kExitFailed;
    }
    transfer.archive = backup->string();
  }
  if (transfer.verb == TransferVerb::kExport) {
    if (std::optional<std::string> refused = CheckExportDestination(transfer.archive)) {
      std::cerr << *refused << "\n";
      return kExitFailed;
    }
  }
  SecretText passphrase;
  if (std::optional<int> ended = TransferPassphrase(transfer, commands, passphrase)) {
    return *ended;
  }
  return RunTransfer(transfer, passphrase);
}

}  // namespace

int main(int argc, char** argv) {
  // First of all: no process started later (the local server) may inherit
  // the passphrase, whatever the command.
  std::optional<SecretText> passphraseVariable = TakePassphraseVariable();
  const ConsoleOutput console;
  const std::vector<std::string> arguments = CommandLineArguments(argc, argv);
  CLI::App app{Description(), "portavoctl"};
  app.set_version_flag("--version", "portavoctl 1.0.0.0");
  // Inherited by the commands: `Export` and `EXPORT` are `export`.
  app.ignore_case();
  app.require_subcommand(1);
  Commands commands;
  commands.passphraseVariable = std::move(passphraseVariable);
  AddTransferCommands(app, commands);
  AddLookingCommands(app, commands);
  if (const std::optional<int> ended = Parse(app, arguments)) {
    return *ended;
  }
  if (const std::optional<int> looked = RunLookingCommand(commands)) {
    return *looked;
  }
  return RunTransferCommand(commands);
}
