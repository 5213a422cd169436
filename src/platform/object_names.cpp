#include "platform/object_names.h"

#include <cstdlib>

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
  if (dir == nullptr || dir[0] != '/') return {};
  return dir;
}

}  // namespace plat
