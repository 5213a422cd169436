/*
 * Keeps a ring of text lines in shared memory that several processes append to and one can dump to
 * a file, and writes a separate debug text log switched on by its own settings file. Where both
 * locks are used, the in-process view lock is taken before the named mutex; the first keeps the
 * mapping in place, the second guards the header and ring between processes. A mapping can only be
 * replaced once its other holders have let go, which they are asked to do through a flag bit
 * outside the mapping. The process's two objects are built and destroyed at the end.
 */
#include "common/DbgObjects.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/Dlog.h"
#include "common/Ini.h"
#include "common/Utils.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/known_folders.h"
#include "platform/name_policy.h"

CTempDbgLog* g_tempDbgLog = nullptr;
CMemLog* g_memLog = nullptr;

namespace {

constexpr std::uint64_t kHeaderSize = sizeof(TMemLogHeader);
constexpr std::uint32_t kRetryPauseMs = 10;
constexpr std::size_t kTempTextSize = 4096;

// Null until a function is registered; raising the re-create flag then does nothing and reading it
// gives false.
std::atomic<TFlagsWordAccess> g_flagsWordAccess{nullptr};

std::uint8_t* RingBytes(TMemLogHeader* pView) { return reinterpret_cast<std::uint8_t*>(pView) + kHeaderSize; }

}  // namespace

// A KB is 1000 bytes here: 64 gives 64000, and 256000 is the largest value accepted. The upper
// limit is tested before the multiplication, so a huge setting cannot overflow into a small size
// that looks valid.
std::uint64_t MemLogSizeFromKB(std::int64_t sizeKB) {
  if (sizeKB <= 0) return 0;
  if (sizeKB > static_cast<std::int64_t>(kMemLogMaxBytes / 1000)) return 0;
  const auto size = static_cast<std::uint64_t>(sizeKB) * 1000u;
  return size <= kHeaderSize ? 0 : size;
}

void MemLog_SetFlagsWordAccess(TFlagsWordAccess access) { g_flagsWordAccess.store(access); }

// ---- CMemLog ---------------------------------------------------------------

CMemLog::CMemLog() {
  // A mutex that cannot be opened is only reported; construction goes on and the object exists
  // without a mapping.
  int rc = m_mutex.Open(plat::ShmObjectName(kMemLogMutexName));
  if (rc != 0) plat::DebugOutput("Memory log: mutex cannot be opened (" + std::to_string(rc) + ")\n");
}

CMemLog::~CMemLog() {
  // The view goes first because closing it takes the named mutex, which is closed after it.
  CloseView(true);
  m_mutex.Close();
}

bool CMemLog::Lock() { return plat::IsAcquired(m_mutex.Lock(kMemLogLockTimeoutMs)); }
void CMemLog::Unlock() { m_mutex.Unlock(); }

// The new mapping is held in a local until it has opened, so a failure leaves the members as they
// were. m_nCapacity is the whole mapped size with the header, whereas the header's nCapacity
// counts ring bytes only: 64000 against 63972.
int CMemLog::OpenMapping(std::uint64_t size, bool* pCreated) {
  auto pMapping = std::make_unique<plat::SharedMemory>();
  int rc = pMapping->Open(plat::ShmObjectName(kMemLogMappingName), static_cast<std::size_t>(size), pCreated);
  if (rc != 0) return rc;
  m_pMapping = std::move(pMapping);
  m_pView = static_cast<TMemLogHeader*>(m_pMapping->Data());
  m_nCapacity = size;
  return 0;
}

// Pass lock as false only when the caller already holds the named mutex. The view is closed even
// if the mutex cannot be had in time, and only a mutex obtained here is released.
void CMemLog::CloseView(bool lock) {
  const bool locked = lock && Lock();
  if (m_pMapping) m_pMapping->Close();
  m_pMapping.reset();
  m_pView = nullptr;
  m_nCapacity = 0;
  if (locked) Unlock();
}

bool CMemLog::Close(bool lock) {
  // Waits for running appends and dumps of this process, which hold the view lock shared. The lock
  // is not recursive, so code that already holds it must call CloseView instead.
  std::unique_lock<std::shared_mutex> view(m_viewLock);
  CloseView(lock);
  return true;
}

bool CMemLog::Create(std::uint64_t size) {
  if (size <= kHeaderSize || size > kMemLogMaxBytes) return false;
  std::unique_lock<std::shared_mutex> view(m_viewLock);
  CloseView(true);
  if (!Lock()) return false;  // the mapping is never touched without the mutex
  // Clears a request left standing, which would otherwise tell holders to close the mapping about
  // to be made.
  SetRecreateFlag(false);
  const std::uint32_t start = GetTickMs();
  bool done = false;
  bool locked = true;
  // Each pass ends with a fresh mapping, with others asked to let go, or with a short pause. The
  // time limit is looked at only between passes, and a RecreateView inside one has its own wait of
  // up to 5 s.
  while (!done && locked && !IsTimeOut(start, kMemLogRecreateTimeoutMs)) {
    bool created = false;
    const int rc = OpenMapping(size, &created);
    if (rc == 0 && created) {
      // Only a mapping this call created is cleared; an existing one may hold text of other
      // processes. Writing nCapacity last makes the header match what Open checks.
      std::memset(static_cast<void*>(m_pView), 0, static_cast<std::size_t>(size));
      m_pView->nCapacity = size - kHeaderSize;
      done = true;
    } else if (rc == 0 || rc == -EINVAL) {
      // Others hold it (perhaps at another size): let go of the mutex so
      // that they can close under it, and wait for them.
      CloseView(false);
      Unlock();
      RecreateView();
      // If the mutex cannot be had again the loop ends, and the final Unlock is skipped because
      // nothing is held.
      locked = Lock();
    } else {
      plat::SleepMs(kRetryPauseMs);
    }
  }
  if (locked) Unlock();
  return done;
}

bool CMemLog::Open(std::uint64_t size) {
  std::unique_lock<std::shared_mutex> view(m_viewLock);
  CloseView(true);
  if (size <= kHeaderSize || size > kMemLogMaxBytes) return false;
  if (!Lock()) return false;
  bool created = false;
  bool ok = OpenMapping(size, &created) == 0;
  // For a size of 64000 the header must say 63972. A fresh mapping has no header written by
  // Create, so it is given up even though the open itself succeeded.
  if (ok && (created || m_pView->nCapacity != size - kHeaderSize)) {
    // No creator had made it (our open made a fresh one), or its header does
    // not describe what we mapped: let go.
    if (!created) plat::DebugOutput("Memory log: header capacity does not match the mapping; not used\n");
    CloseView(false);
    ok = false;
  }
  Unlock();
  return ok;
}

bool CMemLog::Recreate() {
  std::unique_lock<std::shared_mutex> view(m_viewLock);
  // The exclusive view lock is held for the whole wait; appends of this process find it taken and
  // drop their line instead of blocking.
  RecreateView();
  return true;
}

void CMemLog::RecreateView() {
  SetRecreateFlag(true);
  // Our own view must go before probing, or this process would itself be the holder that the loop
  // waits for.
  CloseView(true);
  const std::uint32_t start = GetTickMs();
  while (!IsTimeOut(start, kMemLogRecreateTimeoutMs)) {
    plat::SharedMemory probe;
    bool created = false;
    // Success alone does not show that the mapping is free: only created does, since an existing
    // object may open too. -EINVAL counts as still held, and the loop tries again after 10 ms.
    int rc = probe.Open(plat::ShmObjectName(kMemLogMappingName), kHeaderSize + 1, &created);
    probe.Close();  // a probe that made the object is its last holder: it unlinks it again
    if (rc == 0 && created) break;        // nobody holds the mapping any more
    if (rc != 0 && rc != -EINVAL) break;  // it cannot be opened at all
    plat::SleepMs(kRetryPauseMs);
  }
  // Lowered on every way out, including a timeout, so that holders do not go on closing later
  // mappings.
  SetRecreateFlag(false);
  m_nCapacity = 0;
}

void CMemLog::SetRecreateFlag(bool on) {
  TFlagsWordAccess access = g_flagsWordAccess.load();
  std::uint32_t* pWord = access != nullptr ? access() : nullptr;
  if (pWord == nullptr) return;
  // The word carries other bits as well, so the flag is set and cleared by atomic or/and, which
  // leaves those bits and concurrent changes to them intact.
  std::atomic_ref<std::uint32_t> word(*pWord);
  if (on) {
    word.fetch_or(MEMLOG_RECREATE_FLAG);
  } else {
    word.fetch_and(~MEMLOG_RECREATE_FLAG);
  }
}

bool CMemLog::IsRecreateFlag() const {
  TFlagsWordAccess access = g_flagsWordAccess.load();
  std::uint32_t* pWord = access != nullptr ? access() : nullptr;
  if (pWord == nullptr) return false;
  return (std::atomic_ref<std::uint32_t>(*pWord).load() & MEMLOG_RECREATE_FLAG) != 0;
}

void CMemLog::CloseIfRecreating() {
  // The answering side of RecreateView: a holder that calls this lets go of the mapping so that
  // the waiting process can go on. It must not be called with the view lock held.
  if (IsRecreateFlag()) Close(true);
}

std::uint64_t CMemLog::RingCapacity() const {
  // Zero means that the ring must not be used. Callers test for it before taking a position modulo
  // the capacity, which also avoids a division by zero.
  if (m_pView == nullptr || m_nCapacity <= kHeaderSize) return 0;
  const std::uint64_t capacity = m_pView->nCapacity;
  // Never trust a header that claims more than we have mapped.
  if (capacity == 0 || capacity > m_nCapacity - kHeaderSize) return 0;
  return capacity;
}

void CMemLog::Append(const char* line, int /*trace*/) {
  if (line == nullptr || *line == '\0') return;
  // Only tries the lock, so a logging thread never waits for a re-create that may take seconds.
  std::shared_lock<std::shared_mutex> view(m_viewLock, std::try_to_lock);
  if (!view.owns_lock() || m_pView == nullptr) return;  // closed, or being rebuilt
  if (!Lock()) return;
  const std::uint64_t capacity = RingCapacity();
  if (capacity != 0 && (m_pView->nFlags & MEMLOG_DUMPING) == 0) {
    const std::uint64_t n = std::strlen(line);
    // Only the last `capacity` bytes of a long line survive.
    const std::uint64_t skip = n > capacity ? n - capacity : 0;
    const std::uint64_t keep = n - skip;
    // With capacity 972 and nTotal 970, a 5-byte line starts at 970: 2 bytes fill the end and 3 go
    // to the start. For a line of 1000 bytes into an empty ring, skip is 28 and writing starts at
    // 28, where it would stand had the whole line been written.
    const std::uint64_t pos = (m_pView->nTotal + skip) % capacity;
    const std::uint64_t first = std::min(keep, capacity - pos);
    std::uint8_t* pRing = RingBytes(m_pView);
    std::memcpy(pRing + pos, line + skip, static_cast<std::size_t>(first));
    std::memcpy(pRing, line + skip + first, static_cast<std::size_t>(keep - first));
    // Counts the skipped bytes too, so that nTotal % capacity stays the next write position and a
    // total above capacity marks a wrapped ring.
    m_pView->nTotal += n;
  }
  Unlock();
}

bool CMemLog::DumpToFile(const char* path) {
  // Held shared until the end, so the mapping cannot be closed or replaced while the ring is
  // copied without the named mutex.
  std::shared_lock<std::shared_mutex> view(m_viewLock);
  if (m_pView == nullptr || path == nullptr || *path == '\0') return false;
  char dir[2 * kMaxPathText];
  if (!GetDirOfPath(path, dir, sizeof(dir))) return false;
  MakeDirTree(dir);
  std::FILE* f = std::fopen(path, "ab");
  if (f == nullptr) return false;
  if (!Lock()) {
    std::fclose(f);
    return false;
  }
  const std::uint64_t capacity = RingCapacity();
  if (capacity == 0) {
    Unlock();
    std::fclose(f);
    return false;
  }
  // The flag lives in the shared header, so it stops appends of other processes too. The slow file
  // writing can then run with the mutex released.
  m_pView->nFlags |= MEMLOG_DUMPING;  // appends are skipped from now on
  const std::uint64_t total = m_pView->nTotal;
  Unlock();
  const std::uint8_t* pRing = RingBytes(m_pView);
  bool ok = true;
  if (total > capacity) {  // wrapped: oldest text first, every byte once
    // With capacity 972 and total 975, the oldest byte is at 3: 969 bytes are written from there,
    // then the first 3. A total equal to the capacity has not wrapped and is written from 0.
    const std::uint64_t pos = total % capacity;
    ok = std::fwrite(pRing + pos, 1, capacity - pos, f) == capacity - pos &&
         std::fwrite(pRing, 1, pos, f) == pos;
  } else {
    ok = std::fwrite(pRing, 1, total, f) == total;
  }
  // fclose comes first in the expression so that the file is closed even after a failed write; an
  // error while flushing also makes the dump fail.
  ok = (std::fclose(f) == 0) && ok;
  // The freeze must end: keep asking for the mutex a while; without it the
  // header is left alone (and the next dump ends the freeze).
  bool locked = false;
  for (int i = 0; i < 10 && !locked; ++i) locked = Lock();
  if (!locked) {
    plat::DebugOutput("Memory log: mutex not obtained after a dump; ring left frozen\n");
    return false;
  }
  // The ring is emptied whatever the file result was; ok reports only whether the text was
  // written.
  m_pView->nTotal = 0;
  m_pView->nFlags &= ~MEMLOG_DUMPING;
  Unlock();
  return ok;
}

bool CMemLog::DumpToLogFile() {
  if (m_pView == nullptr) return false;
  std::string logPath;
  {
    // The path is copied and the settings lock released before the dump, so other loggers do not
    // wait for the file.
    std::lock_guard<std::recursive_mutex> guard(g_dlogSettings.lock);
    logPath = g_dlogSettings.LogFilePath;
  }
  std::string name = StampedFileName(logPath, "_Daemon_", true);
  return !name.empty() && DumpToFile(name.c_str());
}

// ---- CTempDbgLog -----------------------------------------------------------

CTempDbgLog::CTempDbgLog() : m_filePath(kTempDbgDefaultLog) { LoadConfig(); }

void CTempDbgLog::LoadConfig() {
  CIni ini(plat::MapWindowsPath(kTempDbgCfgPath));
  // Writers take the same lock around the file name, so they do not see the path half changed.
  std::lock_guard<std::mutex> guard(m_lock);
  m_filePath = ini.GetString("GENERAL", "FilePath", kTempDbgDefaultLog);
  m_isEnabled = ini.GetBool("GENERAL", "IsLogEnable", false);
  m_nAxis = ini.GetUInt("LIN_MOTOR_DBG", "LinMotAxis", 0, 10);
  m_entries.clear();
}

bool CTempDbgLog::HasAxis(std::uint32_t axis) const {
  for (const TSenStopLog& e : m_entries) {
    if (e.nAxis == axis) return true;
  }
  return false;
}

TSenStopLog CTempDbgLog::FindEntry(std::uint32_t axis) const {
  for (const TSenStopLog& e : m_entries) {
    if (e.nAxis == axis) return e;
  }
  // The all-zero result looks like a real entry for axis 0; HasAxis tells the two apart. With
  // duplicate axes the first entry wins.
  return TSenStopLog{0, 0, 0};
}

// Takes no lock itself, because WriteText calls it with m_lock held and that mutex is not
// recursive.
std::string CTempDbgLog::CurrentFileName() const { return StampedFileName(m_filePath, "_", false); }

void CTempDbgLog::Reserved(const void* /*pArg*/) {}

void CTempDbgLog::WriteText(const char* text) {
  std::lock_guard<std::mutex> guard(m_lock);
  std::string name = CurrentFileName();
  if (!name.empty()) AppendTextToFile(name, text);
}

void CTempDbgLog::WriteTextV(bool bStamped, const char* format, va_list ap) {
  char text[kTempTextSize];
  std::vsnprintf(text, sizeof(text), format, ap);
  if (!bStamped) {
    WriteText(text);
    return;
  }
  // The 32 extra bytes leave room for the stamp: its 15 characters, 4095 of text and the
  // terminator make 4111 of 4128, so stamping cuts nothing more.
  char line[kTempTextSize + 32];
  std::snprintf(line, sizeof(line), "[%s] %s", FormatTimeText(true).c_str(), text);
  WriteText(line);
}

void CTempDbgLog::WriteFile(const char* format, ...) {
  // Tested before formatting, so a disabled log costs one atomic read.
  if (!m_isEnabled) return;
  va_list ap;
  va_start(ap, format);
  WriteTextV(false, format, ap);
  va_end(ap);
}

void CTempDbgLog::Print(const char* format, ...) {
  if (!m_isEnabled) return;
  va_list ap;
  va_start(ap, format);
  WriteTextV(true, format, ap);
  va_end(ap);
}

// ---- the process's objects -------------------------------------------------

void DbgObjects_Construct() {
  if (g_tempDbgLog == nullptr) g_tempDbgLog = new CTempDbgLog();
  if (g_memLog == nullptr) {
    auto* pMemLog = new CMemLog();
    // Dlog_WriteMemLog reads the pointer under this lock. The object is built before the lock is
    // taken, and published complete.
    std::lock_guard<std::recursive_mutex> guard(g_dlogSettings.lock);
    g_memLog = pMemLog;
  }
}

void DbgObjects_Destroy() {
  CMemLog* pMemLog = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(g_dlogSettings.lock);
    // Once the pointer is cleared under the lock, no Dlog_WriteMemLog call is still inside Append
    // and later ones find null, so the delete can follow outside the lock.
    pMemLog = g_memLog;
    g_memLog = nullptr;
  }
  delete pMemLog;
  delete g_tempDbgLog;
  g_tempDbgLog = nullptr;
}
