/*
 * Entry point: takes the arguments from the platform layer, rebuilds a null-terminated argv
 * pointing into them, and runs the command line on the standard streams.
 */
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  const tessaly::platform::Utf8Console console;
  std::vector<std::string> arguments = tessaly::platform::CommandLineArguments(argc, argv);
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  return tessaly::cli::Run(static_cast<int>(arguments.size()), pointers.data(), std::cout,
                           std::cerr, tessaly::platform::StderrIsTerminal());
}
