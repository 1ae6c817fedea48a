// Secret bytes, such as an archive's passphrase, kept where they leave no
// copies behind.
//
// A SecretText keeps its bytes in storage of its own, apart from the heap:
// whole pages that are left out of core files (POSIX; Windows writes none)
// and, where the system allows it, locked into memory so that they are never
// paged out (a lock that the system refuses is no error; the bytes are still
// kept). When the bytes outgrow their storage they move to a larger one and
// the old one is wiped before it is given back. Destruction and Clear wipe
// the storage and give it back; a move hands the storage over, so the
// object moved from keeps no copy. The wipe is one the compiler cannot
// leave out.
//
// The bytes are reached only through view(): a SecretText never formats
// itself (no stream output, no fmt formatter), so it cannot end up in a log
// or a message by accident. Comparison takes the same time for every pair
// of texts of one length.
//
// One object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string_view>

namespace portavo {

class SecretText {
 public:
  // Empty, without storage: storage is taken at the first byte.
  SecretText() noexcept = default;
  ~SecretText();
  // The bytes move with their storage; `other` is left empty.
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  // Appends bytes, moving to a larger storage when needed (the old one is
  // wiped). Throws std::bad_alloc, with the text as it was, when the
  // system gives no storage.
  void Append(std::string_view bytes);
  void Append(char byte) { Append(std::string_view(&byte, 1)); }
  // Keeps the first `size` bytes and wipes the rest; a larger size keeps
  // everything.
  void Truncate(std::size_t size) noexcept;
  // Wipes the bytes and gives back the storage.
  void Clear() noexcept;
  // Makes the text `size` bytes long, for key material written in place
  // through data(): bytes added are zeros, bytes cut are wiped. Throws as
  // Append does.
  void Resize(std::size_t size);

  // The bytes, valid until the next change of this object.
  std::string_view view() const noexcept { return {data_, size_}; }
  char* data() noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // Equal lengths and bytes; for texts of one length the time taken does
  // not depend on where they differ.
  friend bool operator==(const SecretText& a, const SecretText& b) noexcept;
  // Never written to a stream.
  friend std::ostream& operator<<(std::ostream&, const SecretText&) = delete;

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Overwrites `size` bytes at `data` with zeros, in a way the compiler cannot
// leave out: for a buffer of the caller's that held secret bytes.
void WipeSecretBytes(void* data, std::size_t size) noexcept;

// Appends the UTF-16 code units `utf16` to `secret` as UTF-8, each unpaired
// surrogate as U+FFFD; no copy of the text is left outside `secret`. For
// what comes as UTF-16: the Windows environment and console, an automation
// string.
void AppendUtf16AsUtf8(SecretText& secret, std::u16string_view utf16);

// Takes the value of the environment variable `name` into `value` and
// removes the variable from this process's environment at once, so that no
// process started later inherits it; what the process's own copies of the
// value hold is wiped where it can be. False, with `value` untouched, when
// the variable is not set (a variable set to nothing is true with an empty
// value). Call it before other threads read or change the environment: the
// environment is not guarded against them.
bool TakeSecretFromEnvironment(const char* name, SecretText& value);

}  // namespace portavo
