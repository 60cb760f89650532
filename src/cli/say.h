// What the command line prints of a command's result: digest lines as
// coreutils prints them, `info` for people, the JSON records docs/json.md
// lists, and a failure's first line.
#pragma once

#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/job.h"
#include "commands/commands.h"
#include "commands/inspect.h"
#include "error/error.h"

namespace tessaly::cli {

// A digest line as sha256sum prints it: "HEX  NAME", where a name holding a
// backslash, CR or LF has them escaped and the line starts with a backslash.
std::string DigestLine(const std::string& hex, const std::string& name);

commands::Result FailedResult();
// "done", "failed", "cancelled", "interrupted".
const char* OutcomeName(commands::Outcome outcome);

// The record --json prints on stdout at the end of size and convert.
nlohmann::json JsonRecord(Command command, const std::string& image, const commands::Result& result,
                          const std::string& message);
// info's record.
nlohmann::json InfoJson(const std::string& image, const commands::ImageInfo& info);
// info for people: one line a fact, a layer, an extent.
void PrintInfo(std::ostream& out, const std::string& image, const commands::ImageInfo& info);
// The record of a command that ended in an error, in its command's shape.
nlohmann::json FailureJson(Command command, const std::string& image, const std::string& line);

// `e` as the line that says it: its cause, where its text is one of the
// window's that only names the step that failed.
std::string LineOf(const Error& e);

// Says a failure that stopped the command on `image` (an appliance's
// `disk`): its first line, libvmdk's `details` with --verbose, and for a
// conversion that nothing was written; with --json, the command's record.
void SayFailure(const Job& job, const std::string& image, const std::string& disk,
                const std::string& line, const std::string& details, std::ostream& out,
                std::ostream& err);

}  // namespace tessaly::cli
