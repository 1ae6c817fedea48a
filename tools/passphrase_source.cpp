#include "tools/passphrase_source.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/system/file_system.h"
#include "util/system_error.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace portavo {

namespace {

class TerminalPrompt : public PassphrasePrompt {
 public:
  bool Available() override { return StandardInputIsTerminal(); }
  HiddenLineOutcome Ask(std::string_view prompt, SecretText& line) override {
    return ReadHiddenLine(prompt, line);
  }
};

// The passphrase travels to the server as UTF-16 and keys the archive by
// its UTF-8 bytes: text that is not UTF-8 (a file saved in a legacy code
// page, say) can do neither, and is refused here, before any work, rather
// than by the client library once the server runs.
constexpr std::string_view kNotUtf8PassphraseText =
    "The passphrase is not UTF-8 text: save it as UTF-8.";

PassphraseResult Given(SecretText passphrase) {
  PassphraseResult result;
  if (passphrase.empty() || !Utf8ToUtf16Units(passphrase.view(), nullptr)) {
    result.status = PassphraseStatus::kRefused;
    result.message = passphrase.empty() ? kEmptyPassphraseText : kNotUtf8PassphraseText;
    return result;
  }
  result.status = PassphraseStatus::kGiven;
  result.passphrase = std::move(passphrase);
  return result;
}

PassphraseResult Failed(PassphraseStatus status, std::string_view message) {
  PassphraseResult result;
  result.status = status;
  result.message = message;
  return result;
}

PassphraseResult NotGiven(PassphrasePurpose purpose) {
  return Failed(PassphraseStatus::kNotGiven, purpose == PassphrasePurpose::kNewArchive
                                                 ? kExportNeedsPassphraseText
                                                 : kEncryptedArchiveNeedsPassphraseText);
}

PassphraseResult FileUnreadable(const std::string& file, int error) {
  // A folder gives EISDIR, a device EINVAL.
  const std::string reason = error == EINVAL   ? std::string("it is not a file or a pipe")
                             : error == EISDIR ? std::string("it is a folder")
                                             : WideToUtf8Lenient(GetSystemErrorText(error, false));
  return Failed(PassphraseStatus::kRefused,
                "The passphrase file '" + file + "' cannot be read: " + reason + ".");
}

// The first line of `file`, without its line end ("\n" or "\r\n"); the
// rest of the file is never read.
PassphraseResult FromFile(const std::string& file) {
  FileSystem& files = SystemFileSystem();
  UniqueFd fd;
  // A pipe too: `--passphrase-file <(pass show site1)`.
  if (const int error = OpenUserInput(file, fd); error != 0) {
    return FileUnreadable(file, error);
  }
  SecretText line;
  char chunk[128];
  for (;;) {
    std::size_t got = 0;
    if (const int error = files.Read(fd.get(), chunk, sizeof chunk, got); error != 0) {
      WipeSecretBytes(chunk, sizeof chunk);
      return FileUnreadable(file, error);
    }
    const auto* end = static_cast<const char*>(std::memchr(chunk, '\n', got));
    line.Append(
        std::string_view(chunk, end == nullptr ? got : static_cast<std::size_t>(end - chunk)));
    if (end != nullptr || got == 0) {
      break;
    }
  }
  WipeSecretBytes(chunk, sizeof chunk);
  if (!line.empty() && line.view().back() == '\r') {
    line.Truncate(line.size() - 1);
  }
  return Given(std::move(line));
}

// The result of a prompt that gave no line; nothing for a line.
std::optional<PassphraseResult> Unanswered(HiddenLineOutcome outcome, PassphrasePurpose purpose) {
  switch (outcome) {
    case HiddenLineOutcome::kLine:
      return std::nullopt;
    case HiddenLineOutcome::kNoInput:
      return NotGiven(purpose);
    case HiddenLineOutcome::kInterrupted:
      return Failed(PassphraseStatus::kCancelled, "");
    case HiddenLineOutcome::kFailed:
      break;
  }
  return Failed(PassphraseStatus::kRefused, kTerminalUnreadableText);
}

PassphraseResult FromPrompt(PassphrasePurpose purpose, PassphrasePrompt& prompt) {
  if (!prompt.Available()) {
    return NotGiven(purpose);
  }
  const bool opening = purpose == PassphrasePurpose::kOpenArchive;
  SecretText first;
  if (auto ended = Unanswered(
          prompt.Ask(opening ? kOpenPassphrasePrompt : kNewPassphrasePrompt, first), purpose)) {
    return std::move(*ended);
  }
  if (opening || first.empty()) {
    return Given(std::move(first));
  }
  // A typing mistake in a new passphrase would lock the archive for good:
  // it is asked again and must come the same.
  SecretText again;
  if (auto ended = Unanswered(prompt.Ask(kRepeatPassphrasePrompt, again), purpose)) {
    return std::move(*ended);
  }
  if (!(again == first)) {
    return Failed(PassphraseStatus::kRefused, kPassphrasesDifferText);
  }
  return Given(std::move(first));
}

}  // namespace

std::optional<SecretText> TakePassphraseVariable() {
  SecretText value;
  if (!TakeSecretFromEnvironment(kPassphraseVariable, value)) {
    return std::nullopt;
  }
  return value;
}

PassphrasePrompt& TerminalPassphrasePrompt() {
  static TerminalPrompt prompt;
  return prompt;
}

PassphraseResult ObtainPassphrase(PassphrasePurpose purpose, PassphraseSources sources,
                                  PassphrasePrompt& prompt) {
  if (sources.file) {
    return FromFile(*sources.file);
  }
  if (sources.variable) {
    return Given(std::move(*sources.variable));
  }
  return FromPrompt(purpose, prompt);
}

}  // namespace portavo
