// ZipFailure: why the last call of CZipper or CUnzipper failed.
//
// Both classes keep a record of their last failure, so that a caller can tell
// a damaged archive from a full disk or a source file it could not read. A
// call that records failures clears the record when it succeeds and fills it
// when it fails; calls that only ask something (IsOpen, EntryCount, ...)
// leave it alone.
#pragma once

#include <string>
#include <string_view>

namespace portavo {

struct ZipFailure {
  enum class Kind {
    kNone,
    // The call needs an open archive and none is.
    kNotOpen,
    // A file to be read could not be opened or read: the archive (CUnzipper)
    // or a source file (CZipper). `error` tells why: the errno of the open or
    // read (ENXIO for a socket), EISDIR for a folder, EINVAL for anything
    // else that opens but is no regular file (a FIFO, a device). `path`
    // names the file.
    kUnreadable,
    // The archive's bytes are wrong: no ZIP archive, a directory or local
    // header that cannot be read, entries whose byte ranges overlap, data
    // that end early or go past the announced size, a bad CRC, compressed
    // data that do not inflate, an archive without entries, a folder entry
    // that carries data.
    kDamaged,
    // An entry name that is refused (see zip/unzipper.h), or an archive
    // folder CZipper cannot store.
    kRefusedName,
    // Two entries of one name: names that differ only in the case of their
    // letters, in "/" against "\", or in a trailing separator (see
    // CUnzipper::CheckEntries). `entry` names the later one in the
    // directory, `path` the archive.
    kDuplicateName,
    // An entry encrypted otherwise than with AES as WinZip does it
    // (traditional PKWARE encryption, strong encryption, an unknown AES
    // version or strength), or compressed by another method than stored or
    // deflated.
    kUnsupported,
    // An entry encrypted with AES, and no passphrase was given (CUnzipper).
    // `entry` names it, `path` the archive.
    kNoPassphrase,
    // The passphrase given does not open an entry encrypted with AES: its
    // password verifier differs (CUnzipper). `entry` names it, `path` the
    // archive. A verifier that matches with an authentication code that
    // does not is damage or tampering: kind damaged.
    kWrongPassphrase,
    // Writing failed for want of room: ENOSPC, EDQUOT or EFBIG (a file size
    // limit) in `error`.
    kNoSpace,
    // Any other error creating or writing a file or folder: `error` holds the
    // errno (ENOTDIR or ELOOP when something else than a folder stands where
    // a folder is needed, EISDIR when a folder stands where a file goes), or
    // 0 when the library gave none.
    kWriteFailed,
    // The caller's progress function returned false (see zip/zip_progress.h).
    // `entry` names the entry under way, `path` its source file (CZipper) or
    // extraction target (CUnzipper); `error` is 0.
    kCancelled,
  };

  Kind kind = Kind::kNone;
  int error = 0;  // errno, or 0
  // The entry concerned, as the archive names it ("\" separators); empty
  // when the failure concerns no single entry.
  std::wstring entry;
  // The file or folder concerned: the extraction target being written, the
  // archive, or the source file; empty when there is none.
  std::wstring path;

  bool failed() const { return kind != Kind::kNone; }
  // Fills in the record; false, so that a failing call can return it.
  bool Set(Kind failedKind, int failedError, std::wstring_view failedEntry,
           std::wstring_view failedPath) {
    kind = failedKind;
    error = failedError;
    entry.assign(failedEntry);
    path.assign(failedPath);
    return false;
  }
};

// A short English name of the kind ("none", "not open", "unreadable",
// "damaged", "refused name", "duplicate name", "unsupported", "no
// passphrase", "wrong passphrase", "no space", "write failed",
// "cancelled"), for messages. No record ever holds a passphrase or a key.
const wchar_t* ZipFailureKindName(ZipFailure::Kind kind);

}  // namespace portavo
