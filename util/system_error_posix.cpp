/*
 * Supplies the error texts on POSIX. TextOf sends codes below 1000 to the C library through
 * ErrnoText and the others to a fixed table through PlatformText. Both answer an unknown code with
 * an empty text, which GetSystemErrorText turns into the decimal number.
 */
#include "util/system_error_backend.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "util/text.h"

namespace portavo {
namespace {

// The code is unsigned so that result codes can be listed in their usual hex form. `text` views a
// string literal, which lives as long as the program.
struct KnownError {
  std::uint32_t code;
  std::wstring_view text;
};

// Texts of the platform's own numbers, worded as Windows words them so that
// messages read the same on both systems.
constexpr KnownError kPlatformErrors[] = {
    {1051,
     L"A stop control has been sent to a service that other running services are dependent on."},
    {1052, L"The requested control is not valid for this service."},
    {1053, L"The service did not respond to the start or control request in a timely fashion."},
    {1056, L"An instance of the service is already running."},
    {1058,
     L"The service cannot be started, either because it is disabled or because it has no enabled "
     L"devices associated with it."},
    {1060, L"The specified service does not exist as an installed service."},
    {1061, L"The service cannot accept control messages at this time."},
    {1062, L"The service has not been started."},
    {1072, L"The specified service has been marked for deletion."},
    {1073, L"The specified service already exists."},
    {1392, L"The file or directory is corrupted and unreadable."},
    {0x80004001u, L"Not implemented"},
    {0x80004002u, L"No such interface supported"},
    {0x80004003u, L"Invalid pointer"},
    {0x80004004u, L"Operation aborted"},
    {0x80004005u, L"Unspecified error"},
    {0x8000FFFFu, L"Catastrophic failure"},
    {0x80010106u, L"Cannot change thread mode after it is set."},
    {0x80010108u, L"The object invoked has disconnected from its clients."},
    {0x80020001u, L"Unknown interface."},
    {0x80020003u, L"Member not found."},
    {0x80020004u, L"Parameter not found."},
    {0x80020005u, L"Type mismatch."},
    {0x80020006u, L"Unknown name."},
    {0x80020007u, L"No named arguments."},
    {0x80020009u, L"Exception occurred."},
    {0x8002000Bu, L"Invalid index."},
    {0x8002000Eu, L"Invalid number of parameters."},
    {0x80040110u, L"Class does not support aggregation (or class object is remote)"},
    {0x80040154u, L"Class not registered"},
    {0x800401FBu, L"Object is already registered"},
    {0x80070005u, L"Access is denied."},
    {0x8007000Eu, L"Not enough memory resources are available to complete this operation."},
    {0x80070057u, L"The parameter is incorrect."},
    {0x8007007Au, L"The data area passed to a system call is too small."},
    {0x800700CEu, L"The filename or extension is too long."},
    {0x80080005u, L"Server execution failed"},
    {0x8008000Eu, L"Object server is stopping when OLE service contacts it"},
};

// Compares row by row, so the table needs no order; with a duplicate code the first row would win.
std::wstring PlatformText(std::uint32_t code) {
  for (const KnownError& known : kPlatformErrors) {
    if (known.code == code) {
      return std::wstring(known.text);
    }
  }
  return {};
}

std::wstring ErrnoText(int code) {
  // strerrorname_np knows exactly the defined codes; strerror_r would invent
  // "Unknown error N" for the rest.
  if (code <= 0 || ::strerrorname_np(code) == nullptr) {
    return {};
  }
  // This is the GNU strerror_r: it returns the text, which may be a constant string outside
  // `buffer`, so only the returned pointer is read.
  char buffer[256] = {};
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  // The wording can follow the process locale; lenient decoding keeps the message even when some
  // bytes are not UTF-8.
  return text == nullptr ? std::wstring() : Utf8ToWideLenient(text);
}

}  // namespace

namespace system_error_backend {

// errno is separate for each thread, and later library calls may overwrite it, so
// GetSystemErrorText fetches it first.
std::int32_t LastError() { return errno; }

std::wstring TextOf(std::int32_t code) {
  // As unsigned, a negative code becomes a large number: -7 turns into 4294967289 and goes to the
  // table instead of ErrnoText, and a negative result code matches its hex row.
  const auto number = static_cast<std::uint32_t>(code);
  return number < 1000 ? ErrnoText(code) : PlatformText(number);
}

}  // namespace system_error_backend

}  // namespace portavo
