/*
 * Formats log lines and sends each to the one target the settings select: hourly file, debugger
 * output, viewer connection or shared-memory ring. Settings are loaded into one shared structure
 * whose recursive lock also serialises the targets, while its level and type are atomics read
 * without it. A background thread makes the viewer connection and hands it over through that
 * structure, so a writer never waits for connecting. Trace records collect a function's lines and
 * write them at once when live, or at the end if the function failed.
 */
#include "common/Dlog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "common/CommonErrors.h"
#include "common/DbgObjects.h"
#include "common/LibCfg.h"
#include "common/Utils.h"
#include "common/ViewerLink.h"
#include "platform/clock.h"
#include "platform/debug_output.h"

TDlogSettings g_dlogSettings;

namespace {

constexpr std::uint32_t kViewerRetryMs = 10;
constexpr std::uint32_t kClosePipeWaitMs = 100;

TFileTime g_libCfgLastWrite = 0;        // guarded by g_dlogSettings.lock
std::atomic<std::int32_t> g_traceSeq{1};
std::atomic<bool> g_pipeThreadRunning{false};
// Checked by the connect thread before each attempt and once more after connecting. Whoever raises
// it lowers it again, or the next start does.
std::atomic<bool> g_pipeThreadStop{false};

// The connect thread object. A thread still there when the process ends (a
// viewer target without Dlog_Exit) is stopped and joined, never destroyed
// while joinable. Defined after everything the thread uses, so it goes first.
struct TPipeThread {
  std::mutex lock;  // guards thread; never held together with g_dlogSettings.lock
  std::thread thread;
  ~TPipeThread() {
    g_pipeThreadStop.store(true);
    if (thread.joinable()) thread.join();
  }
};
TPipeThread g_pipeThread;

// Appends formatted text to a fixed line, cut so that the line with its
// terminator stays within its size.
class TLineBuilder {
 public:
  TLineBuilder(char* buf, std::size_t size) : m_buf(buf), m_size(size) { m_buf[0] = '\0'; }
  void Add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, format);
    AddV(format, ap);
    va_end(ap);
  }
  void AddV(const char* format, va_list ap) {
    // One byte is always kept for the terminator; a full line ignores further text.
    if (m_len + 1 >= m_size) return;
    int n = std::vsnprintf(m_buf + m_len, m_size - m_len, format, ap);
    // vsnprintf returns the length it wanted, not what it stored. With size 10 and 6 characters
    // present, a text of 8 stores 3 and returns 8; the minimum sets the length to 9 instead of 14.
    // A negative result adds nothing.
    if (n > 0) m_len = std::min(m_size - 1, m_len + static_cast<std::size_t>(n));
  }

 private:
  char* m_buf;
  std::size_t m_size;
  std::size_t m_len = 0;
};

void AddTimePrefix(TLineBuilder& b) {
  plat::LocalTime t = plat::GetLocalTime();
  b.Add("[%02d:%02d:%02d:%03d] ", t.hour, t.minute, t.second, t.millisecond);
}

void WriteToTarget(const char* line, int trace) {
  // The type is read without the lock, so a line that races with a settings change may still go to
  // the former target. Each target function does its own locking.
  switch (g_dlogSettings.LogType.load(std::memory_order_relaxed)) {
    case DLOG_TYPE_FILE: Dlog_WriteFile(line, trace); break;
    case DLOG_TYPE_DEBUGGER: Dlog_WriteTrace(line, trace); break;
    case DLOG_TYPE_VIEWER: Dlog_WritePipe(line, trace); break;
    case DLOG_TYPE_MEMORY: Dlog_WriteMemLog(line, trace); break;
    default: break;  // any other type writes nowhere
  }
}

// A stored setting that does not fit the 8-bit field writes nowhere (255).
std::uint8_t ToSetting(int value) { return (value < 0 || value > 255) ? 255 : static_cast<std::uint8_t>(value); }

bool InList(const char* list, const char* name) {
  if (name == nullptr) return false;
  std::lock_guard<std::recursive_mutex> guard(g_dlogSettings.lock);
  // The list is a run of terminated strings closed by an empty one, so a zeroed list matches
  // nothing. Each entry is copied because TrimBlanks edits in place; the comparison is exact,
  // including case.
  for (const char* s = list; *s != '\0'; s += std::strlen(s) + 1) {
    char entry[kDlogListSize];
    std::snprintf(entry, sizeof(entry), "%s", s);
    TrimBlanks(entry);
    if (std::strcmp(entry, name) == 0) return true;
  }
  return false;
}

void PipeConnectThread(std::string path) {
  while (g_dlogSettings.hPipe.load() < 0 && !g_pipeThreadStop.load()) {
    int fd = viewerlink::Connect(path, kDlogViewerIoTimeoutMs);
    if (fd >= 0) {
      std::lock_guard<std::recursive_mutex> guard(g_dlogSettings.lock);
      // Checked again under the lock because connecting takes time. Without it a connection could
      // be handed over after the stop that was meant to prevent it.
      if (g_pipeThreadStop.load()) {
        viewerlink::Close(fd);  // a stop came while we connected
      } else {
        g_dlogSettings.hPipe.store(fd);
      }
      break;
    }
    plat::SleepMs(kViewerRetryMs);
  }
  // Must stay the last step: Dlog_StartPipeConnect joins a thread with this flag cleared while it
  // holds g_pipeThread.lock, and relies on that join not waiting.
  g_pipeThreadRunning.store(false);
}

void ClosePipeLocked() {
  // The caller holds g_dlogSettings.lock. Exchanging the descriptor for -1 makes sure that it is
  // closed once, even if this is called again.
  int fd = g_dlogSettings.hPipe.exchange(-1);
  viewerlink::Close(fd);
}

// Waits for the connect thread to end and joins it. The join holds no lock:
// the thread may still need g_dlogSettings.lock to hand over its connection,
// and the writer holding that lock must not wait for us meanwhile.
void JoinPipeThread() {
  std::thread ending;
  {
    std::lock_guard<std::mutex> guard(g_pipeThread.lock);
    // Moving the thread out gives it to one caller; a second one finds nothing joinable and
    // returns.
    ending = std::move(g_pipeThread.thread);
  }
  if (ending.joinable()) ending.join();
}

}  // namespace

bool Dlog_Init() {
  std::lock_guard<std::recursive_mutex> guard(g_dlogSettings.lock);
  g_dlogSettings.LogType.store(DLOG_TYPE_DEBUGGER);
  g_dlogSettings.LogLevel.store(0);
  g_dlogSettings.ErrLogType.store(0);
  // A viewer connection belongs to the former settings and is dropped with them.
  ClosePipeLocked();
  std::memset(g_dlogSettings.LogFilePath, 0, sizeof(g_dlogSettings.LogFilePath));
  std::memset(g_dlogSettings.Include, 0, sizeof(g_dlogSettings.Include));
  std::memset(g_dlogSettings.Exclude, 0, sizeof(g_dlogSettings.Exclude));
  g_dlogSettings.MemorySizeKB = 0;
  g_libCfgLastWrite = 0;
  return true;
}

bool Dlog_Exit() {
  Dlog_ClosePipe();
  // The connect thread is joined before anything it uses goes away.
  g_pipeThreadStop.store(true);
  JoinPipeThread();
  g_pipeThreadStop.store(false);
  std::lock_guard<std::recursive_mutex> guard(g_dlogSettings.lock);
  // Takes care of a connection that the thread handed over just before it saw the stop.
  ClosePipeLocked();
  return true;
}

namespace {
// Writes one line: the local time first when asked for, then format with ap.
void PrintLineV(bool withTime, const char* format, va_list ap) {
  char line[kDlogLineSize];
  TLineBuilder b(line, sizeof(line));
  if (withTime) AddTimePrefix(b);
  b.AddV(format, ap);
  WriteToTarget(line, 0);
}
}  // namespace

void Dlog_Print(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  // No level is tested here: this line is written even at LogLevel 0, unlike those of
  // Dlog_PrintLevel.
  PrintLineV(true, format, ap);
  va_end(ap);
}

void Dlog_PrintLevel(int level, const char* format, ...) {
  int current = g_dlogSettings.LogLevel.load();
  // Level 0 switches these lines off altogether. With LogLevel 2, a line of level 2 is written and
  // one of level 3 is not. They carry no time.
  if (current == 0 || current < level) return;
  va_list ap;
  va_start(ap, format);
  PrintLineV(false, format, ap);
  va_end(ap);
}

// ---- targets ---------------------------------------------------------------

void Dlog_WriteTrace(const char* line, int /*trace*/) {
  if (line == nullptr) return;
  std::lock_guard<std::recursive_mutex> guard(g_dlogSettings.lock);
  plat::DebugOutput(line);
}

std::string Dlog_CurrentLogFileName() {
  std::string path;
  {
    // Taken a second time when Dlog_WriteFile calls this with the lock held, which works because
    // the mutex is recursive.
    std::lock_guard<std::recursive_mutex> guard(g_dlogSettings.lock);
    path = g_dlogSettings.LogFilePath;
  }
  return StampedFileName(path, "_Daemon_", false);
}

void Dlog_WriteFile(const char* line, int /*trace*/) {
  if (line == nullptr) return;
  std::lock_guard<std::recursive_mutex> guard(g_dlogSettings.lock);
  const std::string name = Dlog_CurrentLogFileName();
  // An empty name means that the path setting gives no file; the line is dropped.
  if (!name.empty()) AppendTextToFile(name, line);
}

void Dlog_WritePipe(const char* line, int /*trace*/) {
  if (line == nullptr) return;
  {
    // Held over both the send and the answer, so that lines of several threads cannot mix and each
    // answer belongs to its own line. The cost is that other loggers wait for a slow viewer up to
    // the two time limits.
    std::lock_guard<std::recursive_mutex> guard(g_dlogSettings.lock);
    const int fd = g_dlogSettings.hPipe.load();
    if (fd >= 0) {
      // The line goes with its terminator; the viewer answers each with one
      // byte. Both waits are bounded; a viewer that fails either is dropped.
      if (!viewerlink::SendAll(fd, line, std::strlen(line) + 1, kDlogViewerIoTimeoutMs) ||
          !viewerlink::ReadAck(fd, kDlogViewerIoTimeoutMs)) {
        // The failed line is not sent again; the next one finds no connection and starts a new
        // attempt.
        ClosePipeLocked();
      }
      return;
    }
  }
  // Called after the block has released the settings lock, since starting takes g_pipeThread.lock
  // and the two are never held together.
  Dlog_StartPipeConnect();  // not connected: the line is dropped
}

void Dlog_WriteMemLog(const char* line, int trace) {
  if (line == nullptr) return;
  // Also keeps g_memLog alive during the append, as DbgObjects_Destroy clears the pointer under
  // this lock before deleting.
  std::lock_guard<std::recursive_mutex> guard(g_dlogSettings.lock);
  if (g_memLog != nullptr) g_memLog->Append(line, trace);
}

// ---- viewer connection -----------------------------------------------------

std::string Dlog_ViewerPath() { return viewerlink::ViewerPath(); }

int Dlog_StartPipeConnect() {
  // The result is 1 on every path, also without a viewer path or a thread, so it says nothing
  // about a connection.
  if (g_dlogSettings.hPipe.load() >= 0) return 1;
  std::lock_guard<std::mutex> guard(g_pipeThread.lock);
  if (g_pipeThreadRunning.load()) return 1;
  // The last one has ended (its flag is cleared as its final step): the join
  // returns at once.
  if (g_pipeThread.thread.joinable()) g_pipeThread.thread.join();
  std::string path = Dlog_ViewerPath();
  if (path.empty()) return 1;
  g_pipeThreadStop.store(false);
  // Set before the thread exists: a thread that ended quickly could otherwise clear the flag
  // first, and it would then stay set and block later starts.
  g_pipeThreadRunning.store(true);
  try {
    g_pipeThread.thread = std::thread(PipeConnectThread, std::move(path));
  } catch (...) {
    // Creating a thread can throw. Logging goes on without a viewer, and the cleared flag lets a
    // later line try again.
    g_pipeThreadRunning.store(false);
  }
  return 1;
}

int Dlog_ClosePipe() {
  // Without a connection there may be an attempt under way. It gets up to 100 ms to end and is
  // joined only if it did, so the wait stays bounded; one still busy is left for Dlog_Exit or a
  // later start to join.
  if (g_dlogSettings.hPipe.load() < 0) {
    g_pipeThreadStop.store(true);
    std::uint32_t start = GetTickMs();
    while (g_pipeThreadRunning.load() && !IsTimeOut(start, kClosePipeWaitMs)) plat::SleepMs(1);
    if (!g_pipeThreadRunning.load()) JoinPipeThread();
    g_pipeThreadStop.store(false);
  }
  std::lock_guard<std::recursive_mutex> guard(g_dlogSettings.lock);
  // Also closes a connection made during the wait above.
  ClosePipeLocked();
  return 1;
}

// ---- settings --------------------------------------------------------------

bool Dlog_LoadSettings(bool create) {
  // Defaults come first, so the reads below find a configuration to read.
  LibCfg_WriteDefaults();
  char path[kDlogPathSize];
  LibCfg_GetLogFilePath(path, sizeof(path));
  // Kept in locals, so the decisions below rest on the values just read even if another thread
  // changes the shared settings.
  const std::uint8_t type = ToSetting(LibCfg_GetLogType());
  const std::uint8_t level = ToSetting(LibCfg_GetLogLevel());
  const std::uint8_t errType = ToSetting(LibCfg_GetErrLogType());
  const std::int32_t memKB = LibCfg_GetMemorySizeKB();
  {
    std::lock_guard<std::recursive_mutex> guard(g_dlogSettings.lock);
    std::snprintf(g_dlogSettings.LogFilePath, sizeof(g_dlogSettings.LogFilePath), "%s", path);
    LibCfg_GetInclude(g_dlogSettings.Include, sizeof(g_dlogSettings.Include));
    LibCfg_GetExclude(g_dlogSettings.Exclude, sizeof(g_dlogSettings.Exclude));
    g_dlogSettings.MemorySizeKB = memKB;
    g_dlogSettings.LogType.store(type);
    g_dlogSettings.LogLevel.store(level);
    g_dlogSettings.ErrLogType.store(errType);
  }
  // Connecting starts now; otherwise the first line written would start it and be lost.
  if (type == DLOG_TYPE_VIEWER && level != 0 && g_dlogSettings.hPipe.load() < 0) Dlog_StartPipeConnect();
  if (g_memLog == nullptr) return true;
  // With another target or logging off, the mapping is released so that this process does not hold
  // up one that wants to re-create it.
  if (type != DLOG_TYPE_MEMORY || level == 0) {
    g_memLog->Close(true);
    return true;
  }
  const std::uint64_t size = MemLogSizeFromKB(memKB);
  if (size == 0) {
    plat::DebugOutput("Memory log: MemorySize(KB) " + std::to_string(memKB) + " refused; memory log closed\n");
    g_memLog->Close(true);
    return true;
  }
  // Capacity is the mapped size with the header, so it compares directly with size, and is 0 when
  // closed. A creator therefore asks others to let go even when it holds no mapping itself; a
  // writer only closes its own.
  if (size != g_memLog->Capacity()) {
    if (create) {
      g_memLog->Recreate();
    } else {
      g_memLog->Close(true);
    }
  }
  // A mapping already open at the right size is kept with its text. A failed Create or Open does
  // not change the result; IsOpen shows it.
  if (!g_memLog->IsOpen()) {
    if (create) {
      g_memLog->Create(size);
    } else {
      g_memLog->Open(size);
    }
  }
  return true;
}

bool Dlog_IsCfgChanged() {
  std::lock_guard<std::recursive_mutex> guard(g_dlogSettings.lock);
  // The remembered write time is passed by address and shared by all callers, hence the lock.
  return LibCfg_IsChanged(&g_libCfgLastWrite);
}

// ---- accessors of the client library's keys --------------------------------

namespace {
// Returns false so that a caller can report the error and leave in one statement.
bool Invalid(int* pErr) {
  if (pErr != nullptr) *pErr = ERR_SETTING_INVALID_ARG;
  return false;
}
void Clear(int* pErr) {
  if (pErr != nullptr) *pErr = 0;
}
}  // namespace

bool Dlog_SetLogFilePath(const char* path, int* pErr) {
  Clear(pErr);
  if (path == nullptr || *path == '\0') return Invalid(pErr);
  // False with *pErr still 0 means that the argument was accepted but the LibCfg call returned
  // false. The running settings change only with the next Dlog_LoadSettings.
  return LibCfg_SetLogFilePath(path);
}

bool Dlog_GetLogFilePath(char* buf, int size, int* pErr) {
  Clear(pErr);
  if (buf == nullptr || size <= 0) return Invalid(pErr);
  LibCfg_GetLogFilePath(buf, static_cast<std::size_t>(size));
  return true;
}

bool Dlog_WriteLogType(int type, int* pErr) {
  Clear(pErr);
  if (type < 0 || type > 3) return Invalid(pErr);
  return LibCfg_SetLogType(static_cast<unsigned>(type));
}

int Dlog_ReadLogType() { return LibCfg_GetLogType(); }

bool Dlog_WriteLogLevel(int level, int* pErr) {
  Clear(pErr);
  if (level < 0 || level > 4) return Invalid(pErr);
  return LibCfg_SetLogLevel(static_cast<unsigned>(level));
}

int Dlog_ReadLogLevel() { return LibCfg_GetLogLevel(); }

bool Dlog_IsIncluded(const char* funcName) { return InList(g_dlogSettings.Include, funcName); }
bool Dlog_IsExcluded(const char* funcName) { return InList(g_dlogSettings.Exclude, funcName); }

// ---- function-trace records ------------------------------------------------

TTraceRec* TraceRec_New(int level, const char* funcName) {
  // Null is a normal result, for logging switched off or no memory; the other TraceRec functions
  // accept it and do nothing.
  const int current = g_dlogSettings.LogLevel.load();
  if (current == 0) return nullptr;
  auto* pRec = new (std::nothrow) TTraceRec{};
  if (pRec == nullptr) return nullptr;
  pRec->Seq = g_traceSeq.fetch_add(1);
  pRec->Level = static_cast<std::uint8_t>(level);
  pRec->Excluded = Dlog_IsExcluded(funcName) ? 1 : 0;
  // Within the level, a function is live unless excluded; above it, only if included. With
  // LogLevel 2, an excluded function of level 1 is not live, while an included one of level 3 is,
  // even if it is on both lists.
  const bool live = level <= current ? pRec->Excluded == 0 : Dlog_IsIncluded(funcName);
  pRec->Live = live ? 1 : 0;
  std::snprintf(pRec->FuncName, sizeof(pRec->FuncName), "%s", funcName != nullptr ? funcName : "");
  return pRec;
}

namespace {
// The level is read for each line, so switching logging off also silences records that already
// exist.
bool TraceActive(const TTraceRec* pRec) { return pRec != nullptr && g_dlogSettings.LogLevel.load() != 0; }

// What a trace line begins with.
enum class TraceLine { Print, Enter, Param, Exit };

// Builds one line of a trace record from format with ap, appends it to the
// record's text and, when the record is live, writes it.
void TraceLineV(TTraceRec* pRec, TraceLine kind, const char* format, va_list ap) {
  char line[kDlogLineSize];
  TLineBuilder b(line, sizeof(line));
  switch (kind) {
    case TraceLine::Print: break;
    case TraceLine::Enter: {
      // The caller's text is formatted apart so that the line break can follow it. The other kinds
      // add no line break of their own.
      char text[kDlogLineSize];
      TLineBuilder t(text, sizeof(text));
      t.AddV(format, ap);
      AddTimePrefix(b);
      b.Add("<%09d> <ENTER> %s\n", pRec->Seq, text);
      break;
    }
    case TraceLine::Param: b.Add("   <%09d>  ", pRec->Seq); break;
    case TraceLine::Exit:
      AddTimePrefix(b);
      b.Add("<%09d> <EXIT > %s(): ", pRec->Seq, pRec->FuncName);
      break;
  }
  // Enter has already consumed ap, and a va_list must not be read a second time.
  if (kind != TraceLine::Enter) b.AddV(format, ap);
  // Done for records that are not live too: it is this text that TraceRec_End writes when the
  // function fails.
  TraceRec_Append(pRec, line);
  if (pRec->Live != 0) WriteToTarget(line, kind == TraceLine::Print ? 0 : 1);
}
}  // namespace

void TraceRec_Print(TTraceRec* pRec, const char* format, ...) {
  if (!TraceActive(pRec)) return;
  va_list ap;
  va_start(ap, format);
  TraceLineV(pRec, TraceLine::Print, format, ap);
  va_end(ap);
}

void TraceRec_Enter(TTraceRec* pRec, const char* format, ...) {
  if (!TraceActive(pRec)) return;
  va_list ap;
  va_start(ap, format);
  TraceLineV(pRec, TraceLine::Enter, format, ap);
  va_end(ap);
}

void TraceRec_Param(TTraceRec* pRec, const char* format, ...) {
  if (!TraceActive(pRec)) return;
  va_list ap;
  va_start(ap, format);
  TraceLineV(pRec, TraceLine::Param, format, ap);
  va_end(ap);
}

void TraceRec_Exit(TTraceRec* pRec, const char* format, ...) {
  if (!TraceActive(pRec)) return;
  va_list ap;
  va_start(ap, format);
  TraceLineV(pRec, TraceLine::Exit, format, ap);
  va_end(ap);
}

void TraceRec_Append(TTraceRec* pRec, const char* text) {
  if (pRec == nullptr || text == nullptr) return;
  std::size_t have = strnlen(pRec->Text, sizeof(pRec->Text) - 1);
  std::size_t add = std::strlen(text);
  std::size_t room = sizeof(pRec->Text) - 1 - have;  // at most 1023 characters in all
  // The earliest text is kept and the rest cut: with 1000 characters present, a line of 100 adds
  // its first 23.
  if (add > room) add = room;
  std::memcpy(pRec->Text + have, text, add);
  pRec->Text[have + add] = '\0';
}

void TraceRec_FlushBuffer(TTraceRec* pRec) {
  // An excluded function stays silent even when it fails. The collected lines go out as one block.
  if (pRec == nullptr || pRec->Excluded != 0 || pRec->Text[0] == '\0') return;
  WriteToTarget(pRec->Text, 1);
}

void TraceRec_End(TTraceRec* pRec, bool failed) {
  if (pRec == nullptr) return;
  const std::uint8_t errType = g_dlogSettings.ErrLogType.load();
  // A live record has already written its lines, so only others are flushed. With ErrLogType 1 a
  // failed function of level 1 or 2 is written and one of level 3 is not; with 2 the level does
  // not matter.
  if (g_dlogSettings.LogLevel.load() != 0 && failed && pRec->Live == 0 && errType != 0 &&
      (pRec->Level <= 2 || errType == 2)) {
    TraceRec_FlushBuffer(pRec);
  }
  // The record is freed whether or not it was written, so the caller must not use it after this
  // call.
  delete pRec;
}
