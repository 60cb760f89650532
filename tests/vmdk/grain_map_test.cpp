// The grain map reader against qemu-img's own account of the same images
// (`qemu-img map`), and against hostile headers and maps made in memory:
// what it does not understand is no map, never a guess.
#include "vmdk/grain_map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace tessaly::vmdk {
namespace {

using testing::ReadFile;
using testing::ScratchFolder;

std::string Shell(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string text;
  char buffer[4096];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) text += buffer;
  return text;
}

// Runs of [start, end) where qemu-img map says `what` ("empty": not
// present; "zeroed": present, zero, no data; "data").
std::vector<Run> QemuRuns(const nlohmann::json& map, const std::string& what) {
  std::vector<Run> runs;
  for (const nlohmann::json& range : map) {
    const bool present = range["present"];
    const bool zero = range["zero"];
    const bool data = range["data"];
    const bool match = what == "empty"    ? !present
                       : what == "zeroed" ? present && zero && !data
                                          : data;
    if (!match) continue;
    const std::int64_t start = range["start"];
    const std::int64_t length = range["length"];
    if (!runs.empty() && runs.back().offset + runs.back().size == start) {
      runs.back().size += length;
    } else {
      runs.push_back({start, length});
    }
  }
  return runs;
}

std::int64_t Bytes(const std::vector<Run>& runs) {
  std::int64_t total = 0;
  for (const Run& run : runs) total += run.size;
  return total;
}

// Images qemu-img writes, with grains of data, grains marked as zeros and
// empty grains: the reader's runs are qemu-img's, grain for grain.
TEST(GrainMap, AgreesWithQemuImgMap) {
  const std::string dir = ScratchFolder("grain-map");
  struct Row {
    std::string name;
    std::string create;  // qemu-img create options
    std::string writes;  // qemu-io commands
    std::int64_t size = 4 << 20;
  };
  const Row rows[] = {
      {"zeroed", "-o zeroed_grain=on", "-c 'write -P 0x41 0 256k' -c 'write -z 64k 64k'"},
      {"plain", "", "-c 'write -P 0x42 1M 128k' -c 'write -P 0 3M 64k'"},
      {"tail", "-o zeroed_grain=on", "-c 'write -P 0x43 4032k 64k' -c 'write -z 0 1M'"},
      // Seven grain tables, side by side in the file.
      {"tables", "-o zeroed_grain=on",
       "-c 'write -P 0x44 0 64k' -c 'write -z 40M 1M' -c 'write -P 0x45 100M 128k' "
       "-c 'write -P 0x46 199M 64k'",
       200 << 20},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string image = dir + row.name + ".vmdk";
    ASSERT_EQ(std::system(("qemu-img create -q -f vmdk " + row.create + " " + image + " " +
                           std::to_string(row.size) + " && qemu-io -f vmdk " + row.writes + " " +
                           image + " > " + dir + "qemu-io.log")
                              .c_str()),
              0);
    std::string why;
    const std::optional<GrainMap> map = ReadGrainMapOf(image, &why);
    ASSERT_TRUE(map) << why;
    const nlohmann::json qemu = nlohmann::json::parse(Shell("qemu-img map --output=json " + image));
    EXPECT_EQ(map->capacity, row.size);
    EXPECT_EQ(map->grain_bytes, 65536);
    EXPECT_EQ(map->empty, QemuRuns(qemu, "empty"));
    EXPECT_EQ(map->zeroed, QemuRuns(qemu, "zeroed"));
    EXPECT_EQ(map->allocated_grains * 65536, Bytes(QemuRuns(qemu, "data")));
    EXPECT_LE(map->tables_reach, std::int64_t(std::filesystem::file_size(image)));
    EXPECT_LE(map->grains_reach, std::int64_t(std::filesystem::file_size(image)));
  }
}

// A streamOptimized image names its directory in its footer.
TEST(GrainMap, FindsAStreamsDirectoryInItsFooter) {
  const std::string dir = ScratchFolder("grain-map-stream");
  const std::string raw = dir + "media.raw";
  ASSERT_EQ(std::system(("head -c 1048576 /dev/urandom > " + raw + " && truncate -s 4M " + raw +
                         " && qemu-img convert -q -f raw -O vmdk -o subformat=streamOptimized " +
                         raw + " " + dir + "s.vmdk")
                            .c_str()),
            0);
  std::string why;
  const std::optional<GrainMap> map = ReadGrainMapOf(dir + "s.vmdk", &why);
  ASSERT_TRUE(map) << why;
  EXPECT_TRUE(map->compressed);
  EXPECT_EQ(map->allocated_grains, 16);  // the 1 MiB of data
  EXPECT_EQ(map->empty, (std::vector<vmdk::Run>{{1 << 20, 3 << 20}}));
}

// A small valid extent in memory: 1 MiB of 64 KiB grains, one table of 16
// entries at sector 2, the directory at sector 1, grains from sector 4.
struct Extent {
  std::vector<unsigned char> bytes = std::vector<unsigned char>(4 * 512 + 16 * 65536, 0);
  void Put32(std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
  }
  void Put64(std::size_t at, std::uint64_t value) {
    Put32(at, static_cast<std::uint32_t>(value));
    Put32(at + 4, static_cast<std::uint32_t>(value >> 32));
  }
  Extent() {
    std::memcpy(bytes.data(), "KDMV", 4);
    Put32(4, 1);        // version
    Put32(8, 1u << 2);  // zeroed-grain entries
    Put64(12, 2048);    // capacity: 1 MiB
    Put64(20, 128);     // grain: 64 KiB
    Put32(44, 16);      // entries a table
    Put64(56, 1);       // directory at sector 1
    Put32(512, 2);      // its one table at sector 2
    for (int i = 0; i < 16; ++i) Put32(1024 + 4 * i, i % 3 == 0 ? 0 : i % 3 == 1 ? 1 : 4 + i);
  }
  std::optional<GrainMap> Map(std::string* why) const {
    const std::vector<unsigned char>& data = bytes;
    return ReadGrainMap(
        [&data](std::int64_t offset, void* buffer, std::size_t size) {
          if (offset < 0 || offset > std::int64_t(data.size()) ||
              std::int64_t(size) > std::int64_t(data.size()) - offset) {
            return false;
          }
          std::memcpy(buffer, data.data() + offset, size);
          return true;
        },
        static_cast<std::int64_t>(bytes.size()), why);
  }
};

TEST(GrainMap, ReadsAMapMadeByHand) {
  std::string why;
  const std::optional<GrainMap> map = Extent().Map(&why);
  ASSERT_TRUE(map) << why;
  // Entries 0, 3, 6, ... empty; 1, 4, 7, ... zeroed; the rest data.
  EXPECT_EQ(map->empty.size(), 6u);
  EXPECT_EQ(map->zeroed.size(), 5u);
  EXPECT_EQ(map->allocated_grains, 5);
  EXPECT_EQ(map->zeroed_grains, 5);
  EXPECT_EQ(map->zeroed.front(), (vmdk::Run{65536, 65536}));
  // Without the flag, an entry of 1 is a grain at sector 1, as libvmdk reads
  // it: data.
  Extent plain;
  plain.Put32(8, 0);
  const std::optional<GrainMap> unflagged = plain.Map(&why);
  ASSERT_TRUE(unflagged);
  EXPECT_TRUE(unflagged->zeroed.empty());
  EXPECT_EQ(unflagged->allocated_grains, 10);
}

// Every field bounded: a header or map this reader does not understand is
// no map; one whose tables or grains lie past the file's end says how far.
TEST(GrainMap, HostileHeadersAndMapsAreNoMapOrSayTheirReach) {
  struct Row {
    const char* what;
    std::function<void(Extent&)> spoil;
  };
  const Row no_map[] = {
      {"no magic", [](Extent& e) { e.bytes[0] = 'X'; }},
      {"version 0", [](Extent& e) { e.Put32(4, 0); }},
      {"version 4", [](Extent& e) { e.Put32(4, 4); }},
      {"capacity 0", [](Extent& e) { e.Put64(12, 0); }},
      {"capacity past a petabyte", [](Extent& e) { e.Put64(12, std::uint64_t{1} << 50); }},
      {"grain 0", [](Extent& e) { e.Put64(20, 0); }},
      {"grain of 3 sectors", [](Extent& e) { e.Put64(20, 3); }},
      {"grain of 2^40 sectors", [](Extent& e) { e.Put64(20, std::uint64_t{1} << 40); }},
      {"no entries a table", [](Extent& e) { e.Put32(44, 0); }},
      {"2^31 entries a table", [](Extent& e) { e.Put32(44, 1u << 31); }},
      {"a directory past the end", [](Extent& e) { e.Put64(56, std::uint64_t{1} << 40); }},
      {"a directory at a sector that overflows",
       [](Extent& e) { e.Put64(56, ~std::uint64_t{0} >> 1); }},
      {"a directory of 2^30 tables",
       [](Extent& e) {
         e.Put64(12, std::uint64_t{1} << 40);
         e.Put64(20, 1);
         e.Put32(44, 1);
       }},
      {"tables that overlap",
       [](Extent& e) {
         e.Put64(12, 4096);  // two tables
         e.Put32(516, 2);    // the second at the first's sector
       }},
      {"a redundant directory that disagrees",
       [](Extent& e) {
         e.Put32(8, (1u << 2) | (1u << 1));
         e.Put64(48, 3);  // sector 3: zeros, no table named
       }},
      {"a stream's footer missing",
       [](Extent& e) {
         e.Put32(8, (1u << 16) | (1u << 17));
         e.Put64(56, ~std::uint64_t{0});
       }},
  };
  for (const Row& row : no_map) {
    Extent extent;
    row.spoil(extent);
    std::string why;
    EXPECT_FALSE(extent.Map(&why)) << row.what;
    EXPECT_FALSE(why.empty()) << row.what;
  }
  // A table, or a grain, past the end of the file: still a map, whose
  // reach says where the file should end.
  Extent table_past;
  table_past.Put32(512, 1 << 20);
  std::string why;
  std::optional<GrainMap> map = table_past.Map(&why);
  ASSERT_TRUE(map) << why;
  EXPECT_EQ(map->tables_reach, (std::int64_t{1} << 20) * 512 + 64);
  EXPECT_TRUE(map->zeroed.empty());  // the table's grains are not known
  EXPECT_EQ(map->missing, (std::vector<vmdk::Run>{{0, 1 << 20}}));  // nor found
  Extent grain_past;
  grain_past.Put32(1024 + 4 * 2, 1 << 24);
  map = grain_past.Map(&why);
  ASSERT_TRUE(map) << why;
  EXPECT_EQ(map->grains_reach, (std::int64_t{1} << 24) * 512 + 65536);
  EXPECT_EQ(map->missing, (std::vector<vmdk::Run>{{2 * 65536, 65536}}));
  // A table that starts inside the file and ends past it.
  Extent table_across;
  const auto last_sector = static_cast<std::uint32_t>(table_across.bytes.size() / 512 - 1);
  table_across.Put32(512, last_sector);
  table_across.bytes.resize(table_across.bytes.size() - 500);
  map = table_across.Map(&why);
  ASSERT_TRUE(map) << why;
  EXPECT_EQ(map->tables_reach, std::int64_t{last_sector} * 512 + 64);
  EXPECT_EQ(map->missing, (std::vector<vmdk::Run>{{0, 1 << 20}}));
  // A whole file has nothing missing.
  map = Extent().Map(&why);
  ASSERT_TRUE(map) << why;
  EXPECT_TRUE(map->missing.empty());
}

}  // namespace
}  // namespace tessaly::vmdk
