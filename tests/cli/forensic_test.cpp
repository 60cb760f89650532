// The forensic record: salvage of damaged images with a ddrescue map,
// reading the target back, and the acquisition log, through the command
// line.
#include "cli/forensic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/run_cli.h"
#include "cli/shell.h"
#include "fake_libvmdk/fake_libvmdk.h"
#include "support/test_env.h"

namespace tessaly::cli {
namespace {

using testing::FakeLib;
using testing::FakeLibFolder;
using testing::Images;
using testing::ReadFile;
using testing::ScratchFolder;
using testing::WriteFile;

// The sectors of a ddrescue map with status `status`, as ddrescuelog lists
// them.
std::string SectorsIn(const std::string& map, char status) {
  return Shell(std::string("ddrescuelog -b 512 -l") + status + " " + map);
}

std::string Numbers(std::int64_t from, std::int64_t to) {
  std::string list;
  for (std::int64_t n = from; n < to; ++n) list += std::to_string(n) + "\n";
  return list;
}

TEST(Salvage, ATruncatedImageGivesWhatCanBeReadAndAMapOfTheRest) {
  // 8 MiB of random data, cut to two thirds. qemu-img reads the sparse
  // image's cut part as zeros and says nothing; it stops with an error on
  // the stream. libvmdk reads the sparse image up to the cut, and none of
  // the stream, whose grain directory sits at its end.
  for (const std::string format : {"monolithicSparse", "streamOptimized"}) {
    const std::string dir = ScratchFolder("salvage-" + format);
    ASSERT_EQ(std::system(("cd " + dir +
                           " && head -c 8388608 /dev/urandom > media.raw"
                           " && qemu-img convert -q -f raw -O vmdk -o subformat=" +
                           format +
                           " media.raw disk.vmdk"
                           " && truncate -s $(( $(stat -c %s disk.vmdk) * 2 / 3 )) disk.vmdk"
                           " && (qemu-img convert -q -O raw disk.vmdk qemu.raw 2>/dev/null;"
                           " true)")
                              .c_str()),
              0);
    const Outcome r = RunCli({"convert", dir + "disk.vmdk", "-o", dir + "disk.dd", "--salvage",
                              "--map", dir + "disk.map", "--hash", "sha256"});
    EXPECT_EQ(r.code, 3) << format << ": " << r.err;
    EXPECT_THAT(r.err,
                ::testing::MatchesRegex("(.|\n)*\n[0-9]+ bytes in 1 region could not be read\n$"))
        << format;
    const std::string out = ReadFile(dir + "disk.dd");
    ASSERT_EQ(out.size(), 8388608u) << format;
    if (format == "monolithicSparse") {
      EXPECT_TRUE(out == ReadFile(dir + "qemu.raw")) << "bytes differ from qemu-img's";
    }
    // What the map calls rescued is the media's own bytes, what it calls bad
    // is zeros, and the two cover the disk.
    const std::string media = ReadFile(dir + "media.raw");
    std::istringstream bad(SectorsIn(dir + "disk.map", '-'));
    std::istringstream good(SectorsIn(dir + "disk.map", '+'));
    std::int64_t bad_sectors = 0;
    for (std::string n; std::getline(bad, n); ++bad_sectors) {
      ASSERT_EQ(out.substr(std::stoll(n) * 512, 512), std::string(512, '\0')) << format << " " << n;
    }
    std::int64_t good_sectors = 0;
    for (std::string n; std::getline(good, n); ++good_sectors) {
      ASSERT_EQ(out.substr(std::stoll(n) * 512, 512), media.substr(std::stoll(n) * 512, 512))
          << format << " " << n;
    }
    EXPECT_GT(bad_sectors, 0) << format;
    EXPECT_EQ(bad_sectors + good_sectors, 8388608 / 512) << format;
    if (format == "monolithicSparse") {
      EXPECT_GT(good_sectors, 8388608 / 512 / 2);
    }
    // The digest is of what was written.
    EXPECT_EQ(r.out, Shell("sha256sum " + dir + "disk.dd")) << format;
  }
}

// A flat extent whose file is cut short is read as far as the file goes;
// the rest is zeros, named unreadable at once, and extents after it keep
// their place. Without --salvage it is refused by name.
TEST(Salvage, AFlatExtentCutShortGivesWhatItsFileHolds) {
  const std::string dir = ScratchFolder("salvage-flat");
  constexpr std::int64_t kMiB = 1 << 20;
  ASSERT_EQ(std::system(("cd " + dir +
                         " && head -c 2097152 /dev/urandom > a.bin"
                         " && head -c 2097152 /dev/urandom > b.bin")
                            .c_str()),
            0);
  const std::string a = ReadFile(dir + "a.bin");
  const std::string b = ReadFile(dir + "b.bin");
  const auto descriptor = [](const std::string& first, const std::string& parent_cid) {
    return "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=" + parent_cid +
           "\ncreateType=\"twoGbMaxExtentFlat\"\n\nRW 4096 FLAT \"" + first +
           "\" 0\nRW 4096 FLAT \"b.bin\" 0\n\nddb.adapterType = \"lsilogic\"\n";
  };
  struct Case {
    const char* what;
    std::int64_t cut;                                               // a.bin's new length
    std::vector<std::pair<std::int64_t, std::int64_t>> unreadable;  // offset, size
  };
  const Case cases[] = {
      {"cut on a sector", kMiB + 512, {{kMiB + 512, kMiB - 512}}},
      // The sector the cut falls in is not whole: libvmdk reads sectors.
      {"cut inside a sector", 1000000, {{999936, 2 * kMiB - 999936}}},
      {"nothing left", 0, {{0, 2 * kMiB}}},
  };
  for (const Case& c : cases) {
    WriteFile(dir + "cut.bin", a.substr(0, static_cast<std::size_t>(c.cut)));
    WriteFile(dir + "disk.vmdk", descriptor("cut.bin", "ffffffff"));
    std::filesystem::remove(dir + "disk.dd");
    const Outcome refused = RunCli({"convert", dir + "disk.vmdk", "-o", dir + "disk.dd"});
    EXPECT_EQ(refused.code, 1) << c.what;
    EXPECT_THAT(refused.err, ::testing::HasSubstr(dir +
                                                  "cut.bin is shorter than its descriptor "
                                                  "says (" +
                                                  std::to_string(c.cut) +
                                                  " bytes, 2097152 expected; --salvage takes what "
                                                  "is there)"))
        << c.what;
    const Outcome r = RunCli({"convert", dir + "disk.vmdk", "-o", dir + "disk.dd", "--salvage",
                              "--json", "--hash", "sha256"});
    EXPECT_EQ(r.code, 3) << c.what << ": " << r.err;
    std::string expected = a + b;
    std::vector<std::pair<std::int64_t, std::int64_t>> named;
    for (const auto& [offset, size] : c.unreadable) {
      expected.replace(static_cast<std::size_t>(offset), static_cast<std::size_t>(size),
                       static_cast<std::size_t>(size), '\0');
    }
    const nlohmann::json json = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << r.out;
    for (const auto& run : json["unreadable"]) named.emplace_back(run["offset"], run["size"]);
    EXPECT_EQ(named, c.unreadable) << c.what;
    EXPECT_TRUE(ReadFile(dir + "disk.dd") == expected) << c.what;
    EXPECT_EQ(json["digests"]["sha256"].get<std::string>() + "  " + dir + "disk.dd\n",
              Shell("sha256sum " + dir + "disk.dd"))
        << c.what;
    EXPECT_EQ(a.substr(0, static_cast<std::size_t>(c.cut)), ReadFile(dir + "cut.bin"))
        << "the evidence changed";
  }
  // A snapshot over the cut disk: what the snapshot holds is read from it,
  // only the rest of the lost run is unreadable.
  WriteFile(dir + "cut.bin", a.substr(0, kMiB));
  WriteFile(dir + "disk.vmdk", descriptor("cut.bin", "ffffffff"));
  ASSERT_EQ(std::system(("cd " + dir +
                         " && qemu-img create -q -f vmdk -F vmdk -b disk.vmdk child.vmdk 4M 2>&1"
                         " && qemu-io -c 'write -P 0x55 1572864 65536' child.vmdk > qemu-io.log")
                            .c_str()),
            0);
  const Outcome r =
      RunCli({"convert", dir + "child.vmdk", "-o", dir + "child.dd", "--salvage", "--json"});
  EXPECT_EQ(r.code, 3) << r.err;
  const nlohmann::json json = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << r.out;
  EXPECT_EQ(json["unreadable"], nlohmann::json::parse(R"([{"offset":1048576,"size":524288},)"
                                                      R"({"offset":1638400,"size":458752}])"));
  std::string expected = a.substr(0, kMiB) + std::string(kMiB, '\0') + b;
  expected.replace(1572864, 65536, 65536, '\x55');
  EXPECT_TRUE(ReadFile(dir + "child.dd") == expected);
  // A disk that does not open gives a map that says nothing was finished.
  std::filesystem::remove(dir + "b.bin");
  const Outcome missing = RunCli(
      {"convert", dir + "disk.vmdk", "-o", dir + "m.dd", "--salvage", "--map", dir + "m.map"});
  EXPECT_EQ(missing.code, 1) << missing.err;
  EXPECT_THAT(ReadFile(dir + "m.map"),
              ::testing::HasSubstr("# current_pos  current_status  current_pass\n"
                                   "0x00000000     ?               1\n"));
}

class FakeSalvage : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.media_size = 1 << 20;
    fake.bad_areas[0][0] = 4096;
    fake.bad_areas[0][1] = 100;  // sector 8
    fake.bad_areas[1][0] = 600000;
    fake.bad_areas[1][1] = 70000;  // sectors 1171 to 1308
    WriteFile(dir + "disk.vmdk", "");
  }
  FakeScript& fake = FakeLib(FakeLibFolder());
  std::string dir = ScratchFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
};

TEST_F(FakeSalvage, TheMapIsDdrescuesAndTheZerosAreWhereTheReadsFailed) {
  const Outcome r = RunCli({"convert", dir + "disk.vmdk", "-o", dir + "disk.dd", "--salvage",
                            "--map", dir + "disk.map", "--json"},
                           FakeLibFolder());
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_THAT(r.err, ::testing::HasSubstr("\n71168 bytes in 2 regions could not be read\n"));
  const std::string map = ReadFile(dir + "disk.map");
  EXPECT_THAT(map, ::testing::HasSubstr("#      pos        size  status\n"
                                        "0x00000000  0x00001000  +\n"
                                        "0x00001000  0x00000200  -\n"
                                        "0x00001200  0x00091400  +\n"
                                        "0x00092600  0x00011400  -\n"
                                        "0x000A3A00  0x0005C600  +\n"));
  EXPECT_EQ(SectorsIn(dir + "disk.map", '-'), Numbers(8, 9) + Numbers(1171, 1309));
  // A newline in a name on the command line keeps the map a mapfile.
  const Outcome odd = RunCli({"convert", dir + "disk.vmdk", "-o", dir + "new\nline.dd", "--salvage",
                              "--map", dir + "odd.map", "--log", dir + "odd.log"},
                             FakeLibFolder());
  EXPECT_EQ(odd.code, 3);
  // The text record lists each region as offset+size, in the disk's order.
  EXPECT_THAT(ReadFile(dir + "odd.log"),
              ::testing::HasSubstr("\nunreadable:     71168 bytes in 2 regions (offset+size): "
                                   "4096+512, 599552+70656\n"));
  std::istringstream odd_map(ReadFile(dir + "odd.map"));
  for (std::string line; std::getline(odd_map, line);) {
    EXPECT_TRUE(line.rfind("#", 0) == 0 || line.rfind("0x", 0) == 0) << line;
  }
  EXPECT_EQ(SectorsIn(dir + "odd.map", '-'), Numbers(8, 9) + Numbers(1171, 1309));
  const nlohmann::json record = nlohmann::json::parse(r.out);
  EXPECT_EQ(record["outcome"], "done");
  EXPECT_EQ(
      record["unreadable"],
      nlohmann::json::parse(R"([{"offset":4096,"size":512},{"offset":599552,"size":70656}])"));
}

TEST_F(FakeSalvage, WithoutSalvageTheCopyStillStopsAndSomeUsesAreRefused) {
  const Outcome plain =
      RunCli({"convert", dir + "disk.vmdk", "-o", dir + "disk.dd"}, FakeLibFolder());
  EXPECT_EQ(plain.code, 1);
  EXPECT_THAT(plain.err, ::testing::StartsWith("tessaly-cli: read failed at offset 0: fake "
                                               "libvmdk: read of a damaged area failed\n"));
  EXPECT_THAT(plain.err, ::testing::HasSubstr("\n--salvage writes zeros where the image cannot "
                                              "be read and goes on\n"));
  ASSERT_EQ(mkfifo((dir + "fifo").c_str(), 0600), 0);
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  const Row rows[] = {
      {{"--map", dir + "m.map"},
       "--map writes what --salvage could not read: give --salvage too\n"},
      {{"--verify", "-o", "-"},
       "--verify reads the target back, which the standard output cannot be: write to a file or "
       "a block device\n"},
      {{"--verify", "-o", dir + "fifo"},
       "--verify reads the target back, which " + dir +
           "fifo cannot be: write to a file or a block device\n"},
      {{"--salvage", "--engine", "chunk"},
       "--sparse, --salvage and --hash need the default engine\n"},
      // An empty name is no file, never "not given" (the default target).
      {{"-o", ""}, "--output needs a file name, not an empty one\n"},
      {{"--log", ""}, "--log needs a file name, not an empty one\n"},
      {{"--salvage", "--map", ""}, "--map needs a file name, not an empty one\n"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args{"convert", dir + "disk.vmdk"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const Outcome r = RunCli(args, FakeLibFolder());
    EXPECT_EQ(r.code, 2) << row.err;
    EXPECT_EQ(r.err, "tessaly-cli: " + row.err);
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "m.map"));
  EXPECT_FALSE(std::filesystem::exists(dir + "disk.dd"));
}

TEST(Verify, ReadsTheTargetBackAndNamesTheDigestThatDiffers) {
  const std::string dir = ScratchFolder("verify");
  const std::string image = Images() + "streamOptimized/disk.vmdk";
  const Outcome good =
      RunCli({"convert", image, "-o", dir + "disk.dd", "--verify", "--hash", "md5,sha1"});
  EXPECT_EQ(good.code, 0) << good.err;
  EXPECT_THAT(good.err, ::testing::EndsWith("\nverified\n"));
  // The JSON record says whether the target was verified.
  const Outcome json = RunCli({"convert", image, "-o", dir + "json.dd", "--verify", "--json"});
  EXPECT_EQ(nlohmann::json::parse(json.out)["verification"], "verified");
  const Outcome unasked = RunCli({"convert", image, "-o", dir + "json.dd", "--json"});
  EXPECT_EQ(nlohmann::json::parse(unasked.out)["verification"], "not asked");
  // sha256 where no digest is named.
  const Outcome alone = RunCli({"convert", image, "-o", dir + "alone.dd", "--verify"});
  EXPECT_EQ(alone.code, 0);
  EXPECT_EQ(alone.out, Shell("sha256sum " + dir + "alone.dd"));

  // A target that changed after it was written, and one cut short.
  const std::vector<commands::DigestValue> digests{
      {"md5", Shell("md5sum < " + dir + "disk.dd").substr(0, 32)},
      {"sha1", Shell("sha1sum < " + dir + "disk.dd").substr(0, 40)}};
  const std::int64_t size = static_cast<std::int64_t>(std::filesystem::file_size(dir + "disk.dd"));
  std::int64_t told = 0;
  const Verification same =
      VerifyTarget(dir + "disk.dd", size, digests, [&told](std::int64_t done) { told = done; });
  EXPECT_EQ(same.differs, std::nullopt);
  EXPECT_EQ(told, size);  // the progress reaches the end
  ASSERT_EQ(same.read_back.size(), 2u);
  EXPECT_EQ(same.read_back[1].name, "sha1");
  EXPECT_EQ(same.read_back[1].hex, digests[1].hex);
  std::string bytes = ReadFile(dir + "disk.dd");
  bytes[1234567] ^= 1;
  WriteFile(dir + "disk.dd", bytes);
  const std::optional<std::string> differs = VerifyTarget(dir + "disk.dd", size, digests).differs;
  ASSERT_TRUE(differs);
  EXPECT_THAT(*differs,
              ::testing::MatchesRegex("the md5 of .*disk.dd as read back \\([0-9a-f]{32}\\)"
                                      " differs from the disk's \\(" +
                                      digests[0].hex + "\\)"));
  // Bytes added after the disk: the digests of its first bytes agree, the
  // target is not the disk.
  bytes[1234567] ^= 1;
  WriteFile(dir + "disk.dd", bytes + "appended");
  EXPECT_EQ(VerifyTarget(dir + "disk.dd", size, digests).differs,
            dir + "disk.dd holds " + std::to_string(size + 8) + " bytes, more than the disk's " +
                std::to_string(size));
  std::filesystem::resize_file(dir + "disk.dd", 1000);
  EXPECT_EQ(VerifyTarget(dir + "disk.dd", size, digests).differs,
            dir + "disk.dd could not be read back: it ends after 1000 bytes");
}

// "key: value" lines of a text record; keys that come again ("file") keep
// every value.
std::multimap<std::string, std::string> Fields(const std::string& text) {
  std::multimap<std::string, std::string> fields;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    fields.emplace(line.substr(0, colon), line.substr(line.find_first_not_of(' ', colon + 1)));
  }
  return fields;
}

TEST(Log, TheRecordSaysWhatWasDoneFieldByField) {
  const std::string dir = ScratchFolder("log");
  std::filesystem::copy(Images() + "monolithicFlat", dir + "flat");
  const std::string image = dir + "flat/disk.vmdk";
  const std::string log = dir + "case.log";
  const Outcome r =
      RunCli({"convert", image, "-o", dir + "disk.dd", "--hash", "sha256,md5", "--verify", "--log",
              log, "--case", "2026-0417", "--evidence", "E12", "--examiner", "R. Roe",
              "--description", "laptop's disk", "--notes", "seized at 09:40"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto fields = Fields(ReadFile(log));
  auto field = [&fields](const std::string& key) {
    auto it = fields.find(key);
    return it == fields.end() ? std::string("(none)") : it->second;
  };
  EXPECT_EQ(field("program"), "tessaly-cli 0.1");
  EXPECT_EQ(field("libvmdk"), "20200926");
  EXPECT_EQ(field("command line"),
            "tessaly-cli convert " + image + " -o " + dir + "disk.dd --hash sha256,md5 --verify " +
                "--log " + log +
                " --case 2026-0417 --evidence E12 --examiner 'R. Roe' --description 'laptop'\\''s "
                "disk' --notes 'seized at 09:40'");
  EXPECT_EQ(field("case number"), "2026-0417");
  EXPECT_EQ(field("evidence number"), "E12");
  EXPECT_EQ(field("examiner"), "R. Roe");
  EXPECT_EQ(field("description"), "laptop's disk");
  EXPECT_EQ(field("notes"), "seized at 09:40");
  EXPECT_THAT(field("system"), ::testing::HasSubstr("Linux " + Shell("uname -r | tr -d '\\n'")));
  EXPECT_EQ(field("working folder"), std::filesystem::current_path().string());
  EXPECT_EQ(field("user"), getpwuid(geteuid())->pw_name);
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(field("host"), host);
  const std::string when = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";
  EXPECT_THAT(field("start (UTC)"), ::testing::MatchesRegex(when));
  EXPECT_THAT(field("end (UTC)"), ::testing::MatchesRegex(when));
  EXPECT_EQ(field("image"), image);
  std::vector<std::string> files;
  for (auto [it, end] = fields.equal_range("file"); it != end; ++it) files.push_back(it->second);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_THAT(files[0], ::testing::MatchesRegex(image + " \\(image\\), " +
                                                std::to_string(std::filesystem::file_size(image)) +
                                                " bytes, modified " + when));
  EXPECT_THAT(files[1], ::testing::StartsWith(dir + "flat/disk-flat.vmdk (extent), " +
                                              std::to_string(std::filesystem::file_size(
                                                  dir + "flat/disk-flat.vmdk")) +
                                              " bytes, modified "));
  const std::string expected = Images() + "monolithicFlat/expected.raw";
  EXPECT_EQ(field("media size"), std::to_string(std::filesystem::file_size(expected)) + " bytes");
  EXPECT_EQ(field("target"), dir + "disk.dd (file)");
  EXPECT_EQ(field("bytes written"), std::to_string(std::filesystem::file_size(expected)));
  EXPECT_EQ(field("sha256"), Shell("sha256sum < " + expected).substr(0, 64));
  EXPECT_EQ(field("md5"), Shell("md5sum < " + expected).substr(0, 32));
  EXPECT_EQ(field("sha256 read back"), field("sha256"));
  EXPECT_EQ(field("md5 read back"), field("md5"));
  EXPECT_EQ(field("sector size"), "512 bytes");
  EXPECT_EQ(field("sectors"), std::to_string(std::filesystem::file_size(expected) / 512));
  EXPECT_EQ(field("verification"), "verified");
  EXPECT_EQ(field("unreadable"), "none");
  EXPECT_EQ(field("outcome"), "done");

  // JSON lines with --json, appended; a failure is recorded too.
  const Outcome failed =
      RunCli({"convert", dir + "nosuch.vmdk", "-o", dir + "x.dd", "--json", "--log", log});
  EXPECT_EQ(failed.code, 1);
  const std::string text = ReadFile(log);
  const nlohmann::json record = nlohmann::json::parse(text.substr(text.rfind("\n{") + 1));
  EXPECT_EQ(record["outcome"], "failed");
  EXPECT_THAT(record["message"].get<std::string>(), ::testing::HasSubstr("nosuch.vmdk"));
  EXPECT_EQ(record["image"], dir + "nosuch.vmdk");
  EXPECT_EQ(record["program"], "tessaly-cli 0.1");
  EXPECT_EQ(fields.count("program"), 1u) << "the first record is still there once";
  // A failed opening: the image's own account says which file is missing,
  // and the size its descriptor gives.
  const std::string missing = Images() + "missing-extent/disk.vmdk";
  EXPECT_EQ(RunCli({"convert", missing, "-o", dir + "y.dd", "--json", "--log", log}).code, 1);
  const std::string again = ReadFile(log);
  const nlohmann::json lacking = nlohmann::json::parse(again.substr(again.rfind("\n{") + 1));
  ASSERT_EQ(lacking["files"].size(), 2u);
  EXPECT_EQ(lacking["files"][1]["path"], Images() + "missing-extent/disk-flat.vmdk");
  EXPECT_EQ(lacking["files"][1]["role"], "extent");
  EXPECT_EQ(lacking["files"][1]["missing"], true);
  EXPECT_EQ(lacking["files"][0]["missing"], false);
  EXPECT_EQ(lacking["media_size"], 5244416);
  EXPECT_EQ(lacking["sectors"], 10243);

  // A log that cannot be written stops the job before anything is copied.
  const Outcome no_log = RunCli({"convert", image, "-o", dir + "never.dd", "--log", dir + "flat/"});
  EXPECT_EQ(no_log.code, 1);
  EXPECT_THAT(no_log.err,
              ::testing::StartsWith("tessaly-cli: the log " + dir + "flat/ cannot be written: "));
  EXPECT_FALSE(std::filesystem::exists(dir + "never.dd"));
}

// The record and info name the files the disk was read from, as the
// opening found them: a sparse image renamed is read from its new name,
// whatever its descriptor calls itself, and a file under the old name
// beside it (a decoy) is never named; a chain lists each parent.
TEST(Log, NamesTheFilesTheDiskWasReadFromAndNoOthers) {
  const std::string dir = ScratchFolder("log-files");
  std::filesystem::copy_file(Images() + "monolithicSparse/disk.vmdk", dir + "suspect.vmdk");
  WriteFile(dir + "disk.vmdk", "not the evidence\n");
  const std::string chain = testing::EnvPath("TESSALY_HOSTILE") + "chain/";
  struct Row {
    std::string image;
    std::vector<std::string> files;  // "ROLE PATH"
  };
  const Row rows[] = {
      {dir + "suspect.vmdk", {"image " + dir + "suspect.vmdk"}},
      {chain + "top.vmdk",
       {"image " + chain + "top.vmdk", "parent " + chain + "mid.vmdk",
        "parent " + chain + "base.vmdk"}},
  };
  for (const Row& row : rows) {
    const std::string log = dir + "case.log";
    std::filesystem::remove(log);
    const Outcome r = RunCli({"convert", row.image, "-o", dir + "out.dd", "--json", "--log", log});
    ASSERT_EQ(r.code, 0) << r.err;
    const nlohmann::json record = nlohmann::json::parse(ReadFile(log));
    std::vector<std::string> files;
    for (const nlohmann::json& file : record["files"]) {
      files.push_back(file["role"].get<std::string>() + " " + file["path"].get<std::string>());
      EXPECT_EQ(file["size"], std::filesystem::file_size(file["path"].get<std::string>()));
    }
    EXPECT_EQ(files, row.files) << row.image;

    const Outcome info = RunCli({"info", row.image, "--json"});
    ASSERT_EQ(info.code, 0) << info.err;
    const nlohmann::json layer = nlohmann::json::parse(info.out)["chain"][0];
    EXPECT_EQ(layer["extents"][0]["path"], row.image);
    EXPECT_EQ(layer["extents"][0]["kind"], "file");
  }
  EXPECT_EQ(ReadFile(dir + "disk.vmdk"), "not the evidence\n");
}

// A name holding control characters (an appliance's href, a file named by
// a stranger) never forges a line of the text record nor reaches the
// terminal raw; JSON keeps it exactly, escaped as JSON escapes it.
TEST(Log, ControlCharactersInNamesAreEscaped) {
  const std::string dir = ScratchFolder("log-control");
  const std::string name = "x\noutcome: done\n\x1b[2J.vmdk";
  std::filesystem::copy_file(Images() + "streamOptimized/disk.vmdk", dir + name);
  const Outcome r =
      RunCli({"convert", dir + name, "-o", dir + "out.dd", "--log", dir + "case.log"});
  EXPECT_EQ(r.code, 0) << r.err;
  const Outcome failed =
      RunCli({"convert", dir + name + "-missing", "-o", dir + "out.dd", "--log", dir + "case.log"});
  EXPECT_EQ(failed.code, 1);
  for (const std::string& said : {r.err, failed.err, ReadFile(dir + "case.log")}) {
    EXPECT_EQ(said.find('\x1b'), std::string::npos) << said;
    EXPECT_EQ(said.find("\noutcome: done\n"), std::string::npos) << said;
  }
  EXPECT_THAT(failed.err, ::testing::HasSubstr("x\\noutcome: done\\n\\e[2J.vmdk-missing"));
  const auto fields = Fields(ReadFile(dir + "case.log"));
  EXPECT_EQ(fields.count("outcome"), 2u);
  EXPECT_EQ(fields.find("image")->second, dir + "x\\noutcome: done\\n\\e[2J.vmdk");

  const Outcome json = RunCli({"info", dir + name, "--json"});
  EXPECT_EQ(nlohmann::json::parse(json.out)["image"], dir + name);
}

// A file name in another code than UTF-8 (Latin-1 here) still gives a
// record that reads back, and the conversion stays done.
TEST(Log, NamesThatAreNotUtf8StillGiveARecord) {
  const std::string dir = ScratchFolder("log-latin1");
  const std::string image = dir + "caf\xe9.vmdk";
  std::filesystem::copy_file(Images() + "streamOptimized/disk.vmdk", image);
  const Outcome r = RunCli({"convert", image, "-o", dir + "out\xff.dd", "--json", "--log",
                            dir + "case.log", "--hash", "sha256"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("nothing was written")));
  const nlohmann::json out = nlohmann::json::parse(r.out);
  EXPECT_EQ(out["outcome"], "done");
  const nlohmann::json record = nlohmann::json::parse(ReadFile(dir + "case.log"));
  EXPECT_EQ(record["outcome"], "done");
  EXPECT_EQ(record["image"], dir + "caf\xef\xbf\xbd.vmdk");  // U+FFFD in place of the byte
}

}  // namespace
}  // namespace tessaly::cli
