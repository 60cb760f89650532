// The Windows programs as Explorer and the loader see them: an icon, the
// version of project(VERSION), and a manifest that asks for the current
// common controls, for paths past 260 characters and, for the window, to
// be drawn at each monitor's own scale.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "platform/windows/wide.h"
#include "support/test_env.h"
#include "tessaly/version.h"

namespace tessaly::cli {
namespace {

// The resource `name` of type `type` (by number: RT_GROUP_ICON is 14,
// RT_MANIFEST 24) in the program at `path`, as bytes;
// empty where it has none.
std::string ResourceOf(const std::string& path, LPCWSTR type, LPCWSTR name) {
  HMODULE program = LoadLibraryExW(platform::WideFromUtf8(path).c_str(), nullptr,
                                   LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (program == nullptr) return {};
  std::string bytes;
  if (HRSRC found = FindResourceW(program, name, type)) {
    if (HGLOBAL loaded = LoadResource(program, found)) {
      bytes.assign(static_cast<const char*>(LockResource(loaded)), SizeofResource(program, found));
    }
  }
  FreeLibrary(program);
  return bytes;
}

// The version resource's FileVersion string of the program at `path`.
std::string FileVersionOf(const std::string& path) {
  const std::wstring wide = platform::WideFromUtf8(path);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(wide.c_str(), &ignored);
  if (size == 0) return {};
  std::string info(size, '\0');
  if (!GetFileVersionInfoW(wide.c_str(), 0, size, info.data())) return {};
  wchar_t* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(info.data(), L"\\StringFileInfo\\040904B0\\FileVersion",
                      reinterpret_cast<void**>(&value), &length)) {
    return {};
  }
  return platform::Utf8FromWide(std::wstring(value, length > 0 ? length - 1 : 0));
}

TEST(WindowsPrograms, CarryTheirIconVersionAndManifest) {
  for (const char* program : {"tessaly.exe", "tessaly-cli.exe"}) {
    SCOPED_TRACE(program);
    const std::string path = testing::RealLibFolder() + program;
    EXPECT_FALSE(ResourceOf(path, MAKEINTRESOURCEW(14), MAKEINTRESOURCEW(1)).empty());
    EXPECT_EQ(FileVersionOf(path), kVersion);
    const std::string manifest = ResourceOf(path, MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));
    EXPECT_NE(manifest.find("Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""),
              std::string::npos)
        << manifest;
    EXPECT_NE(manifest.find(">true</longPathAware>"), std::string::npos) << manifest;
    // The window scales itself with each monitor; the console has no window.
    EXPECT_EQ(manifest.find(">PerMonitorV2, PerMonitor</dpiAwareness>") != std::string::npos,
              std::string(program) == "tessaly.exe")
        << manifest;
  }
}

}  // namespace
}  // namespace tessaly::cli
