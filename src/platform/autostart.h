// Start at log-on (the Windows Run key), as an XDG autostart entry:
// $XDG_CONFIG_HOME/autostart/<valueName>.desktop with [Desktop Entry],
// Type=Application, Name and Exec; Exec holds the command quoted and escaped as
// the Desktop Entry rules say.
#pragma once

#include <string>
#include <vector>

namespace plat {

// The entry's path; "" for a value name that is no plain file name, or when
// the user's configuration folder is not known.
std::string AutostartEntryPath(const std::string& valueName);

// Writes the entry for the program and its arguments, with a Comment line
// when comment is not empty (desktops show it as the entry's description).
// False on a write failure.
bool AutostartEnable(const std::string& valueName, const std::vector<std::string>& argv,
                     const std::string& comment = {});

// Deletes the entry. False when it does not exist or cannot be removed.
bool AutostartDisable(const std::string& valueName);

bool AutostartIsEnabled(const std::string& valueName);

// Quotes one argument for an Exec line (exposed for tests).
std::string DesktopExecQuote(const std::string& arg);

}  // namespace plat
