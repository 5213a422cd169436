// The emulated network's configuration arrays, their replacement and the
// network's start-up with the default four drives.
#include "firmware/ecat/EcatNet.h"

#include <algorithm>
#include <cstring>

#include "common/Dlog.h"
#include "common/FwList.h"
#include "firmware/ecat/FwErrors.h"
#include "firmware/ecat/ServoAxis.h"
#include "firmware/ecat/SlavePdoMap.h"

// Recursive because the functions here lock it and then call each other: EcatNet_Init holds it
// while BuildDefaultNetwork and, inside that, ResizeSlaveArray take it again.
std::recursive_mutex g_netCfgLock;
TSysConfig g_sysConfig{};
TPdoUnit* g_outUnits = nullptr;
TPdoUnit* g_inUnits = nullptr;
TSlaveConfig* g_slaves = nullptr;
std::uint8_t* g_auxTables[NET_AUX_TABLES] = {};
std::atomic<std::uint8_t> g_cfgBeginArg{0};
std::atomic<std::uint32_t> g_lastCfgTickMs{0};
// Raised whenever the arrays are replaced or refilled. Only a difference between two readings
// means something, not its size: one EcatNet_Init normally adds 3 (resize, fill, units).
std::atomic<std::uint32_t> g_netCfgGeneration{0};

namespace {

using CfgGuard = std::lock_guard<std::recursive_mutex>;

// The default network: four drives, each with 9 bytes of outputs and 23 bytes
// of inputs, sync managers 0..3 as a CiA 402 drive configures them.
constexpr std::uint16_t kDefaultSlaveCount = 4;
constexpr std::uint16_t kDefaultOutBytes = 9;
constexpr std::uint16_t kDefaultInBytes = 23;
constexpr std::uint32_t kDefaultTypeBits = (1u << 4) | (SLAVE_KIND_DRIVE_A << SLAVE_KIND_SHIFT) | (4u << 12);
constexpr std::uint32_t kDefaultSlaveFlags = 0x7;
// FillDefaultSlave takes the start addresses of entries 2 and 3 for the output and input areas,
// and their lengths are the same constants as the area sizes, so the two descriptions agree.
constexpr TSmEntry kDefaultSm[4] = {
    {0x1000, 64, 0x26, 1, {0, 0}},
    {0x1200, 64, 0x22, 1, {0, 0}},
    {0x1400, kDefaultOutBytes, 0x64, 1, {0, 0}},
    {0x1600, kDefaultInBytes, 0x20, 1, {0, 0}},
};
constexpr std::uint16_t kPhysAddrList[kDefaultSlaveCount] = {0, 1, 2, 3};
// The negated position, as EtherCAT auto-increment addressing needs it: each slave adds 1 in
// passing and the one that sees 0 is meant, so the slave at position 2 has -2.
constexpr std::int16_t kAutoAddrList[kDefaultSlaveCount] = {0, -1, -2, -3};
// {SM 2, 1 PDO, 0x1600}, {SM 3, 1 PDO, 0x1A00}
constexpr std::uint8_t kDefaultPdoAssign[] = {2, 1, 0x00, 0x16, 3, 1, 0x00, 0x1A};

// Null for n = 0 is not a failure, so callers have to test the count together with the pointer.
template <typename T>
T* AllocArray(std::size_t n) {
  return n == 0 ? nullptr : static_cast<T*>(FwAlloc(n * sizeof(T)));
}

// The counts in g_sysConfig stay as they were. The caller must hold g_netCfgLock and store
// matching arrays and counts before releasing it, or readers would index arrays that are gone.
void FreeUnitsAndTables() {
  FwFree(g_outUnits);
  FwFree(g_inUnits);
  g_outUnits = nullptr;
  g_inUnits = nullptr;
  for (std::uint8_t*& pTable : g_auxTables) {
    FwFree(pTable);
    pTable = nullptr;
  }
}

// Stores a configuration; CycleTimeUs as one atomic step, since the motion
// code reads it without the lock.
void StoreSysConfig(const TSysConfig& cfg) {
  g_sysConfig.nReserved = cfg.nReserved;
  std::atomic_ref<std::uint32_t>(g_sysConfig.CycleTimeUs).store(cfg.CycleTimeUs, std::memory_order_relaxed);
  g_sysConfig.OutUnitCount = cfg.OutUnitCount;
  g_sysConfig.InUnitCount = cfg.InUnitCount;
  g_sysConfig.SlaveCount = cfg.SlaveCount;
  std::memcpy(g_sysConfig.AuxTableSize, cfg.AuxTableSize, sizeof(cfg.AuxTableSize));
  std::memcpy(g_sysConfig.aClientData, cfg.aClientData, sizeof(cfg.aClientData));
}

// Saves g_reconfiguring, raises it, and restores the saved value at the end.
class TReconfigBracket {
 public:
  TReconfigBracket() : m_bSaved(g_reconfiguring.exchange(true)) {}
  ~TReconfigBracket() { g_reconfiguring.store(m_bSaved); }
  TReconfigBracket(const TReconfigBracket&) = delete;
  TReconfigBracket& operator=(const TReconfigBracket&) = delete;

 private:
  bool m_bSaved;
};

void FillDefaultSlave(TSlaveConfig& slave, std::uint16_t i, std::uint16_t nOutOfs, std::uint16_t nInOfs) {
  slave.VendorId = VENDOR_ID_66F;
  slave.TypeBits = kDefaultTypeBits;
  slave.AutoIncAddr = kAutoAddrList[i];
  slave.StationAddr = kPhysAddrList[i];
  std::memcpy(slave.Sm, kDefaultSm, sizeof(kDefaultSm));
  // OR-ed in, so bits already set survive. That matters when the slave count was already 4,
  // because ResizeSlaveArray then hands back the old records unchanged.
  slave.SlaveFlags |= kDefaultSlaveFlags;
  // Counts the sync-manager records in the assignment bytes, not the bytes: two records of 4 bytes
  // each, with the PDO index low byte first.
  slave.SmPdoAssignCount = 2;
  std::memcpy(slave.SmPdoAssign, kDefaultPdoAssign, sizeof(kDefaultPdoAssign));
  std::memset(slave.PdoArea, 0, sizeof(slave.PdoArea));
  TPdoArea& out = slave.PdoArea[0];
  out.ImageOffset = nOutOfs;
  out.Size = kDefaultOutBytes;
  out.SmStartAddr = kDefaultSm[2].StartAddr;
  out.Direction = PDO_DIR_OUT;
  out.Valid = 1;
  TPdoArea& in = slave.PdoArea[1];
  // Input offsets carry a bias of 10000 and output offsets none. The third slave (i = 2) gets 2 x
  // 9 = 18 for its outputs and 10000 + 2 x 23 = 10046 for its inputs.
  in.ImageOffset = 10000u + nInOfs;
  in.Size = kDefaultInBytes;
  in.SmStartAddr = kDefaultSm[3].StartAddr;
  in.Direction = PDO_DIR_IN;
  in.Valid = 1;
}

// The new arrays of a system configuration, allocated before anything changes.
struct TNewConfig {
  TPdoUnit* pOutUnits = nullptr;
  TPdoUnit* pInUnits = nullptr;
  TSlaveConfig* pSlaves = nullptr;
  TEscdList escd{0, nullptr};
  std::uint8_t* apAux[NET_AUX_TABLES] = {};

  bool Allocate(const TSysConfig& cfg) {
    pOutUnits = AllocArray<TPdoUnit>(cfg.OutUnitCount);
    pInUnits = AllocArray<TPdoUnit>(cfg.InUnitCount);
    pSlaves = AllocArray<TSlaveConfig>(cfg.SlaveCount);
    // SlvMap_Create runs only if the three arrays are there; otherwise escd keeps its empty
    // initial value. The table loop still runs after a failure, and the caller then has to call
    // Free to release whatever was obtained.
    bool bOk = (cfg.OutUnitCount == 0 || pOutUnits != nullptr) && (cfg.InUnitCount == 0 || pInUnits != nullptr) &&
               (cfg.SlaveCount == 0 || pSlaves != nullptr) && SlvMap_Create(&escd, cfg.SlaveCount);
    for (int t = 0; t < NET_AUX_TABLES; ++t) {
      apAux[t] = AllocArray<std::uint8_t>(std::size_t{cfg.AuxTableSize[t]} * NET_AUX_ENTRY_SIZE[t]);
      bOk = bOk && (cfg.AuxTableSize[t] == 0 || apAux[t] != nullptr);
    }
    return bOk;
  }
  // For the failure path only. There is deliberately no destructor, since after a success the
  // globals own these arrays and freeing them here would leave the globals dangling.
  void Free() {
    FwFree(pOutUnits);
    FwFree(pInUnits);
    FwFree(pSlaves);
    SlvMap_Destroy(&escd);
    for (std::uint8_t* p : apAux) FwFree(p);
  }
};

}  // namespace

// ---- Start-up -------------------------------------------------------------------

std::atomic<bool> g_reconfiguring{false};
std::atomic<std::uint16_t> g_netState{0};
std::atomic<std::int32_t> g_cfgOpenBrackets{0};

void EcatNet_OpenCfgBracket() {
  g_cfgOpenBrackets.fetch_add(1);
  g_reconfiguring.store(true);
}

// n ends as the count before this close. After two opens the first close sees 2 and leaves the
// flag up, the second sees 1 and lowers it. A close without an open sees 0, keeps the count at 0
// and still lowers the flag.
void EcatNet_CloseCfgBracket() {
  std::int32_t n = g_cfgOpenBrackets.load();
  // A failed exchange reloads n, so the loop tests the current count again and cannot take it
  // below 0.
  while (n > 0 && !g_cfgOpenBrackets.compare_exchange_weak(n, n - 1)) {
  }
  if (n <= 1) g_reconfiguring.store(false);
}

bool FirmwareEmul_InitStub() { return true; }

// Can be run again on a live network: it frees what is there, resets the state, then builds the
// default slaves, the units that depend on their count, and last the axis map over both.
void EcatNet_Init() {
  CfgGuard guard(g_netCfgLock);
  Servo_InitAxisTable();
  g_netState.store(0);
  FreeUnitsAndTables();
  FwFree(g_slaves);
  g_slaves = nullptr;
  SlvMap_Destroy(&g_escdList);
  g_reconfiguring.store(false);
  g_cfgOpenBrackets.store(0);
  g_cfgBeginArg.store(0);
  g_lastCfgTickMs.store(0);
  TSysConfig initial{};
  initial.CycleTimeUs = NET_DEFAULT_CYCLE_US;
  initial.OutUnitCount = 1;
  initial.InUnitCount = 1;
  // Has to be 0 here. With a count of 4 left from an earlier run, ResizeSlaveArray would see no
  // change and return with g_slaves still null.
  initial.SlaveCount = 0;
  StoreSysConfig(initial);
  // A failure is logged and start-up goes on; the slave count is then still 0, so the units
  // created next cover 0 bytes.
  if (!BuildDefaultNetwork()) Dlog_Print("EcatNet: no memory for the default network\n");
  if (!CreateDefaultPdoUnits()) Dlog_Print("EcatNet: no memory for the default process-data units\n");
  g_reconfiguring.store(true);
  Servo_BuildAxisMap();
  FirmwareEmul_InitStub();
  g_reconfiguring.store(false);
}

bool BuildDefaultNetwork() {
  CfgGuard guard(g_netCfgLock);
  if (!ResizeSlaveArray(kDefaultSlaveCount)) return false;
  std::uint16_t nOut = 0;
  std::uint16_t nIn = 0;
  // The offsets run on from slave to slave without gaps, so the four drives fill 36 output bytes
  // and 92 input bytes.
  for (std::uint16_t i = 0; i < g_sysConfig.SlaveCount && i < kDefaultSlaveCount; ++i) {
    FillDefaultSlave(g_slaves[i], i, nOut, nIn);
    nOut = static_cast<std::uint16_t>(nOut + kDefaultOutBytes);
    nIn = static_cast<std::uint16_t>(nIn + kDefaultInBytes);
  }
  // Needed besides the step in ResizeSlaveArray, which returns without one when the count was
  // already right although the records have just been rewritten.
  g_netCfgGeneration.fetch_add(1);
  return true;
}

bool CreateDefaultPdoUnits() {
  CfgGuard guard(g_netCfgLock);
  FwFree(g_outUnits);
  FwFree(g_inUnits);
  g_outUnits = AllocArray<TPdoUnit>(g_sysConfig.OutUnitCount);
  g_inUnits = AllocArray<TPdoUnit>(g_sysConfig.InUnitCount);
  // Stepped before the allocation is checked, because the old units are gone in either case.
  g_netCfgGeneration.fetch_add(1);
  if ((g_sysConfig.OutUnitCount != 0 && g_outUnits == nullptr) ||
      (g_sysConfig.InUnitCount != 0 && g_inUnits == nullptr)) {
    FwFree(g_outUnits);
    FwFree(g_inUnits);
    g_outUnits = nullptr;
    g_inUnits = nullptr;
    // Both counts drop to 0 even if one array was allocated, so that no count describes a null
    // array.
    g_sysConfig.OutUnitCount = 0;
    g_sysConfig.InUnitCount = 0;
    return false;
  }
  const std::uint16_t nSlaves = g_sysConfig.SlaveCount;
  if (g_outUnits != nullptr) {
    // One motion unit spans the outputs of all slaves from offset 0, 4 x 9 = 36 bytes by default.
    // The slave count must therefore be final before this runs.
    g_outUnits[0] = TPdoUnit{PDO_UNIT_MOTION, {0, 0, 0}, 0, static_cast<std::uint16_t>(nSlaves * kDefaultOutBytes)};
  }
  if (g_inUnits != nullptr) {
    g_inUnits[0] = TPdoUnit{PDO_UNIT_MOTION, {0, 0, 0}, 0, static_cast<std::uint16_t>(nSlaves * kDefaultInBytes)};
  }
  return true;
}

bool ResizeSlaveArray(std::uint16_t n) {
  CfgGuard guard(g_netCfgLock);
  if (n == g_sysConfig.SlaveCount) return true;
  TReconfigBracket bracket;
  // Both new sets are allocated before the old ones are touched, so a failure returns false with
  // the present configuration intact.
  TSlaveConfig* pNew = AllocArray<TSlaveConfig>(n);
  TEscdList newSet{0, nullptr};
  if ((n != 0 && pNew == nullptr) || !SlvMap_Create(&newSet, n)) {
    FwFree(pNew);
    SlvMap_Destroy(&newSet);
    return false;
  }
  const std::uint16_t nOld = g_slaves != nullptr ? g_sysConfig.SlaveCount : 0;
  // Going from 6 to 4 slaves keeps the first 4 records; going from 2 to 4 keeps 2 and the loop
  // below addresses records 2 and 3.
  const std::uint16_t nKept = std::min(nOld, n);
  if (nKept != 0) std::memcpy(pNew, g_slaves, std::size_t{nKept} * sizeof(TSlaveConfig));
  // Lists that could not be kept do not stop the resize. It is logged only when there were slaves
  // and lists to carry over, so the first build from an empty network stays quiet.
  if (!SlvMap_CopyKept(&g_escdList, &newSet, nOld) && nKept != 0 && g_escdList.nCount != 0) {
    Dlog_Print("EcatNet: PDO mapping lists not fully kept in the resize to %u slaves\n", unsigned{n});
  }
  SlvMap_Destroy(&g_escdList);
  // Hands the lists over by plain copy: g_escdList owns them now, and newSet must not be
  // destroyed.
  g_escdList = newSet;
  FwFree(g_slaves);
  g_slaves = pNew;
  g_sysConfig.SlaveCount = n;
  for (std::uint16_t i = nKept; i < n; ++i) {
    // The new records are zero from the allocation.
    g_slaves[i].AutoIncAddr = static_cast<std::int16_t>(-static_cast<std::int32_t>(i));
    g_slaves[i].StationAddr = i;
  }
  g_netCfgGeneration.fetch_add(1);
  return true;
}

// ---- System configuration -----------------------------------------------------------

std::int32_t EcatNet_CheckSysConfig(const TSysConfig& cfg) {
  if (cfg.SlaveCount > NET_MAX_SLAVES || cfg.OutUnitCount > NET_MAX_UNITS || cfg.InUnitCount > NET_MAX_UNITS) {
    return ERR_INVALID_PARAM;
  }
  for (std::uint16_t nSize : cfg.AuxTableSize) {
    if (nSize > NET_MAX_AUX_ENTRIES) return ERR_INVALID_PARAM;
  }
  if (cfg.CycleTimeUs < NET_MIN_CYCLE_US || cfg.CycleTimeUs > NET_MAX_CYCLE_US) return ERR_INVALID_PARAM;
  return FW_OK;
}

std::int32_t EcatNet_ApplySysConfig(const TSysConfig& cfg) {
  const std::int32_t nErr = EcatNet_CheckSysConfig(cfg);
  if (nErr != FW_OK) return nErr;
  TNewConfig fresh;
  // Done before the lock is taken, so other threads are not held up by the allocations, and a
  // failure leaves the running configuration as it was.
  if (!fresh.Allocate(cfg)) {
    fresh.Free();
    return ERR_ALLOC_FAILED;
  }
  CfgGuard guard(g_netCfgLock);
  TReconfigBracket bracket;
  FreeUnitsAndTables();
  FwFree(g_slaves);
  SlvMap_Destroy(&g_escdList);
  g_outUnits = fresh.pOutUnits;
  g_inUnits = fresh.pInUnits;
  g_slaves = fresh.pSlaves;
  g_escdList = fresh.escd;
  std::copy(std::begin(fresh.apAux), std::end(fresh.apAux), std::begin(g_auxTables));
  // Arrays and counts change under one hold of the lock, so a reader that locks sees either the
  // old pair or the new one. The slave records start blank; the caller has to fill them.
  StoreSysConfig(cfg);
  g_netCfgGeneration.fetch_add(1);
  return FW_OK;
}

// ---- Readers ------------------------------------------------------------------------

std::uint32_t EcatNet_GetCycleTimeUs() {
  // Lock-free for the motion code. Relaxed order gives a whole old or new value but says nothing
  // about whether the other fields have changed yet.
  return std::atomic_ref<std::uint32_t>(g_sysConfig.CycleTimeUs).load(std::memory_order_relaxed);
}

std::uint16_t EcatNet_GetSlaveCount() {
  CfgGuard guard(g_netCfgLock);
  return g_sysConfig.SlaveCount;
}

// Copies the record under the lock, so the caller's copy outlives a later resize, which frees the
// array.
bool EcatNet_GetSlave(std::uint16_t nSlave, TSlaveConfig* pOut) {
  CfgGuard guard(g_netCfgLock);
  if (pOut == nullptr || g_slaves == nullptr || nSlave >= g_sysConfig.SlaveCount) return false;
  *pOut = g_slaves[nSlave];
  return true;
}

std::uint32_t EcatNet_GetSlaveVendorId(std::uint16_t nSlave) {
  CfgGuard guard(g_netCfgLock);
  // 0 stands for a slave that does not exist, but a record not yet filled in also reads 0.
  if (g_slaves == nullptr || nSlave >= g_sysConfig.SlaveCount) return 0;
  return g_slaves[nSlave].VendorId;
}

// Takes no lock. The caller must hold g_netCfgLock for as long as it uses the address, because a
// new configuration frees the table. The entry size differs by table, so e counts entries, not
// bytes.
std::uint8_t* EcatNet_AuxEntryAddr(std::uint8_t t, std::uint16_t e) {
  if (t >= NET_AUX_TABLES || e >= g_sysConfig.AuxTableSize[t] || g_auxTables[t] == nullptr) return nullptr;
  return g_auxTables[t] + std::size_t{e} * NET_AUX_ENTRY_SIZE[t];
}
