// Fuzzes the grain map reader on extents made of the fuzzer's bytes: it may
// take a map or not, but never reads outside the file, never runs away, and
// what it returns is in order and inside the disk.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vmdk/grain_map.h"

namespace {

void Check(const std::vector<tessaly::vmdk::Run>& runs, std::int64_t capacity) {
  std::int64_t end = 0;
  for (const tessaly::vmdk::Run& run : runs) {
    if (run.size <= 0 || run.offset < end || run.offset + run.size > capacity) std::abort();
    end = run.offset + run.size;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto file_size = static_cast<std::int64_t>(size);
  std::string why;
  const std::optional<tessaly::vmdk::GrainMap> map = tessaly::vmdk::ReadGrainMap(
      [data, file_size](std::int64_t offset, void* buffer, std::size_t count) {
        if (offset < 0 || offset > file_size ||
            static_cast<std::int64_t>(count) > file_size - offset) {
          return false;
        }
        std::memcpy(buffer, data + offset, count);
        return true;
      },
      file_size, &why);
  if (!map) {
    if (why.empty()) std::abort();  // no map is always said
    return 0;
  }
  if (map->capacity <= 0 || map->grain_bytes <= 0) std::abort();
  Check(map->empty, map->capacity);
  Check(map->zeroed, map->capacity);
  return 0;
}
