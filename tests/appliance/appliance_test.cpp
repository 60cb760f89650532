// The appliance layer on its own: what an OVF descriptor names, which files
// are taken for appliances, and a copy-out that is stopped.
#include "appliance/appliance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "error/error.h"
#include "support/test_env.h"

namespace tessaly::appliance {
namespace {

// Wraps a body in an Envelope root that declares the OVF namespace both as the default and as the
// ovf prefix. Rows can therefore write attributes with or without "ovf:" and still be in the
// envelope's namespace.
std::string Envelope(const std::string& body) {
  return "<?xml version=\"1.0\"?>\n<Envelope xmlns=\"http://schemas.dmtf.org/ovf/envelope/1\" "
         "xmlns:ovf=\"http://schemas.dmtf.org/ovf/envelope/1\">\n" +
         body + "\n</Envelope>\n";
}

// Each row gives an OVF text and the disks DisksOfOvf must return. The disks are compared field by
// field and in order, so both the selection and the order are checked.
TEST(DisksOfOvf, TakeTheDiskSectionsFilesInItsOrder) {
  struct Row {
    const char* what;
    std::string ovf;
    // Rows that give only three fields leave capacity at whatever Disk's default is. The first
    // row's capacity="3" with units "byte * 2^30" must become 3ll << 30 = 3221225472 bytes, while
    // capacity="4096" with no units stays 4096 bytes.
    std::vector<Disk> disks;  // member, name, gzip, capacity
  };
  // Row one: notes.iso has no Disk, so it is dropped, and so is the Disk "blank", which has no
  // fileRef; file1 comes before file2 as in DiskSection; ".gz" is cut from the name. Row two: the
  // commented decoy counts for nothing, and &amp; becomes "&". Row three has no DiskSection: the
  // .vmdk and .vmdk.gz files are taken and the .mf is not. Row four: folder parts are dropped,
  // "sub/" has no name left and becomes disk-2.vmdk, and the second x.vmdk becomes disk-3.vmdk.
  const Row rows[] = {
      {"the disk section's order, not the references'; a file that is no disk is left",
       Envelope(R"(<References>
  <File ovf:href="b-disk2.vmdk" ovf:id="file2"/>
  <File ovf:href="notes.iso" ovf:id="file3"/>
  <File ovf:href="a-disk1.vmdk.gz" ovf:id="file1" ovf:compression="gzip"/>
</References>
<DiskSection><Info>disks</Info>
  <Disk ovf:diskId="vmdisk1" ovf:fileRef="file1" ovf:capacity="3"
        ovf:capacityAllocationUnits="byte * 2^30"/>
  <Disk ovf:diskId="vmdisk2" ovf:fileRef="file2" ovf:capacity="4096"/>
  <Disk ovf:diskId="blank" ovf:capacity="1"/>
</DiskSection>)"),
       {{"a-disk1.vmdk.gz", "a-disk1.vmdk", true, 3ll << 30},
        {"b-disk2.vmdk", "b-disk2.vmdk", false, 4096}}},
      {"another prefix, single quotes, entities, a comment that names a file",
       Envelope(R"(<!-- <ns:File ns:href="decoy.vmdk" ns:id="f1"/> -->
<ns:References xmlns:ns="x"><ns:File ns:href='a&amp;b.vmdk' ns:id='f1' /></ns:References>
<ns:DiskSection><ns:Disk ns:fileRef='f1'/></ns:DiskSection>)"),
       {{"a&b.vmdk", "a&b.vmdk", false}}},
      {"no disk section: every file that is a VMDK image",
       Envelope(R"(<References><File href="x.vmdk" id="1"/><File href="y.mf" id="2"/>
<File href="z.vmdk.gz" id="3"/></References>)"),
       {{"x.vmdk", "x.vmdk", false}, {"z.vmdk.gz", "z.vmdk", true}}},
      {"names made safe: folders dropped, nothing empty, no two alike",
       Envelope(R"(<References><File href="../../etc/x.vmdk" id="1"/><File href="sub/" id="2"/>
<File href="other/x.vmdk" id="3"/></References>
<DiskSection><Disk fileRef="1"/><Disk fileRef="2"/><Disk fileRef="3"/></DiskSection>)"),
       {{"../../etc/x.vmdk", "x.vmdk", false},
        {"sub/", "disk-2.vmdk", false},
        {"other/x.vmdk", "disk-3.vmdk", false}}},
  };
  for (const Row& row : rows) {
    // With no stop callback given, the result must hold a value; value() fails the test otherwise.
    const std::vector<Disk> disks = DisksOfOvf(row.ovf, "a.ova").value();
    // ASSERT, not EXPECT, so the index loop below never reads past the shorter vector.
    ASSERT_EQ(disks.size(), row.disks.size()) << row.what;
    for (std::size_t i = 0; i < disks.size(); ++i) {
      EXPECT_EQ(disks[i].member, row.disks[i].member) << row.what;
      EXPECT_EQ(disks[i].name, row.disks[i].name) << row.what;
      EXPECT_EQ(disks[i].gzip, row.disks[i].gzip) << row.what;
      EXPECT_EQ(disks[i].capacity, row.disks[i].capacity) << row.what;
    }
  }
}

// Each row must throw an Error whose Said() is the exact sentence and whose file() is the
// appliance name passed in ("a.ova"), not the descriptor.
TEST(DisksOfOvf, RefuseWhatIsNotReadByName) {
  // Entities that grow to gigabytes, each level ten times the one before.
  std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE Envelope [\n<!ENTITY l0 \"ha\">\n";
  // l0 is "ha" and each later entity holds ten references to the one before it. l9 therefore
  // expands to 10^9 copies of "ha", 2×10^9 characters, while the text itself stays a few hundred
  // bytes.
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">\n";
  }
  laughs += "]>\n<Envelope><References><File href=\"&l9;.vmdk\" id=\"1\"/></References></Envelope>";
  // An attribute that never closes, which a scanner that searches ahead
  // for '>' at each '=' reads in quadratic time.
  std::string unclosed = "<Envelope><References><File ";
  for (int i = 0; unclosed.size() < (4u << 20); ++i)
    unclosed += "a" + std::to_string(i) + "=\"b\" ";
  const std::pair<std::string, std::string> rows[] = {
      {Envelope(R"(<References><File href="d.vmdk" id="1" chunkSize="1048576"/></References>)"),
       "the disk d.vmdk of a.ova is split into chunks, which are not read"},
      {Envelope(R"(<References><File href="d.vmdk" id="1" compression="lzma"/></References>)"),
       "the disk d.vmdk of a.ova is compressed with lzma, which is not read"},
      {laughs, "the OVF descriptor of a.ova declares XML entities, which are not read"},
      {Envelope(R"(<References><File href="d.vmdk" id="1"></References>)"),
       "the OVF descriptor of a.ova is not well-formed XML: mismatched tag at line 3"},
      {unclosed, "the OVF descriptor of a.ova is not well-formed XML: unclosed token at line 1"},
  };
  for (const auto& [ovf, sentence] : rows) {
    // ADD_FAILURE marks a row whose text was accepted but lets the loop go on to the next row.
    try {
      DisksOfOvf(ovf, "a.ova");
      ADD_FAILURE() << sentence << ": no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.Said(), sentence);
      EXPECT_EQ(e.file(), "a.ova");
    }
  }
}

// A long run of text makes DisksOfOvf consult the stop callback more than once, and the counter
// shows how often.
TEST(DisksOfOvf, AStopIsHeardWhileTheTextIsRead) {
  std::string ovf = Envelope(R"(<References><File href="d.vmdk" id="1"/></References>)");
  // Inserted before "<References>" and inside Envelope, so the text stays well-formed and still
  // names one disk.
  ovf.insert(ovf.find("<References>"), std::string(1 << 20, ' '));
  int asked = 0;
  // The callback says no three times and yes on its fourth call. The result is then empty, and
  // asked is exactly 4, so nothing is asked after the first yes.
  EXPECT_FALSE(DisksOfOvf(ovf, "a.ova", [&asked] { return ++asked > 3; }));
  EXPECT_EQ(asked, 4);
  // A callback that never stops gives the full result, one disk: the padding alone changes nothing
  // that is found.
  EXPECT_EQ(DisksOfOvf(ovf, "a.ova", [] { return false; }).value().size(), 1u);
}

// Only SHA1, SHA256 and SHA512 lines with a non-empty name and a hex digest of that algorithm's
// length are kept. Every other non-empty line is counted as unread.
TEST(ParseManifest, TakesTheLinesProducersWrite) {
  const std::string sha1(40, 'a');
  const std::string sha256(64, 'b');
  // The SHA512 line is written with "sha512" and upper-case 'C' digits. The stored algorithm must
  // be "SHA512" and the hex lower-case sha512, so case is normalized in both.
  const std::string sha512(128, 'c');
  const Manifest manifest =
      ParseManifest("SHA256(vm.ovf)= " + sha256 + "\n" +                       // ovftool
                    "SHA1 (vm-disk1.vmdk) = " + sha1 + "\r\n" +                // spaces, CRLF
                    "sha512(a (copy).vmdk)=" + std::string(128, 'C') + "\n" +  // parentheses, cases
                    "\n" + "MD5(x.vmdk)= " + std::string(32, 'd') + "\n" +     // not an OVF digest
                    "SHA256(short.vmdk)= abc\n" +                              // too short
                    "SHA256(bad.vmdk)= " + std::string(63, 'b') + "g\n" +      // not hex
                    "SHA256()= " + sha256 + "\n" +                             // no name
                    "a line of text\n");
  // Three members are kept. The ")" inside "a (copy).vmdk" does not end the name.
  EXPECT_EQ(manifest.members.size(), 3u);
  EXPECT_EQ(manifest.members.at("vm.ovf").algorithm, "SHA256");
  EXPECT_EQ(manifest.members.at("vm.ovf").hex, sha256);
  EXPECT_EQ(manifest.members.at("vm-disk1.vmdk").algorithm, "SHA1");
  EXPECT_EQ(manifest.members.at("vm-disk1.vmdk").hex, sha1);
  EXPECT_EQ(manifest.members.at("a (copy).vmdk").algorithm, "SHA512");
  EXPECT_EQ(manifest.members.at("a (copy).vmdk").hex, sha512);
  // Five lines are unread: MD5, too short, not hex, no name, and plain text. The empty line is not
  // counted.
  EXPECT_EQ(manifest.unread_lines, 5);
}

// IsAppliance is checked against a real ustar archive, files that are not tar archives, and paths
// that are not regular files.
TEST(IsAppliance, OnlyATarArchiveIs) {
  const std::string dir = testing::ScratchFolder("is-appliance");
  testing::WriteFile(dir + "notes.txt", "a few words\n");
  testing::WriteFile(dir + "descriptor.vmdk", "# Disk DescriptorFile\n");
  ASSERT_EQ(
      std::system(("tar --format=ustar -cf " + dir + "a.ova -C " + dir + " notes.txt").c_str()), 0);
  // The FIFO must exist for the last check, which shows it is refused without being opened.
  ASSERT_EQ(mkfifo((dir + "fifo").c_str(), 0600), 0);
  EXPECT_TRUE(IsAppliance(dir + "a.ova"));
  EXPECT_FALSE(IsAppliance(dir + "descriptor.vmdk"));
  // "ustar" at byte 257 alone: a descriptor with a long comment.
  std::string look_alike = "# Disk DescriptorFile\n# ";
  // Pads the comment so "ustar" starts at offset 257, where a ustar header keeps its magic. The
  // 600 trailing spaces take the file past a 512-byte header block, so the magic alone must not be
  // enough.
  look_alike += std::string(257 - look_alike.size(), 'x') + "ustar and more text\n";
  testing::WriteFile(dir + "look-alike.vmdk", look_alike + std::string(600, ' '));
  EXPECT_FALSE(IsAppliance(dir + "look-alike.vmdk"));
  // A tar whose header's checksum does not add up.
  std::string damaged = testing::ReadFile(dir + "a.ova");
  // Flipping the low bit of the first name byte keeps the "ustar" magic but no longer matches the
  // header's checksum.
  damaged[0] = static_cast<char>(damaged[0] ^ 1);
  testing::WriteFile(dir + "damaged.ova", damaged);
  EXPECT_FALSE(IsAppliance(dir + "damaged.ova"));
  // A missing path and a folder both give false rather than throwing.
  EXPECT_FALSE(IsAppliance(dir + "nosuch.ova"));
  EXPECT_FALSE(IsAppliance(dir));
  // A FIFO is never opened: that would wait for a writer.
  EXPECT_FALSE(IsAppliance(dir + "fifo"));
}

TEST(StageDisk, AStopEndsTheCopyAndLeavesNothing) {
  const std::string dir = testing::ScratchFolder("stage-stop");
  // 8 MiB: several pieces.
  testing::WriteFile(dir + "d.vmdk", std::string(8 << 20, '\0'));
  ASSERT_EQ(std::system(("tar --format=ustar -cf " + dir + "a.ova -C " + dir + " d.vmdk").c_str()),
            0);
  const Disk disk{"d.vmdk", "d.vmdk", false};
  std::string folder;
  {
    // Scoped so that destroying the LinkFolder at the closing brace can be checked to remove its
    // folder.
    platform::LinkFolder staging;
    folder = staging.path();
    int pieces = 0;
    // The callback says yes on its third call. StageDisk then returns an empty path, and pieces is
    // exactly 3.
    EXPECT_EQ(StageDisk(dir + "a.ova", disk, staging, [&pieces] { return ++pieces > 2; }), "");
    EXPECT_EQ(pieces, 3);
  }
  // Once the LinkFolder is gone, its folder and any partial copy in it are gone too.
  EXPECT_FALSE(std::filesystem::exists(folder));
  // Unstopped, the whole member.
  platform::LinkFolder staging;
  const std::string staged = StageDisk(dir + "a.ova", disk, staging, [] { return false; });
  // Unstopped, the staged file holds the whole member: 8 << 20 = 8388608 bytes.
  EXPECT_EQ(std::filesystem::file_size(staged), 8388608u);
}

}  // namespace
}  // namespace tessaly::appliance
