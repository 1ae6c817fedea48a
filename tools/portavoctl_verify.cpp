#include "tools/portavoctl_verify.h"

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "contract/server_contract.h"
#include "engine/config_transfer.h"
#include "logging/logger_interface.h"
#include "tools/portavoctl_paths.h"
#include "util/format.h"
#include "util/path.h"
#include "util/system_error.h"
#include "util/terminal_text.h"
#include "util/text.h"

namespace portavo {

namespace {

namespace fs = std::filesystem;

std::string Utf8(std::wstring_view text) { return WideToUtf8Lenient(text); }

// Keeps the errors the checks give, formatted; everything else is dropped.
class ReasonLogger final : public KLoggerInterface {
 public:
  std::uint32_t GetLogLevel() const override { return KLOGLEVEL_ERROR; }
  int LogInfoArgs(std::wstring_view, std::wstring_view, WideFormatArgs) override { return 0; }
  int LogWarningArgs(std::wstring_view, std::wstring_view, WideFormatArgs) override { return 0; }
  // Formatted at once and kept as text, since RunVerify prints the reasons only after the check
  // has returned.
  int LogErrorArgs(std::wstring_view, std::wstring_view format, WideFormatArgs args) override {
    reasons.push_back(VFormatWide(format, args));
    return 0;
  }
  int LogDebugArgs(std::wstring_view, std::wstring_view, WideFormatArgs) override { return 0; }

  std::vector<std::wstring> reasons;
};

class Verifier final : public KConfigTransfer {
 public:
  using KConfigTransfer::KConfigTransfer;
};

}  // namespace

int RunVerify(const fs::path& archive, const std::optional<fs::path>& installDir, std::ostream& out,
              std::ostream& err, const SecretText* passphrase) {
  std::error_code code;
  const fs::path archivePath = fs::absolute(archive, code).lexically_normal();
  const std::string shown = TerminalText(archive.string());
  // A reason quotes the archive's names and texts: each is shown with its
  // control characters escaped, on one line of its own.
  const auto refused = [&](const std::vector<std::wstring>& reasons) {
    err << "portavoctl: " << shown << " would be refused:\n";
    for (const std::wstring& reason : reasons) {
      err << "  " << TerminalText(reason) << "\n";
    }
    return 1;
  };

  // Without an installation the checks run against an empty one of their
  // own: every check but the destinations and the room on the disk.
  PrivateTempFolder standIn;
  fs::path folder;
  if (installDir) {
    folder = fs::absolute(*installDir, code).lexically_normal();
  } else {
    if (standIn.path().empty()) {
      err << "portavoctl: cannot verify " << shown << ": no temporary folder ("
          << Utf8(GetSystemErrorText(standIn.error(), true)) << ")\n";
      return 1;
    }
    folder = standIn.path();
    std::ofstream(folder / Utf8(server::kExecutableName));
  }

  ReasonLogger logger;
  Verifier engine(&logger);
  // An installation folder text ends in a separator.
  std::wstring installFolder = Utf8ToWideLenient(folder.string());
  AppendBackslash(installFolder);
  if (!engine.Init(installFolder)) {
    return refused({L"no " + std::wstring(server::kExecutableName) + L" in " +
                    Utf8ToWideLenient(folder.string()) + L": not an installation folder"});
  }
  logger.reasons.clear();
  if (passphrase != nullptr) {
    SecretText copy;
    copy.Append(passphrase->view());
    engine.SetPassphrase(std::move(copy));
  }
  if (!engine.VerifyArchive(Utf8ToWideLenient(archivePath.string()))) {
    if (logger.reasons.empty()) {
      logger.reasons.push_back(L"it cannot be opened, or its manifest is missing or refused");
    }
    return refused(logger.reasons);
  }
  out << shown << ": an import would be accepted"
      << (installDir ? " into " + TerminalText(folder.string())
                     : std::string(" (no installation checked: not its destination folders nor the "
                                   "room on its disks; name one with --install-dir)"))
      << "\n";
  return 0;
}

}  // namespace portavo
