/*
 * Checks the TLibVMDK binding from loading through use. A missing or unloadable library must be
 * reported by its file name. A scripted fake library counts opens, closes, frees, live handles and
 * errors, and a bare fake lacks entry points. Tests set FakeScript fields before building a
 * binding and read its counters after the binding's scope ends, so destructor behaviour is checked
 * too; a last test opens images through the real library.
 */
#include "vmdk/libvmdk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "error/error.h"
#include "support/test_env.h"

namespace tessaly::vmdk {
namespace {

using testing::BareFakeLibFolder;
using testing::FakeLib;
using testing::FakeLibFolder;
using testing::Images;
using testing::RealLibFolder;
using testing::ScratchFolder;

// Builds a binding and at once destroys it, returning the text of the Error it throws. Only Error
// is caught, and a binding that loads yields the text no error, so the comparison fails visibly.
std::string CreateError(const std::string& folder) {
  try {
    TLibVMDK lib(folder);
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

TEST(LibraryLookup, AbsentOrUnloadableLibraryIsReportedByName) {
  const std::string name = platform::kLibraryFileName;
  const std::string empty = ScratchFolder("empty");
  EXPECT_EQ(CreateError(empty), "could not find " + name);

  const std::string with_dir = ScratchFolder("with-dir");
  // A directory carrying the library's name must still count as not found, not as a file that
  // fails to load.
  ASSERT_TRUE(std::filesystem::create_directory(with_dir + name));
  EXPECT_EQ(CreateError(with_dir), "could not find " + name);

  const std::string broken = ScratchFolder("broken");
  testing::WriteFile(broken + name, "not a shared object");
  // rfind from position 0 can only match at the start, so this checks a prefix; the loader's own
  // message after it is not fixed.
  EXPECT_EQ(CreateError(broken).rfind("could not load " + name + ": ", 0), 0u)
      << CreateError(broken);
}

class FakeBinding : public ::testing::Test {
 protected:
  // Bound when the fixture is built, before the test body makes its binding, so a test can set
  // results first and read counters once the binding is gone.
  FakeScript& fake = FakeLib(FakeLibFolder());
};

TEST_F(FakeBinding, HandleLifeCycleFollowsTheLibrary) {
  {
    TLibVMDK lib(FakeLibFolder());
    EXPECT_EQ(lib.Open("/images/disk.vmdk", kAccessRead), 0);
    EXPECT_STREQ(fake.last_open_path, "/images/disk.vmdk");
    EXPECT_EQ(lib.OpenExtentDataFiles(), 1);
    EXPECT_EQ(lib.GetMediaSize(), 1 << 20);

    std::vector<unsigned char> buffer(100);
    EXPECT_EQ(lib.ReadBufferAtOffset(buffer.data(), 100, 5000), 100);
    // Reading 100 bytes at offset 5000 puts media byte 5007 at buffer[7].
    EXPECT_EQ(buffer[7], FakeMediaByte(5007));
    // At offset 1 << 20, the reported media size, a read gives 0 bytes rather than an error.
    EXPECT_EQ(lib.ReadBufferAtOffset(buffer.data(), 100, 1 << 20), 0);
    EXPECT_EQ(fake.handles_alive, 1);
  }
  // Destroy closed and freed the handle that was still open.
  EXPECT_EQ(fake.close_calls, 1);
  EXPECT_EQ(fake.free_calls, 1);
  EXPECT_EQ(fake.handles_alive, 0);
  EXPECT_EQ(fake.null_handle_calls, 0);
}

TEST_F(FakeBinding, CloseThenDestroyClosesOnce) {
  {
    TLibVMDK lib(FakeLibFolder());
    ASSERT_EQ(lib.Open("x", kAccessRead), 0);
    lib.Close();
    EXPECT_EQ(fake.handles_alive, 0);
  }
  // Still one close: after an explicit Close, the destructor must not close again.
  EXPECT_EQ(fake.close_calls, 1);
  EXPECT_EQ(fake.free_calls, 1);
}

TEST_F(FakeBinding, AFailedCloseStillFreesTheHandle) {
  fake.close_result = -1;
  {
    TLibVMDK lib(FakeLibFolder());
    ASSERT_EQ(lib.Open("x", kAccessRead), 0);
    lib.Close();
    // After Close the handle is gone even though closing failed, so the size query returns -1.
    EXPECT_EQ(lib.GetMediaSize(), -1);
    EXPECT_EQ(fake.handles_alive, 0);
  }
  EXPECT_EQ(fake.close_calls, 1);
  EXPECT_EQ(fake.free_calls, 1);
}

TEST_F(FakeBinding, FailuresAreResultsAndTheLibrarysErrorsAreFreed) {
  fake.initialize_result = -1;
  {
    TLibVMDK lib(FakeLibFolder());
    EXPECT_EQ(lib.Open("x", kAccessRead), -1);
    // With initialize failing, Open returns -1 without reaching the library's open.
    EXPECT_EQ(fake.open_calls, 0);
    EXPECT_EQ(lib.LastErrorDetails(), "fake libvmdk: initialize failed");
    // Never opened: no size, and the library is not asked.
    EXPECT_EQ(lib.GetMediaSize(), -1);
    EXPECT_EQ(fake.media_size_calls, 0);
    // Closing with no handle calls the library's close, which fails.
    lib.Close();
    EXPECT_EQ(fake.free_calls, 0);
  }
  // Every error object the library handed back was freed by the end of the binding's scope.
  EXPECT_EQ(fake.errors_alive, 0);
}

TEST_F(FakeBinding, ResultsOutsideTheSignedRangesReadAsFailures) {
  TLibVMDK lib(FakeLibFolder());
  ASSERT_EQ(lib.Open("x", kAccessRead), 0);

  fake.media_size_written = 0;
  EXPECT_EQ(lib.GetMediaSize(), -1);
  fake.media_size_written = 1;
  fake.media_size = -5;  // a size past 2^63 as the library would write it
  // A negative reported size must reach the caller as negative, never as a size.
  EXPECT_LT(lib.GetMediaSize(), 0);

  fake.media_size = 1 << 20;
  std::vector<unsigned char> buffer(64);
  fake.oversized_read_at = 0;
  EXPECT_EQ(lib.ReadBufferAtOffset(buffer.data(), 64, 0), -1);
  EXPECT_EQ(lib.ReadBufferAtOffset(buffer.data(), -1, 64), -1);
  fake.fail_read_at = 64;
  EXPECT_EQ(lib.ReadBufferAtOffset(buffer.data(), 64, 64), -1);
  EXPECT_EQ(lib.LastErrorDetails(), "fake libvmdk: read failed");
}

TEST_F(FakeBinding, AFullLibraryOffersEveryFeature) {
  TLibVMDK lib(FakeLibFolder());
  for (Feature feature :
       {Feature::kHandle, Feature::kExtents, Feature::kExtentDescriptors, Feature::kParents,
        Feature::kExtentPath, Feature::kAbort, Feature::kErrorText}) {
    EXPECT_TRUE(lib.Offers(feature)) << static_cast<int>(feature);
  }
  EXPECT_TRUE(lib.CanInspect());
}

TEST(BareLibrary, MissingEntryPointsAreNeverCalled) {
  FakeScript& fake = FakeLib(BareFakeLibFolder());
  {
    TLibVMDK lib(BareFakeLibFolder());
    // The bare fake's absent entry points show up as absent features; kErrorText is not checked
    // here.
    EXPECT_FALSE(lib.HasOpenWide());
    // The features beyond the handle's life cycle, each as one whole.
    for (Feature feature : {Feature::kHandle, Feature::kExtents, Feature::kExtentDescriptors,
                            Feature::kParents, Feature::kExtentPath, Feature::kAbort}) {
      EXPECT_FALSE(lib.Offers(feature)) << static_cast<int>(feature);
    }
    EXPECT_FALSE(lib.CanInspect());
    try {
      lib.GetNumberOfExtents();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // A call that needs an absent entry point throws an Error of kind kLibraryLacks naming the
      // operation, while OpenWide below just returns -1.
      EXPECT_EQ(e.kind(), ErrorKind::kLibraryLacks);
      EXPECT_STREQ(e.what(), "listing extents is not supported by this libvmdk");
    }
    EXPECT_EQ(lib.OpenWide(L"x", kAccessRead), -1);
    // Open, part of the handle's life cycle, still works, but the calls after it give -1.
    EXPECT_EQ(lib.Open("x", kAccessRead), 0);
    EXPECT_EQ(lib.OpenExtentDataFiles(), -1);
    EXPECT_EQ(lib.GetMediaSize(), -1);
    unsigned char buffer[16];
    EXPECT_EQ(lib.ReadBufferAtOffset(buffer, 16, 0), -1);
  }
  EXPECT_EQ(fake.handles_alive, 0);
}

// Opens `path` as the program does: by the UTF-16 path where the system's
// paths are UTF-16 (the library's 8-bit open takes the ANSI code page there).
int OpenAsTheProgramDoes(TLibVMDK& lib, const std::string& path) {
  // WidePathFor gives a path only where the system's paths are UTF-16; elsewhere the 8-bit Open is
  // used.
  if (const std::optional<std::wstring> wide = platform::WidePathFor(path)) {
    return lib.OpenWide(*wide, kAccessRead);
  }
  return lib.Open(path, kAccessRead);
}

TEST(RealLibrary, OpensImagesAndRefusesOtherFiles) {
  TLibVMDK image(RealLibFolder());
  ASSERT_EQ(OpenAsTheProgramDoes(image, Images() + "gib.vmdk"), 0);
  EXPECT_EQ(image.GetMediaSize(), std::int64_t{1} << 30);
  EXPECT_EQ(image.OpenExtentDataFiles(), 1) << image.LastErrorDetails();

  // A handle exists even though the file is no image; the next calls say so.
  TLibVMDK other(RealLibFolder());
  // Open succeeds on a file that is no image; only the later size, extent and error calls reveal
  // it.
  EXPECT_EQ(OpenAsTheProgramDoes(other, Images() + "not-an-image.vmdk"), 0);
  EXPECT_LE(other.GetMediaSize(), 0);
  EXPECT_NE(other.OpenExtentDataFiles(), 1);
  EXPECT_FALSE(other.LastErrorDetails().empty());
}

}  // namespace
}  // namespace tessaly::vmdk
