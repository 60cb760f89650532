// The command line's host: results go to stdout, everything said to the
// user goes to stderr, with a progress line while a conversion runs.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "commands/commands.h"
#include "commands/host.h"

namespace tessaly::cli {

class CliHost : public commands::Host {
 public:
  CliHost(std::ostream& out, std::ostream& err, bool verbose)
      : out_(out), err_(err), verbose_(verbose) {}

  void ShowMessage(const commands::Message& message) override;
  bool HasClipboard() const override { return false; }
  void SetClipboardText(const std::string&) override {}
  void WriteResult(const std::string& text) override;
  // With --json, stdout holds the JSON record alone.
  void QuietResults() { quiet_results_ = true; }
  // The first line said about a failure; empty when none was.
  const std::string& first_message() const { return first_message_; }
  bool said_something() const { return said_something_; }
  void SetProgressRange(int, int) override {}
  void SetProgressPosition(int) override {}
  // The window's status text ("done in Nms"); the command line ends with a
  // line of its own that says what happened to the target.
  void SetStatusText(const std::string&) override {}
  void DebugOutput(const std::string& text) override;

  // Draws "NN%  DONE of TOTAL  RATE  Ns left" over the previous line, a few
  // times a second.
  void ShowProgress(std::int64_t done, std::int64_t total);
  // The last line of a conversion: what the target holds now.
  void SayWhatHappened(const commands::Result& result);
  // Starts a new progress line for another pass over the disk, each line
  // led by `label` ("reading back: ").
  void RestartProgress(const std::string& label);
  // Ends the progress line, where one is drawn, so that what follows starts
  // a line of its own.
  void EndProgressLine();

 private:
  std::ostream& out_;
  std::ostream& err_;
  bool verbose_;
  bool quiet_results_ = false;
  bool said_something_ = false;
  std::string first_message_;
  bool progress_started_ = false;
  bool progress_line_open_ = false;
  std::uint32_t progress_start_ = 0;
  std::uint32_t last_draw_ = 0;
  double seconds_left_ = -1;  // the time left as last said; -1 before it was
  std::string progress_label_;
};

}  // namespace tessaly::cli
