#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <vector>

namespace plat {
namespace {

constexpr const char* kEtcFolder = "/etc/TAVRIDE";
constexpr const char* kSystemFolder = "/etc/TAVRIDE/system";
constexpr std::size_t kPwBufferSize = 16384;

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && v[0] != '\0') ? std::string(v) : std::string(fallback);
}

// $HOME, else the account's home folder; "" when neither is an absolute path.
// There is no fallback to a shared folder such as /tmp: the settings, the
// registry store and the autostart entry must never live where others write.
std::string HomeDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  std::vector<char> buf(kPwBufferSize);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return {};
}

}  // namespace

std::string RoamingAppDataDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const std::string home = HomeDir();
  return home.empty() ? std::string() : home + "/.config";
}

std::string WindowsDir() { return EnvOr("TAVI_WINDOWS_DIR", kEtcFolder); }

std::string SystemDir() { return EnvOr("TAVI_SYSTEM_DIR", kSystemFolder); }

std::string ModuleDir() {
  std::vector<char> buf(4096);
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return ".";
  std::string path(buf.data(), static_cast<std::size_t>(n));
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace plat
