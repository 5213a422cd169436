// Known folders.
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

}  // namespace plat
