/*
 * Carries out the command line's side of the commands' Host interface. Results go to the output
 * stream, while messages, progress and the closing summary go to the error stream. Messages and
 * results pass through WithLineFeeds and the escapers before they are written. EndProgressLine is
 * the hinge: ShowMessage, RestartProgress and SayWhatHappened call it first, so that text never
 * lands on the end of a progress line drawn with a carriage return.
 */
#include "cli/host.h"
#include "cli/escape.h"

#include <algorithm>
#include <cstdio>

#include "cli/say.h"
#include "commands/texts.h"
#include "platform/platform.h"

namespace tessaly::cli {
namespace {

// Lines of a command's text with LF in place of CR LF.
std::string WithLineFeeds(const std::string& text) {
  std::string lines;
  for (char c : text) {
    if (c != '\r') lines += c;
  }
  return lines;
}

// A total of zero or less reads as 100%, so an empty disk never divides by zero.
int Percent(std::int64_t done, std::int64_t total) {
  return total > 0 ? static_cast<int>(static_cast<double>(done) * 100.0 / total) : 100;
}

// "512.0 MiB", "2.3 GiB": bytes in binary units, for people.
std::string Amount(double bytes) {
  // Divides by 1024 until the value is below it, stopping at EiB. Example: 1536 gives "1.5 KiB",
  // and 4194304 gives "4.0", trimmed to "4 MiB"; below 1024 whole bytes are shown.
  static const char* const kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 6) {
    bytes /= 1024;
    ++unit;
  }
  char number[32];
  std::snprintf(number, sizeof number, unit == 0 ? "%.0f" : "%.1f", bytes);
  std::string text = number;
  // "4 MiB", not "4.0 MiB".
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
  return text + " " + kUnits[unit];
}

}  // namespace

void CliHost::ShowMessage(const commands::Message& message) {
  EndProgressLine();
  const std::string line =
      Escaped(commands::texts::FailureLine(WithLineFeeds(message.text), message.reason));
  err_ << kLead << line << '\n';
  if (verbose_ && !message.details.empty()) {
    err_ << EscapedLines(WithLineFeeds(message.details)) << '\n';
  }
  // Only the first line said is kept; later messages do not replace it.
  if (!said_something_) first_message_ = line;
  said_something_ = true;
}

void CliHost::WriteResult(const std::string& text) {
  if (!quiet_results_) out_ << EscapedLines(WithLineFeeds(text)) << '\n';
}

void CliHost::DebugOutput(const std::string& text) {
  if (verbose_) err_ << EscapedLines(text) << '\n';
}

void CliHost::ShowProgress(std::int64_t done, std::int64_t total) {
  const std::uint32_t now = platform::TickCount();
  if (!progress_started_) {
    progress_started_ = true;
    progress_start_ = now;
    last_draw_ = now;
  }
  // Unsigned subtraction stays right when the tick counter wraps. Redraws at most every 200 ms,
  // but a call with done at total always draws.
  if (done < total && now - last_draw_ < 200) return;
  const double since_draw = (now - last_draw_) / 1000.0;
  last_draw_ = now;
  const double seconds = (now - progress_start_) / 1000.0;
  const double rate = seconds > 0 ? done / seconds : 0.0;
  // The time left, from the mean rate so far, eased into the estimate
  // before it counted down, so that runs of holes read in a flash (or
  // slow stretches) do not make it leap; said once a second has passed.
  std::string left = "";
  if (rate > 0 && done < total) {
    const double estimate = (total - done) / rate;
    // Example: 100 s last said, 0.25 s since then, new estimate 120 s gives 0.8 × 99.75 + 0.2 ×
    // 120 = 103.8 s.
    seconds_left_ = seconds_left_ < 0
                        ? estimate
                        : 0.8 * std::max(0.0, seconds_left_ - since_draw) + 0.2 * estimate;
    if (seconds >= 1) {
      left = "  " + std::to_string(static_cast<long long>(seconds_left_ + 0.5)) + " s left";
    }
  }
  // The leading carriage return draws over the previous line, and the trailing spaces wipe what a
  // longer previous line left behind.
  std::string line = "\r" + progress_label_ + std::to_string(Percent(done, total)) + "%  " +
                     Amount(done) + " of " + Amount(total) + "  " + Amount(rate) + "/s" + left +
                     "   ";
  err_ << line << std::flush;
  progress_line_open_ = true;
}

void CliHost::RestartProgress(const std::string& label) {
  EndProgressLine();
  progress_started_ = false;
  // With the estimate back at -1, the next pass starts from its own first estimate rather than
  // easing from the last pass's.
  seconds_left_ = -1;
  progress_label_ = label;
}

void CliHost::SayWhatHappened(const commands::Result& result) {
  EndProgressLine();
  // The cases go in order: written whole with its rate, partly written in place, old target kept,
  // or not written. An empty target name says nothing.
  const std::string target =
      result.target == "-" ? std::string("the standard output") : Escaped(result.target);
  if (result.outcome == commands::Outcome::kDone) {
    const double seconds = result.elapsed_ms / 1000.0;
    char time[32];
    std::snprintf(time, sizeof time, "%.2f", seconds);
    err_ << "wrote " << result.bytes_written << " bytes to " << target << " in " << time << " s, "
         << Amount(seconds > 0 ? result.bytes_written / seconds : 0.0) << "/s\n";
  } else if (result.target_in_place && result.bytes_written > 0) {
    err_ << target << " holds only the first " << result.bytes_written << " bytes of the disk\n";
  } else if (result.target_existed) {
    err_ << "the old " << target << " was kept\n";
  } else if (!result.target.empty()) {
    err_ << target << " was not written\n";
  }
}

void CliHost::EndProgressLine() {
  if (progress_line_open_) err_ << '\n';
  progress_line_open_ = false;
}

}  // namespace tessaly::cli
