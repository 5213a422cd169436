// Start-up diagnostics objects: the temporary debug log (CTempDbgLog, its
// configuration in "c:\\TEcatTempDbgCfg.ini", i.e. the user's configuration
// folder) and the memory log (CMemLog), a ring of text lines in the named
// shared memory "TECAT_MEMLOG_PRNBUF" guarded by the named mutex
// "TaviECAT_SDK_MEMLOG_MUTEX", shared by several processes.
//
// The program builds both with DbgObjects_Construct before the device records
// and the application object, and destroys them with DbgObjects_Destroy after
// the application's shut-down.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/named_mutex.h"
#include "platform/shared_memory.h"

constexpr const char* kMemLogMappingName = "TECAT_MEMLOG_PRNBUF";
constexpr const char* kMemLogMutexName = "TaviECAT_SDK_MEMLOG_MUTEX";
constexpr const char* kTempDbgCfgPath = "c:\\TEcatTempDbgCfg.ini";
constexpr const char* kTempDbgDefaultLog = "c:\\TecatTempDbg.log";

// The start of the memory-log mapping; little-endian; the ring's bytes follow.
#pragma pack(push, 1)
struct TMemLogHeader {
  std::uint64_t nCapacity;  // ring bytes: the mapping's size minus 28
  std::uint64_t nTotal;     // bytes appended since last emptied; write position = nTotal % nCapacity
  std::uint64_t nReserved;  // zero
  std::uint32_t nFlags;     // MEMLOG_DUMPING while a dump copies the ring
};
#pragma pack(pop)
static_assert(sizeof(TMemLogHeader) == 28);
static_assert(offsetof(TMemLogHeader, nCapacity) == 0);
static_assert(offsetof(TMemLogHeader, nTotal) == 8);
static_assert(offsetof(TMemLogHeader, nReserved) == 16);
static_assert(offsetof(TMemLogHeader, nFlags) == 24);

constexpr std::uint32_t MEMLOG_DUMPING = 0x1;
// The memory log's re-create signal in device 0's image flags word.
constexpr std::uint32_t MEMLOG_RECREATE_FLAG = 0x400;
// Sizes accepted for the mapping: more than the header, at most the cap.
constexpr std::uint64_t kMemLogMaxBytes = 256ull * 1000 * 1000;
constexpr std::uint32_t kMemLogLockTimeoutMs = 1000;
constexpr std::uint32_t kMemLogRecreateTimeoutMs = 5000;

// The memory-log size in bytes for a MemorySize(KB) setting, or 0 when it is
// refused (not larger than the header, or above kMemLogMaxBytes).
std::uint64_t MemLogSizeFromKB(std::int64_t sizeKB);

// Where the re-create flag lives: the daemon core registers a function that
// gives device 0's image flags word (null when the image cannot be had). The
// word is changed with atomic operations.
using TFlagsWordAccess = std::uint32_t* (*)();
void MemLog_SetFlagsWordAccess(TFlagsWordAccess access);

// Threads of one process may append while another closes or re-creates the
// view: appends take the view lock shared (and drop their line while the view
// is being rebuilt), the other operations take it exclusively. The named mutex
// serialises the processes.
class CMemLog {
 public:
  CMemLog();  // opens (or creates) the named mutex
  ~CMemLog();
  CMemLog(const CMemLog&) = delete;
  CMemLog& operator=(const CMemLog&) = delete;

  bool Lock();
  void Unlock();
  bool IsOpen() const { return m_pView != nullptr; }
  std::uint64_t Capacity() const { return m_nCapacity; }

  // Creator side: a new mapping of size bytes (zeroed, capacity size - 28).
  // False when the size is refused or no mapping could be made in 5 s.
  bool Create(std::uint64_t size);
  // Writer side: maps the existing mapping of that size. False when none exists.
  bool Open(std::uint64_t size);
  bool Close(bool lock);
  // Makes the other holders let go of the mapping (up to 5 s). The named mutex
  // is not held while waiting, so that they can close under it.
  bool Recreate();
  void SetRecreateFlag(bool on);
  bool IsRecreateFlag() const;
  void CloseIfRecreating();

  // Appends the line's bytes to the ring (dropped while a dump runs).
  void Append(const char* line, int trace);
  // Writes the ring's text oldest first to the file (appending) and empties it.
  bool DumpToFile(const char* path);
  // Dumps to "<folder>/<title>_Daemon_YYMMDD_HHMMSS.<ext>" of LogFilePath.
  bool DumpToLogFile();

  // The mapped header (null when closed), for readers of the ring.
  const TMemLogHeader* Header() const { return m_pView; }

 private:
  int OpenMapping(std::uint64_t size, bool* pCreated);
  void CloseView(bool lock);
  void RecreateView();
  std::uint64_t RingCapacity() const;

  std::shared_mutex m_viewLock;

  TMemLogHeader* m_pView = nullptr;
  std::uint64_t m_nCapacity = 0;
  std::unique_ptr<plat::SharedMemory> m_pMapping;
  plat::NamedMutex m_mutex;
};

// Per-axis record of the temporary debug log.
struct TSenStopLog {
  std::uint16_t nAxis;
  std::uint8_t nValue1;
  std::uint8_t nValue2;
};
static_assert(sizeof(TSenStopLog) == 4);

class CTempDbgLog {
 public:
  CTempDbgLog();  // default path, then LoadConfig
  CTempDbgLog(const CTempDbgLog&) = delete;
  CTempDbgLog& operator=(const CTempDbgLog&) = delete;

  // [GENERAL] FilePath and IsLogEnable, [LIN_MOTOR_DBG] LinMotAxis; empties the entries.
  void LoadConfig();
  bool HasAxis(std::uint32_t axis) const;
  TSenStopLog FindEntry(std::uint32_t axis) const;
  // When enabled: the text (at most 4095 characters) appended to the hourly file.
  void WriteFile(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // When enabled: "[hh:mm:ss.mmm] text" appended to the hourly file.
  void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));

  bool IsEnabled() const { return m_isEnabled; }
  std::uint32_t Axis() const { return m_nAxis; }
  const std::string& FilePath() const { return m_filePath; }
  std::vector<TSenStopLog>& Entries() { return m_entries; }
  // The file a write made now goes to ("" when the path gives none).
  std::string CurrentFileName() const;
  // Takes one pointer and does nothing (a member the shared diagnostics keep
  // for their other users).
  void Reserved(const void* pArg);

 private:
  void WriteText(const char* text);
  // Formats the text (cut to 4095 characters), stamped with the local time
  // when asked for, and writes it.
  void WriteTextV(bool bStamped, const char* format, va_list ap);

  std::string m_filePath;
  std::vector<TSenStopLog> m_entries;
  std::mutex m_lock;
  std::atomic<bool> m_isEnabled{false};   // read by writers without the lock
  std::atomic<std::uint32_t> m_nAxis{0};
};

// The process's two objects; null outside DbgObjects_Construct .. DbgObjects_Destroy.
extern CTempDbgLog* g_tempDbgLog;
extern CMemLog* g_memLog;
void DbgObjects_Construct();
void DbgObjects_Destroy();
