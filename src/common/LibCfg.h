// The client library's settings file "TaviEcatLibCfg.ini": its location under
// the roaming folder ("<roaming>/TAVRIDE/TaviEcatLibCfg.ini"), its migration
// from the Windows folder, the [LIB_TUNES] values and the keys of
// [DEBUG LOGGING] and [MEMORY LOG OPTIONS].
//
// The path is filled during start-up (MigrateLibCfgIni or the first
// GetLibCfgPath) and then stays; reading it is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct TLibTunes {
  std::int32_t DC_Setup_Delay;   // default 4000 (not used by the daemon)
  std::uint8_t EmbeddedMode;     // 0 or 1 (not used by the daemon)
  std::uint8_t SimulationMode;   // 0 or 1: the initial run mode (1 SIMULATION)
  std::uint8_t aReserved[2];
};
static_assert(sizeof(TLibTunes) == 8);

extern TLibTunes g_libTunes;

constexpr const char* kLibCfgFileName = "TaviEcatLibCfg.ini";
constexpr const char* kMakerFolder = "TAVRIDE";

// The cached settings-file path; built on first use; "" when the roaming
// folder cannot be found.
std::string GetLibCfgPath();
// Copies the Windows folder's copy when the roaming copy is missing or older
// (whole seconds), keeping the modification time; creates no folder. Caches
// the path when an older copy exists. Does nothing once the path is cached.
void MigrateLibCfgIni();
// Fills g_libTunes from [LIB_TUNES] (defaults for a missing file or key).
void LoadLibTunes();
// Forgets the cached path (tests that change the folders between cases).
void LibCfg_ResetPathCache();

// [DEBUG LOGGING] and [MEMORY LOG OPTIONS]. With the file present a value is
// read up to any ";" comment; a non-number gives the fallback. With the file
// missing the getter writes the key with its commented default.
int LibCfg_GetLogType();
bool LibCfg_SetLogType(unsigned value);
int LibCfg_GetLogLevel();
bool LibCfg_SetLogLevel(unsigned value);
int LibCfg_GetErrLogType();
bool LibCfg_GetLogFilePath(char* buf, std::size_t size);
bool LibCfg_SetLogFilePath(const char* path);
// Include / Exclude split at "," with each name trimmed, in list form.
std::size_t LibCfg_GetInclude(char* buf, std::size_t size);
std::size_t LibCfg_GetExclude(char* buf, std::size_t size);
std::int32_t LibCfg_GetMemorySizeKB();
bool LibCfg_SetMemorySizeKB(unsigned value);
// Writes the complete default file when none exists; true either way.
bool LibCfg_WriteDefaults();

// Last-write time of the settings file (an opaque stamp in nanoseconds; 0 unknown).
using TFileTime = std::int64_t;
bool LibCfg_GetFileTime(TFileTime* pTime);
// True once after each change of the last-write time (*pSaved is updated).
bool LibCfg_IsChanged(TFileTime* pSaved);

// Creates "<roaming>/TAVRIDE/" when it is missing or empty.
void MakeLibCfgFolder();
// The same migration for "TaviEcatDCSetup.ini" and the twenty
// "TEcatNetCfg_%d_%d.tec" files (older copies in the system folder).
void MigrateDcSetupIni();
void MigrateNetCfgFiles();

// One migration step (exposed for tests): copies oldPath over newPath when
// newPath is missing or older in whole seconds; keeps the modification time.
// True when a copy was made.
bool MigrateFile(const std::string& oldPath, const std::string& newPath);
