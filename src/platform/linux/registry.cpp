/*
 * Keeps named string values in one text file per key, below a per-user folder. A key becomes a
 * path through KeyPieces and RegistryKeyPath; reads parse the whole file into a map, while writes
 * and deletes go through UpdateKey, which loads, edits and replaces the file under a lock.
 * Escaping keeps each name and value on a single line, so Parse can split at newlines before it
 * unescapes.
 */
#include "platform/registry.h"

#include <cstdlib>
#include <vector>

#include "platform/debug_output.h"
#include "platform/file_update.h"
#include "platform/known_folders.h"
#include "platform/linux/file_util.h"

namespace plat {
namespace {

constexpr unsigned kFolderMode = 0700;
constexpr unsigned kFileMode = 0600;
// A key file is a handful of short values; anything beyond this is not ours.
constexpr std::size_t kMaxKeyFileBytes = 1u << 20;

using Values = std::map<std::string, std::string>;

// Escapes "\\", "\n" and "\r"; names also escape "=", which ends the name.
std::string Escape(const std::string& text, bool isName) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '=':
        if (isName) out += '\\';
        out += '=';
        break;
      default: out += c;
    }
  }
  return out;
}

// Reverses Escape: "\n" and "\r" become control characters, and any other escaped character stands
// for itself. A lone backslash at the end is dropped.
std::string Unescape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      if (text[i] != '\\') out += text[i];
      continue;
    }
    const char next = text[++i];
    out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
  }
  return out;
}

// Position of the first "=" that is not escaped, or npos.
std::size_t FindSeparator(const std::string& line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\') {
      // Steps over the escaped character too: in a\=b=c the result is 4, not 2.
      ++i;
    } else if (line[i] == '=') {
      return i;
    }
  }
  return std::string::npos;
}

Values Parse(const std::string& text, const std::string& path) {
  Values values;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const std::size_t sep = FindSeparator(line);
    if (sep == std::string::npos) {
      DebugOutput("Registry " + path + ": line without \"=\" ignored\n");
      continue;
    }
    // Only the first unescaped "=" separates, so a value may hold "=" as is. When a name occurs
    // twice, the later line wins.
    values[Unescape(line.substr(0, sep))] = Unescape(line.substr(sep + 1));
  }
  return values;
}

std::string Format(const Values& values) {
  std::string text;
  for (const auto& [name, value] : values) text += Escape(name, true) + "=" + Escape(value, false) + "\n";
  return text;
}

// Splits the key at "\\" (or "/"); empty pieces are skipped, "." and ".." refused.
bool KeyPieces(const std::string& key, std::vector<std::string>* pieces) {
  std::string piece;
  for (std::size_t i = 0; i <= key.size(); ++i) {
    // The end of the key counts as one more separator, which flushes the last piece: "A\B" gives A
    // and B.
    const char c = i < key.size() ? key[i] : '\\';
    if (c == '\0') return false;
    if (c != '\\' && c != '/') {
      piece += c;
      continue;
    }
    // Refusing these pieces keeps the path from climbing out of the registry root.
    if (piece == "." || piece == "..") return false;
    if (!piece.empty()) pieces->push_back(piece);
    piece.clear();
  }
  return !pieces->empty();
}

enum class Load { Ok, Missing, Failed };

// Tells a missing file from an unreadable one, because UpdateKey may create the first but must not
// overwrite the second. The values are touched only on Ok.
Load LoadKey(const std::string& path, Values* values) {
  std::string text;
  switch (detail::ReadWholeFile(path, kMaxKeyFileBytes, &text)) {
    case detail::ReadStatus::Ok: *values = Parse(text, path); return Load::Ok;
    case detail::ReadStatus::Missing: return Load::Missing;
    case detail::ReadStatus::TooLarge:
      DebugOutput("Registry " + path + ": file too large, not read\n");
      return Load::Failed;
    case detail::ReadStatus::Failed: break;
  }
  return Load::Failed;
}

// One read-modify-write of a key file under its update lock, which every
// writer (in this process or another) takes; `edit` changes the values and
// says whether there is anything to store.
template <class Edit>
bool UpdateKey(const std::string& path, bool createMissing, Edit edit) {
  const std::size_t slash = path.rfind('/');
  // The folder has to exist before the lock is taken on a path inside it.
  if (createMissing && (slash == std::string::npos || !detail::MakeDirs(path.substr(0, slash), kFolderMode))) {
    return false;
  }
  FileUpdateLock lock(path, kFileMode);
  if (!lock.IsHeld()) return false;
  Values values;
  // Loaded only once the lock is held; values read earlier could be outdated and would undo
  // another writer's change.
  const Load loaded = LoadKey(lock.Target(), &values);
  if (loaded == Load::Failed || (loaded == Load::Missing && !createMissing)) return false;
  // With nothing to store the file is left as it is, and the caller gets false.
  if (!edit(values)) return false;
  return ReplaceFileContent(lock.Target(), Format(values), kFileMode) == 0;
}

}  // namespace

std::string RegistryRoot() {
  const char* root = std::getenv("TAVI_REGISTRY_DIR");
  // A relative override is ignored, so the store does not depend on the current directory.
  if (root != nullptr && root[0] == '/') return root;
  const std::string roaming = RoamingAppDataDir();
  return roaming.empty() ? std::string() : roaming + "/TAVRIDE/registry";
}

std::string RegistryKeyPath(const std::string& key) {
  std::vector<std::string> pieces;
  if (!KeyPieces(key, &pieces)) return {};
  std::string path = RegistryRoot();
  if (path.empty()) return {};  // no store without a configuration folder
  for (const std::string& piece : pieces) path += "/" + piece;
  // The last piece names the file and those before it are folders: "A\B" becomes A/B.reg under the
  // root. A key "A" is stored in A.reg, beside the folder A, so a key can have both values and
  // subkeys.
  return path + ".reg";
}

bool RegReadValue(const std::string& key, const std::string& name, std::string* value) {
  const std::string path = RegistryKeyPath(key);
  if (path.empty() || value == nullptr) return false;
  Values values;
  // Takes no lock. A missing key, an unreadable file and an absent name all give false and leave
  // the output unchanged.
  if (LoadKey(path, &values) != Load::Ok) return false;
  const auto it = values.find(name);
  if (it == values.end()) return false;
  *value = it->second;
  return true;
}

bool RegWriteValue(const std::string& key, const std::string& name, const std::string& value) {
  const std::string path = RegistryKeyPath(key);
  if (path.empty()) return false;
  return UpdateKey(path, true, [&](Values& values) {
    values[name] = value;
    return true;
  });
}

bool RegDeleteValue(const std::string& key, const std::string& name) {
  const std::string path = RegistryKeyPath(key);
  if (path.empty()) return false;
  // A missing key is not created, and an absent name makes the edit return false, so the file is
  // not rewritten.
  return UpdateKey(path, false, [&](Values& values) { return values.erase(name) != 0; });
}

std::map<std::string, std::string> RegReadAll(const std::string& key) {
  const std::string path = RegistryKeyPath(key);
  Values values;
  if (path.empty()) return values;
  // The result is ignored on purpose of the return type: a missing or unreadable key simply yields
  // an empty map.
  LoadKey(path, &values);
  return values;
}

}  // namespace plat
