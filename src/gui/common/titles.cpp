/*
 * Computes both window titles from the executable's path, each first dropping the folder part
 * whose length FolderOf gives.
 */
#include "gui/common/titles.h"

#include <string_view>

#include "platform/platform.h"
#include "report/settings.h"

namespace tessaly::gui {

std::string ApplicationTitleStem(const std::string& executable_path) {
  const std::string name = executable_path.substr(platform::FolderOf(executable_path).size());
  // A name without "." makes find return npos, so substr keeps the whole name.
  return name.substr(0, name.find('.'));
}

std::string ReporterTitle(const std::string& executable_path) {
  constexpr std::string_view kTitleBar = report::Text("TitleBar");
  constexpr std::string_view kAppName = "%appname%";
  const std::string name = executable_path.substr(platform::FolderOf(executable_path).size());
  std::string title(kTitleBar);
  for (std::size_t at = title.find(kAppName); at != std::string::npos;
       at = title.find(kAppName, at)) {
    title.replace(at, kAppName.size(), name);
    // The search resumes after the inserted name, so a file name that itself contains %appname% is
    // not replaced again.
    at += name.size();
  }
  return title;
}

}  // namespace tessaly::gui
