/*
 * Gives a test its own folders, environment variables and loopback ports. IsolatedEnv records the
 * variables it is about to change, creates folders inside its TempDir member and points the
 * variables there; its destructor puts the recorded values back, and only then does the TempDir
 * member remove the folders. The port functions try random ports below the kernel's ephemeral
 * range and fall back on one the kernel picks. The environment belongs to the whole process, so
 * environments that overlap must end in reverse order of their creation.
 */
#include "test_env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

namespace tavitest {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavi-test-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  // mkdtemp replaces the X's in place, so it needs a writable copy with a terminating null; when
  // it fails, m_path stays empty.
  buf.push_back('\0');
  if (mkdtemp(buf.data()) != nullptr) m_path = buf.data();
}

TempDir::~TempDir() {
  if (!m_path.empty()) {
    // With an error_code, a file that cannot be removed does not throw a filesystem_error out of
    // the destructor.
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
}

struct IsolatedEnv::Saved {
  std::vector<std::pair<std::string, std::optional<std::string>>> vars;
};

namespace {
const char* const kVars[] = {"XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "TAVI_WINDOWS_DIR",
                             "TAVI_SYSTEM_DIR", "TAVI_REGISTRY_DIR", "TAVI_OBJECT_PREFIX"};
std::atomic<int> g_envCounter{0};
}  // namespace

IsolatedEnv::IsolatedEnv(const std::string& stem) : m_saved(new Saved) {
  for (const char* name : kVars) {
    const char* v = std::getenv(name);
    // nullopt marks a variable that was unset, which the destructor must unset again; one set to
    // an empty string gets that empty string back.
    m_saved->vars.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  const std::string base = m_dir.Path();
  // mkdir creates one level at a time, so "/windows" has to come before "/windows/system".
  for (const char* sub : {"/config", "/windows", "/windows/system", "/run", "/registry"}) {
    mkdir((base + sub).c_str(), 0700);
  }
  m_prefix = stem + std::to_string(getpid()) + "_" + std::to_string(g_envCounter++) + "_";
  setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (base + "/run").c_str(), 1);
  setenv("TAVI_WINDOWS_DIR", (base + "/windows").c_str(), 1);
  setenv("TAVI_SYSTEM_DIR", (base + "/windows/system").c_str(), 1);
  setenv("TAVI_REGISTRY_DIR", (base + "/registry").c_str(), 1);
  setenv("TAVI_OBJECT_PREFIX", m_prefix.c_str(), 1);
}

IsolatedEnv::~IsolatedEnv() {
  for (auto& [name, value] : m_saved->vars) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  delete m_saved;
}

namespace {
// A port that the kernel's ephemeral range never hands out, so that a client
// socket of another test cannot take it between the pick and the bind.
int PickedFreePort(int type) {
  constexpr int kLowest = 10240;
  constexpr int kTries = 200;
  int ephemeralLow = 32768;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range >> ephemeralLow;
  // Below 1024 candidates the caller falls back on the kernel's choice. A lower bound of 32768,
  // also kept when the file cannot be opened, leaves 22528 ports (10240 to 32767); one of 11000
  // leaves 760 and gives -1.
  if (ephemeralLow - kLowest < 1024) return -1;
  std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  std::uniform_int_distribution<int> pick(kLowest, ephemeralLow - 1);
  for (int i = 0; i < kTries; ++i) {
    const int port = pick(rng);
    const int fd = socket(AF_INET, type, 0);
    if (fd < 0) break;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool bFree = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    if (bFree) return port;
  }
  return -1;
}

// Fallback: whatever port the kernel gives for port 0.
int KernelFreePort(int type) {
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    socklen_t len = sizeof(addr);
    // The port is known only after the bind, so it is read back from the socket; if either call
    // fails, the result stays -1.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

int FreePort(int type) {
  const int port = PickedFreePort(type);
  return port > 0 ? port : KernelFreePort(type);
}
}  // namespace

int FreeTcpPort() { return FreePort(SOCK_STREAM); }
int FreeUdpPort() { return FreePort(SOCK_DGRAM); }

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tavitest
