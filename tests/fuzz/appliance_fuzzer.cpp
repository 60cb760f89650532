// Fuzzes what is read of an appliance's own text: the OVF descriptor (with
// expat) and the manifest. Either may refuse, in a sentence; neither may
// crash, hang or give a disk without a name.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "appliance/appliance.h"
#include "error/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const auto disks = tessaly::appliance::DisksOfOvf(text, "a.ova");
    if (!disks) std::abort();  // never asked to stop
    for (const tessaly::appliance::Disk& disk : *disks) {
      if (disk.name.empty() || disk.name == "." || disk.name == ".." ||
          disk.name.find('/') != std::string::npos) {
        std::abort();
      }
    }
  } catch (const tessaly::Error& e) {
    if (std::string(e.what()).empty()) std::abort();
  }
  const tessaly::appliance::Manifest manifest = tessaly::appliance::ParseManifest(text);
  for (const auto& [member, listed] : manifest.members) {
    if (member.empty() || listed.hex.empty()) std::abort();
  }
  return 0;
}
