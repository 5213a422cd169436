/*
 * Maps system object names and Windows-style paths to their Linux forms. An optional prefix from
 * the environment goes before object names, so processes must run with the same prefix to meet at
 * the same object.
 */
#include "platform/name_policy.h"

#include <cctype>
#include <cstdlib>

#include "platform/known_folders.h"

namespace plat {

std::string ObjectPrefix() {
  const char* prefix = std::getenv("TAVI_OBJECT_PREFIX");
  return prefix != nullptr ? std::string(prefix) : std::string();
}

std::string ShmObjectName(const std::string& systemName) {
  // Built by appending: "/" + a temporary trips a false -Wrestrict in GCC 12.
  std::string name("/");
  name += ObjectPrefix();
  name += systemName;
  return name;
}

std::string PrefixedName(const std::string& systemName) { return ObjectPrefix() + systemName; }

std::string RuntimeDir() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  // A relative value counts as unset; callers get an empty string.
  if (dir == nullptr || dir[0] != '/') return {};
  return dir;
}

std::string MapWindowsPath(const std::string& windowsPath) {
  std::string path = windowsPath;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  // "C:\cfg\a.ini" becomes "/cfg/a.ini" under the configuration folder, whatever the drive letter.
  // A path without a drive only has its backslashes turned.
  const bool hasDrive = path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
  if (!hasDrive) return path;
  std::string rest = path.substr(2);
  while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  const std::string base = RoamingAppDataDir();
  if (base.empty()) return {};  // no configuration folder: no such path
  return rest.empty() ? base : base + "/" + rest;
}

}  // namespace plat
