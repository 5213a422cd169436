// The registry store (local-machine keys), one file per key.
//
// Key K (e.g. "SOFTWARE\\TAVRIDE\\BoxEcatMaster\\Administrator") lives in
// <root>/K with "\\" turned into "/", plus ".reg". Lines are name=value with
// "\\", "\n" and "\r" escaped, so no value can plant a second line. Writes are
// read-modify-writes under the key file's update lock and replace the file
// whole (file_update.h), so writers in several processes lose nothing;
// folders 0700, files 0600. The root is
// $TAVI_REGISTRY_DIR, else <roaming folder>/TAVRIDE/registry; without either
// the store has no root ("") and every access fails.
#pragma once

#include <map>
#include <string>

namespace plat {

std::string RegistryRoot();
std::string RegistryKeyPath(const std::string& key);

// Reads a value. False when the key file or the value does not exist.
bool RegReadValue(const std::string& key, const std::string& name, std::string* value);

// Writes (creates or replaces) a value. False when the store cannot be written.
bool RegWriteValue(const std::string& key, const std::string& name, const std::string& value);

// Deletes a value. False when the key or the value does not exist or the store
// cannot be written.
bool RegDeleteValue(const std::string& key, const std::string& name);

// All values of a key (empty when the key does not exist).
std::map<std::string, std::string> RegReadAll(const std::string& key);

}  // namespace plat
