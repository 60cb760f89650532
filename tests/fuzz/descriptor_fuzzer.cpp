// Fuzzes the descriptor reader: whatever it takes, its canonical text reads
// back as the same descriptor, and never grows without bound.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vmdk/descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string why;
  const std::optional<tessaly::vmdk::Descriptor> descriptor =
      tessaly::vmdk::ParseDescriptor(text, &why);
  if (!descriptor) {
    if (why.empty()) std::abort();  // no descriptor is always said
    return 0;
  }
  const std::string canonical = descriptor->Canonical();
  const std::optional<tessaly::vmdk::Descriptor> again =
      tessaly::vmdk::ParseDescriptor(canonical, &why);
  if (!again || again->Canonical() != canonical) std::abort();
  if (again->extents.size() != descriptor->extents.size()) std::abort();
  return 0;
}
