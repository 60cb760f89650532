// The command-line tool's copy engine: reader threads (`readers`, two unless
// told; fewer where another handle cannot be opened), each on its own libvmdk
// handle, fill large blocks ahead of one writer, the calling thread, that
// puts them at their offsets in the target. Runs the job names as known
// zeros are not read, and a long one is handed on whole; those it names as
// unreadable are reported so without a read. With `sparse` (which the tool
// sets unless --full), all-zero pages of a file target that can keep holes
// stay holes. Each digest asked for hashes the same blocks in media order,
// on a thread of its own. With `salvage`, a read that fails does not end
// the copy: each block is read in passes, as ddrescue reads a disk, and what
// no read gives is written as zeros; without it, the target reads back as
// the chunk loop's, byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commands/copy.h"

namespace tessaly::engine {

using commands::ChunkLoop;
using commands::CopyEngine;
using commands::CopyJob;
using commands::CopyReport;

struct PipelineSettings {
  // Bytes per read and per write; rounded down to whole chunks of the chunk
  // loop (65536 bytes), at least one.
  std::int32_t block_size = 1 << 20;
  // Threads reading the image, each with a handle of its own. Where another
  // handle cannot be opened, the copy goes on with the ones it has.
  int readers = 2;
  // Blocks in memory at once (being read, waiting, being written or hashed);
  // bounds the memory used to depth x block_size (one block more where the
  // job has known zeros).
  int depth = 8;
  // Pages that are all zero are not written and stay holes; the length is
  // set at the end. Otherwise every byte is written.
  bool sparse = false;
  // A read that fails does not end the copy. A block is read chunk by
  // chunk, a chunk whose read fails left for later; then each such chunk is
  // read in pieces (sectors, or grains where a sparse extent holds it) from
  // both its edges inwards until a piece fails, and the pieces between once
  // each. What no read gives is written as zeros and reported as
  // unreadable. A block is handed on once every pass over it is done.
  bool salvage = false;
  // The digests of the media computed while copying, by name ("sha256",
  // "sha1", "md5", "sha512"), in the order they are reported.
  std::vector<std::string> digests;
};

class PipelinedCopy : public CopyEngine {
 public:
  // The unit of holes: a page that is all zero becomes a hole with `sparse`.
  static constexpr std::int32_t kPageSize = 4096;

  explicit PipelinedCopy(PipelineSettings settings = {});

  // Throws tessaly::Error where the digest asked for is not available.
  CopyReport Copy(CopyJob& job) override;

  const PipelineSettings& settings() const { return settings_; }

 private:
  PipelineSettings settings_;
};

}  // namespace tessaly::engine
