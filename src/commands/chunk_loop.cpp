#include <algorithm>
#include <cstring>
#include <vector>

#include "commands/copy.h"

namespace tessaly::commands {
namespace {

// Writes zeros over the runs of `zeros` (in order; `next` the first not yet
// passed) that fall in the `size` bytes read at `offset`: known to be
// zeros, whatever libvmdk read there (it takes a grain marked as zeros for
// a place in the file).
void ZeroKnown(unsigned char* buffer, std::int64_t offset, std::int32_t size,
               const std::vector<ByteRange>& zeros, std::size_t& next) {
  const std::int64_t end = offset + size;
  while (next < zeros.size() && zeros[next].offset + zeros[next].size <= offset) ++next;
  for (std::size_t k = next; k < zeros.size() && zeros[k].offset < end; ++k) {
    const std::int64_t from = std::max(offset, zeros[k].offset);
    const std::int64_t to = std::min(end, zeros[k].offset + zeros[k].size);
    std::memset(buffer + (from - offset), 0, static_cast<std::size_t>(to - from));
  }
}

// True where the `size` bytes at `offset` lie in one run of `zeros` (in
// order; `next` as above).
bool AllKnown(std::int64_t offset, std::int32_t size, const std::vector<ByteRange>& zeros,
              std::size_t& next) {
  while (next < zeros.size() && zeros[next].offset + zeros[next].size <= offset) ++next;
  return next < zeros.size() && zeros[next].offset <= offset &&
         offset + size <= zeros[next].offset + zeros[next].size;
}

}  // namespace

CopyReport ChunkLoop::Copy(CopyJob& job) {
  std::vector<unsigned char> buffer(kChunkSize);
  std::int32_t chunk = kChunkSize;
  std::int64_t offset = 0;
  CopyReport report;
  std::int32_t read = 0;
  std::size_t next_zeros = 0;
  const StopToken::Watch watch(job.stop, job.image);
  do {
    if (offset + chunk > job.media_size) chunk = static_cast<std::int32_t>(job.media_size - offset);
    // A chunk of known zeros is not read: libvmdk may fail on a grain
    // marked as zeros, or read something else there.
    if (AllKnown(offset, chunk, job.known_zeros, next_zeros)) {
      std::fill(buffer.begin(), buffer.begin() + chunk, 0);
      read = chunk;
    } else {
      read = job.image.ReadBufferAtOffset(buffer.data(), chunk, offset);
    }
    if (job.stop != nullptr && job.stop->StopRequested()) {
      // An aborted read may have come back short: nothing of it is kept.
      report.status = CopyReport::Status::kInterrupted;
      break;
    }
    if (read > 0) {
      ZeroKnown(buffer.data(), offset, read, job.known_zeros, next_zeros);
      std::size_t written = 0;
      if (!job.target.Write(buffer.data(), static_cast<std::size_t>(read), &written) ||
          written != static_cast<std::size_t>(read)) {
        report.status = CopyReport::Status::kWriteFailed;
        report.reason = job.target.LastError();
        break;
      }
    } else if (read < 0 || offset < job.media_size) {
      // A failed read, or the end reported before the end of the media: the
      // image is not complete, and saying so beats a short file that looks
      // whole.
      report.status = CopyReport::Status::kReadFailed;
      report.reason = job.image.LastErrorDetails();
      break;
    }
    // Advance by what was read, so a short read never shifts later bytes.
    offset += read;
    if (job.progress) job.progress(offset);
  } while (read > 0);
  report.offset = offset;
  return report;
}

}  // namespace tessaly::commands
