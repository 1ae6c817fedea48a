#include "tools/progress_view.h"

#include <algorithm>
#include <array>
#include <ostream>
#include <utility>

#include <fmt/format.h>

#include "engine/transfer_observer.h"
#include "util/text.h"

namespace portavo {

namespace {

// Clears from the cursor to the end of the line (ANSI/VT100).
constexpr char kClearLine[] = "\r\033[K";

// KiB as decimal megabytes.
double Megabytes(std::int64_t kib) { return static_cast<double>(kib) * 1024.0 / 1e6; }

// Makes a name fit for one terminal line: at most 64 wide characters, with the C0 controls, DEL
// and the C1 controls replaced. Otherwise an escape (0x1B) in the name could move the cursor.
std::string Printable(std::wstring_view info) {
  std::wstring text(info.substr(0, 64));
  for (wchar_t& c : text) {
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
      c = L'?';
    }
  }
  return WideToUtf8Lenient(text);
}

}  // namespace

ProgressView::ProgressView(std::ostream& out, const Clock& clock, Mode mode, std::string verb)
    : out_(out), clock_(clock), mode_(mode), verb_(std::move(verb)) {}

std::string ProgressView::StepLabel(std::string_view name) {
  // The steps as the engine names them in its reports.
  static constexpr std::array<std::pair<std::wstring_view, std::string_view>, 9> kLabels{{
      {transfer_steps::kWait, "waiting for another transfer on this installation"},
      {transfer_steps::kUnpack, "unpacking the archive"},
      {transfer_steps::kBackup, "writing the backup"},
      {transfer_steps::kCheck, "checking the archive"},
      {transfer_steps::kStop, "stopping the server"},
      {transfer_steps::kApply, "applying the configuration"},
      {transfer_steps::kRegistry, "loading the registry branches"},
      {transfer_steps::kRestart, "starting the server again"},
      {transfer_steps::kPack, "writing the archive"},
  }};
  for (const auto& [step, label] : kLabels) {
    if (WideToUtf8Lenient(step) == name) {
      return std::string(label);
    }
  }
  return std::string(name);
}

std::string ProgressView::DurationText(std::uint64_t seconds) {
  if (seconds >= 3600) {
    return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
  }
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

void ProgressView::Update(std::int32_t step, std::int32_t max, std::wstring_view info) {
  if (mode_ == Mode::kQuiet) {
    // The name is still stored, since step() must answer in quiet mode too.
    step_ = Printable(info);
    return;
  }
  const std::string name = Printable(info);
  const std::int64_t done = std::max<std::int64_t>(step, 0);
  const bool changed = name != step_;
  step_ = name;
  done_ = done;
  max_ = std::max<std::int64_t>(max, 0);
  // Reports with the same name in a row count as one step, so the baseline for the rate stays at
  // the first of them.
  if (changed) {
    stepStartTicks_ = clock_.TickCount();
    stepStartDone_ = done;
    if (mode_ == Mode::kLines) {
      out_ << "portavoctl: " << StepLabel(step_);
      if (max_ > 0) {
        out_ << fmt::format(" ({:.1f} MB)", Megabytes(max_));
      }
      out_ << "\n" << std::flush;
    }
  }
  if (mode_ == Mode::kTerminal) {
    Draw();
  }
}

std::string ProgressView::Line() const {
  std::string line = verb_ + ": " + StepLabel(step_);
  if (max_ <= 0) {
    return line;
  }
  const std::int64_t done = std::min(done_, max_);
  line += fmt::format("  {:3}%", done * 100 / max_);
  // Unsigned subtraction stays right when the 32-bit tick count wraps: from 0xFFFFFF00 to 0x100 is
  // 0x200, or 512 ms.
  const std::uint32_t elapsedMs = clock_.TickCount() - stepStartTicks_;
  const std::int64_t moved = done - stepStartDone_;
  // A rate from less than a second of data jumps about too much to be shown.
  if (elapsedMs >= 1000 && moved > 0) {
    const double kibPerSecond = static_cast<double>(moved) * 1000.0 / elapsedMs;
    line += fmt::format("  {:.1f} MB/s", kibPerSecond * 1024.0 / 1e6);
    // With 1000 KiB done at the step's start and 4000 of 9000 after 1500 ms, the rate is 2000
    // KiB/s, shown as 2.0 MB/s; the 5000 left take 2.5 s, cut to 0:02. The test for moved > 0
    // keeps this from dividing by zero.
    const auto left = static_cast<std::uint64_t>(static_cast<double>(max_ - done) / kibPerSecond);
    line += "  " + DurationText(left) + " left";
  }
  return line;
}

void ProgressView::Draw() {
  out_ << kClearLine << Line() << std::flush;
  drawn_ = true;
}

void ProgressView::Message(std::string_view text) {
  if (drawn_) {
    out_ << kClearLine;
  }
  out_ << text << "\n";
  if (drawn_) {
    Draw();
  }
  out_ << std::flush;
}

void ProgressView::Finish() {
  if (drawn_) {
    Draw();
    out_ << "\n" << std::flush;
    // A second Finish then writes nothing, and a later Message clears no line.
    drawn_ = false;
  }
}

}  // namespace portavo
