/*
 * Finds the settings file under the roaming folder, brings older copies of it and its sibling
 * files over, and reads and writes single keys in it. Functions that work on its keys take the
 * path from GetLibCfgPath and open a CIni for that call, so only the path and g_libTunes stay in
 * memory. Start-up order matters: the folder has to exist before a migration can lock a file in
 * it, the settings migration has to run before the path is cached, and LibCfg_WriteDefaults has to
 * come before the getters, which may create the file with a single key.
 */
#include "common/LibCfg.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "common/Ini.h"
#include "common/Utils.h"
#include "platform/file_update.h"
#include "platform/known_folders.h"

namespace fs = std::filesystem;

TLibTunes g_libTunes{};

namespace {

std::mutex g_pathLock;
std::string g_libCfgPath;  // filled once, then fixed

constexpr const char* kDebugLogging = "DEBUG LOGGING";
constexpr const char* kMemoryLogOptions = "MEMORY LOG OPTIONS";
constexpr const char* kLibTunes = "LIB_TUNES";
constexpr const char* kDefaultLogFilePath = "c:\\TaviECAT.log";
// Holds the value with its trailing comment, since ReadValueKey cuts the comment off only after
// the read.
constexpr std::size_t kValueBuffer = 300;

std::string MakerFolder() {
  std::string roaming = plat::RoamingAppDataDir();
  return roaming.empty() ? std::string() : roaming + "/" + kMakerFolder;
}

// A value getter's rules: the key's default text, the result for a value that
// is not a number, and what a missing file gets written and returns.
struct TValueKey {
  const char* section;
  const char* key;
  const char* missingKeyText;
  int notNumberResult;
  // In the four rows below, the leading number of this text equals fileMissingResult, so the call
  // that writes it and the next one that reads it back agree.
  const char* fileMissingText;
  int fileMissingResult;
};

constexpr TValueKey kLogTypeKey{kDebugLogging, "LogType", "1", 0,
                                "1 ;0-File, 1-TraceViewer, 2-TAVRIDE LogViewer, 3-Memory Dump", 1};
constexpr TValueKey kLogLevelKey{
    kDebugLogging, "LogLevel", "0", 0,
    "0 ;0-Disable, 1-Error Only, 2-Command Functions, 3-Get Functions, 4-All Functions", 0};
constexpr TValueKey kErrLogTypeKey{
    kDebugLogging, "ErrLogType", "1", 0,
    "0 ;0-Don't log error, 1-Log only command error, 2-Log get function error also", 0};
constexpr TValueKey kMemorySizeKey{kMemoryLogOptions, "MemorySize(KB)", "2000", 2000, "2000", 2000};

// Reads one key by its row. With "3 ;0-File" in the file, CutAt leaves "3 ", the check and the
// parser both ignore the blank, and the result is 3; "0x10" gives 16. An empty value counts as no
// number.
int ReadValueKey(const TValueKey& k) {
  const std::string path = GetLibCfgPath();
  CIni ini(path);
  if (!FileExists(path.c_str())) {
    ini.SetString(k.section, k.key, k.fileMissingText);
    return k.fileMissingResult;
  }
  char value[kValueBuffer];
  ini.GetStringInto(k.section, k.key, value, sizeof(value) - 1, k.missingKeyText);
  CutAt(value, ";", nullptr, 0);
  if (!IsIntegerText(value, true)) return k.notNumberResult;
  return ParseIntText(value);
}

bool WriteNumber(const char* section, const char* key, const char* format, unsigned value) {
  char text[32];
  std::snprintf(text, sizeof(text), format, value);
  return CIni(GetLibCfgPath()).SetString(section, key, text);
}

// floor keeps the grouping right below zero too: -0.5 s gives -1, where a plain cast would give 0.
std::int64_t WholeSeconds(fs::file_time_type t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Copies src over dst (a file the client library may be writing as well:
// under dst's update lock, replaced whole) and gives it src's modification
// time, as a file copy does. The caller holds dst's update lock.
bool CopyKeepingTime(const fs::path& src, const std::string& dst) {
  std::error_code ec;
  // The time is read before the content: if src changes meanwhile, the copy keeps the earlier time
  // and a later migration can still see src as newer.
  fs::file_time_type mtime = fs::last_write_time(src, ec);
  if (ec) return false;
  std::ifstream in(src, std::ios::binary);
  if (!in) return false;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || plat::ReplaceFileContent(dst, text) != 0) return false;
  // The time is set last, because writing the content stamps the file with the present time.
  fs::last_write_time(dst, mtime, ec);
  return !ec;
}

}  // namespace

std::string GetLibCfgPath() {
  std::lock_guard<std::mutex> guard(g_pathLock);
  // A folder that is not found leaves the cache empty, so the next call tries again.
  if (g_libCfgPath.empty()) {
    std::string folder = MakerFolder();
    if (!folder.empty()) g_libCfgPath = folder + "/" + kLibCfgFileName;
  }
  return g_libCfgPath;
}

void LibCfg_ResetPathCache() {
  std::lock_guard<std::mutex> guard(g_pathLock);
  g_libCfgPath.clear();
}

bool MigrateFile(const std::string& oldPath, const std::string& newPath) {
  std::error_code ec;
  if (oldPath.empty() || newPath.empty() || !fs::is_regular_file(oldPath, ec)) return false;
  // The lock can only be made in an existing folder: the maker's folder is
  // not created here.
  plat::FileUpdateLock lock(newPath);
  if (!lock.IsHeld()) return false;
  if (fs::exists(lock.Target(), ec)) {
    fs::file_time_type tNew = fs::last_write_time(lock.Target(), ec);
    if (ec) return false;
    fs::file_time_type tOld = fs::last_write_time(oldPath, ec);
    // Equal seconds count as up to date: an old file at 10.9 s against a new one at 10.2 s makes
    // no copy, one at 11.0 s does. As a copy keeps the old file's time, a second run finds both
    // equal and stops here.
    if (ec || WholeSeconds(tNew) >= WholeSeconds(tOld)) return false;
  }
  return CopyKeepingTime(oldPath, lock.Target());
}

void MigrateLibCfgIni() {
  {
    // The lock is dropped before the file work. If GetLibCfgPath fills the path meanwhile, it
    // builds the same text from the same folder.
    std::lock_guard<std::mutex> guard(g_pathLock);
    if (!g_libCfgPath.empty()) return;
  }
  const std::string oldPath = plat::WindowsDir() + "/" + kLibCfgFileName;
  const std::string folder = MakerFolder();
  if (!FileExists(oldPath.c_str()) || folder.empty()) return;
  const std::string newPath = folder + "/" + kLibCfgFileName;
  // The result is ignored: no copy is made when the roaming file is already as new, and the path
  // is right in that case as well.
  MigrateFile(oldPath, newPath);
  std::lock_guard<std::mutex> guard(g_pathLock);
  g_libCfgPath = newPath;
}

void MigrateDcSetupIni() {
  const std::string folder = MakerFolder();
  if (folder.empty()) return;
  MigrateFile(plat::WindowsDir() + "/TaviEcatDCSetup.ini", folder + "/TaviEcatDCSetup.ini");
}

void MigrateNetCfgFiles() {
  const std::string folder = MakerFolder();
  if (folder.empty()) return;
  for (int i = 0; i <= 9; ++i) {
    for (int j = 0; j <= 1; ++j) {
      char name[40];
      std::snprintf(name, sizeof(name), "TEcatNetCfg_%d_%d.tec", i, j);
      MigrateFile(plat::SystemDir() + "/" + name, folder + "/" + name);
    }
  }
}

void MakeLibCfgFolder() {
  const std::string folder = MakerFolder();
  if (!folder.empty()) MakeDirTree(folder.c_str());
}

void LoadLibTunes() {
  CIni ini(GetLibCfgPath());
  g_libTunes.DC_Setup_Delay = ini.GetInt(kLibTunes, "DC_Setup_Delay", 4000, 10);
  g_libTunes.EmbeddedMode = ini.GetInt(kLibTunes, "EmbeddedMode", 0, 10) != 0 ? 1 : 0;
  g_libTunes.SimulationMode = ini.GetInt(kLibTunes, "SimulationMode", 0, 10) != 0 ? 1 : 0;
}

int LibCfg_GetLogType() { return ReadValueKey(kLogTypeKey); }
int LibCfg_GetLogLevel() { return ReadValueKey(kLogLevelKey); }
int LibCfg_GetErrLogType() { return ReadValueKey(kErrLogTypeKey); }
std::int32_t LibCfg_GetMemorySizeKB() { return ReadValueKey(kMemorySizeKey); }

bool LibCfg_SetLogType(unsigned value) { return WriteNumber(kDebugLogging, "LogType", "%d", value); }
bool LibCfg_SetLogLevel(unsigned value) { return WriteNumber(kDebugLogging, "LogLevel", "%d", value); }
bool LibCfg_SetMemorySizeKB(unsigned value) {
  return WriteNumber(kMemoryLogOptions, "MemorySize(KB)", "%u", value);
}

bool LibCfg_GetLogFilePath(char* buf, std::size_t size) {
  if (buf == nullptr || size == 0) return false;
  const std::string path = GetLibCfgPath();
  CIni ini(path);
  if (FileExists(path.c_str())) {
    // The text is not cut at ";" here, unlike the numeric keys.
    ini.GetStringInto(kDebugLogging, "LogFilePath", buf, size - 1, kDefaultLogFilePath);
  } else {
    ini.SetString(kDebugLogging, "LogFilePath", kDefaultLogFilePath);
    // Cuts to size - 1 characters and terminates: a size of 5 gives "c:\T". A cut text still
    // returns true.
    std::snprintf(buf, size, "%s", kDefaultLogFilePath);
  }
  return true;
}

bool LibCfg_SetLogFilePath(const char* path) {
  return CIni(GetLibCfgPath()).SetString(kDebugLogging, "LogFilePath", path);
}

std::size_t LibCfg_GetInclude(char* buf, std::size_t size) {
  return CIniExt(GetLibCfgPath()).GetList(kDebugLogging, "Include", buf, size, ",", true);
}

std::size_t LibCfg_GetExclude(char* buf, std::size_t size) {
  return CIniExt(GetLibCfgPath()).GetList(kDebugLogging, "Exclude", buf, size, ",", true);
}

bool LibCfg_WriteDefaults() {
  const std::string path = GetLibCfgPath();
  // A file that exists is left as it is, even if a getter made it with one key. Some values differ
  // from the getters' own fallbacks, such as LogType 3 here and 1 there.
  if (path.empty() || FileExists(path.c_str())) return true;
  struct TDefault {
    const char* section;
    const char* key;
    const char* text;
  };
  static constexpr TDefault kDefaults[] = {
      {kDebugLogging, "LogFilePath", kDefaultLogFilePath},
      {kDebugLogging, "LogType", "3 ;0-File, 1-TraceViewer, 2-TAVRIDE LogViewer, 3-Memory"},
      {kDebugLogging, "LogLevel", "2 ;0-Disable, 1-Error Only, 2-Command Functions, 3-Get Functions, 4-All Functions"},
      {kDebugLogging, "ErrLogType", "0 ;0-Don't log error, 1-Log only command error, 2-Log get function error also"},
      {kDebugLogging, "Include", ""},
      {kDebugLogging, "Exclude", ""},
      {kMemoryLogOptions, "MemorySize(KB)", "40000"},
      {kLibTunes, "DC_Setup_Delay", "4000"},
      {kLibTunes, "EmbeddedMode", "0"},
      {kLibTunes, "SimulationMode", "0"},
      {"CONTROL_MSG_COMM", "LOCAL_IP", "192.168.1.253"},
      {"CONTROL_MSG_COMM", "DAEMON_IP", "192.168.1.253"},
      {"CONTROL_MSG_COMM", "DAEMON_PORT_L", "55000"},
      {"CONTROL_MSG_COMM", "DAEMON_PORT_M", "5000"},
      {"CONTROL_MSG_COMM", "RX_TIMEOUT_L", "3000"},
      {"CONTROL_MSG_COMM", "RX_TIMEOUT_M", "2000"},
      {"CONTROL_MSG_COMM", "COMM_RETRY_NUM", "0"},
      {"IO_MSG_COMM", "MASTER_IP", "192.168.1.100 ; IP Address of a Start Device"},
      {"IO_MSG_COMM", "IN_PORT", "35040"},
      {"IO_MSG_COMM", "OUT_PORT", "35041"},
  };
  CIni ini(path);
  // Each call is a write of its own; the first creates the file, and the table order becomes the
  // order in the file.
  for (const TDefault& d : kDefaults) ini.SetString(d.section, d.key, d.text);
  return true;
}

bool LibCfg_GetFileTime(TFileTime* pTime) {
  if (pTime == nullptr) return false;
  const std::string path = GetLibCfgPath();
  std::error_code ec;
  if (path.empty() || !fs::is_regular_file(path, ec)) return false;
  if (!std::ifstream(path, std::ios::binary)) return false;
  fs::file_time_type t = fs::last_write_time(path, ec);
  if (ec) return false;
  *pTime = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return true;
}

bool LibCfg_IsChanged(TFileTime* pSaved) {
  TFileTime now = 0;
  // Any difference counts, also an older time, since a migrated copy keeps its source's time.
  // While the file is missing *pSaved stays, so a file that returns with the same time is not
  // reported.
  if (pSaved == nullptr || !LibCfg_GetFileTime(&now) || now == *pSaved) return false;
  *pSaved = now;
  return true;
}
