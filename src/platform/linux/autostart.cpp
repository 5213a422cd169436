/*
 * Manages one desktop entry file per value name: enabling writes it whole, disabling unlinks it,
 * and the query looks for a regular file. These operations share the path from AutostartEntryPath,
 * where an empty result means failure. The Exec line passes through two layers of escaping, first
 * the quoting of each argument, then the escapes of a string value.
 */
#include "platform/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_update.h"
#include "platform/known_folders.h"
#include "platform/linux/file_util.h"

namespace plat {
namespace {

constexpr unsigned kFolderMode = 0700;
constexpr unsigned kFileMode = 0600;
// Characters that make an Exec argument need quotes.
constexpr const char* kReserved = " \t\n\r\"'\\><~|&;$*?#()`";
// Characters escaped by a backslash inside a quoted Exec argument.
constexpr const char* kEscapedInQuotes = "\"`$\\";

// The name becomes one path component: a slash would lead into another folder, and a NUL would cut
// the path short in the system calls.
bool ValidValueName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The escapes of every string value of a desktop entry.
std::string EscapeStringValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  // Readers ignore spaces after the equals sign, so a leading space would be lost unless escaped.
  if (!out.empty() && out[0] == ' ') out.replace(0, 1, "\\s");
  return out;
}

}  // namespace

std::string AutostartEntryPath(const std::string& valueName) {
  const std::string config = RoamingAppDataDir();
  if (!ValidValueName(valueName) || config.empty()) return {};
  return config + "/autostart/" + valueName + ".desktop";
}

// The order of the layers matters. For a\b the backslash forces quotes and is doubled, giving
// "a\\b"; EscapeStringValue doubles each again, giving "a\\\\b". A reader undoes them in reverse.
std::string DesktopExecQuote(const std::string& arg) {
  // An empty argument is written as a pair of quotes, otherwise it would vanish from the command
  // line.
  const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
  std::string exec;  // the argument as the Exec rules want it
  if (quote) exec += '"';
  for (char c : arg) {
    if (c == '%') {
      exec += "%%";  // a field code otherwise
      continue;
    }
    if (quote && std::string_view(kEscapedInQuotes).find(c) != std::string_view::npos) exec += '\\';
    exec += c;
  }
  if (quote) exec += '"';
  return EscapeStringValue(exec);
}

bool AutostartEnable(const std::string& valueName, const std::vector<std::string>& argv,
                     const std::string& comment) {
  const std::string path = AutostartEntryPath(valueName);
  if (path.empty() || argv.empty()) return false;
  std::string exec;
  for (const std::string& arg : argv) {
    if (arg.find('\0') != std::string::npos) return false;
    // Even an empty argument adds its quotes to exec, so exec is empty only before the first
    // argument.
    if (!exec.empty()) exec += ' ';
    exec += DesktopExecQuote(arg);
  }
  if (comment.find('\0') != std::string::npos) return false;
  std::string text = "[Desktop Entry]\nType=Application\nName=" + EscapeStringValue(valueName) + "\n";
  if (!comment.empty()) text += "Comment=" + EscapeStringValue(comment) + "\n";
  text += "Exec=" + exec + "\n";
  // ReplaceFileContent fails with -ENOENT when the folder is missing, so it is made first.
  if (!detail::MakeDirs(path.substr(0, path.rfind('/')), kFolderMode)) return false;
  return ReplaceFileContent(path, text, kFileMode) == 0;
}

bool AutostartDisable(const std::string& valueName) {
  const std::string path = AutostartEntryPath(valueName);
  // Unlinking removes a symbolic link itself, whereas AutostartEnable writes through it to its
  // target.
  return !path.empty() && ::unlink(path.c_str()) == 0;
}

bool AutostartIsEnabled(const std::string& valueName) {
  const std::string path = AutostartEntryPath(valueName);
  struct stat st {};
  // stat follows links, so a dangling link counts as not enabled. The entry's content is not read.
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace plat
