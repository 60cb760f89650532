// Grains marked as zeros, and images cut short, through the command line:
// every disk equals qemu-img's bytes, with either engine, and a sparse
// extent whose map reaches past its file's end is named before anything is
// written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/run_cli.h"
#include "cli/shell.h"
#include "support/test_env.h"

namespace tessaly::cli {
namespace {

using testing::ReadFile;
using testing::ScratchFolder;

void InShell(const std::string& dir, const std::string& command) {
  ASSERT_EQ(std::system(("cd " + dir + " && (" + command + ") > shell.log 2>&1").c_str()), 0)
      << command << ": " << ReadFile(dir + "shell.log");
}

std::uint32_t Le32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

void PutLe32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// Marks grain `grain` of the first grain table of the sparse extent at
// `path` as zeros, as a writer with zeroed-grain entries would: the entry
// becomes 1, the header gets the flag. qemu-img writes no stream image with
// the flag; qemu-img reads one.
void MarkGrainZeroed(const std::string& path, std::uint32_t grain) {
  std::string bytes = ReadFile(path);
  ASSERT_EQ(bytes.compare(0, 4, "KDMV"), 0);
  const std::uint32_t directory = Le32(bytes, 56);  // the low half: a small file
  ASSERT_EQ(Le32(bytes, 60), 0u);
  const std::uint32_t table = Le32(bytes, std::size_t{directory} * 512);
  PutLe32(bytes, std::size_t{table} * 512 + 4 * grain, 1);
  PutLe32(bytes, 8, Le32(bytes, 8) | 4);
  testing::WriteFile(path, bytes);
}

// A grain marked as zeros (qemu-img's zeroed_grain=on, written with qemu-io
// -z, or marked by hand in a stream image) reads as zeros, over data of its own image before and
// over a parent's data below; libvmdk alone reads the image's own first sectors there.
TEST(ZeroedGrains, ReadAsZerosInEveryLayout) {
  const std::string dir = ScratchFolder("zeroed-grains");
  struct Row {
    std::string name;
    std::string make;  // shell commands in `dir` that make NAME.vmdk
  };
  const Row rows[] = {
      {"mono",
       "qemu-img create -q -f vmdk -o zeroed_grain=on mono.vmdk 4M && qemu-io -f vmdk -c "
       "'write -P 0x41 0 256k' -c 'write -z 64k 64k' mono.vmdk"},
      {"split",
       "qemu-img create -q -f vmdk -o zeroed_grain=on,subformat=twoGbMaxExtentSparse split.vmdk "
       "4M && qemu-io -f vmdk -c 'write -P 0x42 0 1M' -c 'write -z 128k 192k' split.vmdk"},
      {"child",
       "qemu-img create -q -f vmdk base.vmdk 4M && qemu-io -f vmdk -c 'write -P 0x43 0 4M' "
       "base.vmdk && qemu-img create -q -f vmdk -o zeroed_grain=on -b base.vmdk -F vmdk "
       "child.vmdk && qemu-io -f vmdk -c 'write -z 1M 512k' -c 'write -P 0x44 3M 64k' child.vmdk"},
      // A snapshot larger than its parent: past the parent's end, zeros,
      // which libvmdk cannot read there.
      {"larger",
       "qemu-img create -q -f vmdk small.vmdk 2M && qemu-io -f vmdk -c 'write -P 0x45 0 2M' "
       "small.vmdk && qemu-img create -q -f vmdk -b small.vmdk -F vmdk larger.vmdk 4M && "
       "qemu-io -f vmdk -c 'write -P 0x46 3M 64k' larger.vmdk"},
      {"stream",
       "head -c 1048576 /dev/urandom > stream.raw && truncate -s 4M stream.raw && qemu-img "
       "convert -q -f raw -O vmdk -o subformat=streamOptimized stream.raw stream.vmdk"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    InShell(dir, row.make);
    if (row.name == "stream") MarkGrainZeroed(dir + "stream.vmdk", 1);
    InShell(dir, "qemu-img convert -f vmdk -O raw " + row.name + ".vmdk " + row.name + ".qemu");
    const std::string expected = ReadFile(dir + row.name + ".qemu");
    ASSERT_NE(expected.find(std::string(65536, '\0')), std::string::npos);
    for (const char* engine : {"pipelined", "chunk"}) {
      const Outcome r = RunCli(
          {"convert", dir + row.name + ".vmdk", "-o", dir + row.name + ".dd", "--engine", engine});
      EXPECT_EQ(r.code, 0) << engine << ": " << r.err;
      EXPECT_TRUE(ReadFile(dir + row.name + ".dd") == expected) << engine;
    }
  }
  // An image that marks grains as zeros but whose map cannot be read (its
  // two directories disagree) is refused by name: libvmdk would read its
  // zeroed grains wrongly.
  std::string spoiled = ReadFile(dir + "mono.vmdk");
  ASSERT_NE(Le32(spoiled, 8) & 2, 0u);  // qemu-img writes the copy
  PutLe32(spoiled, std::size_t{Le32(spoiled, 48)} * 512, 0);
  testing::WriteFile(dir + "spoiled.vmdk", spoiled);
  const Outcome refused = RunCli({"convert", dir + "spoiled.vmdk", "-o", dir + "spoiled.dd"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.err, ::testing::HasSubstr(dir + "spoiled.vmdk marks grains as zeros, but its "
                                                      "grain map cannot be read ("));
  EXPECT_FALSE(std::filesystem::exists(dir + "spoiled.dd"));
  // info tells the grains apart.
  const Outcome info = RunCli({"info", dir + "mono.vmdk", "--json"});
  const nlohmann::json extent = nlohmann::json::parse(info.out)["chain"][0]["extents"][0];
  EXPECT_EQ(extent["allocated_bytes"], 3 * 65536);
  EXPECT_EQ(extent["zeroed_bytes"], 65536);
}

// A sparse image cut short is named before anything is written, with where
// it ends and where its map reaches; --salvage takes what is there: every
// grain still in the file, and zeros, reported as unreadable, for the
// grains past its end.
TEST(CutShort, IsNamedBeforeAnythingIsWritten) {
  const std::string dir = ScratchFolder("cut-short");
  InShell(dir,
          "head -c 8388608 /dev/urandom > media.raw && qemu-img convert -q -f raw -O vmdk "
          "media.raw media.vmdk && cp media.vmdk cut.vmdk && "
          "truncate -s $(( $(stat -c %s cut.vmdk) / 2 )) cut.vmdk");
  const auto size = std::filesystem::file_size(dir + "cut.vmdk");
  const Outcome r = RunCli({"convert", dir + "cut.vmdk", "-o", dir + "cut.dd"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err,
              ::testing::StartsWith("tessaly-cli: " + dir + "cut.vmdk is cut short: it ends at " +
                                    std::to_string(size) + " bytes, its grains reach "));
  EXPECT_FALSE(std::filesystem::exists(dir + "cut.dd"));
  // Cut inside its grain table: the tables are named.
  std::string whole = ReadFile(dir + "media.vmdk");
  const std::uint32_t table = Le32(whole, std::size_t{Le32(whole, 56)} * 512);
  whole.resize(std::size_t{table} * 512 + 100);
  testing::WriteFile(dir + "tables.vmdk", whole);
  const Outcome tables = RunCli({"convert", dir + "tables.vmdk", "-o", dir + "tables.dd"});
  EXPECT_EQ(tables.code, 1);
  EXPECT_THAT(tables.err, ::testing::HasSubstr(dir + "tables.vmdk is cut short: it ends at " +
                                               std::to_string(whole.size()) +
                                               " bytes, its grain tables reach "));
  const Outcome salvaged = RunCli(
      {"convert", dir + "cut.vmdk", "-o", dir + "cut.dd", "--salvage", "--map", dir + "cut.map"});
  EXPECT_EQ(salvaged.code, 3) << salvaged.err;
  const std::string media = ReadFile(dir + "media.raw");
  const std::string disk = ReadFile(dir + "cut.dd");
  ASSERT_EQ(disk.size(), media.size());
  // The map's runs cover the disk; "+" runs hold the media's bytes, "-" runs
  // zeros, and about half the disk is lost.
  std::istringstream map(ReadFile(dir + "cut.map"));
  std::int64_t covered = 0;
  std::int64_t lost = 0;
  std::string line;
  bool status_line = true;  // the first, with the position and the pass
  while (std::getline(map, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (std::exchange(status_line, false)) continue;
    std::istringstream fields(line);
    std::string offset;
    std::string length_hex;
    std::string status;
    fields >> offset >> length_hex >> status;
    const auto at = static_cast<std::size_t>(std::stoll(offset, nullptr, 16));
    const auto length = static_cast<std::size_t>(std::stoll(length_hex, nullptr, 16));
    ASSERT_EQ(at, static_cast<std::size_t>(covered)) << line;
    covered += static_cast<std::int64_t>(length);
    if (status == "-") {
      lost += static_cast<std::int64_t>(length);
      EXPECT_TRUE(disk.compare(at, length, std::string(length, '\0')) == 0) << line;
    } else {
      EXPECT_TRUE(disk.compare(at, length, media, at, length) == 0) << line;
    }
  }
  EXPECT_EQ(covered, static_cast<std::int64_t>(media.size()));
  EXPECT_GT(lost, 2 * 1048576);
  EXPECT_LT(lost, 6 * 1048576);
}

// A read that fails in the middle of a copy names the file and libvmdk's
// cause, and the way to take the rest.
TEST(CutShort, AReadThatFailsNamesTheFileAndTheCause) {
  const std::string dir = ScratchFolder("failed-read");
  // A stream image without its end-of-stream marker: libvmdk reads the
  // grains before its last one.
  InShell(dir,
          "head -c 2097152 /dev/urandom > media.raw && qemu-img convert -q -f raw -O vmdk -o "
          "subformat=streamOptimized media.raw whole.vmdk && head -c $(( $(stat -c %s whole.vmdk) "
          "- 512 )) whole.vmdk > st.vmdk && cp whole.vmdk extra.vmdk && head -c 4096 /dev/urandom "
          ">> extra.vmdk");
  const Outcome r = RunCli({"convert", dir + "st.vmdk", "-o", dir + "st.dd"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, ::testing::MatchesRegex("tessaly-cli: read failed at offset [0-9]+: " + dir +
                                             "st.vmdk: [^\n]+\n.*"));
  EXPECT_THAT(r.err, ::testing::HasSubstr("\n--salvage writes zeros where the image cannot be "
                                          "read and goes on\n"));
  EXPECT_FALSE(std::filesystem::exists(dir + "st.dd"));
  // Bytes after the end-of-stream marker are no part of the image.
  const Outcome extra = RunCli({"convert", dir + "extra.vmdk", "-o", dir + "extra.dd"});
  EXPECT_EQ(extra.code, 0) << extra.err;
  EXPECT_TRUE(ReadFile(dir + "extra.dd") == ReadFile(dir + "media.raw"));
}

}  // namespace
}  // namespace tessaly::cli
