// The client shared memory and the SharedMemoryThread.
#include "daemon/ClientShm.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "common/Dlog.h"
#include "common/Utils.h"
#include "daemon/IoDatagram.h"
#include "daemon/TaviBoxEcatDaemon.h"
#include "platform/clock.h"
#include "platform/name_policy.h"

std::atomic<std::uint32_t> g_lastIoSendMs[MAX_MASTER_DEVICES] = {};

namespace {

std::atomic<CClientShm*> s_pActive{nullptr};

// ---------------------------------------------------------------------------
// The copy plan: the ownership table with adjacent regions of one owner joined,
// so that every copy is one plain block move. Two client regions are left out
// because the window reads fields of them while this thread copies them: the
// axis table and the slave receive-error counters are copied field by field,
// each field one atomic store (CopyAxes, CopyRxErrors).
struct TCopyRun {
  std::uint32_t nOffset;
  std::uint32_t nSize;
};

constexpr std::uint32_t kRxErrorsOffset = offsetof(TDspImage, aSlaveRxErrors);
constexpr std::uint32_t kAxesOffset = offsetof(TDspImage, aAxes);

constexpr bool InBlockMoves(const TDspRegion& r) { return r.nOffset != kRxErrorsOffset && r.nOffset != kAxesOffset; }

template <TRegionOwner Owner>
constexpr std::size_t CountRuns() {
  std::size_t n = 0;
  std::uint32_t nEnd = 0xFFFFFFFFu;
  for (const TDspRegion& r : kDspRegions) {
    if (r.owner != Owner || !InBlockMoves(r)) continue;
    if (r.nOffset != nEnd) ++n;
    nEnd = r.nOffset + r.nSize;
  }
  return n;
}

template <TRegionOwner Owner>
constexpr auto BuildRuns() {
  std::array<TCopyRun, CountRuns<Owner>()> runs{};
  std::size_t n = 0;
  std::uint32_t nEnd = 0xFFFFFFFFu;
  for (const TDspRegion& r : kDspRegions) {
    if (r.owner != Owner || !InBlockMoves(r)) continue;
    if (r.nOffset != nEnd) runs[n++] = {r.nOffset, 0};
    runs[n - 1].nSize += r.nSize;
    nEnd = r.nOffset + r.nSize;
  }
  return runs;
}

constexpr auto kDaemonRuns = BuildRuns<TRegionOwner::Daemon>();  // record to block
constexpr auto kClientRuns = BuildRuns<TRegionOwner::Client>();  // block to record

template <std::size_t N>
constexpr std::uint32_t RunBytes(const std::array<TCopyRun, N>& runs) {
  std::uint32_t n = 0;
  for (const TCopyRun& r : runs) n += r.nSize;
  return n;
}
static_assert(RunBytes(kClientRuns) + sizeof(TDspImage::aAxes) + sizeof(TDspImage::aSlaveRxErrors) ==
              1536 + 1344 + 2000 + 2 + 4 + 4 + 1 + 128 + 248628);
static_assert(sizeof(TDspImage::aAxes) == 1536 && sizeof(TDspImage::aSlaveRxErrors) == 2000);

template <std::size_t N>
void CopyRuns(std::uint8_t* pDst, const std::uint8_t* pSrc, const std::array<TCopyRun, N>& runs) {
  for (const TCopyRun& r : runs) std::memcpy(pDst + r.nOffset, pSrc + r.nOffset, r.nSize);
}

// The axis table, block to record: the status word and the input offset each
// as one atomic store (the mirroring marks the one, the window reads the
// other), the rest of each entry as it is.
void CopyAxes(TDspImage& rec, const TDspImage& shm) {
  // An unchanged table (the usual case) is not stored at all. The table's
  // other writer, the mirroring's busy mark, writes it under the mutex too.
  if (std::memcmp(rec.aAxes, shm.aAxes, sizeof rec.aAxes) == 0) return;
  for (int a = 0; a < DSP_MAX_AXES; ++a) {
    TDspAxisEntry& r = rec.aAxes[a];
    const TDspAxisEntry& s = shm.aAxes[a];
    Record_Store(r.nStatus, s.nStatus);
    Record_Store(r.nInStatusOffset, s.nInStatusOffset);
    std::memcpy(r.aClient, s.aClient, sizeof r.aClient);
  }
}

// The receive-error counters, block to record, each one atomic 16-bit store.
void CopyRxErrors(TDspImage& rec, const TDspImage& shm) {
  if (std::memcmp(rec.aSlaveRxErrors, shm.aSlaveRxErrors, sizeof rec.aSlaveRxErrors) == 0) return;
  for (int k = 0; k < DSP_MAX_SLAVES; ++k) Record_Store(rec.aSlaveRxErrors[k], shm.aSlaveRxErrors[k]);
}

// True when words 1 to 10 of the record's entry already hold the block's.
// This thread is the only writer of those words, so it reads them plainly.
bool SlaveWordsEqual(const TSlaveStatusEntry& rec, const TSlaveStatusEntry& shm) {
  std::uint32_t nDiff = (rec.nClientWord1 ^ shm.nClientWord1) | (rec.nNameWord ^ shm.nNameWord);
  for (int u = 0; u < SLAVE_UNIT_WORDS; ++u) nDiff |= (rec.aUnitWords[u] ^ shm.aUnitWords[u]) & SLVU_CLIENT_MASK;
  return nDiff == 0;
}

// Words 1 to 10 of the first nCount entries, block to record: words 1 and 2
// whole, the unit words without bit 31 (which stays in the record). Each word
// is one atomic store, as the window reads them without the mutex; an entry
// that has not changed (the usual case) is not stored at all.
void MergeSlaveWords(TSlaveStatusEntry* __restrict pRec, const TSlaveStatusEntry* __restrict pShm, int nCount) {
  for (int k = 0; k < nCount; ++k) {
    if (SlaveWordsEqual(pRec[k], pShm[k])) continue;
    Record_Store(pRec[k].nClientWord1, pShm[k].nClientWord1);
    Record_Store(pRec[k].nNameWord, pShm[k].nNameWord);
    for (int u = 0; u < SLAVE_UNIT_WORDS; ++u) {
      const std::uint32_t nKept = pRec[k].aUnitWords[u] & ~SLVU_CLIENT_MASK;
      Record_Store(pRec[k].aUnitWords[u], nKept | (pShm[k].aUnitWords[u] & SLVU_CLIENT_MASK));
    }
  }
}

// The slave table for the first SlaveCount entries (bounded by the table: the
// count comes from client commands and may be up to 65535). Status words:
// the daemon's bits into the block, the client's into the record (one atomic
// step, as the MainTaskThread writes the AL state into the same word).
void MergeSlaves(TDspImage& rec, TDspImage& shm) {
  const int nCount = std::min<int>(DspSlaveCount_Load(rec), DSP_MAX_SLAVES);
  for (int k = 0; k < nCount; ++k) {
    TSlaveStatusEntry& r = rec.aSlaves[k];
    TSlaveStatusEntry& s = shm.aSlaves[k];
    const std::uint32_t nRec = std::atomic_ref<std::uint32_t>(r.nStatus).load(std::memory_order_relaxed);
    const std::uint32_t nShm = (s.nStatus & ~SLVS_DAEMON_MASK) | (nRec & SLVS_DAEMON_MASK);
    s.nStatus = nShm;
    if ((nRec & SLVS_CLIENT_MASK) != (nShm & SLVS_CLIENT_MASK)) SlaveStatus_Update(r, SLVS_CLIENT_MASK, nShm);
  }
  MergeSlaveWords(rec.aSlaves, shm.aSlaves, nCount);
}

// The flags word: client bits into the record, the lost event handed over
// once, daemon bits into the block. Bits 10-13 stay on each side. The block's
// word is read and written as one atomic step too: the shut-down clears its
// attached bit without the mutex when a client keeps it (ClearAttachedAll).
void MergeFlags(TDspImage& rec, TDspImage& shm) {
  std::atomic_ref<std::uint32_t> recFlags(rec.nFlags);
  std::atomic_ref<std::uint32_t> shmFlags(shm.nFlags);
  std::uint32_t nShm = shmFlags.load(std::memory_order_relaxed);
  std::uint32_t nOld = recFlags.load(std::memory_order_relaxed);
  while (!recFlags.compare_exchange_weak(nOld, (nOld & ~DSPF_CLIENT_MASK) | (nShm & DSPF_CLIENT_MASK),
                                         std::memory_order_acq_rel)) {
  }
  if ((nShm & DSPF_LOST) == 0) {
    if ((recFlags.fetch_and(~DSPF_LOST, std::memory_order_acq_rel) & DSPF_LOST) != 0) nShm |= DSPF_LOST;
  }
  const std::uint32_t nRec = recFlags.load(std::memory_order_acquire);
  shmFlags.store((nShm & ~DSPF_DAEMON_MASK) | (nRec & DSPF_DAEMON_MASK), std::memory_order_relaxed);
}

// SIMULATION: the request block and the client's outputs.
void SyncSimRequest(TMasterDevice& dev, TShmDeviceBlock& blk) {
  blk.IoRequest.nRequest = dev.IoRequest.nRequest;
  blk.IoRequest.nBitAddr = dev.IoRequest.nBitAddr;
  blk.IoRequest.nValue = dev.IoRequest.nValue;
  dev.IoRequest.nAck = blk.IoRequest.nAck;
  if (blk.IoRequest.nRequest == 1) ApplyIoBitRequest(blk.aOutImage, blk.IoRequest.nBitAddr, blk.IoRequest.nValue);
  std::memcpy(dev.aOutImage[g_curDspIdx], blk.aOutImage, PDO_IMAGE_SIZE);
}

void SyncSimInputs(const TMasterDevice& dev, TShmDeviceBlock& blk) {
  std::memcpy(blk.aInImage, dev.aInImage[g_curDspIdx], PDO_IMAGE_SIZE);
  std::memcpy(&blk.StatusImage, &dev.StatusImage, sizeof blk.StatusImage);
  std::memcpy(&blk.StatsImage, &dev.StatsImage, sizeof blk.StatsImage);
}

}  // namespace

// ---------------------------------------------------------------------------

CClientShm::~CClientShm() { Close(); }

int CClientShm::Open(TMasterDevice* pDevices) {
  if (View() != nullptr) return SHM_OK;
  if (m_shmMapping.IsOpen()) return SHM_ERR_MAPPING;  // still kept for a thread that ran on
  if (pDevices == nullptr) return SHM_ERR_NO_VIEW;
  const int rcMap = m_shmMapping.Open(plat::ShmObjectName(SHM_MAPPING_NAME), SHM_MAPPING_SIZE);
  if (rcMap != 0) {
    Dlog_Print("Client shared memory %s cannot be opened (%d): running without it\n", SHM_MAPPING_NAME, rcMap);
    return SHM_ERR_MAPPING;
  }
  const int rcMutex = m_shmMutex.Open(plat::ShmObjectName(SHM_MUTEX_NAME));
  if (rcMutex != 0) {
    Dlog_Print("Shared memory mutex %s cannot be opened (%d): running without shared memory\n", SHM_MUTEX_NAME,
               rcMutex);
    m_shmMapping.Close();
    return SHM_ERR_MUTEX;
  }
  auto* pView = static_cast<TShmDeviceBlock*>(m_shmMapping.Data());
  m_pDevices = pDevices;
  for (int n = 0; n < MAX_MASTER_DEVICES; ++n) {
    TDspImage& rec = m_pDevices[n].aDspImage[g_curDspIdx];
    DspFlags_Set(rec, DSPF_ATTACHED);
    if (!plat::IsAcquired(m_shmMutex.Lock(SHM_MUTEX_WAIT_MS))) {
      Dlog_Print("Shared memory mutex busy: first copy of device %d skipped\n", n);
      continue;
    }
    std::memcpy(&pView[n].DspImage, &rec, sizeof rec);
    m_shmMutex.Unlock();
  }
  m_pShmView.store(pView, std::memory_order_release);
  return SHM_OK;
}

bool CClientShm::StartThread(RunModeFn runMode, const std::string& masterIp) {
  if (View() == nullptr || m_pShmThread) return false;
  m_bShmThreadStop = false;
  m_pShmThread = std::make_unique<plat::Thread>();
  if (!m_pShmThread->Start([this, runMode = std::move(runMode), masterIp] { ThreadProc(runMode, masterIp); })) {
    m_pShmThread.reset();
    m_bShmThreadStop = true;
    return false;
  }
  return true;
}

// Clears the attached bit in every record and block; each block under the
// mutex, or, when it cannot be had in time, as one atomic step without it.
void CClientShm::ClearAttachedAll() {
  TShmDeviceBlock* pView = View();
  for (int n = 0; n < MAX_MASTER_DEVICES; ++n) {
    DspFlags_Clear(m_pDevices[n].aDspImage[g_curDspIdx], DSPF_ATTACHED);
    const bool bLocked = plat::IsAcquired(m_shmMutex.Lock(SHM_MUTEX_WAIT_MS));
    if (!bLocked) Dlog_Print("Shared memory mutex busy: attached bit of device %d cleared without it\n", n);
    std::atomic_ref<std::uint32_t>(pView[n].DspImage.nFlags).fetch_and(~DSPF_ATTACHED);
    if (bLocked) m_shmMutex.Unlock();
  }
}

bool CClientShm::StopServing() {
  if (View() != nullptr) ClearAttachedAll();
  m_bShmThreadStop = true;
  if (m_pShmThread) {
    if (!m_pShmThread->WaitForEnd(SHM_THREAD_STOP_WAIT_MS)) {
      Dlog_Print("SharedMemoryThread did not end: the view stays mapped\n");
      return false;
    }
    m_pShmThread.reset();
  }
  if (View() == nullptr) return true;
  // Taken under the mutex: a writer that fetched a block under it has
  // finished with it, and every later look finds no view.
  const bool bLocked = plat::IsAcquired(m_shmMutex.Lock(SHM_MUTEX_WAIT_MS));
  m_pShmView.store(nullptr, std::memory_order_release);
  if (bLocked) m_shmMutex.Unlock();
  return true;
}

bool CClientShm::Close() {
  if (!StopServing()) return false;
  m_shmMapping.Close();
  m_shmMutex.Close();
  return true;
}

bool CClientShm::CloseKeepingView() { return StopServing(); }

TShmDeviceBlock* CClientShm::Block(int nDevId) const {
  TShmDeviceBlock* pView = View();
  if (pView == nullptr || !IsValidDevId(nDevId)) return nullptr;
  return &pView[nDevId];
}

int CClientShm::Sync(int nDevId, int nRunMode) {
  if (View() == nullptr || m_pDevices == nullptr) return SHM_ERR_NO_VIEW;
  if (!IsValidDevId(nDevId)) return SHM_ERR_BAD_ID;
  if (!plat::IsAcquired(m_shmMutex.Lock(SHM_MUTEX_WAIT_MS))) return SHM_ERR_BUSY;
  TShmDeviceBlock* pView = View();
  if (pView == nullptr) {  // the serving ended while this copy waited
    m_shmMutex.Unlock();
    return SHM_ERR_NO_VIEW;
  }
  TMasterDevice& dev = m_pDevices[nDevId];
  TShmDeviceBlock& blk = pView[nDevId];
  TDspImage& rec = dev.aDspImage[g_curDspIdx];
  TDspImage& shm = blk.DspImage;
  auto* pRec = reinterpret_cast<std::uint8_t*>(&rec);
  auto* pShm = reinterpret_cast<std::uint8_t*>(&shm);
  const bool bSim = nRunMode == RUN_MODE_SIMULATION;
  if (bSim) SyncSimRequest(dev, blk);
  MergeSlaves(rec, shm);
  CopyRuns(pRec, pShm, kClientRuns);
  CopyAxes(rec, shm);
  CopyRxErrors(rec, shm);
  MergeFlags(rec, shm);
  if (bSim) SyncSimInputs(dev, blk);
  CopyRuns(pShm, pRec, kDaemonRuns);
  m_shmMutex.Unlock();
  return SHM_OK;
}

// The output of one active device: the single-bit request applied to the
// client's outputs, the outputs copied into the record, the datagram sent.
void CClientShm::PaceOutput(int nDevId, const std::string& address) {
  TMasterDevice& dev = m_pDevices[nDevId];
  if (plat::IsAcquired(m_shmMutex.Lock(SHM_MUTEX_WAIT_MS))) {
    if (TShmDeviceBlock* pView = View(); pView != nullptr) {
      TShmDeviceBlock& blk = pView[nDevId];
      if (blk.IoRequest.nRequest == 1) ApplyIoBitRequest(blk.aOutImage, dev.IoRequest.nBitAddr, dev.IoRequest.nValue);
      std::memcpy(dev.aOutImage[g_curDspIdx], blk.aOutImage, PDO_IMAGE_SIZE);
    }
    m_shmMutex.Unlock();
  }
  SendIoDatagram(nDevId, address);
}

// Device n's share of a pass: the copy, then its output datagram when it is
// active and its 2 ms have passed.
void CClientShm::PassDevice(int nDevId, int nRunMode, const int aMasterOctets[4]) {
  Sync(nDevId, nRunMode);
  if ((DspFlags_Load(m_pDevices[nDevId].aDspImage[g_curDspIdx]) & DSPF_ACTIVE) == 0) return;
  if (!IsTimeOut(g_lastIoSendMs[nDevId].load(std::memory_order_relaxed), IO_SEND_INTERVAL_MS)) return;
  g_lastIoSendMs[nDevId].store(GetTickMs(), std::memory_order_relaxed);
  PaceOutput(nDevId, FormatDeviceAddress(aMasterOctets, nDevId));
}

void CClientShm::ThreadPass(int nRunMode, const int aMasterOctets[4]) {
  if (View() == nullptr) return;
  for (int n = 0; n < MAX_MASTER_DEVICES; ++n) PassDevice(n, nRunMode, aMasterOctets);
}

void CClientShm::ThreadProc(RunModeFn runMode, std::string masterIp) {
  plat::SetCurrentThreadPriority(plat::ThreadPriority::Highest);
  Dlog_Print("SharedMemoryThread Run...\n");
  m_bShmThreadRunning = true;
  int aOctets[4];
  if (!ParseMasterIp(masterIp, aOctets)) Dlog_Print("MASTER_IP \"%s\" is not a dotted address\n", masterIp.c_str());
  while (!m_bShmThreadStop.load(std::memory_order_acquire)) {
    const int nRunMode = runMode ? runMode() : RUN_MODE_RUNTIME;
    // A stop request is seen between two devices: a client that keeps the
    // mutex costs each copy its 1000 ms wait, and eight of them would outlast
    // the shut-down's wait for this thread.
    for (int n = 0; n < MAX_MASTER_DEVICES && !m_bShmThreadStop.load(std::memory_order_acquire); ++n) {
      PassDevice(n, nRunMode, aOctets);
    }
    plat::SleepMs(1);
  }
  m_bShmThreadRunning = false;
  Dlog_Print("SharedMemoryThread End...\n");
}

bool CClientShm::ParseMasterIp(const std::string& text, int aOctets[4]) {
  const char* p = text.c_str();
  const char* pEnd = p + text.size();
  for (int i = 0; i < 4; ++i) {
    int v = -1;
    auto [pNext, ec] = std::from_chars(p, pEnd, v);
    const bool bSep = i < 3 ? (pNext < pEnd && *pNext == '.') : pNext == pEnd;
    if (ec != std::errc() || v < 0 || v > 255 || !bSep) {
      for (int k = 0; k < 4; ++k) aOctets[k] = 0;
      return false;
    }
    aOctets[i] = v;
    p = pNext + (i < 3 ? 1 : 0);
  }
  return true;
}

std::string CClientShm::FormatDeviceAddress(const int aOctets[4], int nAdd) {
  char sz[48];
  std::snprintf(sz, sizeof sz, "%d.%d.%d.%d", aOctets[0], aOctets[1], aOctets[2], aOctets[3] + nAdd);
  return sz;
}

// ---------------------------------------------------------------------------

void ClientShm_SetActive(CClientShm* pShm) { s_pActive.store(pShm, std::memory_order_release); }

void OpenSharedMemory() {
  CClientShm* pShm = s_pActive.load(std::memory_order_acquire);
  if (pShm == nullptr || pShm->IsOpen()) return;
  if (pShm->Open(g_masterDevices) != SHM_OK) return;
  CTaviBoxEcatDaemonApp* pApp = &theApp;
  pShm->StartThread([pApp] { return pApp->GetRunMode(); }, theApp.m_servers.MasterIp());
}

void CloseSharedMemory() {
  CClientShm* pShm = s_pActive.load(std::memory_order_acquire);
  if (pShm != nullptr) pShm->Close();
}

void SyncSharedMemory(int nDevId) {
  CClientShm* pShm = s_pActive.load(std::memory_order_acquire);
  if (pShm != nullptr) pShm->Sync(nDevId, theApp.GetRunMode());
}

TShmDeviceBlock* GetShmBlock(int nDevId) {
  CClientShm* pShm = s_pActive.load(std::memory_order_acquire);
  return pShm != nullptr ? pShm->Block(nDevId) : nullptr;
}

plat::NamedMutex* GetShmMutex() {
  CClientShm* pShm = s_pActive.load(std::memory_order_acquire);
  return (pShm != nullptr && pShm->IsOpen()) ? &pShm->Mutex() : nullptr;
}

CShmWriteLock::CShmWriteLock(std::uint32_t nWaitMs) : m_pMutex(GetShmMutex()) {
  if (m_pMutex != nullptr && !plat::IsAcquired(m_pMutex->Lock(nWaitMs))) {
    m_pMutex = nullptr;
    m_bMissed = true;
  }
}

CShmWriteLock::~CShmWriteLock() {
  if (m_pMutex != nullptr) m_pMutex->Unlock();
}
