// How portavoctl obtains the passphrase of an encrypted archive, from the
// first source there is, in this order:
//
//   1. --passphrase-file FILE: the file's first line, without its line end.
//   2. The environment variable PORTAVO_PASSPHRASE, taken out of the
//      environment first thing (TakePassphraseVariable), so that no process
//      portavoctl starts (the local server above all) inherits it.
//   3. A prompt without echo on the terminal of standard input: asked twice
//      for a new archive (the two must match), once to open one.
//
// The passphrase lives only in a SecretText; it never shows in a message.
// An empty passphrase is refused, and so is one that is not UTF-8 text.
// Without a source and without a terminal
// the result says so, with the text that tells the user the ways to give
// one, so that the caller refuses before any work.
//
// Called on the main thread, before other threads start.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/archive_texts.h"
#include "platform/system/secret.h"
#include "platform/system/terminal.h"

namespace portavo {

inline constexpr char kPassphraseVariable[] = "PORTAVO_PASSPHRASE";

// An export with --encrypt, and no way to obtain the passphrase.
inline constexpr std::string_view kExportNeedsPassphraseText =
    "--encrypt needs a passphrase: give it with --passphrase-file, PORTAVO_PASSPHRASE or at the "
    "prompt.";
// An encrypted archive to open, and no way to obtain its passphrase: the
// engine's own refusal.
inline constexpr std::string_view kEncryptedArchiveNeedsPassphraseText =
    archive_texts::kNeedsPassphrase;
inline constexpr std::string_view kPassphrasesDifferText = "The passphrases do not match.";
inline constexpr std::string_view kEmptyPassphraseText = "The passphrase is empty.";
inline constexpr std::string_view kTerminalUnreadableText =
    "The passphrase cannot be read from the terminal.";

// The prompts, on standard error.
inline constexpr std::string_view kNewPassphrasePrompt = "Passphrase for the new archive: ";
inline constexpr std::string_view kRepeatPassphrasePrompt = "The same passphrase again: ";
inline constexpr std::string_view kOpenPassphrasePrompt = "Passphrase of the archive: ";

// Takes PORTAVO_PASSPHRASE out of this process's environment (see
// TakeSecretFromEnvironment) and gives its value; nothing when it is not
// set. Called first thing in main, for every command, whether or not the
// command needs a passphrase: only then is it sure that nothing started
// later inherits the variable.
std::optional<SecretText> TakePassphraseVariable();

enum class PassphrasePurpose {
  kNewArchive,   // an archive to write: asked twice at the prompt
  kOpenArchive,  // an archive to read: asked once
};

// Where the prompt is asked: the terminal of standard input, or a fake in
// tests.
class PassphrasePrompt {
 public:
  virtual ~PassphrasePrompt() = default;
  // Whether there is a terminal to ask at.
  virtual bool Available() = 0;
  // As ReadHiddenLine.
  virtual HiddenLineOutcome Ask(std::string_view prompt, SecretText& line) = 0;
};

// The terminal of standard input (StandardInputIsTerminal, ReadHiddenLine).
PassphrasePrompt& TerminalPassphrasePrompt();

enum class PassphraseStatus {
  kGiven,      // `passphrase` holds it, never empty
  kNotGiven,   // no source, no terminal, or the input ended at the prompt
  kRefused,    // a source failed or gave what cannot serve: `message` says why
  kCancelled,  // a signal (Ctrl-C) ended the prompt and the program went on
};

struct PassphraseResult {
  PassphraseStatus status = PassphraseStatus::kNotGiven;
  SecretText passphrase;
  // kNotGiven: kExportNeedsPassphraseText or
  // kEncryptedArchiveNeedsPassphraseText, by the purpose. kRefused: the
  // reason, naming the file when it is the file's (never the content).
  // kGiven, kCancelled: empty. A sentence without "portavoctl: ".
  std::string message;
};

struct PassphraseSources {
  std::optional<std::string> file;     // --passphrase-file as given (UTF-8)
  std::optional<SecretText> variable;  // as TakePassphraseVariable gave it
};

// The passphrase for `purpose` from the first of `sources` there is, else
// from `prompt`. What the sources held is wiped when they go.
PassphraseResult ObtainPassphrase(PassphrasePurpose purpose, PassphraseSources sources,
                                  PassphrasePrompt& prompt = TerminalPassphrasePrompt());

}  // namespace portavo
