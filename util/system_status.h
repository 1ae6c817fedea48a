// What became of an operation that can fail with a system error: the code
// and what was being done. It travels back to the caller as a value, so that
// nothing run in between (a close, a log line, another call) can overwrite
// the reason, as it could errno's.
#pragma once

#include <cerrno>
#include <string>
#include <utility>

namespace portavo {

struct SystemStatus {
  // 0, an errno value, or one of the platform's own numbers
  // (util/system_error.h gives the text of each).
  int code = 0;
  // What failed, for a message: "create a file in '/srv/kv'". Empty when
  // nothing failed.
  std::string doing;

  bool ok() const { return code == 0; }

  static SystemStatus Failed(int code, std::string doing) { return {code, std::move(doing)}; }
  // The failure that errno names at the moment of the call (EIO when errno
  // says nothing).
  static SystemStatus FromErrno(std::string doing) {
    return {errno != 0 ? errno : EIO, std::move(doing)};
  }
};

}  // namespace portavo
