// What a conversion leaves beside the raw image when asked: the ddrescue
// map of what could not be read, and the acquisition record appended to the
// log.
#pragma once

#include <ctime>
#include <ostream>
#include <string>

#include "cli/job.h"
#include "commands/commands.h"

namespace tessaly::cli {

// How a conversion ended, for its map and record.
struct Ending {
  std::time_t start = 0;
  std::string verification = "not asked";             // "verified", or what differed
  std::string message;                                // the first line said of a failure
  std::vector<commands::DigestValue> read_back = {};  // --verify: the digests read back
};

// Writes a conversion's map and acquisition record, where the job asks for
// them, however it ended; a file that cannot be written is said on `err`.
void KeepRecord(const Job& job, const Subject& subject, const commands::Result& result,
                const Ending& ending, std::ostream& err);

}  // namespace tessaly::cli
