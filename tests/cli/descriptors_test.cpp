// Descriptor files as people and other tools write them: blanks, comments,
// titles and line ends that libvmdk refuses but VMware and qemu-img read.
// Each converts to the disk's own bytes, with `size` and `info` as for the
// file qemu-img wrote; the image's folder is left as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/run_cli.h"
#include "support/test_env.h"

namespace tessaly::cli {
namespace {

using testing::ReadFile;
using testing::ScratchFolder;
using testing::WriteFile;

// std::system runs the command after cd into dir, with output sent to shell.log there, which the
// failure message prints. ASSERT_EQ in a void helper only leaves the helper, so the calling test
// goes on.
void InShell(const std::string& dir, const std::string& command) {
  ASSERT_EQ(std::system(("cd " + dir + " && (" + command + ") > shell.log 2>&1").c_str()), 0)
      << command << ": " << ReadFile(dir + "shell.log");
}

// Converting `image` to `target` fails (exit 1), says `says`, and writes
// nothing.
void ExpectRefused(const std::string& image, const std::string& says, const std::string& target) {
  SCOPED_TRACE(image);
  const Outcome r = RunCli({"convert", image, "-o", target});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
  // Rows share one target, which stays absent only while each refusal writes nothing.
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST(LooseDescriptors, ReadAsQemuImgReadsThem) {
  const std::string dir = ScratchFolder("loose-descriptors");
  // qemu-img turns 2 MiB of random media into a monolithicFlat disk (extent flat-flat.vmdk) and a
  // twoGbMaxExtentSparse one (extent split-s001.vmdk). The flat extent is copied into sub/ for the
  // last row.
  InShell(dir,
          "head -c 2097152 /dev/urandom > media.raw && qemu-img convert -q -f raw -O vmdk -o "
          "subformat=monolithicFlat media.raw flat.vmdk && qemu-img convert -q -f raw -O vmdk "
          "-o subformat=twoGbMaxExtentSparse media.raw split.vmdk && mkdir sub && cp "
          "flat-flat.vmdk sub/");
  const std::string media = ReadFile(dir + "media.raw");
  const std::string header =
      "# Disk DescriptorFile\nversion=1\nCID=b98a2545\nparentCID=ffffffff\n"
      "createType=\"monolithicFlat\"\n";
  // 4096 sectors × 512 = 2097152 bytes, the whole media in one extent at offset 0.
  const std::string flat = "RW 4096 FLAT \"flat-flat.vmdk\" 0\n";
  const std::string ddb = "\n# The Disk Data Base\n#DDB\n\nddb.adapterType = \"ide\"\n";
  struct Row {
    const char* what;
    std::string text;
  };
  // Each row changes one thing from the plain descriptor. The SPARSE row points at
  // split-s001.vmdk, which holds all 4096 sectors since 2 MiB fits one extent.
  const Row rows[] = {
      {"tabs between an extent line's fields",
       header + "\n# Extent description\n" + "RW\t4096\tFLAT\t\"flat-flat.vmdk\"\t0\n" + ddb},
      {"several spaces between them",
       header + "\n# Extent description\n" + "RW  4096   FLAT  \"flat-flat.vmdk\"  0\n" + ddb},
      {"a comment among the extent lines",
       header + "\n# Extent description\n# the only one\n" + flat + ddb},
      {"no first line", header.substr(header.find('\n') + 1) + flat + ddb},
      {"no extent title", header + "\n" + flat + ddb},
      {"no disk database", header + "\n# Extent description\n" + flat},
      {"#DDB without its title", header + "\n# Extent description\n" + flat + "\n#DDB\n"},
      {"a comment after createType",
       "# Disk DescriptorFile\nversion=1\nCID=b98a2545\nparentCID=ffffffff\n"
       "createType=\"monolithicFlat\" # a flat disk\n\n# Extent description\n" +
           flat + ddb},
      {"createType monolithicFlat over a SPARSE extent",
       header + "\n# Extent description\nRW 4096 SPARSE \"split-s001.vmdk\"\n" + ddb},
      {"a byte-order mark and CRLF line ends",
       "\xEF\xBB\xBF# Disk DescriptorFile\r\nversion=1\r\nCID=b98a2545\r\nparentCID=ffffffff\r\n"
       "createType=\"monolithicFlat\"\r\n\r\n# Extent description\r\n"
       "RW 4096 FLAT \"flat-flat.vmdk\" 0\r\n"},
      // qemu-img 7.2 stops on an assertion for this one: the disk's bytes
      // are the oracle.
      {"old Mac line ends",
       "# Disk DescriptorFile\rversion=1\rCID=b98a2545\rparentCID=ffffffff\r"
       "createType=\"monolithicFlat\"\r\r# Extent description\rRW 4096 FLAT \"flat-flat.vmdk\" "
       "0\r"},
      {"blank lines first", "\n\n" + header + "\n# Extent description\n" + flat + ddb},
      // libvmdk takes this one but not its layout; the extent's name has a
      // folder part, which only a staged copy reads safely.
      {"a comment after createType, an extent in a folder",
       "# Disk DescriptorFile\nversion=1\nCID=b98a2545\nparentCID=ffffffff\n"
       "createType=\"monolithicFlat\" # flat\nRW 4096 FLAT \"sub/flat-flat.vmdk\" 0\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WriteFile(dir + "loose.vmdk", row.text);
    // The old output is removed so a stale loose.dd from the previous row cannot pass the
    // comparison.
    std::filesystem::remove(dir + "loose.dd");
    const Outcome converted = RunCli({"convert", dir + "loose.vmdk", "-o", dir + "loose.dd"});
    EXPECT_EQ(converted.code, 0) << converted.err;
    EXPECT_TRUE(ReadFile(dir + "loose.dd") == media);
    const Outcome size = RunCli({"size", dir + "loose.vmdk"});
    EXPECT_EQ(size.code, 0) << size.err;
    // Only the first of size's three lines is compared: 2097152 Bytes.
    EXPECT_EQ(size.out.substr(0, size.out.find('\n')), "2097152 Bytes");
    // The descriptor itself is never rewritten.
    EXPECT_EQ(ReadFile(dir + "loose.vmdk"), row.text);
  }
}

// Layouts whose reading would be a guess are refused by name before
// anything is written.
TEST(LooseDescriptors, AGuessIsRefusedByName) {
  const std::string dir = ScratchFolder("guesses");
  // The dd writes patch single header fields. One byte 4 goes at offset 4. The bytes 0x00 0x01 at
  // offset 44 read little-endian as 256. At offset 20, 0x00 0x01 reads as 256 and 0x40 0x00 as 64,
  // the numbers the expected messages name.
  InShell(
      dir,
      "head -c 1048576 /dev/urandom > media.raw && qemu-img convert -q -f raw -O vmdk -o "
      "subformat=twoGbMaxExtentSparse media.raw split.vmdk && qemu-img convert -q -f raw -O "
      "vmdk media.raw mono.vmdk && cp mono.vmdk v4.vmdk && printf '\\004' | dd of=v4.vmdk "
      "bs=1 seek=4 conv=notrunc status=none && cp mono.vmdk gt256.vmdk && printf '\\000\\001' "
      "| dd of=gt256.vmdk bs=1 seek=44 conv=notrunc status=none && qemu-img create -q -f vmdk -o "
      "subformat=twoGbMaxExtentSparse grains.vmdk 3G && printf '\\000\\001' | dd "
      "of=grains-s002.vmdk bs=1 seek=20 conv=notrunc status=none && qemu-img create -q -f "
      "vmdk -o subformat=twoGbMaxExtentSparse fine.vmdk 3G && printf '\\100\\000' | dd "
      "of=fine-s002.vmdk bs=1 seek=20 conv=notrunc status=none");
  // The header has no createType, so each descriptor below adds the one its case needs.
  const std::string header = "# Disk DescriptorFile\nversion=1\nCID=b98a2545\nparentCID=ffffffff\n";
  WriteFile(dir + "noaccess.vmdk",
            header +
                "createType=\"monolithicFlat\"\nRW 2048 FLAT \"media.raw\" 0\n"
                "NOACCESS 2048 FLAT \"media.raw\" 0\n");
  // 1024 sectors × 512 = 524288 bytes in the descriptor, against the 1048576 bytes
  // split-s001.vmdk's header records for the 1 MiB media.
  WriteFile(dir + "sizes.vmdk",
            header + "createType=\"twoGbMaxExtentSparse\"\nRW 1024 SPARSE \"split-s001.vmdk\"\n");
  WriteFile(dir + "flatsparse.vmdk",
            header + "createType=\"monolithicFlat\"\nRW 2048 FLAT \"split-s001.vmdk\" 0\n");
  WriteFile(dir + "sparseflat.vmdk",
            header + "createType=\"twoGbMaxExtentSparse\"\nRW 2048 SPARSE \"media.raw\"\n");
  WriteFile(dir + "se.vmdk",
            header + "createType=\"seSparse\"\nRW 2048 SESPARSE \"split-s001.vmdk\"\n");
  struct Row {
    const char* image;
    std::string says;
  };
  const Row rows[] = {
      {"noaccess.vmdk", "noaccess.vmdk has an extent that may not be read (NOACCESS, media.raw)"},
      {"v4.vmdk", "v4.vmdk has a sparse header of version 4, which is not known (1 to 3 are)"},
      {"gt256.vmdk", "gt256.vmdk has grain tables of 256 entries, where the format has 512"},
      {"sizes.vmdk",
       "split-s001.vmdk says in its header that it holds 1048576 bytes of the disk, "
       "its descriptor 524288"},
      {"flatsparse.vmdk",
       "split-s001.vmdk is named a flat extent by its descriptor, but it is a "
       "sparse extent"},
      {"sparseflat.vmdk",
       "media.raw is named a sparse extent by its descriptor, but it has no "
       "sparse header"},
      {"grains.vmdk",
       "grains-s002.vmdk has grains of 256 sectors where " + dir + "grains-s001.vmdk has 128"},
      {"fine.vmdk",
       "fine-s002.vmdk has grains of 64 sectors where " + dir + "fine-s001.vmdk has 128"},
      {"se.vmdk",
       "se.vmdk is a seSparse snapshot (ESXi 6.5 and later), which this libvmdk cannot "
       "read"},
  };
  // dir is prefixed to the expected text, so the message must name the image by its full path. For
  // grains and fine, dir appears twice.
  for (const Row& row : rows) ExpectRefused(dir + row.image, dir + row.says, dir + "out.dd");
}

// An extent given in place of its disk's descriptor names the descriptor
// to convert instead.
// Extent names are read in the descriptor's own encoding, under the names
// the writers in the field give it (VMware on Japanese Windows writes
// Shift_JIS), and the file looked up by its name in UTF-8.
TEST(LooseDescriptors, ExtentNamesAreReadInTheDescriptorsEncoding) {
  const std::string dir = ScratchFolder("encodings");
  struct Row {
    const char* encoding;
    std::string name;  // as the descriptor holds it
    std::string file;  // the extent file's name, in UTF-8
  };
  // The UTF-8 row holds the same bytes in both fields, so no recoding is needed; the other rows
  // hold the name in their encoding's bytes.
  const Row rows[] = {
      {"UTF-8",
       "B\xC3\xA9"
       "b\xC3\xA9",
       "B\xC3\xA9"
       "b\xC3\xA9"},
      {"windows-1252",
       "B\xE9"
       "b\xE9",
       "B\xC3\xA9"
       "b\xC3\xA9"},
      {"Shift_JIS", "\x94\x4C", "\xE7\x8C\xAB"},  // 猫
      {"GBK", "\xC3\xA8", "\xE7\x8C\xAB"},
      {"windows-1251", "\xCA\xEE\xF2", "\xD0\x9A\xD0\xBE\xD1\x82"},  // Кот
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.encoding);
    // The folder is emptied each row, so an extent file left by an earlier row cannot be found in
    // place of this one.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string media(1 << 20, '\0');
    // Each 4096-byte block shifts the pattern, so a misplaced block shows. Byte 0 is 0, while byte
    // 4096 is (28672 + 1) mod 256 = 1.
    for (std::size_t i = 0; i < media.size(); ++i) media[i] = static_cast<char>(i * 7 + i / 4096);
    WriteFile(dir + row.file + "-flat.vmdk", media);
    // RW 2048 FLAT covers 2048 × 512 = 1 MiB, the media's size.
    WriteFile(dir + "disk.vmdk", std::string("# Disk DescriptorFile\nversion=1\nencoding=\"") +
                                     row.encoding +
                                     "\"\nCID=fffffffe\nparentCID=ffffffff\ncreateType="
                                     "\"monolithicFlat\"\n\nRW 2048 FLAT \"" +
                                     row.name + "-flat.vmdk\" 0\n\nddb.adapterType = \"ide\"\n");
    const Outcome r = RunCli({"convert", dir + "disk.vmdk", "-o", dir + "disk.dd"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(ReadFile(dir + "disk.dd") == media);
    const Outcome info = RunCli({"info", dir + "disk.vmdk", "--json"});
    // info --json must give the extent under its UTF-8 file name, quoted as a JSON string.
    EXPECT_NE(info.out.find("\"" + row.file + "-flat.vmdk\""), std::string::npos) << info.out;
  }
}

TEST(LooseDescriptors, AnExtentGivenAloneNamesItsDisk) {
  const std::string dir = ScratchFolder("lone-extents");
  // The 5G split disk gives the three extents the expected message counts. lone/ gets a copy of
  // s002 with no descriptor beside it.
  InShell(dir,
          "qemu-img create -q -f vmdk -o subformat=twoGbMaxExtentSparse split.vmdk 5G && "
          "head -c 1048576 /dev/urandom > media.raw && qemu-img convert -q -f raw -O vmdk -o "
          "subformat=monolithicFlat media.raw flat.vmdk && mkdir -p lone && cp split-s002.vmdk "
          "lone/");
  struct Row {
    std::string image;
    std::string says;
  };
  // Beside its descriptor, an extent names its disk and its place in it. The lone copy can only be
  // called an extent of a split disk.
  const Row rows[] = {
      {dir + "split-s002.vmdk", dir + "split-s002.vmdk is extent 2 of 3 of " + dir +
                                    "split.vmdk, not a disk of its own: convert " + dir +
                                    "split.vmdk"},
      {dir + "flat-flat.vmdk", dir + "flat-flat.vmdk is extent 1 of 1 of " + dir +
                                   "flat.vmdk, not a disk of its own: convert " + dir +
                                   "flat.vmdk"},
      {dir + "lone/split-s002.vmdk",
       dir + "lone/split-s002.vmdk is an extent of a split disk, not a disk of its own"},
  };
  for (const Row& row : rows) ExpectRefused(row.image, row.says, dir + "out.dd");
  // A damaged header is no extent of a split disk: libvmdk names what it
  // could not read.
  InShell(dir,
          "cp lone/split-s002.vmdk lone/damaged.vmdk && printf '\\011' | dd "
          "of=lone/damaged.vmdk bs=1 seek=4 conv=notrunc status=none");
  const Outcome damaged = RunCli({"convert", dir + "lone/damaged.vmdk", "-o", dir + "out.dd"});
  EXPECT_EQ(damaged.code, 1);
  EXPECT_THAT(damaged.err, ::testing::HasSubstr(dir + "lone/damaged.vmdk"));
  // The damaged file is named, but not taken for an extent of a split disk.
  EXPECT_THAT(damaged.err, ::testing::Not(::testing::HasSubstr("split disk")));
}

// A snapshot whose descriptor is written loosely still finds its parent and
// reads through it.
TEST(LooseDescriptors, ASnapshotFindsItsParent) {
  const std::string dir = ScratchFolder("loose-snapshot");
  // The base is filled with 0x43, and the child writes 64 KiB of 0x44 at 1 MiB. sed loosens the
  // extent line with a tab and spaces and adds a comment after createType. grep -q fails the chain
  // if sed changed nothing. child.qemu is qemu-img's reading of the child, used as the reference.
  InShell(dir,
          "qemu-img create -q -f vmdk base.vmdk 4M && qemu-io -f vmdk -c 'write -P 0x43 0 4M' "
          "base.vmdk && qemu-img create -q -f vmdk -o subformat=twoGbMaxExtentSparse -b base.vmdk "
          "-F vmdk child.vmdk && qemu-io -f vmdk -c 'write -P 0x44 1M 64k' child.vmdk && "
          "sed -i 's/^RW \\([0-9]*\\) SPARSE /RW\\t\\1   SPARSE\\t/; "
          "s/^createType=\"\\(.*\\)\"/createType=\"\\1\"   # a snapshot/' child.vmdk && "
          "grep -q '# a snapshot' child.vmdk && qemu-img convert -f vmdk -O raw child.vmdk "
          "child.qemu");
  const Outcome converted = RunCli({"convert", dir + "child.vmdk", "-o", dir + "child.dd"});
  EXPECT_EQ(converted.code, 0) << converted.err;
  EXPECT_TRUE(ReadFile(dir + "child.dd") == ReadFile(dir + "child.qemu"));
  const Outcome info = RunCli({"info", dir + "child.vmdk"});
  // info must name the parent the loose descriptor led to.
  EXPECT_NE(info.out.find("base.vmdk"), std::string::npos) << info.out;
}

}  // namespace
}  // namespace tessaly::cli
