// The client shared memory: eight device blocks that the client library reads
// and writes, kept in step with the device records by the SharedMemoryThread.
//
// The mapping ShmObjectName("TaviStanaloneECatMaster_GM") holds eight
// TShmDeviceBlocks (block n at n x 361,796); the named mutex
// ShmObjectName("TAVISTANDALONEECATMASTER_SHARED_MUTEX") guards every copy
// between a record and its block and every other daemon write into a block.
// It is held for one device's copy at a time, never together with the
// application lock or the transaction lock.
//
// The SharedMemoryThread runs from OpenSharedMemory to CloseSharedMemory in
// both run modes: every millisecond it synchronises each block with its record
// and sends each active device its output datagram at most every 2 ms.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/named_mutex.h"
#include "platform/shared_memory.h"
#include "platform/thread.h"
#include "record/MasterDevice.h"
#include "record/ShmDeviceBlock.h"

// The system's own object names (the platform adds "/" and the test prefix).
inline constexpr char SHM_MAPPING_NAME[] = "TaviStanaloneECatMaster_GM";
inline constexpr char SHM_MUTEX_NAME[] = "TAVISTANDALONEECATMASTER_SHARED_MUTEX";

constexpr std::uint32_t SHM_MUTEX_WAIT_MS = 1000;   // wait of every copy
constexpr std::uint32_t SHM_THREAD_STOP_WAIT_MS = 2000;
constexpr std::uint32_t IO_SEND_INTERVAL_MS = 2;     // output datagram pacing per device

// Result codes of CClientShm.
constexpr int SHM_OK = 0;
constexpr int SHM_ERR_MAPPING = -1;   // the mapping could not be created or opened (or had another size)
constexpr int SHM_ERR_MUTEX = -2;     // the mutex could not be created or opened
constexpr int SHM_ERR_BUSY = -3;      // the mutex was not had within its wait; the copy was skipped
constexpr int SHM_ERR_NO_VIEW = -4;   // no view mapped
constexpr int SHM_ERR_BAD_ID = -5;    // device id outside 0..7

// The GetTickMs time of the last output datagram sent for each device.
extern std::atomic<std::uint32_t> g_lastIoSendMs[MAX_MASTER_DEVICES];

// The mapping, its mutex and the SharedMemoryThread. The application object
// holds one; tests and benchmarks may make their own over the same records.
class CClientShm {
 public:
  using RunModeFn = std::function<int()>;

  CClientShm() = default;
  ~CClientShm();
  CClientShm(const CClientShm&) = delete;
  CClientShm& operator=(const CClientShm&) = delete;

  // Maps the blocks (creating and zeroing a new mapping), opens the mutex and,
  // under it, sets DSPF_ATTACHED in each record and copies each record's whole
  // image into its block. A mapping of another size is refused. Does nothing
  // when a view is served; refused (SHM_ERR_MAPPING) while a view kept by
  // CloseKeepingView is still mapped. SHM_OK or an error; on an error nothing
  // new stays open.
  int Open(TMasterDevice* pDevices);

  // Starts the SharedMemoryThread (no-op when it runs or without a view).
  // runMode gives the current run mode at each pass; masterIp is parsed once.
  bool StartThread(RunModeFn runMode, const std::string& masterIp);

  // Clears DSPF_ATTACHED in every record and block (under the mutex), stops
  // the thread (waiting up to 2000 ms) and unmaps the view once the thread has
  // ended. When the thread does not end in time the view stays mapped for it
  // (the process is ending) and false is returned.
  bool Close();

  // The shut-down for the case in which another thread of the daemon runs on
  // (the MainTaskThread did not end within its wait) and may still be writing
  // into a block: the attached bits are cleared and the thread stopped as by
  // Close, and from then on nothing is served (no block, no mutex, no copy),
  // but the view and the mutex stay mapped until Close or the destructor, so
  // that a write already under way lands in mapped memory. False when the
  // SharedMemoryThread did not end in time.
  bool CloseKeepingView();

  // One two-way copy between record n and block n (see ClientShm.cpp).
  int Sync(int nDevId, int nRunMode);

  // One pass of the thread over the eight devices (sync, then output pacing).
  void ThreadPass(int nRunMode, const int aMasterOctets[4]);

  TShmDeviceBlock* Block(int nDevId) const;
  // True while the blocks are served (from Open to Close or CloseKeepingView).
  bool IsOpen() const { return View() != nullptr; }
  // True while the view is mapped (it may outlive the serving, see above).
  bool IsMapped() const { return m_shmMapping.IsOpen(); }
  bool IsThreadRunning() const { return m_bShmThreadRunning.load(); }
  // True while a started thread has not been seen to end (Close timed out).
  bool HasThread() const { return m_pShmThread != nullptr; }
  plat::NamedMutex& Mutex() { return m_shmMutex; }
  TMasterDevice* Devices() const { return m_pDevices; }

  // Parses a dotted address into four octets; false (all zero) when it is not one.
  static bool ParseMasterIp(const std::string& text, int aOctets[4]);
  // "%d.%d.%d.%d" with nAdd added to the last octet, without wrapping.
  static std::string FormatDeviceAddress(const int aOctets[4], int nAdd);

 private:
  void ThreadProc(RunModeFn runMode, std::string masterIp);
  void PassDevice(int nDevId, int nRunMode, const int aMasterOctets[4]);
  void PaceOutput(int nDevId, const std::string& address);
  void ClearAttachedAll();
  // Clears the attached bits, stops the thread and stops serving; false when
  // the thread did not end in time (everything then stays as it is).
  bool StopServing();
  TShmDeviceBlock* View() const { return m_pShmView.load(std::memory_order_acquire); }

  plat::SharedMemory m_shmMapping;
  plat::NamedMutex m_shmMutex;
  // The mapped view while it is served; read by every thread that copies.
  std::atomic<TShmDeviceBlock*> m_pShmView{nullptr};
  TMasterDevice* m_pDevices = nullptr;
  std::unique_ptr<plat::Thread> m_pShmThread;
  std::atomic<bool> m_bShmThreadRunning{false};
  std::atomic<bool> m_bShmThreadStop{true};
};

// ---------------------------------------------------------------------------
// The operations as the rest of the daemon calls them: they act on the
// application object's CClientShm and do nothing before it exists.

// InitInstance: mapping, mutex, initial copy and the SharedMemoryThread.
void OpenSharedMemory();
// ExitInstance: attached bits cleared, thread stopped, view unmapped.
void CloseSharedMemory();
// One copy for device n in the current run mode (also used by the mirroring
// of configuration commands). Nothing without a view or for a bad id.
void SyncSharedMemory(int nDevId);
// The device's block in the mapped view; null for an id outside 0..7 or while
// no view is mapped.
TShmDeviceBlock* GetShmBlock(int nDevId);
// The shared-memory mutex of the application (null while none is open). Every
// daemon write into a block outside SyncSharedMemory takes it with
// SHM_MUTEX_WAIT_MS.
plat::NamedMutex* GetShmMutex();

// Holds the application's shared-memory mutex for a daemon write into a block
// (or into a record region that the copy touches) while it lives, when a mutex
// is open and can be had within nWaitMs. A caller that needs the mutex asks
// Held(); one whose write may go ahead without it leaves the finished value to
// the next copy; one that must not touch the region unguarded while the copy
// may run asks Missed() (a mutex is open but was not had in time). The mutex
// is recursive: a holder may nest these.
class CShmWriteLock {
 public:
  explicit CShmWriteLock(std::uint32_t nWaitMs = SHM_MUTEX_WAIT_MS);
  ~CShmWriteLock();
  CShmWriteLock(const CShmWriteLock&) = delete;
  CShmWriteLock& operator=(const CShmWriteLock&) = delete;
  bool Held() const { return m_pMutex != nullptr; }
  bool Missed() const { return m_bMissed; }

 private:
  plat::NamedMutex* m_pMutex;  // null unless held
  bool m_bMissed = false;
};

// Registers the instance the free functions above use (the application object
// does this; null unregisters).
void ClientShm_SetActive(CClientShm* pShm);
