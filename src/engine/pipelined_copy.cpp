#include "engine/pipelined_copy.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "commands/coverage.h"
#include "digest/digest.h"
#include "engine/zeros.h"
#include "error/error.h"
#include "vmdk/descriptor.h"

namespace tessaly::engine {
namespace {

using Status = CopyReport::Status;
constexpr std::int64_t kPage = PipelinedCopy::kPageSize;
constexpr std::int64_t kScanPiece = 256 * 1024;
// Writes of a whole 1 MiB block were at times three times slower than writes
// of 64 or 128 KiB on the benchmark machine (a virtual machine): the page
// cache takes large writes in large pieces of memory, which such a machine
// may have handed back to its host. Small writes cost a few more calls.
constexpr std::int64_t kWritePiece = 128 * 1024;

// Adds `range` to runs kept in order, joined to the last where they touch.
void AddRange(std::vector<commands::ByteRange>& ranges, const commands::ByteRange& range) {
  if (!ranges.empty() && ranges.back().offset + ranges.back().size == range.offset) {
    ranges.back().size += range.size;
  } else {
    ranges.push_back(range);
  }
}

// One piece of the media in memory: at most a block of bytes to read, or a
// run of known zeros of any length, which is neither read nor held. A reader
// fills it, then the writer and every digest take it in media order; it is
// filled again once all of them are done.
struct Block {
  std::vector<unsigned char> bytes;
  std::vector<char> zero_pages;                 // with sparse: one per page, true where all zero
  std::int64_t index = -1;                      // which piece of the media it holds, once filled
  std::int64_t start = 0;                       // where the piece lies in the media
  std::int64_t length = 0;                      // its length
  std::int64_t valid = 0;                       // bytes read from its start
  bool failed = false;                          // the read after `valid` bytes failed
  std::string reason;                           // libvmdk's account of that failure
  std::vector<commands::ByteRange> unreadable;  // salvaged: runs written as zeros
  bool known_zero = false;                      // all of it is known zeros: `bytes` are not used
};

// One copy's threads and the state they share. The calling thread writes;
// the destructor stops and joins every thread it started, however the copy
// ends.
class Pipeline {
 public:
  Pipeline(CopyJob& job, const PipelineSettings& settings, std::vector<digest::Digest*> digests)
      : job_(job),
        settings_(settings),
        digests_(std::move(digests)),
        block_size_(settings.block_size),
        // Not (size + block - 1) / block: a size near 2^63 must not overflow.
        block_count_(job.media_size / block_size_ + (job.media_size % block_size_ != 0 ? 1 : 0)) {
    const std::int64_t depth = std::min<std::int64_t>(std::max(settings.depth, 2), block_count_);
    wake_run_ = std::max<std::int64_t>(1, depth / 2);
    const std::size_t bytes = static_cast<std::size_t>(std::min(block_size_, job.media_size));
    hashed_.assign(digests_.size(), 0);
    // What a block of known zeros is written and hashed from.
    if (!job.known_zeros.empty()) zeros_.resize(bytes);
    blocks_.resize(static_cast<std::size_t>(depth));
    for (Block& block : blocks_) {
      block.bytes.resize(bytes);
      if (settings.sparse) block.zero_pages.resize((bytes + kPage - 1) / kPage);
    }
  }

  ~Pipeline() { Shutdown(); }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  CopyReport Run() {
    OpenReaders();
    // A stop aborts the reads under way on every handle, not only the first.
    for (vmdk::TLibVMDK* image : images_) watches_.emplace_back(job_.stop, *image);
    for (vmdk::TLibVMDK* image : images_) {
      threads_.emplace_back([this, image] { Guard([&] { ReadLoop(*image); }); });
    }
    for (std::size_t i = 0; i < digests_.size(); ++i) {
      threads_.emplace_back([this, i] { Guard([&] { DigestLoop(i); }); });
    }
    CopyReport report = WriteLoop();
    if (report.status == Status::kComplete) {
      // Only the digest threads can still be busy: let them finish the media.
      Join();
      std::lock_guard<std::mutex> lock(mutex_);
      for (std::int64_t hashed : hashed_) {
        if (hashed != end_block_) {
          report.status = Status::kReadFailed;
          report.reason = failure_;
        }
      }
    }
    Shutdown();
    return report;
  }

 private:
  // Reader 0 uses the job's own handle; the others open their own. A handle
  // that cannot be opened only means fewer readers.
  void OpenReaders() {
    images_.push_back(&job_.image);
    const std::int64_t wanted = std::min<std::int64_t>(settings_.readers, block_count_);
    while (static_cast<std::int64_t>(images_.size()) < wanted && job_.open_reader) {
      std::unique_ptr<vmdk::TLibVMDK> image;
      try {
        image = job_.open_reader();
      } catch (const std::exception&) {
        break;
      }
      if (!image) break;
      images_.push_back(image.get());
      extra_images_.push_back(std::move(image));
    }
  }

  // Runs a thread's body; an exception ends the whole copy instead of the
  // process.
  template <typename Body>
  void Guard(Body body) {
    try {
      body();
    } catch (const std::exception& e) {
      Abort(e.what());
    } catch (...) {
      Abort("unexpected failure");
    }
  }

  void Abort(const std::string& why) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (failure_.empty()) failure_ = why;
      abort_ = true;
    }
    filled_.notify_all();
    freed_.notify_all();
  }

  // Blocks the readers may refill: those the writer and every digest are
  // done with.
  std::int64_t Released() const {
    std::int64_t released = written_;
    for (std::int64_t hashed : hashed_) released = std::min(released, hashed);
    return released;
  }

  Block& SlotOf(std::int64_t index) {
    return blocks_[static_cast<std::size_t>(index % static_cast<std::int64_t>(blocks_.size()))];
  }

  // The next piece of the media from `cursor_` on, which it moves past it:
  // the whole of a run of known zeros that starts there and is at least a
  // block long (or reaches the end), else at most a block. Called with the
  // lock held.
  struct Piece {
    std::int64_t start;
    std::int64_t length;
    bool known_zero;
  };
  Piece NextPiece() {
    const std::int64_t start = cursor_;
    const std::int64_t rest = job_.media_size - start;
    Piece piece{start, std::min(block_size_, rest), false};
    if (const std::int64_t zeros = std::min(LookAhead(start).zeros, rest); zeros >= piece.length) {
      piece = {start, zeros, true};
    }
    cursor_ += piece.length;
    return piece;
  }

  void ReadLoop(vmdk::TLibVMDK& image) {
    const std::int64_t depth = static_cast<std::int64_t>(blocks_.size());
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (abort_ || next_claim_ >= end_block_) return;
      const std::int64_t index = next_claim_++;
      const Piece piece = NextPiece();
      if (cursor_ == job_.media_size) end_block_ = std::min(end_block_, index + 1);
      if (!(index < Released() + depth)) {
        // Every slot is taken: the writer and the digests must get on, even
        // with fewer blocks ready than they are woken for.
        filled_.notify_all();
        ++waiting_readers_;
        freed_.wait(lock, [&] { return abort_ || index < Released() + depth; });
        --waiting_readers_;
      }
      if (abort_) return;
      if (index >= end_block_) continue;  // an earlier block failed
      Block& block = SlotOf(index);
      block.start = piece.start;
      block.length = piece.length;
      block.known_zero = piece.known_zero;
      lock.unlock();
      Fill(image, block);
      lock.lock();
      block.index = index;
      if (block.failed) end_block_ = std::min(end_block_, index + 1);
      if (block.failed || StopAsked() || WorthWaking()) {
        lock.unlock();
        filled_.notify_all();
        lock.lock();
      }
    }
  }

  // Whether the writer or a digest has enough blocks ready in a row from
  // where it is to be worth waking: a few, or all that are left. Waking a
  // thread costs more than handing it a block of zeros (tens of
  // microseconds in a virtual machine, where an idle processor has to be
  // woken by the host), so they are woken for a few blocks at a time.
  bool WorthWaking() {
    const auto ready_from = [&](std::int64_t at) {
      std::int64_t run = 0;
      while (at + run < end_block_ && SlotOf(at + run).index == at + run) {
        if (++run == wake_run_) return true;
      }
      return at + run == end_block_;
    };
    if (ready_from(written_)) return true;
    return std::any_of(hashed_.begin(), hashed_.end(), ready_from);
  }

  // Reads one block, asking again after a short read for the rest, so that
  // every byte lands at its own offset. Where a large read fails, the rest is
  // read again chunk by chunk: the copy then keeps every chunk before the bad
  // one and names the same offset as a copy made chunk by chunk.
  void Fill(vmdk::TLibVMDK& image, Block& block) {
    constexpr std::int64_t kChunk = ChunkLoop::kChunkSize;
    const std::int64_t start = block.start;
    const std::int64_t wanted = block.length;
    // Looking for zeros right after each read of at most kScanPiece bytes
    // finds them still in the cache.
    const std::int64_t most = settings_.sparse ? kScanPiece : wanted;
    block.valid = 0;
    block.failed = false;
    block.reason.clear();
    block.unreadable.clear();
    // A run of known zeros is neither read nor filled.
    if (block.known_zero) {
      block.valid = wanted;
      return;
    }
    std::size_t scanned = 0;  // pages looked at
    bool by_chunks = false;
    // Salvage's first pass: chunks whose read failed, left for later.
    std::vector<commands::ByteRange> skipped;
    while (block.valid < wanted) {
      const std::int64_t at = start + block.valid;
      const Ahead ahead = LookAhead(at);
      if (const std::int64_t zeros = std::min<std::int64_t>(ahead.zeros, wanted - block.valid);
          zeros > 0) {
        std::memset(block.bytes.data() + block.valid, 0, static_cast<std::size_t>(zeros));
        block.valid += zeros;
        scanned = ScanPages(block, scanned, block.valid / kPage);
        continue;
      }
      std::int32_t asked = static_cast<std::int32_t>(
          std::min<std::int64_t>({wanted - block.valid, most, ahead.data}));
      if (by_chunks)
        asked = static_cast<std::int32_t>(std::min<std::int64_t>(asked, kChunk - at % kChunk));
      const std::int32_t read =
          image.ReadBufferAtOffset(block.bytes.data() + block.valid, asked, at);
      // Failure (-1), the end before the end of the media (0), or a count the
      // buffer cannot hold.
      if (read <= 0 || read > asked) {
        if (asked > kChunk) {
          by_chunks = true;
          continue;
        }
        if (settings_.salvage && !StopAsked()) {
          std::memset(block.bytes.data() + block.valid, 0, static_cast<std::size_t>(asked));
          skipped.push_back({at, asked});
          block.valid += asked;
          continue;
        }
        block.failed = true;
        block.reason = image.LastErrorDetails();
        break;
      }
      block.valid += read;
      scanned = ScanPages(block, scanned, block.valid / kPage);
    }
    for (const commands::ByteRange& stretch : skipped) {
      if (StopAsked()) {
        block.failed = true;
        block.reason = "stopped";
        return;
      }
      Rescue(image, block, stretch);
    }
    if (!skipped.empty()) {
      // The pages of what was read in the stretches are looked at again.
      block.unreadable = commands::Union(block.unreadable, {});
      scanned =
          std::min(scanned, static_cast<std::size_t>((skipped.front().offset - start) / kPage));
    }
    ScanPages(block, scanned, (block.valid + kPage - 1) / kPage);
  }

  // From media offset `at` on: how many bytes are known zeros (0 where `at`
  // is not in such a run), and how many are to be read before the next run.
  struct Ahead {
    std::int64_t zeros;
    std::int64_t data;
  };
  Ahead LookAhead(std::int64_t at) const {
    const auto& runs = job_.known_zeros;
    auto after = std::upper_bound(
        runs.begin(), runs.end(), at,
        [](std::int64_t offset, const commands::ByteRange& run) { return offset < run.offset; });
    Ahead ahead{0, after == runs.end() ? job_.media_size - at : after->offset - at};
    if (after != runs.begin()) {
      const commands::ByteRange& run = *std::prev(after);
      ahead.zeros = std::max<std::int64_t>(0, run.offset + run.size - at);
    }
    return ahead;
  }

  // The smallest piece a read at `at` can fail in, and where such pieces
  // start: a grain of the sparse extent that holds it, else a sector.
  struct Unit {
    std::int64_t size = vmdk::kSectorBytes;
    std::int64_t base = 0;
  };
  Unit UnitOf(std::int64_t at) const {
    for (const commands::GrainRun& run : job_.grain_runs) {
      if (run.offset <= at && at < run.offset + run.size) return {run.grain, run.offset};
    }
    return {};
  }

  // Where the piece that holds `at` ends, or `limit` before that.
  std::int64_t PieceEnd(std::int64_t at, std::int64_t limit) const {
    const Unit unit = UnitOf(at);
    return std::min(limit, unit.base + ((at - unit.base) / unit.size + 1) * unit.size);
  }

  // Where the piece that ends at `end` starts, or `limit` after that.
  std::int64_t PieceStart(std::int64_t end, std::int64_t limit) const {
    const Unit unit = UnitOf(end - 1);
    return std::max(limit, unit.base + (end - 1 - unit.base) / unit.size * unit.size);
  }

  // Reads [at, end) of the media into its place in `block`, asking again
  // after a short read; false, with the piece zeros and noted as
  // unreadable, where a read fails.
  bool ReadPiece(vmdk::TLibVMDK& image, Block& block, std::int64_t at, std::int64_t end) {
    unsigned char* place = block.bytes.data() + (at - block.start);
    const auto size = static_cast<std::int32_t>(end - at);
    for (std::int32_t done = 0; done < size;) {
      const std::int32_t read =
          StopAsked() ? -1 : image.ReadBufferAtOffset(place + done, size - done, at + done);
      if (read <= 0 || read > size - done) {
        std::memset(place, 0, static_cast<std::size_t>(size));
        block.unreadable.push_back({at, end - at});
        return false;
      }
      done += read;
    }
    return true;
  }

  // Gets what can be read of a stretch whose read failed in the first pass,
  // as ddrescue does: pieces (sectors, or grains where a sparse extent holds
  // them: libvmdk reads a grain whole or not at all) read from its leading
  // edge on and from its trailing edge back, each until one fails, then each
  // piece between those once. No piece is read twice; one no read gives is
  // zeros and noted as unreadable.
  void Rescue(vmdk::TLibVMDK& image, Block& block, commands::ByteRange stretch) {
    std::int64_t low = stretch.offset;
    std::int64_t high = stretch.offset + stretch.size;
    // A stretch of one piece failed already: it is zeros.
    if (PieceEnd(low, high) == high) {
      block.unreadable.push_back(stretch);
      return;
    }
    while (low < high) {
      const std::int64_t end = PieceEnd(low, high);
      const bool read = ReadPiece(image, block, low, end);
      low = end;
      if (!read) break;
    }
    while (low < high) {
      const std::int64_t begin = PieceStart(high, low);
      const bool read = ReadPiece(image, block, begin, high);
      high = begin;
      if (!read) break;
    }
    for (std::int64_t at = low; at < high;) {
      const std::int64_t end = PieceEnd(at, high);
      ReadPiece(image, block, at, end);
      at = end;
    }
  }

  // Notes which of pages [from, to) of a block are all zero, where holes are
  // wanted; returns `to`.
  static std::size_t ScanPages(Block& block, std::size_t from, std::int64_t to) {
    if (block.zero_pages.empty()) return from;
    std::size_t page = from;
    for (; page < static_cast<std::size_t>(to); ++page) {
      const std::int64_t begin = static_cast<std::int64_t>(page) * kPage;
      const std::int64_t end = std::min<std::int64_t>(begin + kPage, block.valid);
      block.zero_pages[page] =
          AllZero(block.bytes.data() + begin, static_cast<std::size_t>(end - begin));
    }
    return page;
  }

  // Waits for block `index`; null when the copy is being abandoned.
  const Block* AwaitBlock(std::int64_t index) {
    std::unique_lock<std::mutex> lock(mutex_);
    filled_.wait(lock, [&] { return abort_ || SlotOf(index).index == index; });
    return abort_ ? nullptr : &SlotOf(index);
  }

  // Digest `which` takes the blocks in media order, beside the writer and
  // the other digests.
  void DigestLoop(std::size_t which) {
    for (std::int64_t index = 0;; ++index) {
      const Block* block = AwaitBlock(index);
      if (block == nullptr) return;
      if (block->known_zero) {
        const auto most = static_cast<std::int64_t>(zeros_.size());
        for (std::int64_t at = 0; at < block->valid; at += most) {
          digests_[which]->Update(zeros_.data(),
                                  static_cast<std::size_t>(std::min(most, block->valid - at)));
        }
      } else {
        digests_[which]->Update(block->bytes.data(), static_cast<std::size_t>(block->valid));
      }
      const bool last = IsLast(*block);
      std::unique_lock<std::mutex> lock(mutex_);
      if (block->failed) return;  // the copy ends there; so does the digest
      hashed_[which] = index + 1;
      FreeSlot(lock);
      if (last) return;
    }
  }

  bool IsLast(const Block& block) const { return block.start + block.length == job_.media_size; }

  bool StopAsked() const { return job_.stop != nullptr && job_.stop->StopRequested(); }

  CopyReport WriteLoop() {
    CopyReport report;
    std::int64_t reached = 0;
    for (std::int64_t index = 0;; ++index) {
      if (StopAsked()) {
        report.status = Status::kInterrupted;
        break;
      }
      const Block* block = AwaitBlock(index);
      if (StopAsked()) {
        // The block may have been cut short by the stop: nothing of it is kept.
        report.status = Status::kInterrupted;
        break;
      }
      if (block == nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        report.status = Status::kReadFailed;
        report.reason = failure_;
        break;
      }
      const std::int64_t start = block->start;
      std::int64_t done = 0;
      if (!WriteBlock(*block, start, &done)) {
        report.status = Status::kWriteFailed;
        report.reason = job_.target.LastError();
        reached = start + done;
        break;
      }
      reached = start + block->valid;
      // What salvage could not read, and the runs the image has lost, which
      // were never read.
      for (const commands::ByteRange& range : commands::Union(
               block->unreadable,
               commands::Intersection(job_.known_unreadable, {{start, block->valid}}))) {
        AddRange(report.unreadable, range);
      }
      const bool wrote = block->valid > 0;
      const bool last = IsLast(*block);
      if (block->failed) {
        report.status = Status::kReadFailed;
        report.reason = block->reason;
      }
      {
        // From here on a reader may fill the block again.
        std::unique_lock<std::mutex> lock(mutex_);
        written_ = index + 1;
        FreeSlot(lock);
      }
      if (wrote && job_.progress) job_.progress(reached);
      if (report.status != Status::kComplete || last) break;
    }
    report.offset = reached;
    return report;
  }

  // Writes the valid bytes of a block at `start`: all of them, or with
  // sparse only the runs of pages that hold something. *done: bytes from the
  // block's start known to be in the file.
  bool WriteBlock(const Block& block, std::int64_t start, std::int64_t* done) {
    if (block.known_zero) {
      if (settings_.sparse) {
        *done = block.valid;  // a hole, once the length is set
        return true;
      }
      // A taker is told the run is zeros, without a buffer to look through.
      if (job_.target.Takes()) {
        const bool ok = job_.target.TakeZeros(start, block.valid);
        *done = ok ? block.valid : 0;
        return ok;
      }
      const auto most = static_cast<std::int64_t>(zeros_.size());
      for (std::int64_t at = 0; at < block.valid; at += most) {
        std::int64_t put = 0;
        const bool ok = Put(zeros_.data(), 0, std::min(most, block.valid - at), start + at, &put);
        *done = at + put;
        if (!ok) return false;
      }
      return true;
    }
    const unsigned char* bytes = block.bytes.data();
    if (!settings_.sparse) return Put(bytes, 0, block.valid, start, done);
    std::int64_t at = 0;
    while (at < block.valid) {
      const std::size_t page = static_cast<std::size_t>(at / kPage);
      std::int64_t end = std::min<std::int64_t>(at + kPage, block.valid);
      if (block.zero_pages[page]) {
        *done = at = end;
        continue;
      }
      while (end < block.valid && !block.zero_pages[static_cast<std::size_t>(end / kPage)]) {
        end = std::min<std::int64_t>(end + kPage, block.valid);
      }
      if (!Put(bytes, at, end, start, done)) return false;
      at = end;
    }
    return true;
  }

  bool Put(const unsigned char* bytes, std::int64_t from, std::int64_t to, std::int64_t start,
           std::int64_t* done) {
    for (std::int64_t at = from; at < to; at += kWritePiece) {
      const std::int64_t end = std::min(to, at + kWritePiece);
      std::size_t written = 0;
      const bool ok =
          job_.target.WriteAt(bytes + at, static_cast<std::size_t>(end - at), start + at, &written);
      *done = at + static_cast<std::int64_t>(written);
      if (!ok) return false;
    }
    return true;
  }

  void Join() {
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  // Wakes the readers that wait for a slot, if any; called with the lock
  // held, after the writer or a digest is done with a block, and releases
  // it to notify.
  void FreeSlot(std::unique_lock<std::mutex>& lock) {
    if (waiting_readers_ == 0) return;
    lock.unlock();
    freed_.notify_all();
  }

  void Shutdown() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      abort_ = true;
    }
    filled_.notify_all();
    freed_.notify_all();
    Join();
  }

  CopyJob& job_;
  const PipelineSettings& settings_;
  const std::vector<digest::Digest*> digests_;
  const std::int64_t block_size_;
  const std::int64_t block_count_;

  std::vector<Block> blocks_;
  std::vector<unsigned char> zeros_;
  std::vector<std::unique_ptr<vmdk::TLibVMDK>> extra_images_;
  std::vector<vmdk::TLibVMDK*> images_;
  // After the images they watch, so they go first.
  std::list<commands::StopToken::Watch> watches_;

  std::mutex mutex_;
  std::condition_variable filled_;  // a block was filled: for the writer and the digests
  std::condition_variable freed_;   // a slot was freed: for the readers
  int waiting_readers_ = 0;
  std::int64_t wake_run_ = 1;    // blocks ready in a row that wake the writer or a digest
  std::int64_t next_claim_ = 0;  // the next piece a reader takes
  std::int64_t cursor_ = 0;      // where that piece starts in the media
  // Pieces to read: known once the last is claimed; cut after a piece whose
  // read failed.
  std::int64_t end_block_ = std::numeric_limits<std::int64_t>::max();
  std::int64_t written_ = 0;          // blocks the writer is done with
  std::vector<std::int64_t> hashed_;  // blocks each digest is done with
  bool abort_ = false;
  std::string failure_;  // why a thread gave up, where it was not a read

  // Last, so that they are gone before anything they use.
  std::vector<std::thread> threads_;
};

PipelineSettings Sane(PipelineSettings settings) {
  const std::int32_t chunk = ChunkLoop::kChunkSize;
  settings.block_size = std::max(chunk, settings.block_size / chunk * chunk);
  settings.readers = std::max(1, settings.readers);
  settings.depth = std::max(settings.readers + 1, settings.depth);
  return settings;
}

}  // namespace

PipelinedCopy::PipelinedCopy(PipelineSettings settings) : settings_(Sane(std::move(settings))) {}

CopyReport PipelinedCopy::Copy(CopyJob& job) {
  std::vector<std::unique_ptr<digest::Digest>> digests;
  std::vector<digest::Digest*> feeds;
  for (const std::string& name : settings_.digests) {
    digests.push_back(digest::Digest::Create(name));
    if (!digests.back()) throw Error("the " + name + " digest is not available");
    feeds.push_back(digests.back().get());
  }
  CopyReport report;
  if (!job.target.IsOpen()) {
    report.status = Status::kWriteFailed;
    report.reason = job.target.LastError();
    return report;
  }
  // Only a file can keep holes, be reserved and be cut: a device or a pipe
  // gets every byte, in place.
  PipelineSettings settings = settings_;
  const bool file = job.target.IsFile();
  // A file system that keeps no holes (FAT, exFAT) gets every byte instead.
  settings.sparse = settings.sparse && file && job.target.AllowHoles();
  // Room set aside up front makes the writes cheaper; where the file system
  // cannot, the writes allocate as they go and say what fails.
  if (file && !settings.sparse) job.target.Reserve(job.media_size);
  if (job.media_size > 0) {
    Pipeline pipeline(job, settings, feeds);
    report = pipeline.Run();
  }
  if (report.status == Status::kComplete) {
    // Trailing holes need the length set; a full copy has it already.
    if (settings.sparse && !job.target.SetLength(job.media_size)) {
      report.status = Status::kWriteFailed;
      report.reason = job.target.LastError();
    }
  } else if (file) {
    // The target holds exactly the media before the offset reported, like a
    // copy that wrote in order and stopped there.
    job.target.SetLength(report.offset);
  }
  if (report.status == Status::kComplete) {
    for (std::size_t i = 0; i < digests.size(); ++i) {
      std::string hex = digests[i]->FinishHex();
      if (hex.empty()) throw Error("the " + settings_.digests[i] + " digest could not be computed");
      report.digests.push_back({settings_.digests[i], std::move(hex)});
    }
  }
  return report;
}

}  // namespace tessaly::engine
