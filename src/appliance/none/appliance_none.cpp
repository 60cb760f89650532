// This build reads no archives: an appliance is refused in one sentence
// that says what to do instead.
#include "appliance/appliance.h"
#include "error/error.h"

namespace tessaly::appliance {

std::optional<Contents> ReadAppliance(const std::string& path, const std::function<bool()>&) {
  throw Error(ErrorKind::kImageUnreadable,
              "the appliance " + path +
                  " is not read by this build: unpack it (tar -xf) and convert the .vmdk files "
                  "it holds",
              path);
}

std::string StageDisk(const std::string& path, const Disk&, platform::LinkFolder&,
                      const std::function<bool()>&) {
  ReadAppliance(path, {});  // raises
  return {};
}

}  // namespace tessaly::appliance
