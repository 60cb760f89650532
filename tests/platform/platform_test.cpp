// The OS layer as the rest of Tessaly relies on it: files put in place
// whole or not at all, targets that take their bytes only in order, holes,
// identities through links and loop devices, paths, kinds of files, reading
// back from the storage, private link folders and stop requests. Every file,
// FIFO, socket and device node here is made in the test's scratch folder.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "support/test_env.h"

namespace tessaly::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;
using testing::NamesIn;
using ::testing::Not;
using testing::ReadFile;
using testing::ScratchFolder;
using ::testing::StartsWith;
using testing::WriteFile;

// 1 MiB, 1048576 bytes; 1 << 20 fits in an int before it is widened.
constexpr std::int64_t kMiB = 1 << 20;

using Holes = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Bytes that differ from place to place and are never zero.
std::string Pattern(std::size_t size, std::uint32_t seed) {
  // Filled in place; the size is the caller's, and 0 gives an empty string.
  std::string bytes(size, '\0');
  // The seed is spread by a multiply before use; the +1 makes seed 0 start from 1, not from 0.
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& b : bytes) {
    // One linear congruential step per byte.
    x = x * 1664525u + 1013904223u;
    // The top byte of the state with its low bit set: every byte is odd, so none is zero, and
    // written bytes can never be mistaken for holes or zero fill.
    b = static_cast<char>((x >> 24) | 1);
  }
  return bytes;
}

// Bytes written at an offset.
struct Piece {
  std::int64_t offset;
  std::string bytes;
};

// The file as written: `pieces` over zeros.
std::string AsWritten(std::int64_t size, const std::vector<Piece>& pieces) {
  // Zeros stand for every byte not written, as a fresh file, SetLength's extension and holes read.
  std::string bytes(static_cast<std::size_t>(size), '\0');
  for (const Piece& piece : pieces) {
    // Pieces are laid in list order, so where two overlap the later one wins, as writes in that
    // order would.
    bytes.replace(static_cast<std::size_t>(piece.offset), piece.bytes.size(), piece.bytes);
  }
  return bytes;
}

// The C library's text for an errno value, which LastError and ReadBack's reasons are compared
// with.
std::string Sentence(int error) { return std::strerror(error); }

// Permission bits as chmod takes them: "0644".
std::string Octal(mode_t mode) {
  char text[16];
  // Four octal digits with leading zeros: 0640, not 640, as the tests spell modes.
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

std::string PermissionsOf(const std::string& path) {
  struct stat info;
  // 07777 keeps the permission, set-id and sticky bits and drops the file type; stat follows
  // links, and any failure, such as a missing path, gives "none".
  return stat(path.c_str(), &info) == 0 ? Octal(info.st_mode & 07777) : "none";
}

// Turns a FileKind into words, so a failed comparison prints readable names.
std::string KindName(FileKind kind) {
  switch (kind) {
    case FileKind::kMissing:
      return "missing";
    case FileKind::kRegular:
      return "regular";
    case FileKind::kDirectory:
      return "folder";
    case FileKind::kBlockDevice:
      return "block device";
    case FileKind::kCharDevice:
      return "char device";
    case FileKind::kFifo:
      return "fifo";
    case FileKind::kOther:
      return "other";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

// What KindOf says is at `path`, by name.
std::string KindAt(const std::string& path) { return KindName(KindOf(path)); }

std::int64_t AllocatedBytes(const std::string& path) {
  struct stat info;
  // st_blocks counts 512-byte units whatever the file system's block size; -1 when stat fails.
  return stat(path.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_blocks) * 512 : -1;
}

std::vector<std::string> PartialFilesIn(const std::string& folder) {
  std::vector<std::string> partial;
  for (const std::string& name : NamesIn(folder)) {
    // Any name holding ".partial-" counts; CreateBeside's temporary files are named that way after
    // their target, as in disk.dd.partial-….
    if (name.find(".partial-") != std::string::npos) partial.push_back(name);
  }
  return partial;
}

// A character device with /dev/zero's numbers: what is written to it goes
// nowhere. False where this process may not make device nodes.
bool MakeCharNode(const std::string& path) {
  // mknod of a device node needs a privilege most processes lack, hence the bool that lets callers
  // skip.
  return mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;
}

// Frees whatever is blocked opening the FIFO at `path`, at either end: an
// opening for both ends counts as a reader and as a writer.
void ReleaseFifo(const std::string& path) {
  // On Linux an O_RDWR opening of a FIFO returns at once, being its own reader and writer, and
  // O_NONBLOCK keeps it from waiting in any case.
  const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  // The pause gives the blocked opener time to see this end before it closes again.
  std::this_thread::sleep_for(100ms);
  // A failed open leaves nothing to close.
  if (fd >= 0) close(fd);
}

// Runs `call` on a thread of its own; true when it came back within
// `limit`. Otherwise `release` frees it, so that it can be joined.
bool ReturnsWithin(std::chrono::milliseconds limit, const std::function<void()>& call,
                   const std::function<void()>& release) {
  // The promise is set only after call returns, so a ready future means call finished.
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  // The worker captures by reference: call, done and the caller's locals must live until the join
  // below.
  std::thread worker([&] {
    call();
    done.set_value();
  });
  const bool in_time = finished.wait_for(limit) == std::future_status::ready;
  // release runs only when call is late; a call that returned needs no freeing.
  if (!in_time) release();
  // The join waits for call to come back however long it takes; release is what makes that wait
  // end.
  worker.join();
  return in_time;
}

// The reading end of a FIFO, on a thread of its own, as a program reading
// the conversion would have it: it reads to the end, or (keep_reading
// false) goes as soon as it has opened the FIFO.
class FifoReader {
 public:
  // thread_ is declared last, so path_, keep_reading_, opened_ and got_ are built before the
  // thread starts running Run.
  explicit FifoReader(std::string path, bool keep_reading = true)
      : path_(std::move(path)), keep_reading_(keep_reading), thread_([this] { Run(); }) {}
  // Joining in the destructor keeps the thread from outliving the members it writes.
  ~FifoReader() { Join(); }
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

  // Waits for the reader to be done (every writer must have closed); when
  // no writer ever came, frees it first. What it read.
  const std::string& Join() {
    // A second Join returns what the first one gathered, without waiting again.
    if (!thread_.joinable()) return got_;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    // Up to 2 s for the thread to get past open; opened_ becomes true whether open worked or not.
    while (!opened_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    // No writer came in time: ReleaseFifo's opening lets the blocked open return, so the join
    // below can end.
    if (!opened_) ReleaseFifo(path_);
    // With a writer present, this waits until every writer has closed and read has returned 0.
    thread_.join();
    return got_;
  }

 private:
  void Run() {
    // A read-only opening of a FIFO blocks until some writer opens the other end.
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    // Set before fd is checked, so Join stops waiting even when open failed.
    opened_ = true;
    if (fd < 0) return;
    char buffer[4096];
    ssize_t n;
    // read returns 0 at end of file, once every writer has closed; with keep_reading_ false the
    // loop never runs, so the FIFO is closed right after opening and a writer then finds no
    // reader.
    while (keep_reading_ && (n = read(fd, buffer, sizeof buffer)) != 0) {
      if (n > 0) got_.append(buffer, static_cast<std::size_t>(n));
      // EINTR goes round again; any other error ends the reading with what was read so far.
      if (n < 0 && errno != EINTR) break;
    }
    close(fd);
  }

  std::string path_;
  bool keep_reading_;
  // Atomic because Run sets it on the reader thread while Join polls it on the caller's.
  std::atomic<bool> opened_{false};
  std::string got_;
  std::thread thread_;
};

// --- OutputFile: a file put in place whole, or not at all ------------------

// Writes all of `bytes` and closes the file.
void WriteBeside(OutputFile& out, const std::string& bytes) {
  // EXPECT rather than ASSERT, so Close still runs after a failed Write.
  std::size_t written = 0;
  // written tells how many bytes went in; a full write sets it to the size.
  EXPECT_TRUE(out.Write(bytes.data(), bytes.size(), &written)) << out.LastError();
  EXPECT_EQ(written, bytes.size());
  EXPECT_TRUE(out.Close()) << out.LastError();
}

// The old target's permission bits, which the new file takes over.
class ReplaceTargetTest : public ::testing::TestWithParam<mode_t> {};

// Runs once for each old mode listed in the instantiation below.
TEST_P(ReplaceTargetTest, NewFileTakesTheOldOnesPlaceWholeWithItsPermissions) {
  const mode_t mode = GetParam();
  const std::string folder = ScratchFolder("replace");
  const std::string target = folder + "disk.dd";
  const std::string old_bytes = "the old image\n";
  WriteFile(target, old_bytes);
  // chmod after writing, so an old mode without write permission (0444) does not stop the test
  // from making the old file.
  ASSERT_EQ(chmod(target.c_str(), mode), 0);
  // A second name for the old file: it must keep the old bytes, as the new
  // file is never written into the old one.
  ASSERT_EQ(link(target.c_str(), (folder + "kept").c_str()), 0);
  // The old file's identity, to show it is untouched until the new one is placed.
  const auto old_identity = IdentifyFile(target);
  ASSERT_TRUE(old_identity);
  // 300 KiB plus 7 bytes, not a multiple of common block sizes, so a short last block is checked
  // too.
  const std::string new_bytes = Pattern(300 * 1024 + 7, 1);
  {
    OutputFile out = OutputFile::CreateBeside(target);
    ASSERT_TRUE(out.IsOpen()) << out.LastError();
    EXPECT_TRUE(out.IsFile());
    // CreateBeside makes exactly one temporary file in the target's folder, named after the
    // target.
    const auto partial = PartialFilesIn(folder);
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_THAT(partial[0], StartsWith("disk.dd.partial-"));
    WriteBeside(out, new_bytes);

    // Until it is put in place, the old target is as it was.
    EXPECT_EQ(ReadFile(target), old_bytes);
    EXPECT_EQ(IdentifyFile(target), old_identity);
    EXPECT_EQ(PermissionsOf(target), Octal(mode));

    // Placing it swaps the new file in under the target's name, taking over the old permission
    // bits, and removes the partial name.
    ASSERT_TRUE(out.ReplaceTarget(target)) << out.LastError();
    EXPECT_TRUE(ReadFile(target) == new_bytes);
    EXPECT_EQ(PermissionsOf(target), Octal(mode));
    EXPECT_THAT(PartialFilesIn(folder), IsEmpty());
  }
  // The object, gone, takes nothing with it.
  EXPECT_TRUE(ReadFile(target) == new_bytes);
  // The hard link still reads the old bytes: the old file was unlinked from the name, never
  // overwritten.
  EXPECT_EQ(ReadFile(folder + "kept"), old_bytes);
  // Only the target and its second name remain; no temporary file is left.
  EXPECT_THAT(NamesIn(folder), ::testing::ElementsAre("disk.dd", "kept"));
}

std::string ModeName(const ::testing::TestParamInfo<mode_t>& param) {
  // Gives each instance a name such as mode_0640.
  return "mode_" + Octal(param.param);
}

// 0444 and 0604 are among them: modes that deny the owner writing, or grant others more than the
// group, are taken over as they are.
INSTANTIATE_TEST_SUITE_P(OldModes, ReplaceTargetTest,
                         ::testing::Values(0600, 0640, 0755, 0444, 0604), ModeName);

// With no old target the file gets the mode every new file gets, not the
// private one of a temporary file.
TEST(OutputFileTest, NewTargetGetsTheUsualModeForNewFiles) {
  // No file exists at the target, so there are no permission bits to take over.
  const std::string folder = ScratchFolder("replace-new");
  const std::string target = folder + "disk.dd";
  struct MaskGuard {
    // umask 022 for the scope, so the expected mode is 0666 & ~022 = 0644 whatever umask the test
    // runner has; the guard puts the old mask back even when an assertion returns early.
    mode_t old = umask(022);
    ~MaskGuard() { umask(old); }
  };
  {
    MaskGuard mask;
    OutputFile out = OutputFile::CreateBeside(target);
    ASSERT_TRUE(out.IsOpen()) << out.LastError();
    WriteBeside(out, "bytes");
    // Before ReplaceTarget nothing exists at the target's name.
    EXPECT_EQ(KindAt(target), "missing");
    EXPECT_TRUE(out.ReplaceTarget(target)) << out.LastError();
  }
  EXPECT_EQ(ReadFile(target), "bytes");
  // 0644, the usual mode for a new file, not a temporary file's owner-only mode.
  EXPECT_EQ(PermissionsOf(target), "0644");
  EXPECT_THAT(NamesIn(folder), ::testing::ElementsAre("disk.dd"));
}

// Every way a partial file can end without being put in place: the old
// target stays byte for byte, and no partial file is left.
enum class Unplaced { kDiscarded, kClosedThenDiscarded, kDestroyed, kMovedOver };

// Used for both instance names and printed parameters, so the two always agree.
std::string UnplacedName(Unplaced way) {
  switch (way) {
    case Unplaced::kDiscarded:
      return "Discarded";
    case Unplaced::kClosedThenDiscarded:
      return "ClosedThenDiscarded";
    case Unplaced::kDestroyed:
      return "Destroyed";
    case Unplaced::kMovedOver:
      return "MovedOver";
  }
  return "unknown";
}

// Found by gtest through argument-dependent lookup when it prints an Unplaced parameter.
void PrintTo(Unplaced way, std::ostream* out) { *out << UnplacedName(way); }

class UnplacedTest : public ::testing::TestWithParam<Unplaced> {};

// A partial file left in any of four ways must vanish without touching the old target.
TEST_P(UnplacedTest, OldTargetStaysAndNoPartialFileIsLeft) {
  const std::string folder = ScratchFolder("unplaced");
  const std::string target = folder + "disk.dd";
  // 70000 old bytes against 40000 new: a target cut short or partly overwritten would not match.
  const std::string old_bytes = Pattern(70000, 2);
  WriteFile(target, old_bytes);
  // An unusual mode, checked after to show the permissions were not touched either.
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  {
    OutputFile out = OutputFile::CreateBeside(target);
    ASSERT_TRUE(out.IsOpen()) << out.LastError();
    std::size_t written = 0;
    const std::string half = Pattern(40000, 3);
    ASSERT_TRUE(out.Write(half.data(), half.size(), &written)) << out.LastError();
    ASSERT_EQ(PartialFilesIn(folder).size(), 1u);
    switch (GetParam()) {
      case Unplaced::kDiscarded:
        // Discard closes the file and removes the partial file.
        out.Discard();
        EXPECT_FALSE(out.IsOpen());
        break;
      case Unplaced::kClosedThenDiscarded:
        // A closed partial file can still be discarded.
        EXPECT_TRUE(out.Close());
        out.Discard();
        break;
      case Unplaced::kDestroyed:
        // Nothing called: the destructor at the end of the scope must remove the partial file.
        break;
      case Unplaced::kMovedOver:
        // Assigning an empty object removes the partial file at once, before the scope ends.
        out = OutputFile();
        EXPECT_FALSE(out.IsOpen());
        break;
    }
  }
  EXPECT_TRUE(ReadFile(target) == old_bytes);
  EXPECT_EQ(PermissionsOf(target), "0640");
  EXPECT_THAT(NamesIn(folder), ::testing::ElementsAre("disk.dd"));
}

std::string WayName(const ::testing::TestParamInfo<Unplaced>& param) {
  return UnplacedName(param.param);
}

INSTANTIATE_TEST_SUITE_P(Ways, UnplacedTest,
                         ::testing::Values(Unplaced::kDiscarded, Unplaced::kClosedThenDiscarded,
                                           Unplaced::kDestroyed, Unplaced::kMovedOver),
                         WayName);

// A target a file cannot be renamed over, whoever runs the test: a folder.
TEST(OutputFileTest, ReplaceTargetRefusedLeavesTheOldThingAsItWas) {
  // Renaming a file over a folder fails for every user, root included, so the refusal holds
  // however the test is run.
  struct Case {
    const char* name;
    bool with_file_inside;
  };
  // An empty folder and one with a file inside, checked alike.
  for (const Case& c : {Case{"empty folder", false}, Case{"folder with a file", true}}) {
    SCOPED_TRACE(c.name);
    const std::string folder = ScratchFolder("replace-refused");
    const std::string target = folder + "disk.dd";
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    if (c.with_file_inside) WriteFile(target + "/inside", "inside");
    {
      OutputFile out = OutputFile::CreateBeside(target);
      ASSERT_TRUE(out.IsOpen()) << out.LastError();
      WriteBeside(out, "new bytes");
      // Refused, with a reason in LastError.
      EXPECT_FALSE(out.ReplaceTarget(target));
      EXPECT_THAT(out.LastError(), Not(IsEmpty()));
      // The folder is still a folder while the object lives.
      EXPECT_EQ(KindAt(target), "folder");
    }
    EXPECT_EQ(KindAt(target), "folder");
    if (c.with_file_inside) {
      EXPECT_EQ(ReadFile(target + "/inside"), "inside");
      EXPECT_THAT(NamesIn(target), ::testing::ElementsAre("inside"));
    } else {
      EXPECT_THAT(NamesIn(target), IsEmpty());
    }
    // After the object is gone its partial file is gone too; only the folder is left in the
    // scratch folder.
    EXPECT_THAT(NamesIn(folder), ::testing::ElementsAre("disk.dd"));
  }
}

TEST(OutputFileTest, ReplaceTargetWorksOnceAndOnlyForAFileMadeBeside) {
  const std::string folder = ScratchFolder("replace-once");
  const std::string target = folder + "disk.dd";
  WriteFile(target, "old");
  {
    // CreateNew writes in place under its own name; there is no partial file for ReplaceTarget to
    // place.
    OutputFile made = OutputFile::CreateNew(folder + "made");
    ASSERT_TRUE(made.IsOpen()) << made.LastError();
    WriteBeside(made, "made");
    // Refused, and neither the target nor the file made is changed.
    EXPECT_FALSE(made.ReplaceTarget(target));
  }
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_EQ(ReadFile(folder + "made"), "made");

  {
    OutputFile out = OutputFile::CreateBeside(target);
    ASSERT_TRUE(out.IsOpen()) << out.LastError();
    WriteBeside(out, "new");
    // The first placing works.
    ASSERT_TRUE(out.ReplaceTarget(target)) << out.LastError();
    // A second placing is refused: the partial file is already gone, in place at the target.
    EXPECT_FALSE(out.ReplaceTarget(folder + "again"));
    // Discard after placing leaves the placed file alone.
    out.Discard();
  }
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_THAT(NamesIn(folder), ::testing::ElementsAre("disk.dd", "made"));

  // Beside a target whose folder is missing nothing can be made.
  OutputFile nowhere = OutputFile::CreateBeside(folder + "missing/disk.dd");
  // A missing folder: CreateBeside fails with the ENOENT sentence.
  EXPECT_FALSE(nowhere.IsOpen());
  EXPECT_EQ(nowhere.LastError(), Sentence(ENOENT));
  // Set to 99 first, so the test sees that a refused Write resets written to 0.
  std::size_t written = 99;
  EXPECT_FALSE(nowhere.Write("x", 1, &written));
  EXPECT_EQ(written, 0u);
  EXPECT_FALSE(nowhere.ReplaceTarget(folder + "missing/disk.dd"));
  // Nothing, not even the missing folder, was made.
  EXPECT_EQ(KindAt(folder + "missing"), "missing");
}

// The partial file goes with the object that holds it: moved along, and
// removed when another is moved over it.
TEST(OutputFileTest, PartialFileFollowsTheObjectItIsMovedTo) {
  const std::string folder = ScratchFolder("replace-moved");
  const std::string one = folder + "one.dd";
  const std::string two = folder + "two.dd";
  // second holds a partial file of its own, two.dd.partial-….
  OutputFile second = OutputFile::CreateBeside(two);
  ASSERT_TRUE(second.IsOpen()) << second.LastError();
  {
    OutputFile first = OutputFile::CreateBeside(one);
    ASSERT_TRUE(first.IsOpen()) << first.LastError();
    std::size_t written = 0;
    ASSERT_TRUE(first.Write("one", 3, &written));
    // Move construction carries the open file and its partial name into moved; first then holds
    // none, so its destruction removes nothing.
    OutputFile moved(std::move(first));
    // Still two partial files: the move neither made nor removed any.
    ASSERT_EQ(PartialFilesIn(folder).size(), 2u);
    // Move assignment removes second's own two.dd partial file before taking over the one for
    // one.dd.
    second = std::move(moved);
  }
  // Only one.dd's partial file is left, now held by second.
  const auto partial = PartialFilesIn(folder);
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_THAT(partial[0], StartsWith("one.dd.partial-"));
  EXPECT_TRUE(second.Close());
  // second places the bytes that were written through first.
  ASSERT_TRUE(second.ReplaceTarget(one)) << second.LastError();
  EXPECT_EQ(ReadFile(one), "one");
  EXPECT_THAT(NamesIn(folder), ::testing::ElementsAre("one.dd"));
}

// --- OutputFile: new files, devices and pipes ------------------------------

// A folder with one of each kind of thing at a path, and links to them.
class Zoo {
 public:
  // One of each kind: a regular file, a folder with a file inside, a FIFO, a char device where
  // allowed, a bound Unix socket, relative symlinks to each, a link to a link and one to a missing
  // name.
  explicit Zoo(const std::string& name) : path_(ScratchFolder(name)) {
    WriteFile(path_ + "file", "contents\n");
    mkdir((path_ + "folder").c_str(), 0755);
    WriteFile(path_ + "folder/inside", "inside");
    mkfifo((path_ + "pipe").c_str(), 0600);
    has_char_node_ = MakeCharNode(path_ + "char");
    // Binding makes the socket file; closing the socket leaves the file in place.
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // snprintf keeps the path within sun_path's fixed size.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (path_ + "socket").c_str());
    EXPECT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(sock);
    // Relative targets resolve inside the zoo folder, wherever it is.
    symlink("file", (path_ + "link-to-file").c_str());
    symlink("folder", (path_ + "link-to-folder").c_str());
    symlink("pipe", (path_ + "link-to-pipe").c_str());
    symlink("char", (path_ + "link-to-char").c_str());
    symlink("link-to-file", (path_ + "link-to-link").c_str());
    symlink("nowhere", (path_ + "dangling").c_str());
  }
  // Ends with a separator, so names are appended directly.
  const std::string& path() const { return path_; }
  // False where mknod was not allowed; tests needing "char" skip then.
  bool has_char_node() const { return has_char_node_; }
  // Frees a call that waits on the FIFO.
  void ReleasePipe() const { ReleaseFifo(path_ + "pipe"); }

 private:
  std::string path_;
  bool has_char_node_ = false;
};

TEST(OutputFileTest, CreateNewRefusesWhereSomethingExists) {
  Zoo zoo("create-new");
  // The pipe entries matter because a write opening of a FIFO blocks until a reader comes;
  // ReturnsWithin fails the case instead of hanging, and ReleasePipe frees a call that did block.
  for (const char* name : {"file", "folder", "pipe", "link-to-file", "link-to-pipe", "dangling"}) {
    SCOPED_TRACE(name);
    const std::string path = zoo.path() + name;
    const std::string kind_before = KindAt(path);
    // optional, so the result can be assigned on the worker thread.
    std::optional<OutputFile> out;
    ASSERT_TRUE(ReturnsWithin(
        5s, [&] { out = OutputFile::CreateNew(path); }, [&] { zoo.ReleasePipe(); }))
        << "CreateNew waited on a FIFO";
    // The dangling link is refused too: an exclusive create does not follow a symlink even when
    // its target is missing.
    EXPECT_FALSE(out->IsOpen());
    EXPECT_FALSE(out->IsFile());
    EXPECT_EQ(out->LastError(), Sentence(EEXIST));
    // A refused file writes nothing, and says so for anything but no bytes.
    std::size_t written = 99;
    // With written set to 99, a refused Write must report 0.
    EXPECT_FALSE(out->Write("x", 1, &written));
    EXPECT_EQ(written, 0u);
    // Zero bytes succeed even on a refused file.
    EXPECT_TRUE(out->Write("", 0, &written));
    EXPECT_EQ(KindAt(path), kind_before);
  }
  EXPECT_EQ(ReadFile(zoo.path() + "file"), "contents\n");
  EXPECT_EQ(ReadFile(zoo.path() + "folder/inside"), "inside");
  // Not even the file a dangling link names is made.
  EXPECT_EQ(KindAt(zoo.path() + "nowhere"), "missing");

  // A name nothing has taken opens as a regular file.
  OutputFile fresh = OutputFile::CreateNew(zoo.path() + "fresh");
  ASSERT_TRUE(fresh.IsOpen()) << fresh.LastError();
  EXPECT_TRUE(fresh.IsFile());
}

// OpenExisting writes in place and makes nothing: a regular file, a folder
// or a missing path is refused and left as it was, exclusive or not.
TEST(OutputFileTest, OpenExistingRefusesWhatIsNotADeviceOrPipe) {
  Zoo zoo("open-existing");
  // OpenExisting takes only devices and FIFOs: a regular file, a link to one, a folder, a missing
  // path and a dangling link are all refused.
  for (const char* name : {"file", "link-to-file", "folder", "missing", "dangling"}) {
    for (const bool exclusive : {false, true}) {
      SCOPED_TRACE(std::string(name) + (exclusive ? ", exclusive" : ""));
      const std::string path = zoo.path() + name;
      const std::string kind_before = KindAt(path);
      OutputFile out = OutputFile::OpenExisting(path, exclusive);
      EXPECT_FALSE(out.IsOpen());
      EXPECT_FALSE(out.IsFile());
      // InUse false: refused for being the wrong kind, not for being held by someone else.
      EXPECT_FALSE(out.InUse());
      EXPECT_THAT(out.LastError(), Not(IsEmpty()));
      // Nothing was made or changed, exclusive or not.
      EXPECT_EQ(KindAt(path), kind_before);
    }
  }
  EXPECT_EQ(ReadFile(zoo.path() + "file"), "contents\n");
  EXPECT_EQ(KindAt(zoo.path() + "nowhere"), "missing");
  EXPECT_EQ(KindAt(zoo.path() + "missing"), "missing");
}

// What a target that takes its bytes only in order does with WriteAt: it
// takes the next bytes, and writes nothing when asked to go back or skip
// ahead. The bytes it took, in order.
std::string ExpectTakesBytesOnlyInOrder(OutputFile& out) {
  // One WriteAt: the bytes, the offset asked for, and whether the target must take them.
  struct Step {
    const char* bytes;
    std::int64_t offset;
    bool taken;
  };
  // Traced: abc at 0 brings the position to 3; XYZ at 0 and 2 would go back and at 4 would skip a
  // byte, so each is refused; def at 3 and ghij at 6 bring it to 10; 100 and 3 are refused; k at
  // 10 ends at 11, so the bytes taken are abcdefghijk.
  const Step steps[] = {
      {"abc", 0, true},    {"XYZ", 0, false}, {"XYZ", 2, false},
      {"XYZ", 4, false},   {"def", 3, true},  {"ghij", 6, true},
      {"XYZ", 100, false}, {"XYZ", 3, false}, {"k", 10, true},
  };
  std::string taken;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.bytes) + " at " + std::to_string(step.offset));
    const std::size_t size = std::strlen(step.bytes);
    std::size_t written = 99;
    // written starts at 99, so a refused step must reset it to 0 as well as return false.
    EXPECT_EQ(out.WriteAt(step.bytes, size, step.offset, &written), step.taken) << out.LastError();
    if (step.taken) {
      EXPECT_EQ(written, size);
      taken += step.bytes;
    } else {
      EXPECT_EQ(written, 0u);
      EXPECT_THAT(out.LastError(), Not(IsEmpty()));
    }
  }
  EXPECT_EQ(taken, "abcdefghijk");
  return taken;
}

TEST(OutputFileTest, FifoIsWaitedForAndTakesItsBytesOnlyInOrder) {
  // A FIFO reached through a link, with a reader that reads to the end.
  const std::string folder = ScratchFolder("fifo");
  const std::string fifo = folder + "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The FIFO is opened through the link, so OpenExisting follows links to a FIFO.
  symlink("pipe", (folder + "link").c_str());
  FifoReader reader(fifo);
  std::string taken;
  {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The stop function says stop only after 10 s; the reader, already started, lets the opening
    // finish long before.
    OutputFile out = OutputFile::OpenExisting(
        folder + "link", false, [&] { return std::chrono::steady_clock::now() > deadline; });
    ASSERT_TRUE(out.IsOpen()) << out.LastError();
    EXPECT_FALSE(out.IsFile());
    EXPECT_FALSE(out.InUse());
    // A FIFO has no fixed size to report.
    EXPECT_EQ(out.DeviceSize(), std::nullopt);
    taken = ExpectTakesBytesOnlyInOrder(out);
    // Closing gives the reader end of file, so Join returns everything taken.
    EXPECT_TRUE(out.Close()) << out.LastError();
  }
  EXPECT_EQ(reader.Join(), taken);
  EXPECT_EQ(KindAt(fifo), "fifo");
}

TEST(OutputFileTest, FifoWithoutReaderIsWaitedForOnlyUntilStopped) {
  const std::string folder = ScratchFolder("fifo-stopped");
  const std::string fifo = folder + "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int asked = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  const auto start = std::chrono::steady_clock::now();
  // The stop function answers true on its third call (or after 10 s): the opening must keep asking
  // while no reader comes and give up at the first true.
  OutputFile out = OutputFile::OpenExisting(
      fifo, false, [&] { return ++asked >= 3 || std::chrono::steady_clock::now() > deadline; });
  EXPECT_FALSE(out.IsOpen());
  EXPECT_THAT(out.LastError(), Not(IsEmpty()));
  // Exactly 3: it neither gave up before being told nor went on asking after.
  EXPECT_EQ(asked, 3) << "the opening gave up before it was stopped, or never asked";
  // The whole wait stays well below the 10 s deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Nothing was made beside the FIFO.
  EXPECT_THAT(NamesIn(folder), ::testing::ElementsAre("pipe"));
}

// A reader that has gone makes the write fail with the system's reason; the
// process lives on.
TEST(OutputFileTest, FifoWhoseReaderHasGoneFailsTheWrite) {
  const std::string folder = ScratchFolder("fifo-gone");
  const std::string fifo = folder + "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // This reader opens the FIFO and closes it at once.
  FifoReader reader(fifo, /*keep_reading=*/false);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  OutputFile out = OutputFile::OpenExisting(
      fifo, false, [&] { return std::chrono::steady_clock::now() > deadline; });
  // Join returns after the reader has closed, so no reader is left when Write runs.
  reader.Join();
  ASSERT_TRUE(out.IsOpen()) << out.LastError();
  std::size_t written = 99;
  // A write with no reader raises SIGPIPE, whose default action ends the process; getting EPIPE
  // back shows it did not.
  EXPECT_FALSE(out.Write("abc", 3, &written));
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(out.LastError(), Sentence(EPIPE));
}

TEST(OutputFileTest, CharacterDeviceTakesItsBytesOnlyInOrder) {
  const std::string folder = ScratchFolder("char-device");
  // Skipped where mknod is not allowed.
  if (!MakeCharNode(folder + "zero")) GTEST_SKIP() << "this process may not make device nodes";
  // The node has /dev/zero's numbers: what is written is discarded, but OpenExisting must still
  // treat it as a char device that takes bytes in order.
  OutputFile out = OutputFile::OpenExisting(folder + "zero", false);
  ASSERT_TRUE(out.IsOpen()) << out.LastError();
  EXPECT_FALSE(out.IsFile());
  // No size for a char device.
  EXPECT_EQ(out.DeviceSize(), std::nullopt);
  ExpectTakesBytesOnlyInOrder(out);
  EXPECT_TRUE(out.Close()) << out.LastError();
  EXPECT_EQ(KindAt(folder + "zero"), "char device");
}

// Holds the process's file size limit at `bytes` while it exists.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // Nothing is changed if the old limit cannot be read; set() is then false.
    if (getrlimit(RLIMIT_FSIZE, &old_) != 0) return;
    struct rlimit limit = old_;
    // Only the soft limit is lowered; the hard limit stays as it was, so the old value can be
    // restored.
    limit.rlim_cur = bytes;
    set_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    // Restored only if it was changed.
    if (set_) setrlimit(RLIMIT_FSIZE, &old_);
  }
  bool set() const { return set_; }

 private:
  struct rlimit old_ {};
  bool set_ = false;
};

// A write that comes up short fails, tells how much made it, and gives
// the system's reason, instead of the process being ended for it.
TEST(OutputFileTest, WriteCutShortByTheFileSizeLimitSaysHowMuchMadeIt) {
  const std::string folder = ScratchFolder("size-limit");
  // 64 KiB, 65536 bytes.
  constexpr rlim_t kLimit = 64 * 1024;
  struct Case {
    const char* name;
    bool at_offset;
    std::int64_t offset;
    std::size_t size;
    std::size_t made_it;
  };
  // With 65536 bytes allowed: 100 KiB from 0 gets 65536 in; 10000 at 60000 gets 65536 − 60000 =
  // 5536; 10 at 70000 get none, the start already being past the limit.
  const Case cases[] = {
      {"Write from the start", false, 0, 100 * 1024, kLimit},
      {"WriteAt across the limit", true, 60000, 10000, kLimit - 60000},
      {"WriteAt past the limit", true, 70000, 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder + c.name;
    // A new file per case, named after the case.
    OutputFile out = OutputFile::CreateNew(path);
    ASSERT_TRUE(out.IsOpen()) << out.LastError();
    const std::string bytes = Pattern(c.size, 4);
    std::size_t written = 99;
    bool ok;
    std::optional<std::uint64_t> max_size;
    {
      // The limit is lowered only around the write and MaxFileSize, so Close and ReadFile
      // afterwards are not limited.
      FileSizeLimit limit(kLimit);
      if (!limit.set()) GTEST_SKIP() << "the file size limit could not be lowered";
      // Going past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process; a false
      // result with EFBIG shows the write was stopped instead.
      ok = c.at_offset ? out.WriteAt(bytes.data(), bytes.size(), c.offset, &written)
                       : out.Write(bytes.data(), bytes.size(), &written);
      // Asked while the lower limit holds, MaxFileSize must report no more than it.
      max_size = MaxFileSize(folder);
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(written, c.made_it);
    EXPECT_EQ(out.LastError(), Sentence(EFBIG));
    ASSERT_TRUE(max_size);
    EXPECT_LE(*max_size, kLimit);
    EXPECT_TRUE(out.Close());
    const std::string on_disk = ReadFile(path);
    // When nothing made it the file stays empty, not even lengthened to the offset.
    if (c.made_it == 0) {
      EXPECT_EQ(on_disk, "");
    } else {
      // Otherwise zeros up to the offset, then the part that made it; the first case has offset 0,
      // so only its 65536 bytes.
      EXPECT_TRUE(on_disk == AsWritten(c.offset + static_cast<std::int64_t>(c.made_it),
                                       {{c.offset, bytes.substr(0, c.made_it)}}));
    }
  }
}

// --- lengths, room and holes -------------------------------------------------

// A file of `size` bytes made with SetLength, with `pieces` written into it
// and nothing else.
void MakeSparseFile(const std::string& path, std::int64_t size, const std::vector<Piece>& pieces) {
  // A new file: CreateNew fails if the path exists.
  OutputFile out = OutputFile::CreateNew(path);
  ASSERT_TRUE(out.IsOpen()) << out.LastError();
  // Holes are allowed before the length is set and the pieces are written.
  ASSERT_TRUE(out.AllowHoles()) << out.LastError();
  // The whole length set first, so only the pieces ever get data.
  ASSERT_TRUE(out.SetLength(size)) << out.LastError();
  for (const Piece& piece : pieces) {
    std::size_t written = 0;
    ASSERT_TRUE(out.WriteAt(piece.bytes.data(), piece.bytes.size(), piece.offset, &written))
        << out.LastError();
    ASSERT_EQ(written, piece.bytes.size());
  }
  // Closed before the caller reads the file or asks for its holes.
  ASSERT_TRUE(out.Close()) << out.LastError();
}

// Holes in order within the first `size` bytes, each reading as zeros and
// touching none of the bytes written.
void ExpectHolesOnlyWhereNothingWasWritten(const Holes& holes, std::int64_t size,
                                           const std::string& contents,
                                           const std::vector<Piece>& pieces) {
  // after is the end of the previous hole, so holes must come in order and may not overlap.
  std::int64_t after = 0;
  for (const auto& [offset, length] : holes) {
    SCOPED_TRACE("hole at " + std::to_string(offset) + ", " + std::to_string(length) + " bytes");
    EXPECT_GE(offset, after);
    EXPECT_GT(length, 0);
    // No hole reaches past the size asked for.
    EXPECT_LE(offset + length, size);
    after = offset + length;
    for (const Piece& piece : pieces) {
      const std::int64_t piece_end = piece.offset + static_cast<std::int64_t>(piece.bytes.size());
      // A hole may touch a piece's ends but cover none of its bytes.
      EXPECT_TRUE(piece_end <= offset || piece.offset >= offset + length)
          << "over the bytes written at " << piece.offset;
    }
    // The zero check runs only for holes lying within what was read.
    if (offset >= 0 && length > 0 &&
        offset + length <= static_cast<std::int64_t>(contents.size())) {
      // find_first_not_of gives npos when all is zero to the end, which passes; any nonzero byte
      // inside the hole fails.
      EXPECT_TRUE(contents.find_first_not_of('\0', static_cast<std::size_t>(offset)) >=
                  static_cast<std::size_t>(offset + length))
          << "the hole does not read as zeros";
    }
  }
}

// True when one hole holds all of [begin, end).
bool OneHoleHolds(const Holes& holes, std::int64_t begin, std::int64_t end) {
  for (const auto& [offset, length] : holes) {
    // One hole must cover the whole range; two neighbouring holes that cover it between them do
    // not count.
    if (offset <= begin && end <= offset + length) return true;
  }
  return false;
}

// Three small pieces in a 4 MiB file, the rest left to SetLength.
TEST(HolesTest, SetLengthLeavesHolesWhereNothingWasWritten) {
  const std::string folder = ScratchFolder("holes");
  const std::string path = folder + "sparse.dd";
  constexpr std::int64_t kSize = 4 * kMiB;
  const std::vector<Piece> pieces = {
      {kMiB + 3, Pattern(5000, 5)},
      {2 * kMiB + 4093, Pattern(10, 6)},  // across a block boundary
      {3 * kMiB - 1, Pattern(1, 7)},
  };
  MakeSparseFile(path, kSize, pieces);
  const std::string contents = ReadFile(path);
  // The file must read back as written, holes or not, before the holes themselves are checked.
  ASSERT_EQ(contents, AsWritten(kSize, pieces)) << "the unwritten bytes do not read as zeros";
  // Where as many bytes are allocated as the file is long, the file system kept no hole to find.
  if (AllocatedBytes(path) >= kSize) GTEST_SKIP() << "the scratch file system keeps no holes";

  const Holes holes = HolesOf(path, kSize);
  ExpectHolesOnlyWhereNothingWasWritten(holes, kSize, contents, pieces);
  // Blocks of up to 64 KiB around what was written, and the holes between.
  constexpr std::int64_t kBlock = 64 * 1024;
  // The first piece begins at 1 MiB + 3, so one hole must cover 0 up to 1 MiB − 65536.
  EXPECT_TRUE(OneHoleHolds(holes, 0, kMiB - kBlock)) << "none before the first bytes";
  // The first piece ends at 1 MiB + 5003; one hole must cover from 64 KiB past that to 64 KiB
  // short of the second piece near 2 MiB.
  EXPECT_TRUE(OneHoleHolds(holes, kMiB + 5003 + kBlock, 2 * kMiB - kBlock)) << "none between";
  // The single byte at 3 MiB − 1: one hole must cover from 3 MiB + 64 KiB to the end.
  EXPECT_TRUE(OneHoleHolds(holes, 3 * kMiB + kBlock, kSize)) << "none up to the end";

  // Asked for fewer bytes, it says nothing past them; asked for more, it
  // says nothing past the file's end.
  const Holes first_half = HolesOf(path, 2 * kMiB);
  ExpectHolesOnlyWhereNothingWasWritten(first_half, 2 * kMiB, contents, pieces);
  EXPECT_TRUE(OneHoleHolds(first_half, 0, kMiB - kBlock));
  EXPECT_TRUE(OneHoleHolds(first_half, kMiB + 5003 + kBlock, 2 * kMiB - kBlock));
  // Asked for 8 MiB of a 4 MiB file, it gives the same holes as for 4 MiB.
  EXPECT_EQ(HolesOf(path, 8 * kMiB), holes);
}

TEST(HolesTest, NoHoleOverBytesWrittenAtOddPlaces) {
  const std::string folder = ScratchFolder("holes-scattered");
  const std::string path = folder + "scattered.dd";
  // 8 MiB + 5, not a whole number of blocks.
  constexpr std::int64_t kSize = 8 * kMiB + 5;
  std::vector<Piece> pieces;
  std::uint32_t x = 12345;
  for (int k = 0; k < 60; ++k) {
    x = x * 1664525u + 1013904223u;
    // Offsets below kSize − 800 (the |1 makes them odd and at most one higher), lengths 1 to 700,
    // so each piece ends inside the file.
    const std::int64_t offset = static_cast<std::int64_t>(x % (kSize - 800)) | 1;
    pieces.push_back({offset, Pattern(1 + (x >> 8) % 700, static_cast<std::uint32_t>(k))});
  }
  // The last byte written, so the file ends in data rather than a hole.
  pieces.push_back({kSize - 1, "z"});
  MakeSparseFile(path, kSize, pieces);
  const std::string contents = ReadFile(path);
  ASSERT_EQ(contents, AsWritten(kSize, pieces)) << "the unwritten bytes do not read as zeros";
  if (AllocatedBytes(path) >= kSize) GTEST_SKIP() << "the scratch file system keeps no holes";

  const Holes holes = HolesOf(path, kSize);
  // 61 pieces of at most 700 bytes leave most of 8 MiB unwritten, so some hole must be found.
  EXPECT_THAT(holes, Not(IsEmpty()));
  ExpectHolesOnlyWhereNothingWasWritten(holes, kSize, contents, pieces);
}

TEST(HolesTest, NoHolesInAFileWrittenWholeOrInWhatIsNoFile) {
  Zoo zoo("holes-none");
  const std::string whole = zoo.path() + "whole";
  // Written in full, so every block holds data and no hole may be reported.
  WriteFile(whole, Pattern(3 * kMiB, 8));
  EXPECT_THAT(HolesOf(whole, 3 * kMiB), IsEmpty());
  // For a missing path, a folder, a FIFO, a char device and a short file written whole, HolesOf
  // gives an empty list rather than failing, and the FIFO must not block it.
  for (const char* name : {"missing", "folder", "pipe", "char", "file"}) {
    SCOPED_TRACE(name);
    // Starts with a sentinel entry, so IsEmpty passes only when HolesOf replaced it.
    Holes holes{{-1, -1}};
    EXPECT_TRUE(ReturnsWithin(
        5s, [&] { holes = HolesOf(zoo.path() + name, kMiB); }, [&] { zoo.ReleasePipe(); }));
    EXPECT_THAT(holes, IsEmpty());
  }
}

TEST(OutputFileTest, SetLengthCutsAndExtendsWithZeros) {
  const std::string path = ScratchFolder("set-length") + "file";
  OutputFile out = OutputFile::CreateNew(path);
  ASSERT_TRUE(out.IsOpen()) << out.LastError();
  std::size_t written = 0;
  // Ten bytes at offset 0, then cut to 4 and lengthened to 8.
  ASSERT_TRUE(out.WriteAt("0123456789", 10, 0, &written));
  ASSERT_TRUE(out.SetLength(4)) << out.LastError();
  EXPECT_EQ(ReadFile(path), "0123");
  ASSERT_TRUE(out.SetLength(8)) << out.LastError();
  // The bytes cut off do not come back; the extension reads as zeros.
  EXPECT_EQ(ReadFile(path), std::string("0123\0\0\0\0", 8));
  EXPECT_TRUE(out.Close());
}

TEST(OutputFileTest, ReserveMakesTheFileThatLongOrChangesNothing) {
  const std::string path = ScratchFolder("reserve") + "file";
  OutputFile out = OutputFile::CreateNew(path);
  ASSERT_TRUE(out.IsOpen()) << out.LastError();
  // Either the room is reserved in full or the call fails with a reason and the file keeps its
  // length 0.
  if (!out.Reserve(2 * kMiB)) {
    EXPECT_THAT(out.LastError(), Not(IsEmpty()));
    EXPECT_EQ(FileSizeOf(path), 0u);
    GTEST_SKIP() << "the scratch file system cannot reserve room: " << out.LastError();
  }
  // The length is the reserved size.
  EXPECT_EQ(FileSizeOf(path), static_cast<std::uint64_t>(2 * kMiB));
  // Blocks are allocated too, not only a length set.
  EXPECT_GE(AllocatedBytes(path), 2 * kMiB);
  std::size_t written = 0;
  // A write inside the reserved room keeps the length at 2 MiB.
  ASSERT_TRUE(out.WriteAt("abc", 3, kMiB, &written));
  EXPECT_TRUE(out.Close());
  EXPECT_EQ(ReadFile(path), AsWritten(2 * kMiB, {{kMiB, "abc"}}));
}

// --- identities, kinds and the right to read or write -----------------------

TEST(IdentifyFileTest, SameFileThroughLinksAndAnotherForACopy) {
  // Names that lead to one file must give one identity; files with the same bytes elsewhere must
  // not.
  const std::string folder = ScratchFolder("identity");
  const std::string file = folder + "disk.vmdk";
  WriteFile(file, "same bytes");
  WriteFile(folder + "copy.vmdk", "same bytes");
  ASSERT_EQ(link(file.c_str(), (folder + "hard.vmdk").c_str()), 0);
  ASSERT_EQ(symlink("disk.vmdk", (folder + "soft.vmdk").c_str()), 0);
  // An absolute link to the hard link: two steps to the same file.
  ASSERT_EQ(symlink((folder + "hard.vmdk").c_str(), (folder + "soft-to-hard.vmdk").c_str()), 0);
  mkdir((folder + "sub").c_str(), 0755);
  WriteFile(folder + "sub/disk.vmdk", "same bytes");

  const auto identity = IdentifyFile(file);
  ASSERT_TRUE(identity);
  // sub/../disk.vmdk resolves on the storage to the same file.
  for (const char* name : {"hard.vmdk", "soft.vmdk", "soft-to-hard.vmdk", "sub/../disk.vmdk"}) {
    EXPECT_EQ(IdentifyFile(folder + name), identity) << name;
  }
  for (const char* name : {"copy.vmdk", "sub/disk.vmdk"}) {
    const auto other = IdentifyFile(folder + name);
    ASSERT_TRUE(other) << name;
    // Same bytes, other file: identity is of the file, not its contents.
    EXPECT_FALSE(*other == *identity) << name;
  }
  EXPECT_EQ(IdentifyFile(folder + "missing.vmdk"), std::nullopt);
}

TEST(FileInfoTest, SizeAndTimeFollowLinks) {
  const std::string folder = ScratchFolder("file-info");
  const std::string file = folder + "disk.vmdk";
  WriteFile(file, std::string(12345, 'x'));
  ASSERT_EQ(symlink("disk.vmdk", (folder + "link").c_str()), 0);
  // Access time, then modification time: 1234567890 s and half a second.
  const struct timespec file_times[2] = {{1234567890, 0}, {1234567890, 500000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), file_times, 0), 0);
  const struct timespec link_times[2] = {{1000000000, 0}, {1000000000, 0}};
  // The link's own times, set without following it, differ, so reading the link instead of the
  // file would give 1000000000.
  ASSERT_EQ(utimensat(AT_FDCWD, (folder + "link").c_str(), link_times, AT_SYMLINK_NOFOLLOW), 0);
  for (const char* name : {"disk.vmdk", "link"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(FileSizeOf(folder + name), 12345u);
    // Whole seconds: the half second is not part of the answer.
    EXPECT_EQ(ModifiedTime(folder + name), 1234567890);
  }
  // A missing path gives nullopt for both, not zero.
  EXPECT_EQ(FileSizeOf(folder + "missing"), std::nullopt);
  EXPECT_EQ(ModifiedTime(folder + "missing"), std::nullopt);
}

// One zoo name and what every look at it must answer.
struct ZooEntry {
  const char* name;
  FileKind kind;
  bool exists;          // FileExists
  bool link;            // IsLink
  const char* same_as;  // the entry IdentifyFile takes it for; null for none
  const char* cannot;   // CannotRead's and CannotWrite's answer: null when it may; "-" unasked
  bool needs_char_node;
};

// Prints an entry by its name in gtest's messages.
void PrintTo(const ZooEntry& entry, std::ostream* out) { *out << entry.name; }

// The C library's sentence for ENOENT, expected for the dangling link and the missing name.
const char* const kNoSuchFile = "No such file or directory";

// FileExists is false for a folder and for anything missing, and true for a FIFO, a device and a
// socket; IsLink is true for the dangling link too; links share the identity of what they lead to.
const ZooEntry kZoo[] = {
    {"file", FileKind::kRegular, true, false, "file", nullptr, false},
    {"folder", FileKind::kDirectory, false, false, "folder", "-", false},
    {"pipe", FileKind::kFifo, true, false, "pipe", nullptr, false},
    {"char", FileKind::kCharDevice, true, false, "char", nullptr, true},
    {"socket", FileKind::kOther, true, false, "socket", "-", false},
    {"link-to-file", FileKind::kRegular, true, true, "file", nullptr, false},
    {"link-to-folder", FileKind::kDirectory, false, true, "folder", "-", false},
    {"link-to-pipe", FileKind::kFifo, true, true, "pipe", nullptr, false},
    {"link-to-char", FileKind::kCharDevice, true, true, "char", nullptr, true},
    {"link-to-link", FileKind::kRegular, true, true, "file", nullptr, false},
    {"dangling", FileKind::kMissing, false, true, nullptr, kNoSuchFile, false},
    {"missing", FileKind::kMissing, false, false, nullptr, kNoSuchFile, false},
};

class LookupTest : public ::testing::TestWithParam<ZooEntry> {};

// What each look at a path says of it, links followed (but by IsLink); none
// of them waits for a FIFO's other end.
TEST_P(LookupTest, SaysWhatIsThere) {
  // A zoo of its own for each entry.
  const ZooEntry& entry = GetParam();
  Zoo zoo("lookup");
  if (entry.needs_char_node && !zoo.has_char_node()) {
    GTEST_SKIP() << "this process may not make device nodes";
  }
  const std::string path = zoo.path() + entry.name;
  struct {
    FileKind kind;
    bool exists, link;
    std::optional<FileIdentity> identity, loop;
    std::optional<std::string> cannot_read, cannot_write;
  } seen{};
  // All the looks run in one ReturnsWithin, so any one that blocks on the pipe fails the case.
  ASSERT_TRUE(ReturnsWithin(
      5s,
      [&] {
        seen.kind = KindOf(path);
        seen.exists = FileExists(path);
        seen.link = IsLink(path);
        seen.identity = IdentifyFile(path);
        seen.loop = LoopBackingFile(path);
        seen.cannot_read = CannotRead(path);
        seen.cannot_write = CannotWrite(path);
      },
      [&] { zoo.ReleasePipe(); }))
      << "a look at " << entry.name << " waited";
  EXPECT_EQ(KindName(seen.kind), KindName(entry.kind));
  EXPECT_EQ(seen.exists, entry.exists);
  EXPECT_EQ(seen.link, entry.link);
  // A name with same_as must have an identity, the same one as the entry it leads to.
  if (entry.same_as != nullptr) {
    EXPECT_TRUE(seen.identity);
    EXPECT_EQ(seen.identity, IdentifyFile(zoo.path() + entry.same_as));
  } else {
    EXPECT_EQ(seen.identity, std::nullopt);
  }
  // Nothing in the zoo is a loop device, so LoopBackingFile is nullopt for every entry.
  EXPECT_EQ(seen.loop, std::nullopt) << "not a loop device";
  if (entry.cannot == nullptr) {
    EXPECT_EQ(seen.cannot_read, std::nullopt);
    EXPECT_EQ(seen.cannot_write, std::nullopt);
  } else if (std::string(entry.cannot) != "-") {
    EXPECT_EQ(seen.cannot_read, std::string(entry.cannot));
    EXPECT_EQ(seen.cannot_write, std::string(entry.cannot));
  }
}

std::string EntryName(const ::testing::TestParamInfo<ZooEntry>& param) {
  std::string name = param.param.name;
  // gtest allows only letters, digits and underscores in parameter names.
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Zoo, LookupTest, ::testing::ValuesIn(kZoo), EntryName);

// What `ask` answers in a process without root's privileges: this one, or
// else a child that has become the user nobody. nullopt when no such child
// could be made.
std::optional<std::string> AskUnprivileged(const std::function<std::string()>& ask) {
  // Without root, permission bits already apply to this process.
  if (geteuid() != 0) return ask();
  const struct passwd* nobody = getpwnam("nobody");
  // A fixed fallback id when no passwd entry exists.
  const uid_t uid = nobody != nullptr ? nobody->pw_uid : 65534;
  const gid_t gid = nobody != nullptr ? nobody->pw_gid : 65534;
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  // As root, a child process that gives up root answers instead.
  const pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    return std::nullopt;
  }
  if (child == 0) {
    close(fds[0]);
    // Groups first, then the group, then the user: once setuid gives up root the others can no
    // longer be changed. Exit code 3 marks a failed change.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(3);
    const std::string answer = ask();
    // Exit code 4 for a short write; _exit skips the atexit handlers and stdio buffers copied from
    // the parent.
    if (write(fds[1], answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) {
      _exit(4);
    }
    _exit(0);
  }
  // The parent closes its copy of the write end, otherwise read would never see end of file.
  close(fds[1]);
  std::string answer;
  char buffer[256];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) answer.append(buffer, n);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // Any end but a clean exit 0 means no answer; a partial answer is not used.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return answer;
}

// Root passes permission checks, so the answers are asked of an unprivileged process.
TEST(RightsTest, CannotReadAndCannotWriteGiveTheSystemsSentence) {
  const std::string folder = ScratchFolder("rights");
  struct Case {
    mode_t mode;
    const char* read;   // "may", or CannotRead's sentence
    const char* write;  // "may", or CannotWrite's sentence
  };
  // 0000 denies both; 0444 allows reading only; 0222 writing only; 0666 both.
  const Case cases[] = {
      {0000, "Permission denied", "Permission denied"},
      {0444, "may", "Permission denied"},
      {0222, "Permission denied", "may"},
      {0666, "may", "may"},
  };
  for (const Case& c : cases) {
    char name[16];
    std::snprintf(name, sizeof name, "mode-%04o", static_cast<unsigned>(c.mode));
    SCOPED_TRACE(name);
    const std::string path = folder + name;
    WriteFile(path, "bytes");
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    const auto answer = AskUnprivileged([&] {
      const auto read = CannotRead(path);
      const auto write = CannotWrite(path);
      // The two answers joined as read|write, so one string carries both out of the child.
      return read.value_or("may") + "|" + write.value_or("may");
    });
    if (!answer) GTEST_SKIP() << "no process without root's privileges could be made";
    EXPECT_EQ(*answer, std::string(c.read) + "|" + c.write);
    // Still 5 bytes: asking about writing did not empty the file.
    EXPECT_EQ(FileSizeOf(path), 5u) << "asking changed the file";
  }
}

// --- loop devices -------------------------------------------------------------

// A loop device attached with losetup to a scratch file, detached again
// when it goes, whatever the test found.
class LoopDevice {
 public:
  explicit LoopDevice(const std::string& file) {
    // --show prints the device that was attached; 2>&1 keeps losetup's errors in said_ for the
    // skip message; the file name is single-quoted for the shell.
    std::FILE* out = popen(("losetup -f --show '" + file + "' 2>&1").c_str(), "r");
    if (out == nullptr) {
      said_ = "losetup could not be run";
      return;
    }
    char line[512];
    while (std::fgets(line, sizeof line, out) != nullptr) said_ += line;
    // pclose gives losetup's exit status.
    const int status = pclose(out);
    while (!said_.empty() && said_.back() == '\n') said_.pop_back();
    // path_ is set only for exit 0 and output starting with /dev/loop; otherwise it stays empty
    // and said_ keeps the reason.
    if (status == 0 && said_.rfind("/dev/loop", 0) == 0) path_ = said_;
  }
  ~LoopDevice() {
    // Detaches only a device that was attached.
    if (!path_.empty()) std::system(("losetup -d " + path_).c_str());
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  // Empty when none could be attached.
  const std::string& path() const { return path_; }
  // Everything losetup printed, kept for the skip message.
  const std::string& said() const { return said_; }

 private:
  std::string path_;
  std::string said_;
};

TEST(LoopDeviceTest, NamesItsFileAndIsWrittenInPlaceAtAnyOffset) {
  // Skipped without root, where losetup cannot attach.
  if (geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
  const std::string folder = ScratchFolder("loop");
  const std::string backing = folder + "backing.img";
  // Filled with 0xAA, so written pieces and untouched bytes can be told apart; other.img has the
  // same bytes but is another file.
  WriteFile(backing, std::string(kMiB, '\xAA'));
  WriteFile(folder + "other.img", std::string(kMiB, '\xAA'));
  LoopDevice loop(backing);
  if (loop.path().empty()) GTEST_SKIP() << "losetup attached no loop device: " << loop.said();
  const std::string device = folder + "device";
  // A link to the device, so links to block devices are followed too.
  ASSERT_EQ(symlink(loop.path().c_str(), device.c_str()), 0);

  EXPECT_EQ(KindAt(loop.path()), "block device");
  EXPECT_EQ(KindAt(device), "block device");
  const auto backing_identity = IdentifyFile(backing);
  ASSERT_TRUE(backing_identity);
  // LoopBackingFile gives the identity of the attached file, through the device or the link.
  EXPECT_EQ(LoopBackingFile(loop.path()), backing_identity);
  EXPECT_EQ(LoopBackingFile(device), backing_identity);
  EXPECT_FALSE(LoopBackingFile(device) == IdentifyFile(folder + "other.img"));
  // The device's own identity is a different one from its backing file's.
  EXPECT_FALSE(LoopBackingFile(device) == IdentifyFile(loop.path()))
      << "the device is not its file";

  // Pieces in falling offset order: a block device takes writes at any offset, unlike a FIFO or
  // char device.
  const std::vector<Piece> pieces = {
      {512 * 1024, Pattern(4096, 9)}, {4096, Pattern(8192, 10)}, {0, "head"}};
  {
    // An exclusive opening through the link.
    OutputFile out = OutputFile::OpenExisting(device, /*exclusive=*/true);
    ASSERT_TRUE(out.IsOpen()) << out.LastError();
    EXPECT_FALSE(out.IsFile());
    EXPECT_FALSE(out.InUse());
    // The device is as large as its 1 MiB backing file.
    EXPECT_EQ(out.DeviceSize(), kMiB);
    // While one holds it, an exclusive opening is refused as in use.
    OutputFile second = OutputFile::OpenExisting(loop.path(), /*exclusive=*/true);
    // A second exclusive opening while out holds the device is refused, and marked in use.
    EXPECT_FALSE(second.IsOpen());
    EXPECT_TRUE(second.InUse());
    EXPECT_THAT(second.LastError(), Not(IsEmpty()));
    for (const Piece& piece : pieces) {
      std::size_t written = 0;
      EXPECT_TRUE(out.WriteAt(piece.bytes.data(), piece.bytes.size(), piece.offset, &written))
          << out.LastError();
      EXPECT_EQ(written, piece.bytes.size());
    }
    EXPECT_TRUE(out.Close()) << out.LastError();
  }
  // 0xAA everywhere, with the pieces laid over in the same order.
  std::string expected(kMiB, '\xAA');
  for (const Piece& piece : pieces) {
    expected.replace(static_cast<std::size_t>(piece.offset), piece.bytes.size(), piece.bytes);
  }
  std::string read;
  // nullopt means all 1 MiB was handed over; the device is read after out was closed.
  EXPECT_EQ(ReadBack(device, kMiB,
                     [&](const void* data, std::size_t size) {
                       read.append(static_cast<const char*>(data), size);
                     }),
            std::nullopt);
  EXPECT_TRUE(read == expected) << "the device does not read back as written";
}

// --- paths ------------------------------------------------------------------

TEST(PathsTest, FolderAndFileNameSplitAtTheLastSeparator) {
  // A path, the folder and name it splits into, and whether it counts as absolute.
  struct Case {
    const char* path;
    const char* folder;
    const char* name;
    bool absolute;
  };
  // Only '/' separates: the folder keeps the last separator, an empty folder means no separator,
  // and a path ending in '/' has an empty name.
  const Case cases[] = {
      {"/images/disk.vmdk", "/images/", "disk.vmdk", true},
      {"disk.vmdk", "", "disk.vmdk", false},
      {"sub/dir/disk-s001.vmdk", "sub/dir/", "disk-s001.vmdk", false},
      {"/", "/", "", true},
      {"images/", "images/", "", false},
      {"", "", "", false},
      {"/a//b", "/a//", "b", true},
      {"./disk.vmdk", "./", "disk.vmdk", false},
      {"../disk.vmdk", "../", "disk.vmdk", false},
      {"dir.d/disk", "dir.d/", "disk", false},
      // A backslash is part of a name here.
      {"a\\b.vmdk", "", "a\\b.vmdk", false},
      {"\\images\\disk.vmdk", "", "\\images\\disk.vmdk", false},
      {"C:/images/disk.vmdk", "C:/images/", "disk.vmdk", false},
      {"~/disk.vmdk", "~/", "disk.vmdk", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FolderOf(c.path), c.folder);
    EXPECT_EQ(FileNameOf(c.path), c.name);
    // Folder and name always join back into the path given.
    EXPECT_EQ(FolderOf(c.path) + FileNameOf(c.path), c.path);
    // Only a leading '/' makes a path absolute; "C:/" and "~/" do not.
    EXPECT_EQ(IsAbsolutePath(c.path), c.absolute);
    EXPECT_EQ(NativePath(c.path), c.path) << "this platform's paths are written as given";
  }
  EXPECT_TRUE(IsPathSeparator('/'));
  EXPECT_FALSE(IsPathSeparator('\\'));
  EXPECT_EQ(kLibraryPathSeparator, '/');
}

TEST(PathsTest, RealPathResolvesLinksAndDotsOnTheStorage) {
  const std::string folder = ScratchFolder("real-path");
  // The scratch folder's real path; base adds the one separator the results are expected with.
  const auto real = RealPath(folder);
  ASSERT_TRUE(real);
  ASSERT_TRUE(IsAbsolutePath(*real));
  const std::string base = *real + "/";
  mkdir((folder + "sub").c_str(), 0755);
  mkdir((folder + "sub/deeper").c_str(), 0755);
  WriteFile(folder + "sub/disk.vmdk", "x");
  symlink("sub/disk.vmdk", (folder + "link.vmdk").c_str());
  symlink("sub/deeper", (folder + "to-deeper").c_str());
  symlink("nowhere", (folder + "dangling").c_str());
  struct Case {
    const char* path;
    const char* real;  // under the folder's real path; null for nullopt
  };
  // Resolved on the storage, not by text: "nothing/../" fails because nothing does not exist, and
  // "sub/disk.vmdk/.." fails because a file cannot be stepped through.
  const Case cases[] = {
      {"sub/disk.vmdk", "sub/disk.vmdk"},
      {"sub/../sub/disk.vmdk", "sub/disk.vmdk"},
      {"sub/./disk.vmdk", "sub/disk.vmdk"},
      {"sub//disk.vmdk", "sub/disk.vmdk"},
      {"link.vmdk", "sub/disk.vmdk"},
      {"sub/deeper/..", "sub"},
      // ".." after a link leaves the folder the link leads to, not the link's own.
      {"to-deeper/../disk.vmdk", "sub/disk.vmdk"},
      {"nothing/../sub/disk.vmdk", nullptr},
      {"sub/nothing.vmdk", nullptr},
      {"dangling", nullptr},
      {"sub/disk.vmdk/..", nullptr},
  };
  // Each case under the scratch folder as given, which may itself run through links.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto resolved = RealPath(folder + c.path);
    if (c.real == nullptr) {
      EXPECT_EQ(resolved, std::nullopt);
    } else {
      EXPECT_EQ(resolved, base + c.real);
    }
  }
}

// --- reading back -------------------------------------------------------------

TEST(ReadBackTest, HandsOverTheFirstBytesAsWrittenInOrder) {
  const std::string folder = ScratchFolder("read-back");
  const std::string path = folder + "disk.dd";
  const std::int64_t size = 3 * kMiB + 123;
  const std::string bytes = Pattern(static_cast<std::size_t>(size), 11);
  {
    OutputFile out = OutputFile::CreateNew(path);
    ASSERT_TRUE(out.IsOpen()) << out.LastError();
    std::size_t written = 0;
    ASSERT_TRUE(out.Write(bytes.data(), bytes.size(), &written)) << out.LastError();
    ASSERT_TRUE(out.Close());
  }
  // Lengths at the file's end, around the 1 MiB mark, 1 and 0, to show exactly the first bytes
  // asked for are handed over, however many calls that takes.
  for (const std::int64_t first :
       {size, size - 1, kMiB + 1, kMiB, std::int64_t{1}, std::int64_t{0}}) {
    SCOPED_TRACE("first " + std::to_string(first) + " bytes");
    std::string read;
    const auto why = ReadBack(path, first, [&](const void* data, std::size_t n) {
      read.append(static_cast<const char*>(data), n);
    });
    EXPECT_EQ(why, std::nullopt);
    // No more and no fewer bytes than asked for, even for 0.
    EXPECT_EQ(read.size(), static_cast<std::size_t>(first));
    EXPECT_TRUE(read == bytes.substr(0, static_cast<std::size_t>(first)));
  }

  // More than the file holds cannot all be read: a reason, and what was
  // handed over is the file's own start.
  std::string read;
  // 10 bytes more than the file holds.
  const auto why = ReadBack(path, size + 10, [&](const void* data, std::size_t n) {
    read.append(static_cast<const char*>(data), n);
  });
  EXPECT_NE(why, std::nullopt);
  EXPECT_LE(read.size(), bytes.size());
  EXPECT_TRUE(read == bytes.substr(0, read.size()));

  bool called = false;
  // A missing file gives the ENOENT sentence, and the callback is never called.
  EXPECT_EQ(ReadBack(folder + "missing.dd", 10, [&](const void*, std::size_t) { called = true; }),
            Sentence(ENOENT));
  EXPECT_FALSE(called);
}

// --- link folders -------------------------------------------------------------

// Sets an environment variable while it exists.
class EnvironmentValue {
 public:
  // name_ keeps the pointer, so the name must outlive this object; here it is a string literal.
  EnvironmentValue(const char* name, const std::string& value) : name_(name) {
    // The old value is kept, so the destructor puts it back, or unsets the variable if there was
    // none.
    if (const char* old = std::getenv(name)) old_ = old;
    // The 1 overwrites any value already there.
    setenv(name, value.c_str(), 1);
  }
  ~EnvironmentValue() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(LinkFolderTest, EntriesGoWithTheFolderAndWhatTheyLeadToStays) {
  const std::string scratch = ScratchFolder("link-folder");
  const std::string targets = scratch + "targets/";
  mkdir(targets.c_str(), 0755);
  WriteFile(targets + "disk-flat.vmdk", "extent bytes");
  mkdir((targets + "folder").c_str(), 0755);
  WriteFile(targets + "folder/inside", "inside");
  const std::string temporary = scratch + "tmp";
  mkdir(temporary.c_str(), 0755);
  // TMPDIR leads LinkFolder into the scratch folder, so the test sees every folder it makes.
  EnvironmentValue tmpdir("TMPDIR", temporary);

  std::string path;
  {
    LinkFolder links;
    // Two at once get different folders.
    LinkFolder another;
    path = links.path();
    ASSERT_FALSE(path.empty());
    // The path ends with '/', so entry names are appended directly.
    EXPECT_EQ(path.back(), '/');
    EXPECT_THAT(path, StartsWith(temporary + "/"));
    EXPECT_NE(another.path(), path);
    EXPECT_EQ(KindAt(path), "folder");

    // Link makes a symlink to the target under the given name.
    EXPECT_TRUE(links.Link("disk-flat.vmdk", targets + "disk-flat.vmdk"));
    EXPECT_TRUE(links.Link("folder", targets + "folder"));
    // Write makes a regular file with the given text.
    EXPECT_TRUE(links.Write("disk.vmdk", "# Disk DescriptorFile\n"));
    // Create makes a regular file in the folder, open for writing.
    OutputFile created = links.Create("made.dd");
    ASSERT_TRUE(created.IsOpen()) << created.LastError();
    EXPECT_TRUE(created.IsFile());
    WriteBeside(created, "made");

    EXPECT_TRUE(IsLink(path + "disk-flat.vmdk"));
    EXPECT_EQ(ReadFile(path + "disk-flat.vmdk"), "extent bytes");
    EXPECT_EQ(ReadFile(path + "folder/inside"), "inside");
    EXPECT_EQ(ReadFile(path + "disk.vmdk"), "# Disk DescriptorFile\n");
    EXPECT_EQ(ReadFile(path + "made.dd"), "made");

    // A name taken is not made again, and what is there stays.
    EXPECT_FALSE(links.Link("disk.vmdk", targets + "disk-flat.vmdk"));
    EXPECT_FALSE(links.Write("disk-flat.vmdk", "other"));
    EXPECT_FALSE(links.Create("made.dd").IsOpen());
    EXPECT_EQ(ReadFile(path + "disk.vmdk"), "# Disk DescriptorFile\n");
    EXPECT_EQ(ReadFile(targets + "disk-flat.vmdk"), "extent bytes");
    // Exactly the four entries made, nothing more.
    EXPECT_THAT(NamesIn(path),
                ::testing::ElementsAre("disk-flat.vmdk", "disk.vmdk", "folder", "made.dd"));
  }
  // When the object goes the folder and its entries go; TMPDIR is empty, and what the links led to
  // keeps its bytes.
  EXPECT_EQ(KindAt(path), "missing");
  EXPECT_THAT(NamesIn(temporary), IsEmpty());
  EXPECT_EQ(ReadFile(targets + "disk-flat.vmdk"), "extent bytes");
  EXPECT_EQ(ReadFile(targets + "folder/inside"), "inside");
}

// A run that was killed leaves its folder; the next run that makes one
// removes it: only a folder named for a process that is gone, whose lock
// no process holds (one of another PID namespace would), and nothing it
// links to.
TEST(LinkFolderTest, FoldersOfRunsThatAreGoneAreRemovedByTheNext) {
  // Folders as a killed run would leave them, staged by hand.
  const std::string scratch = ScratchFolder("link-folder-left");
  const std::string temporary = scratch + "tmp/";
  mkdir(temporary.c_str(), 0755);
  WriteFile(scratch + "evidence.vmdk", "evidence");
  EnvironmentValue tmpdir("TMPDIR", temporary);
  // A child that exits and is reaped: its PID now names a process that is gone.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  auto left = [&](const std::string& name) {
    const std::string folder = temporary + name;
    // Each left folder holds a file and a link to a file outside, which must survive any removal.
    EXPECT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
    WriteFile(folder + "/disk.vmdk", "staged");
    EXPECT_EQ(symlink((scratch + "evidence.vmdk").c_str(), (folder + "/link.vmdk").c_str()), 0);
    return name;
  };
  // dead must be removed; running is named for this process's parent, still alive; held and other
  // use the gone PID, held locked below and other with a suffix of another form.
  const std::string dead = left("tessaly-" + std::to_string(gone) + "-a1b2c3");
  const std::string running = left("tessaly-" + std::to_string(getppid()) + "-a1b2c3");
  const std::string held = left("tessaly-" + std::to_string(gone) + "-d4e5f6");
  const std::string other = left("tessaly-" + std::to_string(gone) + "-other-name");
  // The lock is an flock on the folder itself, kept until lock is closed.
  const int lock = open((temporary + held).c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  // A link named like a folder left behind is not followed.
  mkdir((scratch + "elsewhere").c_str(), 0755);
  WriteFile(scratch + "elsewhere/keep", "keep");
  const std::string link = "tessaly-" + std::to_string(gone) + "-g7h8i9";
  // A link named like a left folder, leading outside; it must stay, and what it leads to must not
  // be touched.
  ASSERT_EQ(symlink((scratch + "elsewhere").c_str(), (temporary + link).c_str()), 0);
  std::string made;
  {
    LinkFolder folder;
    made = folder.path();
    // The new folder is named tessaly- with this process's own PID.
    EXPECT_THAT(made, StartsWith(temporary + "tessaly-" + std::to_string(getpid()) + "-"));
    // Of the left entries only dead is gone.
    EXPECT_THAT(NamesIn(temporary),
                ::testing::UnorderedElementsAre(
                    running, held, other, link,
                    made.substr(temporary.size(), made.size() - temporary.size() - 1)));
  }
  // Letting the lock go only after the first folder is done.
  close(lock);
  // The new folder went with its object; the others are still there.
  EXPECT_THAT(NamesIn(temporary), ::testing::UnorderedElementsAre(running, held, other, link));
  EXPECT_EQ(ReadFile(scratch + "evidence.vmdk"), "evidence");
  EXPECT_EQ(ReadFile(scratch + "elsewhere/keep"), "keep");
  // Its lock let go, the folder of the process that is gone goes too.
  LinkFolder next;
  // The next LinkFolder, with the lock gone, removes held and still leaves running.
  EXPECT_THAT(NamesIn(temporary), ::testing::Contains(running));
  EXPECT_THAT(NamesIn(temporary), ::testing::Not(::testing::Contains(held)));
}

TEST(LinkFolderTest, NoFolderWhereNoneCanBeMadeSaysWhereAndWhy) {
  const std::string scratch = ScratchFolder("link-folder-none");
  // TMPDIR names a folder that does not exist.
  EnvironmentValue tmpdir("TMPDIR", scratch + "missing");
  LinkFolder none;
  EXPECT_FALSE(none.IsOpen());
  // The reason names the folder, then the system's sentence.
  EXPECT_EQ(none.LastError(), scratch + "missing: No such file or directory");
  EXPECT_FALSE(none.Link("a", scratch));
  EXPECT_FALSE(none.Write("b", "text"));
  EXPECT_FALSE(none.Create("c").IsOpen());
  // None of the calls made anything in the scratch folder.
  EXPECT_THAT(NamesIn(scratch), IsEmpty());
}

// --- stop requests ------------------------------------------------------------

TEST(StopRequestsTest, InterruptOrTerminationCallsOnStopInsteadOfEndingTheProcess) {
  sigset_t before;
  // The signal mask before, so the test can check StopRequests leaves it as it was.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &before), 0);
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    std::atomic<int> stops{0};
    std::atomic<bool> on_other_thread{false};
    const auto test_thread = std::this_thread::get_id();
    {
      // Built before kill, so the signal reaches the callback instead of the default action, which
      // would end the test process.
      StopRequests requests([&] {
        // The callback runs on a thread other than the test's.
        on_other_thread = std::this_thread::get_id() != test_thread;
        ++stops;
      });
      // The signal goes to this whole process.
      ASSERT_EQ(kill(getpid(), signal), 0);
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      // Polls up to 5 s for the callback.
      while (stops == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
    }
    // Exactly one call per signal.
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(on_other_thread);
    // Gone, it leaves the signals as they were.
    sigset_t after;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &after), 0);
    // SIGINT and SIGTERM are blocked afterwards exactly as they were before.
    EXPECT_EQ(sigismember(&after, SIGINT), sigismember(&before, SIGINT));
    EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(&before, SIGTERM));
  }
}

}  // namespace
}  // namespace tessaly::platform
