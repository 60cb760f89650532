// What a user's mistakes get: the exact first line on stderr and the exit
// code of size, convert and info; and the JSON records, read back, against
// qemu-img's own account of the same images.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "cli/run_cli.h"
#include "cli/shell.h"
#include "support/test_env.h"

namespace tessaly::cli {
namespace {

using testing::Images;
using testing::ReadFile;
using testing::ScratchFolder;
using testing::WriteFile;

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(UserMistakes, EachSaysTheFileAndTheCauseInItsFirstLine) {
  const std::string dir = ScratchFolder("mistakes");
  WriteFile(dir + "notes.txt", "shopping list\n");
  WriteFile(dir + "raw.img", std::string(65536, '\x5a'));
  std::filesystem::create_directory(dir + "folder.vmdk");
  // A FIFO is never opened as an image: its opening would wait for a writer.
  ASSERT_EQ(mkfifo((dir + "fifo.vmdk").c_str(), 0600), 0);
  std::filesystem::copy(Images() + "monolithicFlat", dir + "short");
  std::filesystem::resize_file(dir + "short/disk-flat.vmdk", 1000000);
  const std::string missing_extent = Images() + "missing-extent/";
  // An image packed for mailing: the gzip and xz magic before any VMDK.
  WriteFile(dir + "zipped.vmdk", std::string("\x1f\x8b\x08\x00", 4) + std::string(600, 'z'));
  WriteFile(dir + "packed.vmdk.xz", std::string("\xfd"
                                                "7zXZ\0",
                                                6) +
                                        std::string(600, 'x'));

  struct Row {
    std::string image;
    std::string cause;  // what follows the fixed text and ": "
  };
  const Row rows[] = {
      {dir + "nosuch.vmdk", dir + "nosuch.vmdk: No such file or directory"},
      {dir + "folder.vmdk", dir + "folder.vmdk is a folder"},
      {dir + "fifo.vmdk", dir + "fifo.vmdk is not a regular file"},
      {dir + "notes.txt", dir + "notes.txt is not a VMDK image"},
      {dir + "raw.img", dir + "raw.img is not a VMDK image"},
      {dir + "zipped.vmdk", dir + "zipped.vmdk is gzip-compressed: gunzip it first"},
      {dir + "packed.vmdk.xz", dir + "packed.vmdk.xz is xz-compressed: unxz it first"},
      {missing_extent + "disk.vmdk", missing_extent + "disk-flat.vmdk is missing"},
      {dir + "short/disk.vmdk",
       dir + "short/disk-flat.vmdk is shorter than its descriptor says "
             "(1000000 bytes, 5244416 expected; --salvage takes what is there)"},
  };
  for (const Row& row : rows) {
    // The size report reads the descriptor only: an image whose extents are
    // missing or short still has a size.
    const bool has_size = row.image.find("disk.vmdk") != std::string::npos;
    const Outcome size = RunCli({"size", row.image});
    if (has_size) {
      EXPECT_EQ(size.code, 0) << row.image;
    } else {
      EXPECT_EQ(size.code, 1) << row.image;
      EXPECT_EQ(FirstLine(size.err), "tessaly-cli: " + row.cause);
    }
    const Outcome convert = RunCli({"convert", row.image, "-o", dir + "out.dd"});
    EXPECT_EQ(convert.code, 1) << row.image;
    EXPECT_EQ(convert.err, "tessaly-cli: " + row.cause + "\nnothing was written\n");
    EXPECT_FALSE(std::filesystem::exists(dir + "out.dd"));

    const Outcome info = RunCli({"info", row.image});
    EXPECT_EQ(info.code, 1) << row.image;
    EXPECT_EQ(info.err, "tessaly-cli: " + row.cause + "\n");
    EXPECT_THAT(info.out, ::testing::HasSubstr("convertible:   no: " + row.cause + "\n"));
  }
}

// Mistakes on the command line: the word named, the nearest right one
// offered, the way out said, and the exit status of a usage error.
TEST(UserMistakes, TheCommandLineNamesTheWordAndTheWayOut) {
  const std::string dir = ScratchFolder("usage");
  const std::string image = Images() + "streamOptimized/disk.vmdk";
  struct Row {
    std::vector<std::string> args;
    int code;
    std::string err;  // stderr, whole
  };
  const Row rows[] = {
      {{"sise", image},
       2,
       "tessaly-cli: unknown command 'sise'; did you mean 'size'?\n"
       "Run with --help for more information.\n"},
      {{"--verison"},
       2,
       "tessaly-cli: unknown option '--verison'; did you mean '--version'?\n"
       "Run with --help for more information.\n"},
      {{"frobnicate", image},
       2,
       "tessaly-cli: unknown command 'frobnicate'\nRun with --help for more information.\n"},
      {{"convert", image, dir + "out.dd"},
       2,
       "tessaly-cli: The following argument was not expected: " + dir +
           "out.dd\nthe target is given with -o: tessaly-cli convert IMAGE -o TARGET\n"},
      {{"-q", "convert", image, "-v"},
       2,
       "tessaly-cli: -q says failures only, which -v would undo: give one of them\n"},
      {{"convert", image, "-o", dir + "nosuch/out.dd"},
       1,
       "tessaly-cli: " + dir + "nosuch/out.dd: No such file or directory\n" + dir +
           "nosuch/out.dd was not written\n"},
      {{"convert", image, "-o", dir + "c.dd", "--case", "17"},
       2,
       "tessaly-cli: --case is written to the record: give --log or --json\n"},
      // -v and -q after the command as before it.
      {{"size", "-q", image}, 0, ""},
      {{"info", image, "-v", "-q"},
       2,
       "tessaly-cli: -q says failures only, which -v would undo: give one of them\n"},
  };
  for (const Row& row : rows) {
    const Outcome r = RunCli(row.args);
    EXPECT_EQ(r.code, row.code) << row.args[0];
    EXPECT_EQ(r.err, row.err) << row.args[0];
  }
  const Outcome version = RunCli({"-V"});
  EXPECT_EQ(version.code, 0);
  EXPECT_TRUE(std::regex_match(
      version.out,
      std::regex("tessaly-cli [0-9.]+ \\(MIT licence\\)\nlibvmdk [0-9]+ \\(LGPL 3 or later\\), "
                 "loaded from the program's own folder\n")))
      << version.out;
  // Every help screen fits 80 columns.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                               {"size", "--help"},
                                               {"info", "--help"},
                                               {"convert", "--help"}}) {
    const Outcome help = RunCli(args);
    EXPECT_EQ(help.code, 0);
    std::size_t at = 0;
    for (std::size_t end; (end = help.out.find('\n', at)) != std::string::npos; at = end + 1) {
      EXPECT_LE(end - at, 80u) << help.out.substr(at, end - at);
    }
  }
}

// -p draws the progress line where stderr is no terminal; the digest line
// never shares a line with it, and -q leaves only the digest.
TEST(Progress, EndsItsLineBeforeTheDigestAndIsShownOnRequest) {
  const std::string dir = ScratchFolder("progress-p");
  const std::string cli = testing::EnvPath("TESSALY_BIN_DIR") + "tessaly-cli";
  const std::string image = Images() + "streamOptimized/disk.vmdk";
  const std::string both =
      Shell(cli + " convert " + image + " -o " + dir + "p.dd --hash sha256 -p 2>&1");
  EXPECT_THAT(both, ::testing::HasSubstr("100%"));
  const std::string digest = ReadFile(Images() + "streamOptimized/expected.sha256").substr(0, 64);
  EXPECT_THAT(both, ::testing::HasSubstr("   \n" + digest + "  " + dir + "p.dd\n")) << both;
  const std::string quiet =
      Shell(cli + " convert " + image + " -o " + dir + "q.dd --hash sha256 -q 2>&1");
  EXPECT_EQ(quiet, digest + "  " + dir + "q.dd\n");
}

// Layouts this libvmdk reads wrongly or not at all are refused by name
// before anything is written, never converted into wrong bytes.
TEST(UnreadableLayouts, AreRefusedByName) {
  const std::string dir = ScratchFolder("layouts");
  WriteFile(dir + "a-flat.vmdk", std::string(2 << 20, '\x33'));
  const std::string descriptor =
      "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
      "createType=\"TYPE\"\n\n# Extent description\nEXTENTS\n\n"
      "# The Disk Data Base\n#DDB\nddb.adapterType = \"ide\"\n";
  auto write = [&](const std::string& name, const std::string& type, const std::string& extents) {
    std::string text = descriptor;
    text.replace(text.find("TYPE"), 4, type);
    text.replace(text.find("EXTENTS"), 7, extents);
    WriteFile(dir + name, text);
    return dir + name;
  };
  struct Row {
    std::string image;
    std::string cause;
  };
  const Row rows[] = {
      {write("offset.vmdk", "monolithicFlat", "RW 2048 FLAT \"a-flat.vmdk\" 8"),
       "has an extent that starts at sector 8 of its file a-flat.vmdk, which this libvmdk reads "
       "from the wrong place"},
      {write("vmfs-offset.vmdk", "vmfs", "RW 2048 VMFS \"a-flat.vmdk\" 8"),
       "has an extent that starts at sector 8 of its file a-flat.vmdk, which this libvmdk reads "
       "from the wrong place"},
      {write("zero.vmdk", "monolithicFlat", "RW 2048 FLAT \"a-flat.vmdk\" 0\nRW 2048 ZERO"),
       "has a ZERO extent, which this libvmdk cannot read"},
      {write("device.vmdk", "partitionedDevice", "RW 2048 FLAT \"a-flat.vmdk\" 0"),
       "is a partitionedDevice image: its extents are physical disks, which are not read"},
      {write("full.vmdk", "fullDevice", "RW 2048 FLAT \"a-flat.vmdk\" 0"),
       "is a fullDevice image: its extents are physical disks, which are not read"},
  };
  for (const Row& row : rows) {
    const Outcome r = RunCli({"convert", row.image, "-o", dir + "out.dd"});
    EXPECT_EQ(r.code, 1) << row.image;
    EXPECT_EQ(FirstLine(r.err), "tessaly-cli: " + row.image + " " + row.cause);
    EXPECT_FALSE(std::filesystem::exists(dir + "out.dd"));
  }
  // The same image with its extent at the start of its file converts.
  const Outcome fine =
      RunCli({"convert", write("plain.vmdk", "monolithicFlat", "RW 2048 FLAT \"a-flat.vmdk\" 0"),
              "-o", dir + "out.dd"});
  EXPECT_EQ(fine.code, 0) << fine.err;
  EXPECT_TRUE(ReadFile(dir + "out.dd") == std::string(1 << 20, '\x33'));

  // A bare seSparse extent (an ESXi snapshot's) from the corpus.
  const std::string corpus = testing::EnvPath("TESSALY_CORPUS");
  if (corpus.empty() || !std::filesystem::exists(corpus + "dissect/sesparse.vmdk.xz")) {
    GTEST_SKIP() << "no ../shared/corpus beside the project";
  }
  Shell("xz -dkc '" + corpus + "dissect/sesparse.vmdk.xz' > '" + dir + "sesparse.vmdk'");
  const Outcome se = RunCli({"convert", dir + "sesparse.vmdk", "-o", dir + "se.dd"});
  EXPECT_EQ(se.code, 1);
  EXPECT_EQ(FirstLine(se.err), "tessaly-cli: " + dir +
                                   "sesparse.vmdk is a seSparse extent (an ESXi snapshot), which "
                                   "this libvmdk cannot read");
}

// Every image of the corpus from other producers converts to qemu-img's
// bytes or is refused in one line that names the file: never a conversion
// that ends well with other bytes. Disks over 256 MiB are left out, for time.
// A folder beside the image's whose name starts like it (vm/ and vm2/) is
// outside it: its files are read only when the user allows it.
TEST(UserMistakes, ASiblingFolderWhoseNameStartsLikeTheImagesIsOutside) {
  const std::string dir = ScratchFolder("sibling");
  std::filesystem::create_directories(dir + "vm");
  std::filesystem::create_directories(dir + "vm2");
  WriteFile(dir + "vm2/disk-flat.vmdk", std::string(1 << 20, '\x44'));
  WriteFile(dir + "vm/disk.vmdk",
            "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
            "createType=\"monolithicFlat\"\n\n# Extent description\n"
            "RW 2048 FLAT \"../vm2/disk-flat.vmdk\" 0\n\n# The Disk Data Base\n#DDB\n"
            "ddb.adapterType = \"ide\"\n");
  const Outcome refused = RunCli({"convert", dir + "vm/disk.vmdk", "-o", dir + "out.dd"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(FirstLine(refused.err), "tessaly-cli: the image's extent file " + dir +
                                        "vm/../vm2/disk-flat.vmdk leads to " + dir +
                                        "vm2/disk-flat.vmdk, outside the image's folder");
  EXPECT_EQ(refused.err.substr(refused.err.find('\n') + 1),
            "nothing was written\n--allow-outside-folder reads extents and parents outside the "
            "image's folder, where you trust the image\n");
  EXPECT_FALSE(std::filesystem::exists(dir + "out.dd"));
  const Outcome allowed =
      RunCli({"convert", dir + "vm/disk.vmdk", "-o", dir + "out.dd", "--allow-outside-folder"});
  EXPECT_EQ(allowed.code, 0) << allowed.err;
  EXPECT_TRUE(ReadFile(dir + "out.dd") == std::string(1 << 20, '\x44'));
}

TEST(Corpus, ConvertsToQemuImgsBytesOrIsRefusedByName) {
  const std::string corpus = testing::EnvPath("TESSALY_CORPUS");
  if (corpus.empty() || !std::filesystem::exists(corpus + "README.md")) {
    GTEST_SKIP() << "no ../shared/corpus beside the project";
  }
  const std::string dir = ScratchFolder("corpus");
  Shell("cp -r '" + corpus + ".' '" + dir + "' && cd '" + dir +
        "' && find . -name '*.xz' -exec xz -d {} +");
  int converted = 0;
  int refused = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string path = entry.path().string();
    const std::string name = entry.path().filename().string();
    const std::string ext = entry.path().extension().string();
    if (ext != ".vmdk" && ext != ".img") continue;
    // Extent files of a descriptor beside them are no images of their own.
    if (name.find("-flat.vmdk") != std::string::npos ||
        name.find("-delta.vmdk") != std::string::npos ||
        std::regex_search(name, std::regex("-[fs][0-9]{3}\\.vmdk$"))) {
      continue;
    }
    const std::string size = Shell("qemu-img info --output=json '" + path + "' 2>/dev/null");
    if (!size.empty() &&
        nlohmann::json::parse(size)["virtual-size"].get<std::int64_t>() > (256 << 20)) {
      continue;
    }
    const std::string out = path + ".out.dd";
    const Outcome r = RunCli({"convert", path, "-o", out, "--sparse"});
    if (r.code == 0) {
      const std::string expected = path + ".qemu.raw";
      Shell("qemu-img convert -q -O raw '" + path + "' '" + expected + "'");
      EXPECT_TRUE(ReadFile(out) == ReadFile(expected)) << path << ": bytes differ from qemu-img's";
      ++converted;
    } else {
      EXPECT_EQ(r.code, 1) << path;
      EXPECT_THAT(FirstLine(r.err),
                  ::testing::HasSubstr(entry.path().parent_path().filename().string()))
          << path << ": the refusal names no file";
      EXPECT_FALSE(std::filesystem::exists(out)) << path;
      ++refused;
    }
  }
  EXPECT_GT(converted, 0);
  std::cout << converted << " corpus images converted, " << refused << " refused by name\n";
}

// A parent that does not open is named, with its own cause.
TEST(UserMistakes, AParentThatDoesNotOpenSaysWhy) {
  const std::string dir = ScratchFolder("broken-parent");
  std::filesystem::copy(testing::EnvPath("TESSALY_HOSTILE") + "chain", dir + "chain");
  WriteFile(dir + "chain/mid.vmdk", "not an image at all\n");
  const Outcome r = RunCli({"convert", dir + "chain/top.vmdk", "-o", dir + "out.dd"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(FirstLine(r.err), "tessaly-cli: the parent image " + dir +
                                  "chain/mid.vmdk could not be opened: " + dir +
                                  "chain/mid.vmdk is not a VMDK image");
  const Outcome info = RunCli({"info", dir + "chain/top.vmdk", "--json"});
  EXPECT_EQ(info.code, 1);
  const nlohmann::json record = nlohmann::json::parse(info.out);
  // The record's reason is the first line, after the program's name.
  EXPECT_EQ("tessaly-cli: " + record["reason"].get<std::string>(), FirstLine(r.err));
  ASSERT_EQ(record["chain"].size(), 2u);
  EXPECT_EQ(record["chain"][1]["create_type"], "");
  // Where each extent starts: one after the other through the disk.
  EXPECT_EQ(record["chain"][0]["extents"][0]["offset"], 0);
}

// What an admin looks for in info: the disk database's facts, the logical
// sector size of a 4Kn disk, compression and the room the files take; and
// no layer at all for a file that is not there.
TEST(Info, SaysWhatTheDiskDatabaseAndTheFilesSay) {
  const std::string dir = ScratchFolder("info-facts");
  WriteFile(dir + "disk-flat.vmdk", std::string(1 << 20, '\x44'));
  WriteFile(dir + "disk.vmdk",
            "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
            "createType=\"monolithicFlat\"\n\n# Extent description\n"
            "RW 2048 FLAT \"disk-flat.vmdk\" 0\n\n# The Disk Data Base\n#DDB\n"
            "ddb.adapterType = \"pvscsi\"\nddb.geometry.cylinders = \"1\"\n"
            "ddb.geometry.heads = \"64\"\nddb.geometry.sectors = \"32\"\n"
            "ddb.logicalSectorSize = \"4096\"\nddb.toolsVersion = \"12352\"\n"
            "ddb.uuid = \"60 00 C2 9a 3c 5e 7d 51-8e 4b 2f 5a 11 22 33 44\"\n"
            "ddb.virtualHWVersion = \"19\"\n");
  const Outcome text = RunCli({"info", dir + "disk.vmdk"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_THAT(text.out, ::testing::HasSubstr("\nsector size:   4096 bytes, 256 sectors\n"));
  EXPECT_THAT(text.out, ::testing::HasSubstr(
                            "  adapter:     pvscsi\n"
                            "  UUID:        60 00 C2 9a 3c 5e 7d 51-8e 4b 2f 5a 11 22 33 44\n"
                            "  geometry:    1/64/32 (C/H/S)\n"
                            "  hardware:    virtual hardware version 19\n"
                            "  tools:       12352\n"));
  const Outcome json = RunCli({"info", dir + "disk.vmdk", "--json"});
  const nlohmann::json layer = nlohmann::json::parse(json.out)["chain"][0];
  EXPECT_EQ(layer["adapter_type"], "pvscsi");
  EXPECT_EQ(layer["uuid"], "60 00 C2 9a 3c 5e 7d 51-8e 4b 2f 5a 11 22 33 44");
  EXPECT_EQ(layer["geometry"], "1/64/32");
  EXPECT_EQ(layer["hardware_version"], "19");
  EXPECT_EQ(layer["tools_version"], "12352");
  EXPECT_EQ(layer["logical_sector_size"], 4096);
  EXPECT_TRUE(layer["compression"].is_null());  // no sparse extent
  // The descriptor and the extent as the storage holds them (blocks of 4 KiB
  // or more each).
  EXPECT_GE(layer["disk_usage"].get<std::int64_t>(), 1 << 20);
  // A stream-optimized image holds its descriptor inside: the same facts,
  // and its grains are compressed.
  const Outcome stream = RunCli({"info", Images() + "streamOptimized/disk.vmdk", "--json"});
  const nlohmann::json stream_layer = nlohmann::json::parse(stream.out)["chain"][0];
  EXPECT_EQ(stream_layer["compression"], "deflate");
  EXPECT_EQ(stream_layer["adapter_type"], "ide");
  EXPECT_EQ(stream_layer["logical_sector_size"], 512);
  EXPECT_EQ(
      nlohmann::json::parse(RunCli({"info", Images() + "monolithicSparse/disk.vmdk", "--json"})
                                .out)["chain"][0]["compression"],
      "none");
  // A file that is not there: the reason, and no layer.
  const Outcome missing = RunCli({"info", dir + "nosuch.vmdk"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "image:         " + dir +
                             "nosuch.vmdk\nmedia size:    unknown\n"
                             "convertible:   no: " +
                             dir + "nosuch.vmdk: No such file or directory\n");
  EXPECT_TRUE(
      nlohmann::json::parse(RunCli({"info", dir + "nosuch.vmdk", "--json"}).out)["chain"].empty());
}

TEST(Json, InfoOfAnErrorKeepsItsShape) {
  const Outcome r = RunCli({"info", Images() + "gib.vmdk", "--json"}, ScratchFolder("no-lib"));
  EXPECT_EQ(r.code, 1);
  const nlohmann::json record = nlohmann::json::parse(r.out);
  EXPECT_EQ(record["command"], "info");
  EXPECT_EQ(record["convertible"], false);
  EXPECT_EQ(record["reason"], "could not find libvmdk.so");
  EXPECT_TRUE(record["chain"].empty());
}

TEST(Json, ConvertsRecordReadsBack) {
  const std::string dir = ScratchFolder("json-convert");
  const std::string image = Images() + "streamOptimized/disk.vmdk";
  const Outcome done =
      RunCli({"convert", image, "-o", dir + "disk.dd", "--json", "--hash", "sha256"});
  EXPECT_EQ(done.code, 0) << done.err;
  const nlohmann::json record = nlohmann::json::parse(done.out);
  EXPECT_EQ(record["command"], "convert");
  EXPECT_EQ(record["outcome"], "done");
  EXPECT_EQ(record["image"], image);
  EXPECT_EQ(record["target"], dir + "disk.dd");
  EXPECT_EQ(record["media_size"], 5244416);
  EXPECT_EQ(record["bytes_written"], 5244416);
  EXPECT_GE(record["seconds"].get<double>(), 0.0);
  EXPECT_EQ(record["digests"]["sha256"],
            FirstLine(ReadFile(Images() + "streamOptimized/expected.sha256")));
  EXPECT_EQ(record["message"], "");

  const Outcome failed = RunCli({"convert", dir + "nosuch.vmdk", "-o", dir + "x.dd", "--json"});
  EXPECT_EQ(failed.code, 1);
  const nlohmann::json refusal = nlohmann::json::parse(failed.out);
  EXPECT_EQ(refusal["outcome"], "failed");
  EXPECT_EQ("tessaly-cli: " + refusal["message"].get<std::string>(), FirstLine(failed.err));
  EXPECT_TRUE(refusal["media_size"].is_null());

  const Outcome size = RunCli({"size", Images() + "gib.vmdk", "--json"});
  EXPECT_EQ(nlohmann::json::parse(size.out)["media_size"], 1073741824);
  EXPECT_EQ(RunCli({"convert", image, "-o", "-", "--json"}).code, 2);
}

// info --json against qemu-img info --output=json --backing-chain, fact by
// fact where both report it.
TEST(Json, InfoAgreesWithQemuImg) {
  // A 5 GiB twoGbMaxExtentFlat holds three extents one after the other.
  const std::string big = ScratchFolder("info-big") + "big.vmdk";
  Shell("qemu-img create -q -f vmdk -o subformat=twoGbMaxExtentFlat '" + big + "' 5G");
  for (const std::string& image : {big, Images() + "twoGbMaxExtentSparse/disk.vmdk",
                                   testing::EnvPath("TESSALY_HOSTILE") + "chain/top.vmdk",
                                   Images() + "monolithicFlat/disk.vmdk"}) {
    const Outcome info = RunCli({"info", image, "--json"});
    EXPECT_EQ(info.code, 0) << info.err;
    const nlohmann::json ours = nlohmann::json::parse(info.out);
    const nlohmann::json qemu =
        nlohmann::json::parse(Shell("qemu-img info --output=json --backing-chain '" + image + "'"));
    ASSERT_TRUE(qemu.is_array()) << image;
    ASSERT_EQ(ours["chain"].size(), qemu.size()) << image;
    EXPECT_EQ(ours["media_size"], qemu[0]["virtual-size"]) << image;
    EXPECT_EQ(ours["convertible"], true);
    for (std::size_t i = 0; i < qemu.size(); ++i) {
      const nlohmann::json& layer = ours["chain"][i];
      const nlohmann::json& data = qemu[i]["format-specific"]["data"];
      EXPECT_EQ(layer["create_type"], data["create-type"]) << image << " layer " << i;
      EXPECT_EQ(layer["content_id"], data["cid"]) << image << " layer " << i;
      if (data["parent-cid"] == 0xffffffffU) {
        EXPECT_TRUE(layer["parent_content_id"].is_null()) << image << " layer " << i;
      } else {
        EXPECT_EQ(layer["parent_content_id"], data["parent-cid"]) << image << " layer " << i;
      }
      ASSERT_EQ(layer["extents"].size(), data["extents"].size()) << image << " layer " << i;
      std::int64_t start = 0;
      for (std::size_t e = 0; e < data["extents"].size(); ++e) {
        EXPECT_EQ(layer["extents"][e]["size"], data["extents"][e]["virtual-size"]);
        EXPECT_EQ(layer["extents"][e]["offset"], start);
        start += data["extents"][e]["virtual-size"].get<std::int64_t>();
        EXPECT_EQ(
            std::filesystem::path(layer["extents"][e]["path"].get<std::string>()).filename(),
            std::filesystem::path(data["extents"][e]["filename"].get<std::string>()).filename());
        EXPECT_EQ(layer["extents"][e]["kind"], "file");
      }
    }
  }
}

// A file target keeps the disk's runs of zeros as holes unless --full asks
// for every byte; both read back as qemu-img's bytes.
TEST(Holes, AreTheDefaultForFilesAndFullWritesEveryByte) {
  const std::string dir = ScratchFolder("holes");
  const std::string image = Images() + "zero-tail/disk.vmdk";  // 1 MiB of data, 2 MiB of zeros
  const std::string expected = ReadFile(Images() + "zero-tail/expected.raw");
  auto allocated = [](const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_blocks) * 512 : -1;
  };
  struct Row {
    std::vector<std::string> options;
    bool holes;
  };
  const Row rows[] = {{{}, true}, {{"--sparse"}, true}, {{"--full"}, false}};
  for (const Row& row : rows) {
    std::vector<std::string> args{"convert", image, "-o", dir + "disk.dd"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    const Outcome r = RunCli(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(ReadFile(dir + "disk.dd") == expected);
    if (row.holes) {
      EXPECT_LE(allocated(dir + "disk.dd"), 1048576 + 65536) << row.options.size();
    } else {
      EXPECT_GE(allocated(dir + "disk.dd"), 3 * 1048576);
    }
  }
  EXPECT_EQ(RunCli({"convert", image, "-o", dir + "x.dd", "--sparse", "--full"}).code, 2);
}

}  // namespace
}  // namespace tessaly::cli
