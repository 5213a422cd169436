// Process launch with an argument vector and no shell.
#pragma once

#include <string>
#include <vector>

namespace plat {

// Starts argv[0] (searched on PATH when it has no "/") with the arguments,
// detached from the daemon (its end is reaped). True when the program started.
bool LaunchProcess(const std::vector<std::string>& argv, const std::string& workingDir = {});

// Splits a command line of the system's own form into an argument vector:
// blanks separate, double quotes group, "\\" in the program path becomes "/".
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

}  // namespace plat
