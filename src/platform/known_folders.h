// Known folders and the mapping of the system's Windows paths to Linux paths.
#pragma once

#include <string>

namespace plat {

// Roaming application data: $XDG_CONFIG_HOME if absolute, else $HOME/.config
// (the account's home folder when HOME is not absolute); "" when no home
// folder is known, as a known folder that cannot be found.
std::string RoamingAppDataDir();
// The Windows folder: $TAVI_WINDOWS_DIR, else /etc/TAVRIDE.
std::string WindowsDir();
// The system folder: $TAVI_SYSTEM_DIR, else /etc/TAVRIDE/system.
std::string SystemDir();
// Directory of the running program (readlink /proc/self/exe).
std::string ModuleDir();

// A path in the system's own form ("\\" separators, perhaps a drive letter such
// as "c:\\") as a Linux path: separators become "/", and a leading drive
// letter becomes the user's configuration folder (RoamingAppDataDir); "" for a
// drive path when that folder is not known.
std::string MapWindowsPath(const std::string& windowsPath);

}  // namespace plat
