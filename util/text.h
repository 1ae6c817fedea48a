// Text helpers: splitting, the single-byte narrowing used for archive entry
// names, and the conversions between wide text and UTF-8 / UTF-16.
//
// Wide text is std::wstring holding Unicode text: UTF-16 where wchar_t has
// 16 bits (Windows; a character past U+FFFF is a surrogate pair), one code
// point per wchar_t elsewhere. Conversions happen at
// the edges (system calls, files, the wire). The strict conversions refuse any
// invalid input and leave their output empty; the lenient ones replace each
// invalid sequence by U+FFFD and never fail. All functions are thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>

namespace portavo {

// Appends the pieces of `text` separated by the whole text `separator` to
// `pieces` (which is not cleared) and returns how many were appended. A
// separator at the end yields no empty last piece; two separators in a row
// yield an empty piece between them. An empty separator appends `text` whole.
std::size_t SplitText(std::wstring_view text, std::wstring_view separator,
                      std::list<std::wstring>& pieces);

// Each character up to U+00FF becomes the byte of the same value. At the first
// character above U+00FF the conversion stops; the output always has as many
// bytes as the input has characters, zero bytes from the stop on, so read as a
// zero-terminated string it ends where the conversion stopped.
void WideToNarrow(std::wstring_view wide, std::string& narrow);

// Strict UTF-8 decoding: false (and `wide` empty) for overlong forms,
// surrogates, code points above U+10FFFF, truncated or stray bytes.
bool Utf8ToWide(std::string_view utf8, std::wstring& wide);
// Lenient UTF-8 decoding: every invalid byte sequence becomes U+FFFD.
std::wstring Utf8ToWideLenient(std::string_view utf8);

// Strict UTF-8 encoding: false (and `utf8` empty) when the text holds a
// surrogate that is not part of a pair (UTF-16 wide text), or any surrogate
// or a value above U+10FFFF (32-bit wide text).
bool WideToUtf8(std::wstring_view wide, std::string& utf8);
// Lenient UTF-8 encoding: an unencodable character becomes U+FFFD.
std::string WideToUtf8Lenient(std::wstring_view wide);

// UTF-16 (as used by registry files and automation strings) in host order.
// Strict decoding refuses unpaired surrogates; strict encoding refuses
// surrogates and values above U+10FFFF.
bool Utf16ToWide(std::u16string_view utf16, std::wstring& wide);
std::wstring Utf16ToWideLenient(std::u16string_view utf16);
bool WideToUtf16(std::wstring_view wide, std::u16string& utf16);
// Lenient UTF-16 encoding: an unencodable character becomes U+FFFD.
std::u16string WideToUtf16Lenient(std::wstring_view wide);

// Conversions into storage the caller owns, for secrets that must leave no
// copy in a string of the library. Utf8ToUtf16Units writes the UTF-16 units
// of `utf8` to `out` (nothing is written for a null `out`) and answers their
// count; nothing for text that is not UTF-8 (strict). Utf16ToUtf8Bytes hands
// each UTF-8 byte of `utf16` to `put`, an unpaired surrogate as U+FFFD
// (lenient).
std::optional<std::size_t> Utf8ToUtf16Units(std::string_view utf8, char16_t* out);
void Utf16ToUtf8Bytes(std::u16string_view utf16, const std::function<void(char)>& put);

// Removes blanks, tabs, line feeds, vertical tabs, form feeds and carriage
// returns at both ends.
std::string TrimWhiteSpace(std::string_view text);
std::wstring TrimWhiteSpace(std::wstring_view text);

// Lower-cases the ASCII letters A to Z, as the "C" locale does, and leaves
// every other character alone. Used for comparisons without regard to case.
std::wstring ToLowerText(std::wstring_view text);

// The value of the hexadecimal digit `c` (0-9, A-F, a-f); -1 for any other
// character.
int HexDigitValue(wchar_t c);

}  // namespace portavo
