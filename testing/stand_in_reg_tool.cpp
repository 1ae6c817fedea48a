// A stand-in for the registry tool, for the tests of the engine's side of it
// (named to the engine by PORTAVO_REG_TOOL). What it does is set by
// environment variables; texts are UTF-8 and take the escapes \n, \r, \t,
// \\ and \xHH (one byte), so that bytes that are no UTF-8 can be given.
//
// Answering as told (when PORTAVO_STAND_IN_FAIL is unset):
//   PORTAVO_STAND_IN_ARGS=FILE    write the arguments (the program's name
//                                 left out) to FILE, each followed by "\n"
//   PORTAVO_STAND_IN_STDOUT=TEXT  write TEXT to standard output
//   PORTAVO_STAND_IN_STDERR=TEXT  then write TEXT to standard error
//   PORTAVO_STAND_IN_EXIT=CODE    end with CODE (default 0)
//
// Failing one run of an operation, running the real tool for every other:
//   PORTAVO_STAND_IN_FAIL=OP:N    the Nth run (from 1) whose first argument
//                                 is OP (compared without regard to case,
//                                 e.g. "IMPORT:2") fails: it writes
//                                 "ERROR: run N of OP failed on purpose." to
//                                 standard error and ends with 1
//   PORTAVO_STAND_IN_COUNT=FILE   the runs so far: each run adds its first
//                                 argument as a line to FILE
//   PORTAVO_STAND_IN_REAL_TOOL=P  the real tool, run with the same argument
//                                 vector and our standard streams for every
//                                 run that does not fail, and ended with us;
//                                 its exit code is ours (2 when it cannot be
//                                 started)
//
// A variable that cannot be read as described ends the program with 3 and
// a line "stand-in: ..." on standard error.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/processes/child_process.h"
#include "platform/processes/command_line.h"
#include "util/text.h"

#ifdef _WIN32
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#endif

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// The arguments as the system has them (main's narrow ones go through the
// ANSI code page), split by the same rules the engine's command line was
// composed for.
std::vector<std::string> Arguments(int, char**) {
  std::vector<std::string> arguments;
  for (const std::wstring& argument :
       portavo::SplitCommandLine(std::wstring_view(::GetCommandLineW()))) {
    arguments.push_back(portavo::WideToUtf8Lenient(argument));
  }
  return arguments;
}

std::optional<std::string> Variable(const char* name) {
  const std::wstring wide = portavo::Utf8ToWideLenient(name);
  const DWORD size = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (size == 0) {
    return std::nullopt;
  }
  std::wstring value(size, L'\0');
  value.resize(::GetEnvironmentVariableW(wide.c_str(), value.data(), size));
  return portavo::WideToUtf8Lenient(value);
}

fs::path PathOf(const std::string& utf8) { return fs::path(portavo::Utf8ToWideLenient(utf8)); }

// The bytes as given: no line end translation.
void BinaryStreams() {
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
}
#else
std::vector<std::string> Arguments(int argc, char** argv) { return {argv, argv + argc}; }

std::optional<std::string> Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

fs::path PathOf(const std::string& utf8) { return fs::path(utf8); }

void BinaryStreams() {}
#endif

[[noreturn]] void Refuse(const std::string& what) {
  std::fprintf(stderr, "stand-in: %s\n", what.c_str());
  std::exit(3);
}

std::string Unescape(const std::string& text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      bytes.push_back(text[i]);
      continue;
    }
    switch (const char c = text[++i]) {
      case 'n':
        bytes.push_back('\n');
        break;
      case 'r':
        bytes.push_back('\r');
        break;
      case 't':
        bytes.push_back('\t');
        break;
      case '\\':
        bytes.push_back('\\');
        break;
      case 'x':
        if (i + 3 > text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
          Refuse("a \\x escape without two hexadecimal digits in " + text);
        }
        bytes.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
        i += 2;
        break;
      default:
        Refuse(std::string("an unknown escape \\") + c);
    }
  }
  return bytes;
}

void Write(std::FILE* stream, const std::optional<std::string>& text) {
  if (text) {
    const std::string bytes = Unescape(*text);
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
  }
}

std::string Upper(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

int AnswerAsTold(const std::vector<std::string>& arguments) {
  if (const std::optional<std::string> file = Variable("PORTAVO_STAND_IN_ARGS")) {
    std::ofstream out(PathOf(*file), std::ios::binary | std::ios::trunc);
    for (std::size_t i = 1; i < arguments.size(); ++i) {
      out << arguments[i] << '\n';
    }
    if (!out.flush()) {
      Refuse("cannot write " + *file);
    }
  }
  Write(stdout, Variable("PORTAVO_STAND_IN_STDOUT"));
  Write(stderr, Variable("PORTAVO_STAND_IN_STDERR"));
  const std::optional<std::string> code = Variable("PORTAVO_STAND_IN_EXIT");
  return code ? std::atoi(code->c_str()) : 0;
}

// How many runs of `operation` there were before this one, which is added.
int CountRun(const std::string& operation) {
  const std::optional<std::string> file = Variable("PORTAVO_STAND_IN_COUNT");
  if (!file) {
    Refuse("PORTAVO_STAND_IN_COUNT is not set");
  }
  int earlier = 0;
  {
    std::ifstream in(PathOf(*file), std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      earlier += line == operation ? 1 : 0;
    }
  }
  std::ofstream out(PathOf(*file), std::ios::binary | std::ios::app);
  if (!(out << operation << '\n').flush()) {
    Refuse("cannot write " + *file);
  }
  return earlier;
}

int FailOneRun(const std::string& failure, const std::vector<std::string>& arguments) {
  const std::size_t colon = failure.rfind(':');
  const int failingRun = colon == std::string::npos ? 0 : std::atoi(failure.c_str() + colon + 1);
  if (failingRun < 1) {
    Refuse("PORTAVO_STAND_IN_FAIL is no OP:N: " + failure);
  }
  const std::string failingOperation = Upper(failure.substr(0, colon));
  const std::string operation = arguments.size() > 1 ? Upper(arguments[1]) : "";
  if (CountRun(operation) + 1 == failingRun && operation == failingOperation) {
    std::fprintf(stderr, "ERROR: run %d of %s failed on purpose.\n", failingRun,
                 failingOperation.c_str());
    return 1;
  }
  const std::optional<std::string> real = Variable("PORTAVO_STAND_IN_REAL_TOOL");
  if (!real) {
    Refuse("PORTAVO_STAND_IN_REAL_TOOL is not set");
  }
  // The real tool ends with us, as we end with the engine that runs us.
  std::vector<std::string> passed{*real};
  passed.insert(passed.end(), arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());
  portavo::ChildProcess tool;
  if (!tool.Start(*real, passed, {.endWithParent = true})) {
    return 2;
  }
  return tool.Wait();
}

}  // namespace

int main(int argc, char** argv) {
  BinaryStreams();
  const std::vector<std::string> arguments = Arguments(argc, argv);
  if (const std::optional<std::string> failure = Variable("PORTAVO_STAND_IN_FAIL")) {
    return FailOneRun(*failure, arguments);
  }
  return AnswerAsTold(arguments);
}
