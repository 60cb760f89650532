// The pipelined engine against the scriptable fake libvmdk: every way a copy
// can end, under several block sizes and reader counts, with the chunk loop
// as the measure wherever both read the same way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include "commands/commands.h"
#include "digest/digest.h"
#include "engine/pipelined_copy.h"
#include "engine/zeros.h"
#include "error/error.h"
#include "support/recording_host.h"
#include "support/test_env.h"

namespace tessaly::commands {
namespace {

using engine::PipelinedCopy;
using engine::PipelineSettings;

using ::testing::ElementsAre;
using testing::FakeLib;
using testing::FakeLibFolder;
using testing::ReadFile;
using testing::RecordingHost;
using testing::ScratchFolder;

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kChunk = ChunkLoop::kChunkSize;
// Six blocks of the default size and a bit, so failures can sit in later
// blocks and in a last block that is not whole.
constexpr std::int64_t kMediaSize = 6 * kMiB + 1000;

std::string FakeMedia(std::int64_t size) {
  std::string bytes(static_cast<std::size_t>(size), '\0');
  for (std::int64_t k = 0; k < size; ++k) bytes[k] = static_cast<char>(FakeMediaByte(k));
  return bytes;
}

// The fake's media of `size` bytes with `runs` as zeros.
std::string FakeMediaWithZeros(std::int64_t size, const std::vector<ByteRange>& runs) {
  std::string media = FakeMedia(size);
  for (const ByteRange& run : runs) {
    media.replace(static_cast<std::size_t>(run.offset), static_cast<std::size_t>(run.size),
                  static_cast<std::size_t>(run.size), '\0');
  }
  return media;
}

struct EngineSetup {
  const char* name;
  PipelineSettings settings;
};

PipelineSettings Settings(std::int32_t block_size, int readers, int depth, bool sparse = false,
                          std::vector<std::string> digests = {}) {
  PipelineSettings s;
  s.block_size = block_size;
  s.readers = readers;
  s.depth = depth;
  s.sparse = sparse;
  s.digests = std::move(digests);
  return s;
}

const EngineSetup kSetups[] = {
    {"default", PipelineSettings{}},
    {"64 KiB blocks, 3 readers", Settings(64 * 1024, 3, 4)},
    {"one reader, 256 KiB blocks", Settings(256 * 1024, 1, 2)},
    {"sparse with sha256", Settings(1 << 20, 2, 8, true, {"sha256"})},
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { fake.media_size = kMediaSize; }
  void TearDown() override {
    EXPECT_EQ(fake.handles_alive, 0);
    EXPECT_EQ(fake.errors_alive, 0);
    EXPECT_EQ(fake.null_handle_calls, 0);
  }

  // A whole conversion through the command routine, with `engine` (null:
  // the chunk loop) and the fake script as it stands.
  Result Convert(CopyEngine* engine) {
    host = RecordingHost{};
    host.choice = ImageChoice{folder + "disk.vmdk", std::nullopt};
    LibSlot current_lib;
    ConvertOptions options;
    options.target = target;
    options.engine = engine;
    options.check_space = check_space;
    Session session{host, current_lib, FakeLibFolder()};
    return RunConversion(session, *host.choice, options);
  }

  // The engine on its own into a new file at the target path, as far as it
  // gets: the file it leaves is what the conversion would have put in place.
  CopyReport CopyDirect(CopyEngine& engine, std::string* file) {
    platform::DeleteFile(target);
    vmdk::TLibVMDK lib(FakeLibFolder());
    EXPECT_EQ(lib.Open("disk.vmdk", vmdk::kAccessRead), 0);
    EXPECT_EQ(lib.OpenExtentDataFiles(), 1);
    platform::OutputFile out = platform::OutputFile::CreateNew(target);
    CopyJob job{lib, out, fake.media_size, nullptr, [] {
                  auto reader = std::make_unique<vmdk::TLibVMDK>(FakeLibFolder());
                  reader->Open("disk.vmdk", vmdk::kAccessRead);
                  reader->OpenExtentDataFiles();
                  return reader;
                }};
    const CopyReport report = engine.Copy(job);
    EXPECT_TRUE(out.Close());
    *file = ReadFile(target);
    return report;
  }

  // Sets the fake up afresh with one fault (and a media of kMediaSize).
  void Script(std::int64_t FakeScript::*fault, std::int64_t at) {
    FakeLib(FakeLibFolder());
    fake.media_size = kMediaSize;
    if (fault != nullptr) fake.*fault = at;
  }

  FakeScript& fake = FakeLib(FakeLibFolder());
  RecordingHost host;
  std::string folder =
      ScratchFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::string target = folder + "disk.dd";
  // The up-front size check; off where a test makes the writes themselves fail.
  bool check_space = true;

 private:
  // The fake reads no file, but the image must exist like any chosen file.
  bool source_written_ = (testing::WriteFile(folder + "disk.vmdk", ""), true);
};

TEST_F(EngineTest, CopiesEveryByteWhateverTheSizes) {
  // Less than a block, exactly whole blocks, and whole blocks and a bit.
  for (std::int64_t size : {std::int64_t{1000}, 2 * kMiB, kMediaSize}) {
    for (const EngineSetup& setup : kSetups) {
      Script(nullptr, 0);
      fake.media_size = size;
      PipelinedCopy engine(setup.settings);
      EXPECT_EQ(Convert(&engine).outcome, Outcome::kDone) << setup.name << ", " << size;
      EXPECT_TRUE(ReadFile(target) == FakeMedia(size)) << setup.name << ", " << size;
      EXPECT_TRUE(host.messages.empty()) << setup.name;
      EXPECT_EQ(host.position, host.range_max) << setup.name;
    }
  }
}

TEST_F(EngineTest, ShortReadsNeverShiftTheOutput) {
  // At the start, at a block's start, and inside a block of the large sizes.
  for (std::int64_t at : {std::int64_t{0}, 2 * kMiB, 3 * kMiB + kChunk}) {
    for (const EngineSetup& setup : kSetups) {
      Script(&FakeScript::short_read_at, at);
      PipelinedCopy engine(setup.settings);
      EXPECT_EQ(Convert(&engine).outcome, Outcome::kDone) << setup.name << ", " << at;
      EXPECT_TRUE(ReadFile(target) == FakeMedia(kMediaSize)) << setup.name << ", " << at;
    }
  }
}

TEST_F(EngineTest, ReadFailuresStopWhereTheChunkLoopStops) {
  struct Case {
    const char* what;
    std::int64_t FakeScript::*fault;
    std::int64_t at;
    std::int64_t offset;  // where the copy must say it failed
  };
  const Case cases[] = {
      {"bad byte in the first chunk", &FakeScript::fail_read_at, 100, 0},
      {"bad byte inside a later block", &FakeScript::fail_read_at, 4 * kMiB + 3 * kChunk + 100,
       4 * kMiB + 3 * kChunk},
      {"bad byte at a block's start", &FakeScript::fail_read_at, 3 * kMiB, 3 * kMiB},
      {"bad byte in the last, partial block", &FakeScript::fail_read_at, 6 * kMiB + 500, 6 * kMiB},
      {"end of media reported early", &FakeScript::zero_read_at, 2 * kMiB, 2 * kMiB},
      {"count larger than asked for", &FakeScript::oversized_read_at, 5 * kMiB, 5 * kMiB},
  };
  for (const Case& c : cases) {
    Script(c.fault, c.at);
    platform::DeleteFile(target);  // what CopyDirect left
    EXPECT_EQ(Convert(nullptr).outcome, Outcome::kFailed) << c.what;
    const std::vector<std::string> chunk_messages = host.MessageTexts();
    EXPECT_THAT(chunk_messages, ElementsAre("read failed at offset " + std::to_string(c.offset)))
        << c.what;
    EXPECT_FALSE(platform::FileExists(target)) << c.what;
    Script(c.fault, c.at);
    ChunkLoop chunk_loop;
    std::string chunk_file;
    EXPECT_EQ(CopyDirect(chunk_loop, &chunk_file).offset, c.offset) << c.what;

    for (const EngineSetup& setup : kSetups) {
      Script(c.fault, c.at);
      platform::DeleteFile(target);
      PipelinedCopy engine(setup.settings);
      const Result failed = Convert(&engine);
      EXPECT_EQ(failed.outcome, Outcome::kFailed) << c.what << ", " << setup.name;
      EXPECT_EQ(host.MessageTexts(), chunk_messages) << c.what << ", " << setup.name;
      EXPECT_FALSE(platform::FileExists(target)) << c.what << ", " << setup.name;
      EXPECT_TRUE(failed.digests.empty()) << c.what << ", " << setup.name;
      EXPECT_EQ(host.events.back().rfind("status:done in ", 0), 0u);
      // On its own, the engine leaves what the chunk loop leaves.
      Script(c.fault, c.at);
      std::string file;
      EXPECT_EQ(CopyDirect(engine, &file).offset, c.offset) << c.what << ", " << setup.name;
      EXPECT_EQ(file.size(), static_cast<std::size_t>(c.offset)) << c.what << ", " << setup.name;
      EXPECT_TRUE(file == chunk_file) << c.what << ", " << setup.name;
    }
  }
}

TEST_F(EngineTest, ReadFailureDetailsComeFromLibvmdk) {
  Script(&FakeScript::fail_read_at, 2 * kMiB + 7);
  PipelinedCopy engine;
  EXPECT_EQ(Convert(&engine).outcome, Outcome::kFailed);
  ASSERT_EQ(host.messages.size(), 1u);
  EXPECT_EQ(host.messages[0].text, "read failed at offset 2097152");
  EXPECT_EQ(host.messages[0].details, "fake libvmdk: read failed");
}

TEST_F(EngineTest, AFailureAfterAShortReadKeepsEveryByteBeforeIt) {
  // Block 1 comes back half; the rest of it is asked for from 1.5 MiB on, and
  // that read meets the bad byte one chunk further.
  Script(&FakeScript::short_read_at, kMiB);
  fake.fail_read_at = kMiB + kMiB / 2 + kChunk + 10;
  PipelinedCopy engine;
  EXPECT_EQ(Convert(&engine).outcome, Outcome::kFailed);
  const std::int64_t offset = kMiB + kMiB / 2 + kChunk;
  EXPECT_THAT(host.MessageTexts(), ElementsAre("read failed at offset " + std::to_string(offset)));
  Script(&FakeScript::short_read_at, kMiB);
  fake.fail_read_at = kMiB + kMiB / 2 + kChunk + 10;
  std::string file;
  EXPECT_EQ(CopyDirect(engine, &file).offset, offset);
  EXPECT_TRUE(file == FakeMedia(offset));
}

TEST_F(EngineTest, AFailedWriteStopsTheCopyAndSaysWhy) {
  // The file size limit cuts the write of the block at 2 MiB after 100 bytes,
  // and refuses to reserve the whole length up front.
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  check_space = false;
  auto convert = [&](CopyEngine* engine) {
    Script(nullptr, 0);
    struct rlimit limit = old_limit;
    limit.rlim_cur = 2 * kMiB + 100;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const Result result = Convert(engine);
    setrlimit(RLIMIT_FSIZE, &old_limit);
    return result;
  };
  EXPECT_EQ(convert(nullptr).outcome, Outcome::kFailed);
  EXPECT_FALSE(platform::FileExists(target));
  for (const EngineSetup& setup : kSetups) {
    PipelinedCopy engine(setup.settings);
    EXPECT_EQ(convert(&engine).outcome, Outcome::kFailed) << setup.name;
    ASSERT_EQ(host.messages.size(), 1u) << setup.name;
    EXPECT_EQ(host.messages[0].text, "writefile failed");
    EXPECT_EQ(host.messages[0].reason, target + ": File too large");
    EXPECT_EQ(host.position, 2 * kMiB) << setup.name;
    // No partial file is left under any name.
    EXPECT_FALSE(platform::FileExists(target)) << setup.name;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                            std::filesystem::directory_iterator()),
              1)
        << setup.name << ": only the image stays";
  }
  signal(SIGXFSZ, old_handler);
}

TEST_F(EngineTest, ATargetThatCannotBeCreatedSaysWhy) {
  // The folder the new file would go in does not exist.
  target = folder + "no-such-folder/disk.dd";
  PipelinedCopy engine;
  EXPECT_EQ(Convert(&engine).outcome, Outcome::kFailed);
  ASSERT_EQ(host.messages.size(), 1u);
  EXPECT_EQ(host.messages[0].text, "writefile failed");
  EXPECT_EQ(host.messages[0].reason, target + ": No such file or directory");
  EXPECT_FALSE(platform::FileExists(folder + "no-such-folder"));
}

// The engine on its own, for what the command routine does not reach: the
// stop flag, readers that cannot open, how far reading runs ahead.
class EngineJobTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(lib.Open("disk.vmdk", vmdk::kAccessRead), 0);
    ASSERT_EQ(lib.OpenExtentDataFiles(), 1);
  }
  void TearDown() override {
    lib.Close();
    EngineTest::TearDown();
  }

  CopyJob Job(platform::OutputFile& file) {
    return CopyJob{lib,
                   file,
                   fake.media_size,
                   nullptr,
                   [] {
                     auto reader = std::make_unique<vmdk::TLibVMDK>(FakeLibFolder());
                     reader->Open("disk.vmdk", vmdk::kAccessRead);
                     reader->OpenExtentDataFiles();
                     return reader;
                   },
                   stop.get()};
  }

  vmdk::TLibVMDK lib{FakeLibFolder()};
  std::unique_ptr<StopToken> stop = std::make_unique<StopToken>();
};

TEST_F(EngineJobTest, StopsWhenToldAndKeepsWhatItWrote) {
  for (const EngineSetup& setup : kSetups) {
    // Told before it starts: nothing written.
    {
      stop->RequestStop();
      platform::DeleteFile(target);
      platform::OutputFile file = platform::OutputFile::CreateNew(target);
      CopyJob job = Job(file);
      PipelinedCopy engine(setup.settings);
      const CopyReport report = engine.Copy(job);
      EXPECT_EQ(report.status, CopyReport::Status::kInterrupted) << setup.name;
      EXPECT_EQ(report.offset, 0) << setup.name;
      ASSERT_TRUE(file.Close());
      EXPECT_EQ(ReadFile(target), "") << setup.name;
    }
    // Told after the first block: that block and nothing after it.
    {
      stop = std::make_unique<StopToken>();
      platform::DeleteFile(target);
      platform::OutputFile file = platform::OutputFile::CreateNew(target);
      CopyJob job = Job(file);
      std::vector<std::int64_t> reached;
      job.progress = [&](std::int64_t offset) {
        reached.push_back(offset);
        stop->RequestStop();
      };
      PipelinedCopy engine(setup.settings);
      const CopyReport report = engine.Copy(job);
      const std::int64_t block = engine.settings().block_size;
      EXPECT_EQ(report.status, CopyReport::Status::kInterrupted) << setup.name;
      EXPECT_EQ(report.offset, block) << setup.name;
      EXPECT_THAT(reached, ElementsAre(block)) << setup.name;
      EXPECT_TRUE(report.digests.empty()) << setup.name;
      ASSERT_TRUE(file.Close());
      EXPECT_TRUE(ReadFile(target) == FakeMedia(block)) << setup.name;
    }
  }
}

TEST_F(EngineJobTest, ADiskNearTheLargestSizeNeverOverflows) {
  // Block counts and the like stay in range; the copy starts as for any
  // disk and stops when told.
  fake.media_size = std::numeric_limits<std::int64_t>::max() - 10;
  platform::OutputFile file = platform::OutputFile::CreateNew(target);
  CopyJob job = Job(file);
  job.progress = [&](std::int64_t) { stop->RequestStop(); };
  PipelinedCopy engine(Settings(1 << 20, 2, 8, true));
  const CopyReport report = engine.Copy(job);
  EXPECT_EQ(report.status, CopyReport::Status::kInterrupted);
  EXPECT_EQ(report.offset, 1 << 20);
}

TEST_F(EngineJobTest, GoesOnWithFewerReadersWhereNoMoreHandlesOpen) {
  platform::OutputFile file = platform::OutputFile::CreateNew(target);
  CopyJob job = Job(file);
  int attempts = 0;
  job.open_reader = [&]() -> std::unique_ptr<vmdk::TLibVMDK> {
    ++attempts;
    throw Error("Unable to open extent data files");
  };
  PipelinedCopy engine(Settings(64 * 1024, 3, 4, false, {"md5"}));
  const CopyReport report = engine.Copy(job);
  EXPECT_EQ(report.status, CopyReport::Status::kComplete);
  EXPECT_EQ(report.offset, kMediaSize);
  EXPECT_GE(attempts, 1);
  ASSERT_TRUE(file.Close());
  EXPECT_TRUE(ReadFile(target) == FakeMedia(kMediaSize));
  ASSERT_EQ(report.digests.size(), 1u);
  EXPECT_EQ(report.digests[0].hex.size(), 32u);
}

TEST_F(EngineJobTest, ReadsNoFurtherAheadThanItsBlocksHold) {
  // The writer is slowed so the readers could run far ahead if nothing held
  // them; what is in memory is bounded by depth x block size, whatever the
  // size of the disk.
  fake.media_size = 4 * kMiB;
  const PipelineSettings settings = Settings(64 * 1024, 3, 4);
  platform::OutputFile file = platform::OutputFile::CreateNew(target);
  CopyJob job = Job(file);
  std::int64_t worst = 0;
  job.progress = [&](std::int64_t offset) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::int64_t ahead = __atomic_load_n(&fake.furthest_read_end, __ATOMIC_RELAXED) - offset;
    worst = std::max(worst, ahead);
  };
  PipelinedCopy engine(settings);
  EXPECT_EQ(engine.Copy(job).status, CopyReport::Status::kComplete);
  EXPECT_LE(worst, settings.depth * settings.block_size);
  EXPECT_GT(worst, 0);
}

TEST_F(EngineJobTest, AStopAbortsTheReadsOfEveryHandle) {
  // Three readers, each on its own handle: a stop tells all three to abort,
  // so no read under way holds the copy up.
  platform::OutputFile file = platform::OutputFile::CreateNew(target);
  CopyJob job = Job(file);
  job.progress = [&](std::int64_t) { stop->RequestStop(); };
  PipelinedCopy engine(Settings(64 * 1024, 3, 4));
  EXPECT_EQ(engine.Copy(job).status, CopyReport::Status::kInterrupted);
  EXPECT_EQ(fake.abort_calls, 3);
}

TEST_F(EngineJobTest, ReadsThatEndInAnyOrderNeverStallTheCopy) {
  // Reads of uneven length finish out of order; the writer and the digests
  // are woken a few blocks at a time, and must still get every block, to the
  // last or to a failed one, whatever the readers, the depth and the
  // digests; blocks of known zeros need no read at all and so end first. A
  // copy that stalls ends the test after a minute instead of hanging it.
  constexpr std::int64_t kBlock = 64 * 1024;
  const std::int64_t last = kMediaSize / kBlock * kBlock;  // where the last block starts
  const std::vector<ByteRange> zeros = {{kBlock, 5 * kBlock}, {20 * kBlock, 40 * kBlock}};
  struct Case {
    int readers;
    int depth;
    bool sparse;
    std::vector<std::string> digests;
    std::int64_t fail_at;  // -1: no read fails
    bool known_zeros;
  };
  const Case cases[] = {
      {1, 2, false, {}, -1, false},
      {1, 8, true, {"md5"}, -1, true},
      {2, 3, true, {}, -1, false},
      {2, 8, false, {}, last - kBlock + 9, false},
      {3, 4, false, {"md5"}, -1, true},
      {3, 8, true, {"sha1"}, last + 5, false},
      {4, 16, true, {"sha1"}, -1, false},
      {2, 7, false, {"md5", "sha256"}, -1, true},
      {3, 32, true, {"sha256", "md5", "sha1"}, last - 3 * kBlock, true},
  };
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.readers) + " readers, depth " +
                             std::to_string(c.depth) + ", " + std::to_string(c.digests.size()) +
                             " digests" + (c.sparse ? ", sparse" : "") +
                             (c.fail_at >= 0 ? ", failing at " + std::to_string(c.fail_at) : "") +
                             (c.known_zeros ? ", known zeros" : "");
    fake.read_jitter_us = 400;
    fake.fail_read_at = c.fail_at;
    platform::DeleteFile(target);
    platform::OutputFile file = platform::OutputFile::CreateNew(target);
    CopyJob job = Job(file);
    if (c.known_zeros) job.known_zeros = zeros;
    PipelinedCopy engine(Settings(kBlock, c.readers, c.depth, c.sparse, c.digests));
    std::future<CopyReport> copy = std::async(std::launch::async, [&] { return engine.Copy(job); });
    if (copy.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
      // The copy's threads cannot be joined: end the whole run.
      std::fprintf(stderr, "the copy with %s stalled\n", name.c_str());
      std::abort();
    }
    const CopyReport report = copy.get();
    ASSERT_TRUE(file.Close());
    std::string expected = FakeMediaWithZeros(kMediaSize, job.known_zeros);
    if (c.fail_at < 0) {
      EXPECT_EQ(report.status, CopyReport::Status::kComplete) << name;
      EXPECT_EQ(report.offset, kMediaSize) << name;
      EXPECT_EQ(report.digests.size(), c.digests.size()) << name;
    } else {
      // Every block before the failed one, as the chunk loop would keep.
      const std::int64_t kept = c.fail_at / kChunk * kChunk;
      EXPECT_EQ(report.status, CopyReport::Status::kReadFailed) << name;
      EXPECT_EQ(report.offset, kept) << name;
      EXPECT_TRUE(report.digests.empty()) << name;
      expected.resize(static_cast<std::size_t>(kept));
    }
    EXPECT_TRUE(ReadFile(target) == expected) << name;
  }
}

TEST(AllZero, FindsANonZeroByteWhereverItIsAndHoweverTheBytesAreAligned) {
  // Each way looks at whole steps of bytes and then the rest: a byte in any
  // place of either, at any alignment of the start, must be seen.
  using Way = bool (*)(const unsigned char*, std::size_t);
  std::vector<std::pair<const char*, Way>> ways = {{"by compare", engine::AllZeroByCompare},
                                                   {"the one chosen", engine::AllZero}};
  if (engine::HasVectorZeroTest()) {
    ways.emplace_back("by vector", engine::AllZeroByVector);
  } else {
    std::printf("this processor has no vector zero test; it is not tried\n");
  }
  std::vector<unsigned char> bytes(3 * 4096 + 64);
  for (const auto& [way, all_zero] : ways) {
    for (std::size_t shift : {0, 1, 7, 31, 32, 33}) {
      for (std::size_t size : {0, 1, 31, 255, 256, 257, 511, 4095, 4096, 4097, 2 * 4096 + 300}) {
        unsigned char* start = bytes.data() + shift;
        const std::string where =
            std::string(way) + ": " + std::to_string(size) + " bytes from " + std::to_string(shift);
        EXPECT_TRUE(all_zero(start, size)) << where;
        for (std::size_t at = 0; at < size; ++at) {
          // Every place in the first and last steps, every 61st between.
          if (at >= 300 && at + 300 < size && at % 61 != 0) continue;
          start[at] = static_cast<unsigned char>(at % 2 == 0 ? 0x80 : 0x01);
          EXPECT_FALSE(all_zero(start, size)) << where << ", at " << at;
          start[at] = 0;
        }
        // A byte just past the end is not looked at.
        start[size] = 0xff;
        EXPECT_TRUE(all_zero(start, size)) << where;
        start[size] = 0;
      }
    }
  }
}

TEST_F(EngineTest, DigestsComeBackWithTheResultInTheOrderAsked) {
  PipelinedCopy engine(Settings(1 << 20, 2, 8, false, {"sha512", "sha256", "md5", "sha1"}));
  const Result done = Convert(&engine);
  EXPECT_EQ(done.outcome, Outcome::kDone);
  ASSERT_EQ(done.digests.size(), 4u);
  const std::pair<const char*, std::size_t> expected[] = {
      {"sha512", 128}, {"sha256", 64}, {"md5", 32}, {"sha1", 40}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(done.digests[i].name, expected[i].first);
    EXPECT_EQ(done.digests[i].hex.size(), expected[i].second);
  }
  // Each alone gives the same value as beside the others.
  PipelinedCopy alone(Settings(64 * 1024, 1, 2, false, {"md5"}));
  const Result md5 = Convert(&alone);
  ASSERT_EQ(md5.digests.size(), 1u);
  EXPECT_EQ(md5.digests[0].hex, done.digests[2].hex);
  EXPECT_EQ(done.bytes_written, kMediaSize);

  Script(&FakeScript::fail_read_at, 2 * kMiB + 7);
  EXPECT_TRUE(Convert(&engine).digests.empty());
}

TEST_F(EngineJobTest, KnownZerosAreNeitherReadNorWrittenInAFileWithHoles) {
  // The runs are damaged areas too: a read that touched one would fail. The
  // second is longer than two blocks of every setup and ends inside a block.
  // The third reaches the media's end.
  const std::vector<ByteRange> runs = {
      {100000, 300000}, {kMiB - 5, 2 * kMiB + 10}, {4 * kMiB - 70000, 70000}};
  for (const EngineSetup& setup : kSetups) {
    std::memset(fake.bad_areas, 0, sizeof fake.bad_areas);
    fake.media_size = 4 * kMiB;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      fake.bad_areas[i][0] = runs[i].offset;
      fake.bad_areas[i][1] = runs[i].size;
    }
    platform::DeleteFile(target);
    platform::OutputFile file = platform::OutputFile::CreateNew(target);
    CopyJob job = Job(file);
    job.known_zeros = runs;
    PipelinedCopy engine(setup.settings);
    const CopyReport report = engine.Copy(job);
    EXPECT_EQ(report.status, CopyReport::Status::kComplete) << setup.name << ": " << report.reason;
    ASSERT_TRUE(file.Close());
    const std::string expected = FakeMediaWithZeros(4 * kMiB, runs);
    EXPECT_TRUE(ReadFile(target) == expected) << setup.name;
    // The runs are hashed as the zeros they are.
    ASSERT_EQ(report.digests.size(), setup.settings.digests.size()) << setup.name;
    for (const auto& digest : report.digests) {
      const auto check = digest::Digest::Create(digest.name);
      check->Update(expected.data(), expected.size());
      EXPECT_EQ(digest.hex, check->FinishHex()) << setup.name;
    }
    // A sparse target leaves the whole pages of the runs as holes.
    struct stat info;
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    if (setup.settings.sparse) {
      EXPECT_LE(info.st_blocks * 512, 4 * kMiB - 2 * kMiB) << setup.name;
    }
  }
}

TEST_F(EngineJobTest, TheChunkLoopZeroesKnownRunsAndKeepsTheRestOfTheirChunks) {
  // Runs that cover part of a chunk, more than half of one, and whole ones.
  const std::vector<ByteRange> runs = {{0, 50000}, {100000, 300000}, {3 * kMiB + 10, kMiB - 10}};
  fake.media_size = 4 * kMiB;
  platform::OutputFile file = platform::OutputFile::CreateNew(target);
  CopyJob job = Job(file);
  job.known_zeros = runs;
  ChunkLoop chunk_loop;
  const CopyReport report = chunk_loop.Copy(job);
  EXPECT_EQ(report.status, CopyReport::Status::kComplete) << report.reason;
  ASSERT_TRUE(file.Close());
  const std::string expected = FakeMediaWithZeros(4 * kMiB, runs);
  EXPECT_TRUE(ReadFile(target) == expected);
}

TEST_F(EngineJobTest, RunsTheImageHasLostAreReportedWithoutAReadTried) {
  // Lost runs are damaged areas of the fake too: salvaging them by reads
  // would take thousands of sector reads and give the same runs.
  const std::vector<ByteRange> lost = {{kMiB, kMiB + 4096}, {3 * kMiB, 65536}};
  std::memset(fake.bad_areas, 0, sizeof fake.bad_areas);
  fake.media_size = 4 * kMiB;
  for (std::size_t i = 0; i < lost.size(); ++i) {
    fake.bad_areas[i][0] = lost[i].offset;
    fake.bad_areas[i][1] = lost[i].size;
  }
  for (const EngineSetup& setup : kSetups) {
    platform::DeleteFile(target);
    platform::OutputFile file = platform::OutputFile::CreateNew(target);
    CopyJob job = Job(file);
    job.known_zeros = lost;
    job.known_unreadable = lost;
    PipelineSettings settings = setup.settings;
    settings.salvage = true;
    PipelinedCopy engine(settings);
    const int reads_before = fake.read_calls;
    const CopyReport report = engine.Copy(job);
    EXPECT_EQ(report.status, CopyReport::Status::kComplete) << setup.name;
    EXPECT_EQ(report.unreadable, lost) << setup.name;
    // No more reads than the chunks of the media, and a few where reads stop
    // at a run.
    EXPECT_LE(fake.read_calls - reads_before, 4 * kMiB / kChunk + 8) << setup.name;
    ASSERT_TRUE(file.Close());
    const std::string expected = FakeMediaWithZeros(4 * kMiB, lost);
    EXPECT_TRUE(ReadFile(target) == expected) << setup.name;
  }
}

TEST_F(EngineJobTest, AThinDiskIsCopiedInAFewStepsHoweverLarge) {
  // A terabyte that holds a chunk at its start, one in its middle and a
  // little at its end: the known zeros between are passed on whole, not
  // block by block, so the copy makes a few steps, never a million.
  const std::int64_t media = std::int64_t{1} << 40;
  fake.media_size = media;
  const std::int64_t middle = media / 2 + 12345;
  const std::vector<ByteRange> runs = {{kChunk, middle - kChunk},
                                       {middle + kChunk, media - 100 - middle - kChunk}};
  for (const EngineSetup& setup : kSetups) {
    if (!setup.settings.sparse) continue;  // a full copy writes the terabyte
    platform::DeleteFile(target);
    platform::OutputFile file = platform::OutputFile::CreateNew(target);
    CopyJob job = Job(file);
    job.known_zeros = runs;
    int steps = 0;
    job.progress = [&](std::int64_t) { ++steps; };
    PipelinedCopy engine(PipelineSettings{
        setup.settings.block_size, setup.settings.readers, setup.settings.depth, true, false, {}});
    const CopyReport report = engine.Copy(job);
    EXPECT_EQ(report.status, CopyReport::Status::kComplete) << report.reason;
    EXPECT_EQ(report.offset, media);
    EXPECT_LE(steps, 10);
    ASSERT_TRUE(file.Close());
    EXPECT_EQ(std::filesystem::file_size(target), static_cast<std::uintmax_t>(media));
    std::string head(kChunk, '\0');
    std::ifstream in(target, std::ios::binary);
    in.read(head.data(), kChunk);
    EXPECT_TRUE(head == FakeMedia(kChunk));
  }
}

TEST_F(EngineJobTest, SalvageWritesZerosExactlyWhereNoReadGivesTheSectors) {
  const std::int64_t media = 3 * kMiB + 3 * 512;
  struct Case {
    const char* what;
    std::vector<std::pair<std::int64_t, std::int64_t>> bad;  // damaged areas
    std::vector<ByteRange> unreadable;                       // the sectors they fall in
  };
  const Case cases[] = {
      {"one byte", {{1000000, 1}}, {{999936, 512}}},
      {"across a block's end", {{kMiB - 700, 1400}}, {{kMiB - 1024, 2048}}},
      {"the disk's last bytes", {{media - 10, 10}}, {{media - 512, 512}}},
      {"two areas in one chunk, one at the start",
       {{0, 513}, {40000, 2000}},
       {{0, 1024}, {39936, 2560}}},
  };
  for (const Case& c : cases) {
    for (const EngineSetup& setup : kSetups) {
      // The fixture's handle stays open: only the script's faults change.
      std::memset(fake.bad_areas, 0, sizeof fake.bad_areas);
      fake.media_size = media;
      for (std::size_t i = 0; i < c.bad.size(); ++i) {
        fake.bad_areas[i][0] = c.bad[i].first;
        fake.bad_areas[i][1] = c.bad[i].second;
      }
      platform::DeleteFile(target);
      platform::OutputFile file = platform::OutputFile::CreateNew(target);
      CopyJob job = Job(file);
      PipelineSettings settings = setup.settings;
      settings.salvage = true;
      PipelinedCopy engine(settings);
      const CopyReport report = engine.Copy(job);
      EXPECT_EQ(report.status, CopyReport::Status::kComplete) << c.what << ", " << setup.name;
      EXPECT_EQ(report.offset, media) << c.what << ", " << setup.name;
      EXPECT_EQ(report.unreadable, c.unreadable) << c.what << ", " << setup.name;
      ASSERT_TRUE(file.Close());
      const std::string expected = FakeMediaWithZeros(media, c.unreadable);
      EXPECT_TRUE(ReadFile(target) == expected) << c.what << ", " << setup.name;
    }
  }
  // Without salvage the first damaged area still ends the copy.
  std::memset(fake.bad_areas, 0, sizeof fake.bad_areas);
  fake.bad_areas[0][0] = 1000000;
  fake.bad_areas[0][1] = 1;
  platform::DeleteFile(target);
  platform::OutputFile file = platform::OutputFile::CreateNew(target);
  CopyJob job = Job(file);
  PipelinedCopy engine(PipelineSettings{});
  const CopyReport report = engine.Copy(job);
  EXPECT_EQ(report.status, CopyReport::Status::kReadFailed);
  EXPECT_EQ(report.offset, 983040);  // the chunk that holds it
}

// Salvage reads a failing piece once, where reading in halves read each bad
// sector once per level: a failed read may cost the time of a device's
// retries. The bytes and runs are those of the table above.
TEST_F(EngineJobTest, SalvageReadsEachBadSectorAboutOnce) {
  const std::int64_t media = 3 * kMiB;
  struct Case {
    const char* what;
    std::int64_t offset, size;  // the damaged area
    int most_failed_reads;
  };
  const Case cases[] = {
      // The block's read, its chunk's, the sector's.
      {"one bad byte", kMiB + 5 * kChunk + 3000, 1, 3},
      // Each chunk: its read, one from each edge, then every sector between.
      {"256 KiB all bad", kMiB, 4 * kChunk, 1 + 4 * 3 + 4 * (kChunk / 512 - 2)},
  };
  for (const Case& c : cases) {
    for (const EngineSetup& setup : kSetups) {
      std::memset(fake.bad_areas, 0, sizeof fake.bad_areas);
      fake.media_size = media;
      fake.bad_areas[0][0] = c.offset;
      fake.bad_areas[0][1] = c.size;
      fake.failed_read_calls = 0;
      platform::DeleteFile(target);
      platform::OutputFile file = platform::OutputFile::CreateNew(target);
      CopyJob job = Job(file);
      PipelineSettings settings = setup.settings;
      settings.salvage = true;
      const CopyReport report = PipelinedCopy(settings).Copy(job);
      EXPECT_EQ(report.status, CopyReport::Status::kComplete) << c.what << ", " << setup.name;
      const std::int64_t first = c.offset / 512 * 512;
      const std::int64_t end = (c.offset + c.size + 511) / 512 * 512;
      EXPECT_EQ(report.unreadable, (std::vector<ByteRange>{{first, end - first}}))
          << c.what << ", " << setup.name;
      EXPECT_LE(fake.failed_read_calls, c.most_failed_reads) << c.what << ", " << setup.name;
      ASSERT_TRUE(file.Close());
      EXPECT_TRUE(ReadFile(target) == FakeMediaWithZeros(media, report.unreadable))
          << c.what << ", " << setup.name;
    }
  }
}

TEST(PipelineSettings, BlocksAreWholeChunksAndDepthCoversTheReaders) {
  EXPECT_EQ(PipelinedCopy(Settings(1, 1, 2)).settings().block_size, kChunk);
  EXPECT_EQ(PipelinedCopy(Settings(3 * kChunk + 5, 1, 2)).settings().block_size, 3 * kChunk);
  EXPECT_EQ(PipelinedCopy(Settings(kMiB, 4, 2)).settings().depth, 5);
}

TEST(PipelineSettings, AnUnknownDigestIsRefusedBeforeAnythingIsWritten) {
  const std::string folder = ScratchFolder("unknown-digest");
  FakeScript& fake = FakeLib(FakeLibFolder());
  {
    vmdk::TLibVMDK lib(FakeLibFolder());
    ASSERT_EQ(lib.Open("disk.vmdk", vmdk::kAccessRead), 0);
    platform::OutputFile file = platform::OutputFile::CreateNew(folder + "out.dd");
    CopyJob job{lib, file, fake.media_size, nullptr, nullptr};
    PipelinedCopy engine(Settings(kMiB, 2, 8, false, {"sha256", "crc32"}));
    EXPECT_THROW(engine.Copy(job), Error);
    EXPECT_EQ(fake.read_calls, 0);
  }
  EXPECT_EQ(fake.handles_alive, 0);
}

}  // namespace
}  // namespace tessaly::commands
