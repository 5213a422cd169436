// How the system's own names become Linux names: the optional prefix of
// every named object, and the mapping of the system's Windows paths.
//
// Every named object (shared memory, named mutex, lock file, pipe socket) takes
// the prefix from the environment variable TAVI_OBJECT_PREFIX (empty by
// default), placed right before the system's own name. Parallel tests then never
// share objects, and a test client finds the objects of the daemon it started.
#pragma once

#include <string>

namespace plat {

// The prefix as read from the environment (empty when unset).
std::string ObjectPrefix();

// "/" + prefix + name: the POSIX shared-memory object name for a system name.
std::string ShmObjectName(const std::string& systemName);

// prefix + name, without the leading slash (lock files, socket file names).
std::string PrefixedName(const std::string& systemName);

// The runtime folder: $XDG_RUNTIME_DIR when it is an absolute path, else empty.
std::string RuntimeDir();

// A path in the system's own form ("\\" separators, perhaps a drive letter such
// as "c:\\") as a Linux path: separators become "/", and a leading drive
// letter becomes the user's configuration folder (RoamingAppDataDir of
// known_folders.h); "" for a drive path when that folder is not known.
std::string MapWindowsPath(const std::string& windowsPath);

}  // namespace plat
