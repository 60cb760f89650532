// Running a shell command from a POSIX test and taking what it prints.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace tessaly::cli {

// What a shell command prints on stdout.
inline std::string Shell(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string text;
  char buffer[4096];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) text += buffer;
  return text;
}

}  // namespace tessaly::cli
