// The two commands against the scriptable fake libvmdk, and the rules they
// are built from.
#include "commands/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <limits>

#include "commands/image.h"
#include "commands/texts.h"
#include "error/error.h"
#include "support/recording_host.h"
#include "support/test_env.h"

namespace tessaly::commands {
namespace {

using ::testing::ElementsAre;
using testing::FakeLib;
using testing::FakeLibFolder;
using testing::ReadFile;
using testing::RecordingHost;
using testing::ScratchFolder;
using testing::WriteFile;

// Builds the bytes a faithful conversion of the fake medium must produce: byte k is
// FakeMediaByte(k) for every k below `size`, so a whole target can be compared in one step.
std::string FakeMedia(std::int64_t size) {
  std::string bytes(static_cast<std::size_t>(size), '\0');
  for (std::int64_t k = 0; k < size; ++k) bytes[k] = static_cast<char>(FakeMediaByte(k));
  return bytes;
}

// lstat, not stat, so a dangling symbolic link still counts as existing, and so does a folder or
// any other kind of entry.
bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// The partial files a conversion left in `folder`.
int PartialsIn(const std::string& folder) {
  // Counts only entries directly in `folder` (the iterator is not recursive) whose name contains
  // ".partial-" anywhere.
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().find(".partial-") != std::string::npos) ++found;
  }
  return found;
}

TEST(SizeReportText, DropsRemaindersAndJoinsLinesWithCrLf) {
  struct Case {
    std::int64_t size;
    const char* text;
  };
  // Each unit is the size divided with the remainder dropped: 5368709121 is 5 GiB plus one, so
  // 5368709121 / 1024 = 5242880 and 5368709121 / 1048576 = 5120. The three lines are joined by
  // CRLF, with none after the last.
  for (const Case& c : {Case{1023, "1023 Bytes\r\n0 KBytes\r\n0 MBytes"},
                        Case{1024, "1024 Bytes\r\n1 KBytes\r\n0 MBytes"},
                        Case{1073741824, "1073741824 Bytes\r\n1048576 KBytes\r\n1024 MBytes"},
                        Case{5368709121, "5368709121 Bytes\r\n5242880 KBytes\r\n5120 MBytes"}}) {
    EXPECT_EQ(SizeReportText(c.size), c.text) << c.size;
  }
}

TEST(TargetPathFor, ReplacesOrAddsTheExtensionOfTheFileName) {
  // Only the file name's last extension is replaced, whatever its case. The dot in "/vm.old"
  // belongs to a folder, so ".dd" is added there, and a name already ending in ".dd" maps to
  // itself.
  EXPECT_EQ(TargetPathFor("/vm/disk1.vmdk"), "/vm/disk1.dd");
  EXPECT_EQ(TargetPathFor("/vm.old/disk1"), "/vm.old/disk1.dd");
  EXPECT_EQ(TargetPathFor("image"), "image.dd");
  EXPECT_EQ(TargetPathFor("/a/b.c.VMDK"), "/a/b.c.dd");
  EXPECT_EQ(TargetPathFor("/a/disk.dd"), "/a/disk.dd");
}

TEST(ProgressScale, FitsEverySizeIntoTheBarsRange) {
  constexpr std::int64_t kIntMax = std::numeric_limits<int>::max();
  for (std::int64_t size : {std::int64_t{1}, std::int64_t{3} * 65536, std::int64_t{5} << 30,
                            std::int64_t{1} << 62, std::numeric_limits<std::int64_t>::max()}) {
    // Sizes that fit in an int map one to one, as the two checks after the loop show. Larger ones
    // are scaled so the bar's maximum stays positive and within int, and half the size lands
    // within one step of half the maximum.
    const ProgressScale scale(size);
    EXPECT_GT(scale.Max(), 0) << size;
    EXPECT_LE(scale.Max(), kIntMax) << size;
    EXPECT_EQ(scale.Position(0), 0) << size;
    EXPECT_EQ(scale.Position(size), scale.Max()) << size;
    EXPECT_LE(scale.Position(size / 2), scale.Max() / 2 + 1) << size;
    EXPECT_GE(scale.Position(size / 2), scale.Max() / 2 - 1) << size;
  }
  EXPECT_EQ(ProgressScale(1).Max(), 1);
  EXPECT_EQ(ProgressScale(3 * 65536).Max(), 3 * 65536);
}

// Each test gets a fresh fake script, a recording host, an empty library slot and its own scratch
// folder. The default target is disk.dd beside the empty source.
class CommandTest : public ::testing::Test {
 protected:
  // The commands on the image the host's choice names, as every caller
  // runs them (the window's click handlers ask for the choice first).
  Result SizeReport() {
    // The slot must be empty again once a command returns, so every run through this fixture also
    // checks that the command released its library binding. value() throws if a test forgot to set
    // host.choice.
    Session session{host, current_lib, FakeLibFolder()};
    Result result = RunSizeReport(session, host.choice.value());
    EXPECT_EQ(current_lib, nullptr);
    return result;
  }
  Result Convert(ConvertOptions options = {}) {
    Session session{host, current_lib, FakeLibFolder()};
    Result result = RunConversion(session, host.choice.value(), options);
    EXPECT_EQ(current_lib, nullptr);
    return result;
  }
  void TearDown() override {
    // Every test ends by checking that the fake saw no handle, error or descriptor left open and
    // no call made on a null handle.
    EXPECT_EQ(fake.handles_alive, 0);
    EXPECT_EQ(fake.errors_alive, 0);
    EXPECT_EQ(fake.null_handle_calls, 0);
    EXPECT_EQ(fake.descriptors_alive, 0);
  }

  FakeScript& fake = FakeLib(FakeLibFolder());
  RecordingHost host;
  LibSlot current_lib;
  // Named after the running test so tests never share files. The paths below are plain
  // concatenations, so ScratchFolder's result ends with a separator.
  std::string folder =
      ScratchFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
  // The fake reads no file, but the image must exist like any chosen file.
  std::string source = WriteSource(folder + "disk.vmdk");
  std::string target = folder + "disk.dd";

 private:
  // Writes an empty file and returns its path so `source` can be set in its declaration. It relies
  // on `folder` being declared, and so initialised, before `source`.
  static std::string WriteSource(const std::string& path) {
    WriteFile(path, "");
    return path;
  }
};

// Lowers the file size limit for one scope; writes past it fail with EFBIG.
class FileSizeLimit {
 public:
  // Lowers only the soft limit, keeping the hard one, so the destructor can raise it again.
  // SIGXFSZ is ignored first: otherwise a write past the limit would kill the test process instead
  // of failing with EFBIG. Neither call's result is checked.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit limit = old_;
    limit.rlim_cur = bytes;
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Restores the limit before the handler, the reverse of the constructor's order.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit old_;
  sighandler_t old_handler_;
};

TEST_F(CommandTest, SizeReportShowsTheReportThenFillsTheClipboard) {
  fake.media_size = 1073741824;
  host.choice = ImageChoice{source, std::nullopt};
  EXPECT_EQ(SizeReport().outcome, Outcome::kDone);
  const std::string report = "1073741824 Bytes\r\n1048576 KBytes\r\n1024 MBytes";
  // The message comes before the clipboard event, and its text is the report, a blank line, then
  // the note.
  EXPECT_THAT(host.events, ElementsAre("message:" + report + "\r\n\r\ndata pasted in clipboard",
                                       "clipboard:" + report));
  EXPECT_STREQ(fake.last_open_path, source.c_str());
  // A size report never opens extent data files, only the image itself.
  EXPECT_EQ(fake.open_extent_files_calls, 0);
}

TEST_F(CommandTest, SizeReportGoesToTheResultWhereThereIsNoClipboard) {
  host.has_clipboard = false;
  host.choice = ImageChoice{source, std::nullopt};
  EXPECT_EQ(SizeReport().outcome, Outcome::kDone);
  // With no clipboard the default 1 MiB medium's report goes to the result event instead: 1048576
  // bytes, 1024 KBytes, 1 MBytes.
  EXPECT_THAT(host.events, ElementsAre("result:1048576 Bytes\r\n1024 KBytes\r\n1 MBytes"));
}

TEST_F(CommandTest, SizeReportFailuresLeaveTheClipboardAlone) {
  host.choice = ImageChoice{source, std::nullopt};
  // A reported size of zero fails exactly like a size query that wrote nothing, with the same
  // message.
  fake.media_size = 0;
  EXPECT_EQ(SizeReport().outcome, Outcome::kFailed);
  fake.media_size_written = 0;  // the size query failed
  EXPECT_EQ(SizeReport().outcome, Outcome::kFailed);
  EXPECT_THAT(host.MessageTexts(),
              ElementsAre("libvmdk_get_media_size failed", "libvmdk_get_media_size failed"));
  EXPECT_EQ(host.clipboard, "untouched");

  // No handle: no message, but the result says why.
  fake.initialize_result = -1;
  const Result silent = SizeReport();
  EXPECT_EQ(silent.outcome, Outcome::kFailed);
  EXPECT_EQ(silent.note, texts::kNoHandle);
  // Still two messages: the failed initialisation added none.
  EXPECT_EQ(host.messages.size(), 2u);
}

TEST_F(CommandTest, ConversionCopiesEveryByteInOrder) {
  // Less than a chunk, exactly three chunks, and three chunks and a bit.
  for (std::int64_t size :
       {std::int64_t{1000}, std::int64_t{3} * 65536, std::int64_t{3} * 65536 + 7}) {
    fake.media_size = size;
    // The host is replaced on each pass so events and messages from one size do not leak into the
    // next.
    host = RecordingHost{};
    host.choice = ImageChoice{source, std::nullopt};
    EXPECT_EQ(Convert().outcome, Outcome::kDone) << size;
    EXPECT_EQ(ReadFile(target), FakeMedia(size)) << size;
    // Range and position equal the byte count because these sizes map one to one onto the bar.
    EXPECT_EQ(host.range_max, static_cast<int>(size));
    EXPECT_EQ(host.position, static_cast<int>(size));
    EXPECT_TRUE(host.messages.empty());
    EXPECT_EQ(host.status.rfind("done in ", 0), 0u) << host.status;
    EXPECT_EQ(host.status.substr(host.status.size() - 2), "ms");
  }
}

TEST_F(CommandTest, ConversionReplacesAnOldTarget) {
  // The old target is 5 MiB and the new image only 1 MiB. Writing in place without truncating
  // would leave the tail of x's, so an exact match shows the target was replaced.
  WriteFile(target, std::string(5u << 20, 'x'));
  host.choice = ImageChoice{source, std::nullopt};
  EXPECT_EQ(Convert().outcome, Outcome::kDone);
  EXPECT_EQ(ReadFile(target), FakeMedia(1 << 20));
}

TEST_F(CommandTest, ShortReadsNeverShiftTheOutput) {
  // The fake returns fewer bytes than asked at 65536. The match shows the next read starts where
  // that one actually ended.
  fake.short_read_at = 65536;
  host.choice = ImageChoice{source, std::nullopt};
  EXPECT_EQ(Convert().outcome, Outcome::kDone);
  EXPECT_EQ(ReadFile(target), FakeMedia(1 << 20));
}

TEST_F(CommandTest, ReadFailuresSayWhereAndLeaveTheOldTargetAsItWas) {
  struct Case {
    // A pointer to a FakeScript member picks which fault each case arms, at the offset given with
    // it.
    std::int64_t FakeScript::*fault;
    std::int64_t offset;
  };
  for (const Case& c :
       {Case{&FakeScript::fail_read_at, 65536}, Case{&FakeScript::zero_read_at, 131072},
        Case{&FakeScript::oversized_read_at, 0}}) {
    // Resets the fake's script between cases: the previous case's fault would otherwise still be
    // armed.
    FakeLib(FakeLibFolder());
    fake.*c.fault = c.offset;
    WriteFile(target, "an older target");
    host = RecordingHost{};
    host.choice = ImageChoice{source, std::nullopt};
    const Result result = Convert();
    EXPECT_EQ(result.outcome, Outcome::kFailed);
    // All three faults fall on chunk starts, so bytes_written is exactly the offset. A read
    // failing at 65536 leaves one whole chunk written, and an oversized read at 0 leaves none.
    EXPECT_EQ(result.bytes_written, c.offset);
    EXPECT_THAT(host.MessageTexts(),
                ElementsAre("read failed at offset " + std::to_string(c.offset)));
    // No partial image under any name; the old one stays whole.
    EXPECT_EQ(ReadFile(target), "an older target");
    EXPECT_EQ(PartialsIn(folder), 0);
    // A failed copy still reports its elapsed time as the last event.
    EXPECT_EQ(host.events.back().rfind("status:done in ", 0), 0u);
  }
}

TEST_F(CommandTest, UnopenableExtentsRaiseBeforeAnyTargetExists) {
  fake.open_extent_files_result = -1;
  host.choice = ImageChoice{source, std::nullopt};
  try {
    Convert();
    FAIL() << "no exception";
  } catch (const Error& e) {
    // A failure to open extents is thrown as an Error, not returned as a Result, carrying both the
    // sentence and the library's own detail.
    EXPECT_STREQ(e.what(), "Unable to open extent data files");
    EXPECT_EQ(e.details(), "fake libvmdk: open extent data files failed");
  }
  EXPECT_EQ(current_lib, nullptr);
  EXPECT_FALSE(Exists(target));
}

TEST_F(CommandTest, NoMediaSizeMeansNoTarget) {
  host.choice = ImageChoice{source, std::nullopt};
  for (int written : {1, 0}) {
    fake.media_size = 0;
    // Both a zero size and a size query that writes nothing must fail before a target is made or
    // the status is touched.
    fake.media_size_written = written;
    EXPECT_EQ(Convert().outcome, Outcome::kFailed);
  }
  EXPECT_THAT(host.MessageTexts(),
              ElementsAre("libvmdk_get_media_size failed", "libvmdk_get_media_size failed"));
  EXPECT_FALSE(Exists(target));
  EXPECT_TRUE(host.status.empty());
}

TEST_F(CommandTest, ATargetThatCannotBeReplacedFailsTheWrite) {
  // A folder where the window's target goes is never replaced by a file.
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  WriteFile(target + "/keep", "kept");
  host.choice = ImageChoice{source, std::nullopt};
  EXPECT_EQ(Convert().outcome, Outcome::kFailed);
  EXPECT_THAT(host.MessageTexts(), ElementsAre("writefile failed"));
  EXPECT_EQ(host.messages[0].reason, target + " is a folder");
  EXPECT_EQ(ReadFile(target + "/keep"), "kept");
  // No reads at all: the folder is refused before the copy starts, and its contents are left
  // intact.
  EXPECT_EQ(fake.read_calls, 0);
  EXPECT_EQ(PartialsIn(folder), 0);
}

TEST_F(CommandTest, TargetsThatCannotHoldTheImageFailWithTheReason) {
  host.choice = ImageChoice{source, std::nullopt};
  Result result;
  {
    // 65636 bytes is 65536 + 100: one chunk fits under it, but the 1048576-byte medium does not.
    FileSizeLimit limit(65536 + 100);
    // Refused up front, naming both sizes, before any file is made.
    EXPECT_EQ(Convert().outcome, Outcome::kFailed);
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_EQ(host.messages[0].text, "writefile failed");
    EXPECT_EQ(host.messages[0].reason,
              target +
                  ": the raw image needs 1048576 bytes, but files where it goes can hold at most "
                  "65636 bytes");
    EXPECT_FALSE(Exists(target));
    host = RecordingHost{};
    host.choice = ImageChoice{source, std::nullopt};
    // Without that check (as for sparse targets) the second chunk's write
    // meets the limit.
    ConvertOptions options;
    // With the space check off, the first 65536-byte chunk fits but the second would end at
    // 131072, past 65636. That write fails with EFBIG, whose text is "File too large".
    options.check_space = false;
    // The result is kept outside the scope so its checks run after the limit and signal handler
    // are restored.
    result = Convert(options);
  }

  EXPECT_EQ(result.outcome, Outcome::kFailed);
  ASSERT_EQ(host.messages.size(), 1u);
  EXPECT_EQ(host.messages[0].text, "writefile failed");
  EXPECT_EQ(host.messages[0].reason, target + ": File too large");
  // The bar stopped after the one chunk that was written whole.
  EXPECT_EQ(host.position, 65536);
  EXPECT_EQ(host.events.back().rfind("status:done in ", 0), 0u);
}

TEST_F(CommandTest, RefusesToWriteOverItsSource) {
  const std::string raw = folder + "disk.dd";
  WriteFile(raw, "the source");
  const std::string hard_link = folder + "hard.dd";
  const std::string soft_link = folder + "soft.dd";
  ASSERT_EQ(link(raw.c_str(), hard_link.c_str()), 0);
  ASSERT_EQ(symlink(raw.c_str(), soft_link.c_str()), 0);

  host.choice = ImageChoice{raw, std::nullopt};
  // An empty target means the default, TargetPathFor(disk.dd), which is disk.dd itself. The hard
  // link is the same file under another name, and the soft link leads to it.
  for (const std::string& to : {std::string(), hard_link, soft_link}) {
    ConvertOptions options;
    options.target = to;
    EXPECT_EQ(Convert(options).outcome, Outcome::kFailed) << to;
  }
  EXPECT_THAT(host.MessageTexts(),
              ElementsAre(texts::kSameFile, texts::kSameFile, texts::kSameFile));
  EXPECT_EQ(ReadFile(raw), "the source");
  EXPECT_TRUE(Exists(hard_link));
  EXPECT_TRUE(Exists(soft_link));
  // All three are refused before the library is even initialised.
  EXPECT_EQ(fake.initialize_calls, 0);
}

TEST_F(CommandTest, ExtentsInSubfoldersAreReadThroughAPrivateDescriptor) {
  // Extent type 1 makes the fake report one flat extent whose file name is fake.extent_name;
  // snprintf keeps each name within that fixed buffer.
  fake.extent_type = 1;  // flat, with a file
  ASSERT_TRUE(std::filesystem::create_directory(folder + "sub"));
  WriteFile(folder + "sub/disk-flat.vmdk", "flat");
  WriteFile(source, "# Disk DescriptorFile\nRW 8 FLAT \"sub/disk-flat.vmdk\" 0\n");
  std::snprintf(fake.extent_name, sizeof fake.extent_name, "disk-flat.vmdk");
  host.choice = ImageChoice{source, std::nullopt};
  // A plain name is left to the library's own look-up beside the image.
  EXPECT_THROW(Convert(), Error);  // no disk-flat.vmdk beside the image
  EXPECT_EQ(fake.last_open_path, source);
  std::snprintf(fake.extent_name, sizeof fake.extent_name, "sub/disk-flat.vmdk");
  EXPECT_EQ(Convert().outcome, Outcome::kDone);
  // The library opened a descriptor of our own, elsewhere, ...
  const std::string staged = fake.last_open_path;
  // With a folder part in the name, the library was handed a staged descriptor outside the image's
  // folder.
  EXPECT_EQ(staged.find(folder), std::string::npos) << staged;
  // ... which is gone with the conversion.
  EXPECT_FALSE(Exists(staged));
  // A name with a folder part that leads to the very file the library's
  // own look-up would find is staged all the same: this libvmdk's joining
  // of such names reads past their end.
  WriteFile(folder + "disk-flat.vmdk", "flat");
  WriteFile(source, "# Disk DescriptorFile\nRW 8 FLAT \"./disk-flat.vmdk\" 0\n");
  std::snprintf(fake.extent_name, sizeof fake.extent_name, "./disk-flat.vmdk");
  EXPECT_EQ(Convert().outcome, Outcome::kDone);
  EXPECT_EQ(std::string(fake.last_open_path).find(folder), std::string::npos)
      << fake.last_open_path;
  // Reset to the subfolder case before the descriptor below is emptied.
  WriteFile(source, "# Disk DescriptorFile\nRW 8 FLAT \"sub/disk-flat.vmdk\" 0\n");
  std::snprintf(fake.extent_name, sizeof fake.extent_name, "sub/disk-flat.vmdk");
  // A descriptor whose extent lines are not the ones the library found is
  // not guessed at.
  WriteFile(source, "# Disk DescriptorFile\n");
  // The fake still reports "sub/disk-flat.vmdk", but the descriptor has no extent line, so the
  // mismatch is an Error.
  EXPECT_THROW(Convert(), Error);
}

// Each further reader opens the image as the first did, and must reach the
// very same files: an extent swapped for another file between the two is
// an error, never a disk read from two sources.
TEST_F(CommandTest, AReaderThatReachesOtherFilesIsAnError) {
  class SwappingEngine : public CopyEngine {
   public:
    explicit SwappingEngine(std::string extent) : extent_(std::move(extent)) {}
    // Opens a reader once as the real engine would, then replaces the extent by renaming a new
    // file over it, and opens a second reader.
    CopyReport Copy(CopyJob& job) override {
      job.open_reader();  // the same files: fine
      WriteFile(extent_ + ".new", "flat");
      // The new file holds the same bytes, "flat", as the old one. Only its identity differs, so
      // the check cannot rest on contents.
      std::filesystem::rename(extent_ + ".new", extent_);
      try {
        job.open_reader();
      } catch (const Error& e) {
        said = e.what();
      }
      CopyReport report;
      // Reporting a read failure makes the conversion return kFailed, while `said` keeps the
      // second reader's error for the test.
      report.status = CopyReport::Status::kReadFailed;
      return report;
    }
    std::string said;

   private:
    std::string extent_;
  };
  fake.extent_type = 1;  // flat, with a file
  WriteFile(folder + "disk-flat.vmdk", "flat");
  std::snprintf(fake.extent_name, sizeof fake.extent_name, "disk-flat.vmdk");
  host.choice = ImageChoice{source, std::nullopt};
  SwappingEngine engine(folder + "disk-flat.vmdk");
  ConvertOptions options;
  options.engine = &engine;
  EXPECT_EQ(Convert(options).outcome, Outcome::kFailed);
  EXPECT_EQ(engine.said, "the files of " + source + " changed while it was read");
}

// Every way opening an image can fail carries a kind and the file it
// concerns, so callers act on them without reading the sentence.
TEST(ImageErrors, CarryTheirKindAndTheFileConcerned) {
  struct Case {
    const char* image;  // below the hostile images' folder ("!" for the plain ones)
    ErrorKind kind;
    const char* file;  // how the file concerned ends
  };
  const Case cases[] = {
      {"missing-parent/top.vmdk", ErrorKind::kParentMissing, "missing-parent/base.vmdk"},
      {"foreign-parent/mid.vmdk", ErrorKind::kParentForeign, "foreign-parent/base.vmdk"},
      {"loop/base.vmdk", ErrorKind::kParentLoop, "loop/base.vmdk"},
      {"parent-step/disk.vmdk", ErrorKind::kExtentRefused, "../disk-flat.vmdk"},
      {"absolute/disk.vmdk", ErrorKind::kExtentRefused, "/elsewhere/disk-flat.vmdk"},
      {"parent-link-out/top.vmdk", ErrorKind::kParentRefused, "parent-link-out/base.vmdk"},
      {"parent-path-out/top.vmdk", ErrorKind::kParentRefused, "../elsewhere/base.vmdk"},
      {"link-out/disk.vmdk", ErrorKind::kExtentRefused, "link-out/disk-flat.vmdk"},
      {"fifo/disk.vmdk", ErrorKind::kExtentRefused, "fifo/disk-flat.vmdk"},
      {"no-extents/disk.vmdk", ErrorKind::kImageMalformed, "no-extents/disk.vmdk"},
      {"huge/disk.vmdk", ErrorKind::kImageMalformed, "huge/disk.vmdk"},
      {"!missing-extent/disk.vmdk", ErrorKind::kExtentMissing, "missing-extent/disk-flat.vmdk"},
      {"!not-an-image.vmdk", ErrorKind::kImageUnreadable, "not-an-image.vmdk"},
  };
  for (const Case& c : cases) {
    // A leading "!" selects the plain test images; c.image + 1 skips it.
    const std::string image = c.image[0] == '!' ? testing::Images() + (c.image + 1)
                                                : testing::EnvPath("TESSALY_HOSTILE") + c.image;
    RecordingHost host;
    LibSlot current_lib;
    // Runs against the real library, since these images need true parsing.
    Session session{host, current_lib, testing::RealLibFolder()};
    ConvertOptions options;
    options.target = ScratchFolder("typed-errors") + "out.dd";
    try {
      RunConversion(session, ImageChoice{image, std::nullopt}, options);
      ADD_FAILURE() << c.image << ": no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.image << ": " << e.what();
      EXPECT_THAT(e.file(), ::testing::EndsWith(c.file)) << c.image;
    }
  }
}

TEST(ImageErrors, AChainLongerThanIsFollowedIsNamed) {
  const std::string top = testing::EnvPath("TESSALY_HOSTILE") + "chain/top.vmdk";
  vmdk::TLibVMDK lib(testing::RealLibFolder());
  // Opening the image file must succeed first; only then does OpenImageData walk the chain.
  ASSERT_EQ(OpenImageFile(lib, ImageChoice{top, std::nullopt}), 0);
  try {
    // With the third rule at 2, the chain below top.vmdk is refused, and the error names mid.vmdk
    // as the file concerned.
    OpenImageData(lib, top, ImageRules{testing::RealLibFolder(), false, 2});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kChainTooDeep) << e.what();
    EXPECT_THAT(e.file(), ::testing::EndsWith("/chain/mid.vmdk"));
  }
}

TEST(LibraryErrors, NameTheLibraryTheyConcern) {
  const std::string folder = ScratchFolder("library-errors");
  try {
    // The scratch folder holds no library, so the kind is kLibraryMissing and the file is the full
    // path it looked for.
    vmdk::TLibVMDK lib(folder);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kLibraryMissing);
    EXPECT_EQ(e.file(), folder + "libvmdk.so");
  }
  WriteFile(folder + "libvmdk.so", "not a library");
  try {
    vmdk::TLibVMDK lib(folder);
    FAIL() << "no error";
  } catch (const Error& e) {
    // A file that exists but cannot be loaded gets its own kind and a non-empty reason.
    EXPECT_EQ(e.kind(), ErrorKind::kLibraryUnloadable);
    EXPECT_EQ(e.file(), folder + "libvmdk.so");
    EXPECT_FALSE(e.reason().empty());
  }
}

TEST_F(CommandTest, AConversionReturnsWhatItDid) {
  fake.media_size = 3 * 65536 + 7;
  host.choice = ImageChoice{source, std::nullopt};
  const Result done = Convert();
  EXPECT_EQ(done.outcome, Outcome::kDone);
  EXPECT_EQ(done.target, target);
  EXPECT_EQ(done.media_size, 3 * 65536 + 7);
  EXPECT_EQ(done.bytes_written, 3 * 65536 + 7);
  // The status's milliseconds are the same number the result carries as elapsed_ms.
  EXPECT_EQ(host.status, "done in " + std::to_string(done.elapsed_ms) + "ms");
  // No digests were asked for, so none are returned.
  EXPECT_TRUE(done.digests.empty());

  // After the reset the medium is the default 1 MiB again, which is why media_size below is 1 <<
  // 20.
  FakeLib(FakeLibFolder());
  fake.fail_read_at = 65536 + 10;
  host = RecordingHost{};
  host.choice = ImageChoice{source, std::nullopt};
  ConvertOptions options;
  options.target = folder + "other.dd";
  const Result failed = Convert(options);
  EXPECT_EQ(failed.outcome, Outcome::kFailed);
  EXPECT_EQ(failed.target, folder + "other.dd");
  EXPECT_EQ(failed.media_size, 1 << 20);
  // The read fails at 65546, inside the second chunk, so only the first 65536 bytes count as
  // written.
  EXPECT_EQ(failed.bytes_written, 65536);

  host = RecordingHost{};
  host.choice = ImageChoice{source, std::nullopt};
  fake.media_size = 5000;
  const Result size = SizeReport();
  EXPECT_EQ(size.outcome, Outcome::kDone);
  EXPECT_EQ(size.media_size, 5000);
}

TEST_F(CommandTest, AStopAbortsTheReadAndKeepsTheOldTarget) {
  // Asked after the second chunk: the binding is told to abort, and the
  // conversion ends there; the partial file goes, the old target stays.
  WriteFile(target, "an older target");
  host.choice = ImageChoice{source, std::nullopt};
  StopToken stop;
  ConvertOptions options;
  options.stop = &stop;
  // Called as bytes are done; once 131072 bytes, two chunks, are copied it asks to stop, and at
  // most one more read may follow.
  options.byte_progress = [&](std::int64_t done, std::int64_t) {
    if (done >= 2 * 65536) stop.RequestStop();
  };
  const Result result = Convert(options);
  EXPECT_EQ(result.outcome, Outcome::kInterrupted);
  EXPECT_EQ(fake.abort_calls, 1);
  EXPECT_LE(fake.read_calls, 3);
  EXPECT_EQ(ReadFile(target), "an older target");
  EXPECT_EQ(PartialsIn(folder), 0);
  EXPECT_THAT(host.MessageTexts(), ElementsAre("interrupted"));

  // Asked before the copy: nothing is touched, an old target included.
  FakeLib(FakeLibFolder());
  WriteFile(target, "an older target");
  host = RecordingHost{};
  host.choice = ImageChoice{source, std::nullopt};
  StopToken early;
  early.RequestStop();
  // The options are reused, progress callback included, but a stop already requested means the
  // copy never reads at all.
  options.stop = &early;
  EXPECT_EQ(Convert(options).outcome, Outcome::kInterrupted);
  EXPECT_EQ(fake.read_calls, 0);
  EXPECT_EQ(ReadFile(target), "an older target");
}

TEST(CommandsOnABareLibrary, RefuseWhatTheyCannotCheck) {
  // This fake lacks what the commands need to check an image's files, so conversion is refused
  // with kLibraryLacks before any target exists.
  FakeLib(testing::BareFakeLibFolder());
  const std::string folder = ScratchFolder("bare");
  WriteFile(folder + "disk.vmdk", "");
  RecordingHost host;
  host.choice = ImageChoice{folder + "disk.vmdk", std::nullopt};
  LibSlot current_lib;
  Session session{host, current_lib, testing::BareFakeLibFolder()};
  try {
    RunConversion(session, *host.choice, {});
    FAIL() << "no exception";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "checking an image's files is not supported by this libvmdk");
    EXPECT_EQ(e.kind(), ErrorKind::kLibraryLacks);
  }
  EXPECT_FALSE(Exists(folder + "disk.dd"));
}

TEST(CommandsWithoutLibrary, RaiseTheMissingLibraryAndLeaveNoBinding) {
  const std::string folder = ScratchFolder("no-library");
  RecordingHost host;
  host.choice = ImageChoice{folder + "disk.vmdk", std::nullopt};
  LibSlot current_lib;
  // The session points at a folder with no library in it, so both commands throw before any
  // binding is left in the slot.
  Session session{host, current_lib, folder};
  WriteFile(folder + "disk.dd", "old target");

  EXPECT_THROW(RunSizeReport(session, *host.choice), Error);
  try {
    RunConversion(session, *host.choice, {});
    FAIL() << "no exception";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "could not find libvmdk.so");
  }
  EXPECT_EQ(current_lib, nullptr);
  // A conversion that cannot start leaves an old target as it was.
  EXPECT_EQ(ReadFile(folder + "disk.dd"), "old target");
}

}  // namespace
}  // namespace tessaly::commands
