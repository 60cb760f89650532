// How the media of an opened image gets into the target file. The window
// uses ChunkLoop; the command-line tool may hand in a faster engine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/stop.h"
#include "platform/platform.h"
#include "vmdk/libvmdk.h"

namespace tessaly::commands {

// A run of bytes of the media.
struct ByteRange {
  std::int64_t offset = 0;
  std::int64_t size = 0;
  bool operator==(const ByteRange& other) const {
    return offset == other.offset && size == other.size;
  }
};

// A run of the media that libvmdk reads from one sparse extent, and the
// size of that extent's grains.
struct GrainRun {
  std::int64_t offset = 0;
  std::int64_t size = 0;
  std::int64_t grain = 0;
};

struct CopyJob {
  vmdk::TLibVMDK& image;  // opened, extents open
  platform::OutputFile& target;
  std::int64_t media_size;
  // Called with the media offset reached after each piece is written.
  std::function<void(std::int64_t)> progress;
  // Opens another handle on the same image, for engines that read in
  // parallel (a libvmdk handle serves one reader at a time).
  std::function<std::unique_ptr<vmdk::TLibVMDK>()> open_reader;
  // When set, a stop asked through it ends the copy as soon as it can, with
  // kInterrupted; the engine has every binding it reads through watched, so
  // reads under way are cut short.
  StopToken* stop = nullptr;
  // Runs of the media known to be zeros (holes of flat extent files, grains
  // marked as zeros or with no data), in order: engines write zeros there,
  // and may skip reading them.
  std::vector<ByteRange> known_zeros = {};
  // Of those, the runs whose data the image has lost (grains past the end of
  // a file cut short), in order: engines that salvage report them as
  // unreadable without trying to read them.
  std::vector<ByteRange> known_unreadable = {};
  // Runs of the media read from sparse extents, in order, with their grain
  // size: libvmdk reads a grain whole or not at all, so an engine that
  // salvages need not try pieces smaller than a grain there.
  std::vector<GrainRun> grain_runs = {};
};

// A digest of the media: its name as a user types it ("sha256") and its
// value in lower-case hex.
struct DigestValue {
  std::string name;
  std::string hex;
};

struct CopyReport {
  enum class Status { kComplete, kWriteFailed, kReadFailed, kInterrupted };
  Status status = Status::kComplete;
  std::int64_t offset = 0;  // media offset reached (or where the read failed)
  std::string reason;       // the system's or library's account of a failure
  // After a complete copy, the digests the engine was asked for.
  std::vector<DigestValue> digests;
  // Where the engine was asked to salvage: the runs no read could give,
  // written as zeros, in media order.
  std::vector<ByteRange> unreadable;
};

class CopyEngine {
 public:
  virtual ~CopyEngine() = default;
  virtual CopyReport Copy(CopyJob& job) = 0;
};

// Reads and writes 65536 bytes at a time through one buffer, in order,
// every chunk written, zeros included.
class ChunkLoop : public CopyEngine {
 public:
  static constexpr std::int32_t kChunkSize = 65536;
  CopyReport Copy(CopyJob& job) override;
};

}  // namespace tessaly::commands
