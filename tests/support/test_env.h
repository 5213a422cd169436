// Test fixtures shared by every suite: temporary folders, object prefixes and
// free loopback ports.
#pragma once

#include <string>

namespace tavitest {

// A fresh temporary folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return m_path; }
  std::string File(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// Points XDG_CONFIG_HOME, XDG_RUNTIME_DIR, TAVI_WINDOWS_DIR, TAVI_SYSTEM_DIR,
// TAVI_REGISTRY_DIR at folders inside a fresh TempDir and sets a unique
// TAVI_OBJECT_PREFIX (stem, process id and a counter: "t1234_0_"); restores
// the previous values on destruction.
class IsolatedEnv {
 public:
  IsolatedEnv() : IsolatedEnv("t") {}
  explicit IsolatedEnv(const std::string& stem);
  ~IsolatedEnv();
  IsolatedEnv(const IsolatedEnv&) = delete;
  IsolatedEnv& operator=(const IsolatedEnv&) = delete;
  const TempDir& Dir() const { return m_dir; }
  std::string ConfigDir() const { return m_dir.Path() + "/config"; }
  std::string WindowsDir() const { return m_dir.Path() + "/windows"; }
  std::string RuntimeDir() const { return m_dir.Path() + "/run"; }
  const std::string& Prefix() const { return m_prefix; }

 private:
  TempDir m_dir;
  std::string m_prefix;
  struct Saved;
  Saved* m_saved;
};

// A TCP port on 127.0.0.1 that was free a moment ago, chosen below the kernel's
// ephemeral range so that no client socket elsewhere is handed it meanwhile.
int FreeTcpPort();
// A UDP port on 127.0.0.1 that was free a moment ago.
int FreeUdpPort();

// Writes a whole file; returns false on failure.
bool WriteFile(const std::string& path, const std::string& text);
// Reads a whole file ("" when missing).
std::string ReadFile(const std::string& path);

}  // namespace tavitest
