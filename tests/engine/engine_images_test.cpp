// Both engines on the images qemu-img made, through the real libvmdk: the
// same bytes as qemu-img's raw output, holes only where asked for, and
// digests equal to those of coreutils.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "commands/commands.h"
#include "engine/pipelined_copy.h"
#include "support/recording_host.h"
#include "support/test_env.h"

namespace tessaly::commands {
namespace {

using engine::PipelinedCopy;
using engine::PipelineSettings;

using testing::Images;
using testing::ReadFile;
using testing::RealLibFolder;
using testing::RecordingHost;
using testing::ScratchFolder;

// What `TOOL FILE` prints before the file name (sha256sum, sha1sum, md5sum).
std::string CoreutilsDigest(const std::string& tool, const std::string& file) {
  // pclose is the deleter, so the pipe is closed on every return path; the path is passed inside
  // single quotes.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((tool + " '" + file + "'").c_str(), "r"),
                                             pclose);
  // The failure texts can never equal a hex digest, so the comparison fails and shows which step
  // went wrong.
  if (!pipe) return "popen failed";
  char line[256] = {};
  if (std::fgets(line, sizeof line, pipe.get()) == nullptr) return "no output";
  std::string text(line);
  // Only the first output line is read, and the digest is everything before its first space.
  return text.substr(0, text.find(' '));
}

// st_blocks counts 512-byte units, so this is the space the file holds on disk; holes make it
// smaller than the file's length. A failed stat gives -1.
std::int64_t AllocatedBytes(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return -1;
  return static_cast<std::int64_t>(info.st_blocks) * 512;
}

// When chunk_loop is true the conversion gets no engine and uses the chunk loop, so `settings` is
// unused and no digests are expected.
struct Variant {
  const char* name;
  bool chunk_loop;
  PipelineSettings settings;
};

// Defaults are 1 MiB blocks, 2 readers and depth 8.
PipelineSettings With(bool sparse, std::vector<std::string> digests,
                      std::int32_t block_size = 1 << 20, int readers = 2, int depth = 8) {
  PipelineSettings s;
  s.sparse = sparse;
  s.digests = std::move(digests);
  s.block_size = block_size;
  s.readers = readers;
  s.depth = depth;
  return s;
}

// Only the last variant changes the block size, reader count and depth; it gives 64 KiB, 3 readers
// and depth 4.
const Variant kVariants[] = {
    {"chunk loop", true, {}},
    {"pipelined", false, {}},
    {"pipelined --sparse", false, With(true, {})},
    {"pipelined --hash sha256", false, With(false, {"sha256"})},
    {"pipelined --sparse --hash sha1,sha512", false, With(true, {"sha1", "sha512"})},
    {"pipelined, 64 KiB blocks, 3 readers, --sparse --hash md5", false,
     With(true, {"md5"}, 64 * 1024, 3, 4)},
};

class BothEngines : public ::testing::TestWithParam<const char*> {};

TEST_P(BothEngines, WriteQemuImgsBytesWithHolesOnlyWhenAsked) {
  const std::string source = Images() + GetParam() + "/disk.vmdk";
  const std::string expected_path = Images() + GetParam() + "/expected.raw";
  const std::string expected = ReadFile(expected_path);
  ASSERT_EQ(expected.size(), 5u * 1048576 + 1536);
  const std::int64_t size = static_cast<std::int64_t>(expected.size());
  const std::string folder = ScratchFolder(GetParam());

  for (const Variant& v : kVariants) {
    const std::string target = folder + "disk.dd";
    RecordingHost host;
    host.choice = ImageChoice{source, std::nullopt};
    LibSlot current_lib;
    Session session{host, current_lib, RealLibFolder()};
    PipelinedCopy engine(v.settings);
    ConvertOptions options;
    options.target = target;
    options.engine = v.chunk_loop ? nullptr : &engine;
    const Result result = RunConversion(session, *host.choice, options);
    EXPECT_EQ(result.outcome, Outcome::kDone) << v.name;
    EXPECT_TRUE(host.messages.empty()) << v.name;
    EXPECT_EQ(host.position, host.range_max) << v.name;
    EXPECT_TRUE(ReadFile(target) == expected) << v.name << ": bytes differ from qemu-img's";

    // The image holds a run of 1 MiB + 4 KiB of zeros.
    const std::int64_t allocated = AllocatedBytes(target);
    if (v.settings.sparse) {
      EXPECT_LE(allocated, size - 1048576) << v.name << ": no holes";
    } else {
      // Without --sparse every byte is written, so at least the full length must be allocated.
      EXPECT_GE(allocated, size) << v.name << ": holes, yet every byte was to be written";
    }

    // Digests come back in the order asked; the chunk-loop variant asks for none and so must
    // return none.
    ASSERT_EQ(result.digests.size(), v.settings.digests.size()) << v.name;
    for (std::size_t i = 0; i < result.digests.size(); ++i) {
      // Each name plus "sum" gives the coreutils tool, for example sha1 becomes sha1sum, run on
      // expected.raw, whose bytes the target was just checked to equal.
      EXPECT_EQ(result.digests[i].hex,
                CoreutilsDigest(v.settings.digests[i] + "sum", expected_path))
          << v.name;
    }
  }
}

// An engine with the grain runs taken away: salvage then narrows failing
// reads down to sectors, as it did before it knew grains.
class WithoutGrains : public CopyEngine {
 public:
  // Empties the job's grain runs in place before passing it on, so the inner engine falls back to
  // narrowing by sectors.
  explicit WithoutGrains(CopyEngine& inner) : inner_(inner) {}
  CopyReport Copy(CopyJob& job) override {
    job.grain_runs.clear();
    return inner_.Copy(job);
  }

 private:
  CopyEngine& inner_;
};

// Notes the grain runs the conversion hands the engine.
class NoteGrains : public CopyEngine {
 public:
  explicit NoteGrains(CopyEngine& inner) : inner_(inner) {}
  // Copies the runs before the inner engine sees the job, so the test can check what the
  // conversion handed over.
  CopyReport Copy(CopyJob& job) override {
    runs = job.grain_runs;
    return inner_.Copy(job);
  }
  std::vector<GrainRun> runs;

 private:
  CopyEngine& inner_;
};

// Salvage narrows a failing read to grains inside a sparse extent, where
// libvmdk reads a grain whole or not at all: the same bytes and the same
// unreadable runs as narrowing to sectors, from far fewer reads.
TEST(Salvage, StopsAtAGrainWhereASparseExtentHoldsTheData) {
  const std::string folder = ScratchFolder("salvage-grains");
  struct Row {
    const char* layout;
    double cut;  // where the file is cut, as a share of its size
    std::int64_t extra;
  };
  // The new length is size × cut + extra; a 200000-byte file with cut 0.5 and extra 1000 would
  // keep 101000 bytes, and reads of data past the cut fail.
  for (const Row& row : {Row{"streamOptimized", 0.9, 0}, Row{"monolithicSparse", 0.5, 1000}}) {
    const std::string image = folder + row.layout + ".vmdk";
    std::string bytes = ReadFile(Images() + row.layout + "/disk.vmdk");
    bytes.resize(static_cast<std::size_t>(static_cast<double>(bytes.size()) * row.cut) +
                 static_cast<std::size_t>(row.extra));
    testing::WriteFile(image, bytes);
    PipelineSettings settings;
    settings.salvage = true;
    // One pipelined engine sits under both wrappers; the two conversions run one after the other,
    // never at once.
    PipelinedCopy pipelined(settings);
    NoteGrains by_grains(pipelined);
    WithoutGrains by_sectors(pipelined);
    std::vector<std::string> targets;
    std::vector<std::vector<ByteRange>> unreadable;
    for (CopyEngine* engine :
         {static_cast<CopyEngine*>(&by_grains), static_cast<CopyEngine*>(&by_sectors)}) {
      RecordingHost host;
      LibSlot current_lib;
      Session session{host, current_lib, RealLibFolder()};
      ConvertOptions options;
      // The index from targets.size(), 0 then 1, keeps the two outputs apart so they can be
      // compared.
      options.target = folder + row.layout + std::to_string(targets.size()) + ".dd";
      options.engine = engine;
      options.salvage = true;
      const Result result = RunConversion(session, ImageChoice{image, std::nullopt}, options);
      ASSERT_EQ(result.outcome, Outcome::kDone) << row.layout;
      targets.push_back(ReadFile(options.target));
      unreadable.push_back(result.unreadable);
    }
    // Only the grain-noting run hands over grain runs: exactly one, with 64 KiB grains.
    ASSERT_EQ(by_grains.runs.size(), 1u) << row.layout;
    EXPECT_EQ(by_grains.runs[0].grain, 65536) << row.layout;
    EXPECT_FALSE(unreadable[0].empty()) << row.layout << ": nothing failed";
    EXPECT_EQ(unreadable[0], unreadable[1]) << row.layout;
    EXPECT_TRUE(targets[0] == targets[1]) << row.layout << ": the bytes differ";
  }
}

INSTANTIATE_TEST_SUITE_P(QemuImg, BothEngines,
                         ::testing::Values("monolithicSparse", "monolithicFlat",
                                           "twoGbMaxExtentSparse", "twoGbMaxExtentFlat",
                                           "streamOptimized", "stream-converter"));

// The zero-tail image ends in zeros: the sparse target must still be exactly 3 MiB long, with no
// more than 1 MiB + 64 KiB allocated.
TEST(SparseTarget, HolesRunToTheEndAndTheLengthIsTheMedias) {
  const std::string expected_path = Images() + "zero-tail/expected.raw";
  const std::string expected = ReadFile(expected_path);
  ASSERT_EQ(expected.size(), 3u * 1048576);
  const std::string target = ScratchFolder("zero-tail") + "disk.dd";
  RecordingHost host;
  host.choice = ImageChoice{Images() + "zero-tail/disk.vmdk", std::nullopt};
  LibSlot current_lib;
  Session session{host, current_lib, RealLibFolder()};
  PipelinedCopy engine(With(true, {"sha256"}));
  ConvertOptions options;
  options.target = target;
  options.engine = &engine;
  const Result result = RunConversion(session, *host.choice, options);
  EXPECT_EQ(result.outcome, Outcome::kDone);
  EXPECT_TRUE(ReadFile(target) == expected);
  EXPECT_LE(AllocatedBytes(target), 1048576 + 65536);
  ASSERT_EQ(result.digests.size(), 1u);
  EXPECT_EQ(result.digests[0].hex, CoreutilsDigest("sha256sum", expected_path));
}

}  // namespace
}  // namespace tessaly::commands
