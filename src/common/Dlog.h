// The debug log: timestamped lines to one of four targets (file, debugger
// output, log-viewer connection, memory log), function-trace records, and the
// accessors of the client library's logging keys.
//
// The daemon runs with target 1 (debugger output, plat::DebugOutput) and never
// loads the log settings. Every writer may be called from any thread: a line
// is formatted on the caller's stack (bounded at kDlogLineSize) and the
// target's write holds g_dlogSettings.lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

constexpr int kDlogLineSize = 1024;
constexpr int kDlogPathSize = 260;
constexpr int kDlogListSize = 4096;

enum : std::uint8_t {
  DLOG_TYPE_FILE = 0,
  DLOG_TYPE_DEBUGGER = 1,
  DLOG_TYPE_VIEWER = 2,
  DLOG_TYPE_MEMORY = 3,
};

enum : std::uint8_t {
  DLOG_LEVEL_OFF = 0,
  DLOG_LEVEL_ERRORS = 1,
  DLOG_LEVEL_COMMANDS = 2,
  DLOG_LEVEL_GETTERS = 3,
  DLOG_LEVEL_ALL = 4,
};

struct TDlogSettings {
  std::recursive_mutex lock;               // every target write; LogFilePath, lists
  std::atomic<std::uint8_t> LogType{DLOG_TYPE_DEBUGGER};
  std::atomic<std::uint8_t> LogLevel{0};
  std::atomic<std::uint8_t> ErrLogType{0};
  std::atomic<int> hPipe{-1};              // the viewer connection, -1 when none
  char LogFilePath[kDlogPathSize] = {};
  char Include[kDlogListSize] = {};        // list form
  char Exclude[kDlogListSize] = {};        // list form
  std::int32_t MemorySizeKB = 0;
};

extern TDlogSettings g_dlogSettings;

bool Dlog_Init();
// Closes the viewer connection and joins the connect thread.
bool Dlog_Exit();

void Dlog_Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Dlog_PrintLevel(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Reloads the settings from the settings file and opens the selected target.
bool Dlog_LoadSettings(bool create);
bool Dlog_IsCfgChanged();

// The client library's logging keys (the running log is not changed).
// Invalid arguments give *pErr = ERR_SETTING_INVALID_ARG and false.
bool Dlog_SetLogFilePath(const char* path, int* pErr = nullptr);
bool Dlog_GetLogFilePath(char* buf, int size, int* pErr = nullptr);
bool Dlog_WriteLogType(int type, int* pErr = nullptr);
int Dlog_ReadLogType();
bool Dlog_WriteLogLevel(int level, int* pErr = nullptr);
int Dlog_ReadLogLevel();

bool Dlog_IsIncluded(const char* funcName);
bool Dlog_IsExcluded(const char* funcName);

// The targets (the trace flag is passed through; no target acts on it).
void Dlog_WriteFile(const char* line, int trace);
void Dlog_WriteTrace(const char* line, int trace);
void Dlog_WritePipe(const char* line, int trace);
void Dlog_WriteMemLog(const char* line, int trace);

// The log file a line written now goes to ("" when LogFilePath gives none).
std::string Dlog_CurrentLogFileName();

// The log viewer's socket path ("$XDG_RUNTIME_DIR/<prefix>TaviECAT_LogViewer").
std::string Dlog_ViewerPath();
// Bounded waits of the viewer connection.
constexpr std::uint32_t kDlogViewerIoTimeoutMs = 200;
int Dlog_StartPipeConnect();
int Dlog_ClosePipe();

// ---- function-trace records ----
struct TTraceRec {
  std::uint8_t Live;      // lines are written as they are made
  std::uint8_t Excluded;  // never flushed
  std::uint8_t Level;     // 2 command, 3 get, 4 all functions
  std::int32_t Seq;
  char FuncName[128];
  char Text[kDlogLineSize];
};

TTraceRec* TraceRec_New(int level, const char* funcName);
void TraceRec_Print(TTraceRec* pRec, const char* format, ...) __attribute__((format(printf, 2, 3)));
void TraceRec_Enter(TTraceRec* pRec, const char* format, ...) __attribute__((format(printf, 2, 3)));
void TraceRec_Param(TTraceRec* pRec, const char* format, ...) __attribute__((format(printf, 2, 3)));
void TraceRec_Exit(TTraceRec* pRec, const char* format, ...) __attribute__((format(printf, 2, 3)));
void TraceRec_Append(TTraceRec* pRec, const char* text);
void TraceRec_FlushBuffer(TTraceRec* pRec);
// Flushes the buffered text on failure (by ErrLogType), then frees the record.
void TraceRec_End(TTraceRec* pRec, bool failed);
