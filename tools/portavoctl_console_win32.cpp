#include "tools/portavoctl_console.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <string_view>

#include "util/text.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace portavo {

namespace {

// The length of the front of `text` that ends with a whole UTF-8 sequence:
// a sequence cut at the end waits for its remaining bytes. Anything invalid
// counts as whole (the lenient conversion shows it as U+FFFD).
std::size_t WholeSequencesLength(std::string_view text) {
  const std::size_t size = text.size();
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, size); ++back) {
    const auto byte = static_cast<unsigned char>(text[size - back]);
    if ((byte & 0xC0) == 0x80) {
      continue;  // a continuation byte: its lead is further back
    }
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > back ? size - back : size;
  }
  return size;
}

// A stream buffer that writes UTF-8 text to a console as UTF-16. Each line
// goes out when it is complete, the rest at each flush (std::cerr flushes
// after every output).
class ConsoleBuffer final : public std::streambuf {
 public:
  explicit ConsoleBuffer(HANDLE console) : console_(console) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
      return traits_type::not_eof(c);
    }
    pending_.push_back(traits_type::to_char_type(c));
    if (c == '\n' && !WritePending()) {
      return traits_type::eof();
    }
    return c;
  }

  std::streamsize xsputn(const char* text, std::streamsize count) override {
    const auto length = static_cast<std::size_t>(count);
    pending_.append(text, length);
    if (std::memchr(text, '\n', length) != nullptr && !WritePending()) {
      return 0;
    }
    return count;
  }

  int sync() override { return WritePending() ? 0 : -1; }

 private:
  bool WritePending() {
    const std::size_t whole = WholeSequencesLength(pending_);
    const std::wstring wide = Utf8ToWideLenient(std::string_view(pending_).substr(0, whole));
    pending_.erase(0, whole);
    const wchar_t* next = wide.data();
    std::size_t left = wide.size();
    while (left > 0) {
      const auto chunk = static_cast<DWORD>(std::min<std::size_t>(left, 8192));
      DWORD written = 0;
      if (!WriteConsoleW(console_, next, chunk, &written, nullptr) || written == 0) {
        return false;
      }
      next += written;
      left -= written;
    }
    return true;
  }

  HANDLE console_;
  std::string pending_;
};

bool IsConsole(HANDLE handle, DWORD& mode) {
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

}  // namespace

struct ConsoleOutput::State {
  // A stream bound to a console, its own buffer and the one it had.
  struct Redirect {
    std::ostream* stream = nullptr;
    std::unique_ptr<ConsoleBuffer> buffer;
    std::streambuf* previous = nullptr;
  };
  Redirect out;
  Redirect err;
  // Standard error's console mode at the start: the progress line turns on
  // the control sequences, and the console is left as it was found.
  HANDLE errorHandle = nullptr;
  DWORD errorMode = 0;
  bool errorIsConsole = false;
};

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) {
    return std::vector<std::string>(argv, argv + argc);
  }
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) {
    arguments.push_back(WideToUtf8Lenient(wide[i]));
  }
  LocalFree(wide);
  return arguments;
}

ConsoleOutput::ConsoleOutput() : state_(std::make_unique<State>()) {
  const auto bind = [](State::Redirect& redirect, std::ostream& stream, DWORD which) {
    const HANDLE handle = GetStdHandle(which);
    DWORD mode = 0;
    if (!IsConsole(handle, mode)) {
      return;
    }
    stream.flush();
    redirect.stream = &stream;
    redirect.buffer = std::make_unique<ConsoleBuffer>(handle);
    redirect.previous = stream.rdbuf(redirect.buffer.get());
  };
  bind(state_->out, std::cout, STD_OUTPUT_HANDLE);
  bind(state_->err, std::cerr, STD_ERROR_HANDLE);
  state_->errorHandle = GetStdHandle(STD_ERROR_HANDLE);
  state_->errorIsConsole = IsConsole(state_->errorHandle, state_->errorMode);
}

ConsoleOutput::~ConsoleOutput() {
  for (State::Redirect* redirect : {&state_->out, &state_->err}) {
    if (redirect->stream != nullptr) {
      redirect->stream->flush();
      redirect->stream->rdbuf(redirect->previous);
    }
  }
  if (state_->errorIsConsole) {
    SetConsoleMode(state_->errorHandle, state_->errorMode);
  }
}

bool StandardErrorIsTerminal() {
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (!IsConsole(handle, mode)) {
    return false;
  }
  // Without the control sequences the line cannot be redrawn in place: a
  // console that refuses them gets a line a step, as a file does.
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

}  // namespace portavo
