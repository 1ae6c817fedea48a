// ProgressView: how portavoctl shows the progress of a transfer.
//
// The server reports steps ("unpack", "backup", "pack", ...) with the KiB
// done and the KiB of the whole step (0 when the step has no byte measure).
// On a terminal the view keeps one line up to date: the step, the percent,
// the rate in MB/s and the time left, redrawn in place ("\r" and clear to the
// end of the line) and ended by a newline when the transfer is done. Into a
// file or a pipe it writes one plain line at each change of step. Quiet, it
// writes nothing.
//
// The clock is passed in so that tests can move time by hand. One object is
// used by one thread.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "platform/system/clock.h"

namespace portavo {

class ProgressView {
 public:
  enum class Mode { kTerminal, kLines, kQuiet };

  // `verb` ("export", "import") starts every line.
  ProgressView(std::ostream& out, const Clock& clock, Mode mode, std::string verb);

  // One report of the server. Control characters in `info` are shown as "?".
  void Update(std::int32_t step, std::int32_t max, std::wstring_view info);
  // Writes a message line of its own (a newline is added); on a terminal the
  // progress line is cleared first and drawn again after it. Written in
  // every mode, quiet included.
  void Message(std::string_view text);
  // Ends the progress line on a terminal (the last state, then a newline);
  // nothing in the other modes or when nothing was drawn.
  void Finish();

  // The name of the step last reported, as the server gave it; empty
  // before the first report.
  const std::string& step() const { return step_; }

  // The words shown for a step name: "unpacking", "writing the backup", ...;
  // an unknown name as it stands.
  static std::string StepLabel(std::string_view name);
  // A duration as m:ss, or h:mm:ss from one hour on.
  static std::string DurationText(std::uint64_t seconds);

 private:
  std::string Line() const;
  void Draw();

  std::ostream& out_;
  const Clock& clock_;
  Mode mode_;
  std::string verb_;
  std::string step_;
  std::int64_t done_ = 0;  // KiB
  std::int64_t max_ = 0;   // KiB
  // Where the step began: its tick count and the KiB then done, for the rate.
  std::uint32_t stepStartTicks_ = 0;
  std::int64_t stepStartDone_ = 0;
  bool drawn_ = false;  // a terminal line is on screen
};

}  // namespace portavo
