// Handlers of the network configuration commands.
#include "firmware/cmd/NetCfgCmd.h"

#include <bit>
#include <cstring>
#include <mutex>

#include "common/Utils.h"
#include "firmware/cmd/CmdSupport.h"
#include "firmware/cmd/DspCmd.h"
#include "firmware/cmd/FirmwareEmul.h"
#include "firmware/ecat/EcatNet.h"
#include "firmware/ecat/FwErrors.h"
#include "firmware/ecat/ServoAxis.h"
#include "firmware/ecat/SlavePdoMap.h"
#include "firmware/motion/MotAxis.h"

// Carries out the network configuration commands: it moves units, slaves, auxiliary entries and
// the system configuration between request payloads and the shared tables, and sets the network
// state and slave count. Handlers that touch the tables directly hold g_netCfgLock; the axis map
// and the active axis list are built under the application lock, which keeps the motion cycle out.
// A deferred setter does its work on the first dispatch and queues the item, and the background
// pass finishes it; a refusal is answered at once and not queued. Ending a configuration also
// closes the bracket on that pass.
static_assert(std::endian::native == std::endian::little, "payloads are read in place as little-endian");

// Kept and handed back by the two byte-setting commands, which take no lock, hence the atomic.
std::atomic<std::uint8_t> g_fwByteSetting{0};

namespace {

using CfgGuard = std::lock_guard<std::recursive_mutex>;

// Compared as a signed byte: 8 is above 4 and rebuilds the axis list, while 200 reads as -56 and
// does not.
constexpr std::int8_t kNetStateRebuildAbove = 4;  // a new state above SAFE-OPERATIONAL
constexpr std::uint8_t kBeginConfigNetState = 1;

void Refuse(PciCmd* pItem, std::int32_t nCode) { DspCmd_SetResult(pItem, true, false, nCode); }
void Finish(PciCmd* pItem) { DspCmd_SetResult(pItem, true, false, FW_OK); }

// A deferred command's background pass: it only finishes the item.
bool FinishOnPass(PciCmd* pItem, bool bFirst) {
  // On false the caller goes on with the first dispatch's work. The pass can answer FW_OK without
  // looking at anything, because a request that failed earlier was never queued.
  if (bFirst) return false;
  Finish(pItem);
  return true;
}

bool HasPayload(const PciCmd* pItem, std::size_t nBytes) { return pItem->Head.DataLen >= nBytes; }

std::uint16_t ObjIdx(const PciCmd* pItem) { return CmdHead_GetObjIdx(pItem->Head); }

template <typename T>
T PayloadAt(const PciCmd* pItem, std::size_t nOffset) {
  // Copied bytewise because a field may sit at an unaligned offset. The length is not tested here;
  // HasPayload is the check that goes with it.
  T value{};
  std::memcpy(&value, pItem->Payload + nOffset, sizeof(T));
  return value;
}

void WriteU32(PciCmd* pItem, std::uint32_t nValue) { std::memcpy(pItem->Payload, &nValue, sizeof(nValue)); }

// Handlers that stamp do so ahead of their payload checks, so a refused request moves the tick
// too. The background pass of a deferred command does not.
void StampCfgTick() { g_lastCfgTickMs.store(GetTickMs()); }

// Commands 5 and 7.
void SetUnit(PciCmd* pItem, bool bOut) {
  StampCfgTick();
  // One hold of the lock covers the table pointer, the count and the copy, so the index is tested
  // against the very table that is written.
  CfgGuard guard(g_netCfgLock);
  const std::uint16_t k = ObjIdx(pItem);
  TPdoUnit* pUnits = bOut ? g_outUnits : g_inUnits;
  const std::uint8_t nCount = bOut ? g_sysConfig.OutUnitCount : g_sysConfig.InUnitCount;
  if (pUnits == nullptr || k >= nCount || !HasPayload(pItem, sizeof(TPdoUnit))) {
    Refuse(pItem, ERR_INVALID_PARAM);
    return;
  }
  std::memcpy(&pUnits[k], pItem->Payload, sizeof(TPdoUnit));
  // Raised after the copy and still under the lock, so whoever sees the new number and then takes
  // the lock finds the new unit in place.
  g_netCfgGeneration.fetch_add(1);
  // The payload still holds the unit just stored, so the answer returns it, cut to its exact size
  // if the request was longer.
  pItem->Head.DataLen = sizeof(TPdoUnit);
  Finish(pItem);
}

// Commands 6 and 8.
void GetUnit(PciCmd* pItem, bool bOut) {
  StampCfgTick();
  CfgGuard guard(g_netCfgLock);
  const std::uint16_t k = ObjIdx(pItem);
  const TPdoUnit* pUnits = bOut ? g_outUnits : g_inUnits;
  const std::uint8_t nCount = bOut ? g_sysConfig.OutUnitCount : g_sysConfig.InUnitCount;
  if (pUnits == nullptr || k >= nCount) {
    Refuse(pItem, ERR_INVALID_PARAM);
    return;
  }
  std::memcpy(pItem->Payload, &pUnits[k], sizeof(TPdoUnit));
  pItem->Head.DataLen = sizeof(TPdoUnit);
  Finish(pItem);
}

// The entry of commands 11 and 12, or null when the table, the entry or (for
// a set) the data is not there. Call with g_netCfgLock held.
std::uint8_t* AuxEntry(const PciCmd* pItem, bool bWithData, std::size_t* pnSize) {
  if (!HasPayload(pItem, AUXCMD_DATA_OFFSET)) return nullptr;
  const auto t = PayloadAt<std::uint8_t>(pItem, AUXCMD_TABLE_OFFSET);
  const auto e = PayloadAt<std::uint16_t>(pItem, AUXCMD_ENTRY_OFFSET);
  // The lookup must come before NET_AUX_ENTRY_SIZE is indexed: its null result for a table that
  // does not exist keeps t within that array.
  std::uint8_t* pEntry = EcatNet_AuxEntryAddr(t, e);
  if (pEntry == nullptr) return nullptr;
  *pnSize = NET_AUX_ENTRY_SIZE[t];
  if (bWithData && !HasPayload(pItem, AUXCMD_DATA_OFFSET + *pnSize)) return nullptr;
  return pEntry;
}

// Command 13's work on the first dispatch: FW_OK or the refusal code.
std::int32_t ApplyPdoConfig(const PciCmd* pItem, std::uint16_t nSlave) {
  // The caller has already checked that the two bytes of the kind are there, and it holds
  // g_netCfgLock.
  const auto nKind = PayloadAt<std::uint16_t>(pItem, 0);
  const std::uint8_t* pData = pItem->Payload + PDOCFG_OBJ_OFFSET;
  if (nKind == PDOCFG_KIND_RXPDO || nKind == PDOCFG_KIND_TXPDO) {
    // Checked in two steps because the full size depends on nEntryCount: the fixed head must be
    // present before the count is read, then the length is tested again for that many entries.
    if (!HasPayload(pItem, PDOCFG_OBJ_OFFSET + PDO_MAP_OBJ_HEAD)) return ERR_INVALID_PARAM;
    const auto* pObj = reinterpret_cast<const TPdoMapObj*>(pData);
    if (!HasPayload(pItem, PDOCFG_OBJ_OFFSET + PdoMapObj_Size(pObj->nEntryCount))) return ERR_INVALID_PARAM;
    const bool bAdded = nKind == PDOCFG_KIND_RXPDO ? SlvMap_AddRxPdo(&g_escdList, nSlave, pObj)
                                                   : SlvMap_AddTxPdo(&g_escdList, nSlave, pObj);
    return bAdded ? FW_OK : ERR_ALLOC_FAILED;
  }
  if (nKind == PDOCFG_KIND_MULTI_AXIS) {
    if (!HasPayload(pItem, PDOCFG_OBJ_OFFSET + sizeof(TMultiAxisDesc))) return ERR_INVALID_PARAM;
    TMultiAxisDesc desc{};
    std::memcpy(&desc, pData, sizeof(desc));
    return SlvMap_SetMultiAxisDesc(&g_escdList, nSlave, &desc) ? FW_OK : ERR_ALLOC_FAILED;
  }
  return FW_OK;  // other kinds change nothing
}

}  // namespace

// ---- Begin, end and system configuration ---------------------------------------------

void DspCmd_BeginConfig(PciCmd* pItem, bool bFirst) {
  if (FinishOnPass(pItem, bFirst)) return;
  EcatNet_OpenCfgBracket();
  // The argument is only kept; a request without it keeps 0.
  g_cfgBeginArg.store(PayloadAt<std::uint8_t>(pItem, 0));
  StampCfgTick();
  // Must come before the queueing, so that the answer carries this index instead of the request's.
  CmdHead_SetObjIdx(pItem->Head, NETCFG_ANSWER_OBJIDX);
  // The background pass may finish the item from here on, so nothing below touches it.
  DspCmd_Queue(pItem);
  g_netState.store(kBeginConfigNetState);
}

void DspCmd_EndConfig(PciCmd* pItem, bool bFirst) {
  if (!bFirst) {
    Finish(pItem);
    // The bracket stays open from the first dispatch, which builds the axis map, until this pass.
    EcatNet_CloseCfgBracket();
    return;
  }
  CmdHead_SetObjIdx(pItem->Head, NETCFG_ANSWER_OBJIDX);
  g_reconfiguring.store(true);  // already set inside a begin/end bracket
  {
    // The cycle must not meet a half-built map (it publishes status records
    // at the map's offsets).
    TFwAppLock lock;
    Servo_BuildAxisMap();
  }
  DspCmd_Queue(pItem);
}

void DspCmd_SetSysConfig(PciCmd* pItem, bool bFirst) {
  if (FinishOnPass(pItem, bFirst)) return;
  StampCfgTick();
  if (!HasPayload(pItem, sizeof(TSysConfig))) {
    Refuse(pItem, ERR_INVALID_PARAM);
    return;
  }
  const auto cfg = PayloadAt<TSysConfig>(pItem, 0);
  // Applied on the first dispatch, so a configuration that is turned down gets its own code
  // straight away.
  const std::int32_t nErr = EcatNet_ApplySysConfig(cfg);
  if (nErr != FW_OK) {
    Refuse(pItem, nErr);
    return;
  }
  CmdHead_SetObjIdx(pItem->Head, NETCFG_ANSWER_OBJIDX);
  DspCmd_Queue(pItem);
}

void DspCmd_GetSysConfig(PciCmd* pItem, bool /*bFirst*/) {
  StampCfgTick();
  {
    CfgGuard guard(g_netCfgLock);
    std::memcpy(pItem->Payload, &g_sysConfig, sizeof(TSysConfig));
  }
  pItem->Head.DataLen = sizeof(TSysConfig);
  Finish(pItem);
}

// ---- Units, slaves and auxiliary tables -------------------------------------------------

void DspCmd_SetOutUnit(PciCmd* pItem, bool /*bFirst*/) { SetUnit(pItem, true); }
void DspCmd_GetOutUnit(PciCmd* pItem, bool /*bFirst*/) { GetUnit(pItem, true); }
void DspCmd_SetInUnit(PciCmd* pItem, bool /*bFirst*/) { SetUnit(pItem, false); }
void DspCmd_GetInUnit(PciCmd* pItem, bool /*bFirst*/) { GetUnit(pItem, false); }

void DspCmd_SetSlave(PciCmd* pItem, bool bFirst) {
  if (FinishOnPass(pItem, bFirst)) return;
  StampCfgTick();
  {
    CfgGuard guard(g_netCfgLock);
    const std::uint16_t k = ObjIdx(pItem);
    if (g_slaves == nullptr || k >= g_sysConfig.SlaveCount || !HasPayload(pItem, sizeof(TSlaveConfig))) {
      Refuse(pItem, ERR_INVALID_PARAM);
      return;
    }
    std::memcpy(&g_slaves[k], pItem->Payload, sizeof(TSlaveConfig));
    g_netCfgGeneration.fetch_add(1);
  }
  // Queued after the guard's block has ended, so g_netCfgLock is not held during the call.
  DspCmd_Queue(pItem);
}

void DspCmd_GetSlave(PciCmd* pItem, bool /*bFirst*/) {
  StampCfgTick();
  TSlaveConfig slave{};
  // Fetched into a local first, so a failed lookup leaves the payload as it was received.
  if (!EcatNet_GetSlave(ObjIdx(pItem), &slave)) {
    Refuse(pItem, ERR_INVALID_PARAM);
    return;
  }
  std::memcpy(pItem->Payload, &slave, sizeof(slave));
  pItem->Head.DataLen = sizeof(TSlaveConfig);
  Finish(pItem);
}

void DspCmd_SetAuxEntry(PciCmd* pItem, bool /*bFirst*/) {
  CfgGuard guard(g_netCfgLock);
  std::size_t nSize = 0;
  std::uint8_t* pEntry = AuxEntry(pItem, true, &nSize);
  if (pEntry == nullptr) {
    Refuse(pItem, ERR_INVALID_PARAM);
    return;
  }
  // nSize is the entry size of the chosen table. AuxEntry has checked that the request holds that
  // much, and bytes beyond it are ignored.
  std::memcpy(pEntry, pItem->Payload + AUXCMD_DATA_OFFSET, nSize);
  Finish(pItem);
}

void DspCmd_GetAuxEntry(PciCmd* pItem, bool /*bFirst*/) {
  CfgGuard guard(g_netCfgLock);
  std::size_t nSize = 0;
  const std::uint8_t* pEntry = AuxEntry(pItem, false, &nSize);
  if (pEntry == nullptr) {
    Refuse(pItem, ERR_INVALID_PARAM);
    return;
  }
  std::memcpy(pItem->Payload + AUXCMD_DATA_OFFSET, pEntry, nSize);
  Finish(pItem);
}

void DspCmd_SlavePdoConfig(PciCmd* pItem, bool bFirst) {
  if (FinishOnPass(pItem, bFirst)) return;
  // Starts as the refusal, so a bad slave index or a request without the kind falls through to
  // Refuse without a branch of its own.
  std::int32_t nErr = ERR_INVALID_PARAM;
  {
    CfgGuard guard(g_netCfgLock);
    const std::uint16_t k = ObjIdx(pItem);
    if (k < g_sysConfig.SlaveCount && HasPayload(pItem, sizeof(std::uint16_t))) nErr = ApplyPdoConfig(pItem, k);
  }
  if (nErr != FW_OK) {
    Refuse(pItem, nErr);
    return;
  }
  DspCmd_Queue(pItem);
}

// ---- Network state, slave count and the byte setting -----------------------------------------

void DspCmd_SetNetState(PciCmd* pItem, bool bFirst) {
  if (FinishOnPass(pItem, bFirst)) return;
  if (!HasPayload(pItem, 1)) {
    Refuse(pItem, ERR_INVALID_PARAM);
    return;
  }
  const auto nState = PayloadAt<std::uint8_t>(pItem, 0);
  // Both conditions must hold: sending 8 again in state 8 keeps the list, and so does going down
  // from 8 to 2.
  if (nState != g_netState.load() && static_cast<std::int8_t>(nState) > kNetStateRebuildAbove) {
    TFwAppLock lock;
    MotAxis_BuildActiveAxisList();
  }
  // Stored after the rebuild, so a thread that sees the new state finds the list already built.
  g_netState.store(nState);
  DspCmd_Queue(pItem);
}

void DspCmd_GetSlaveCountQ(PciCmd* pItem, bool bFirst) {
  if (bFirst) {
    DspCmd_Queue(pItem);
    return;
  }
  // Read on the pass, so the answer gives the count as it stands then; DspCmd_GetSlaveCount reads
  // it at dispatch.
  WriteU32(pItem, EcatNet_GetSlaveCount());
  Finish(pItem);
}

void DspCmd_GetSlaveCount(PciCmd* pItem, bool /*bFirst*/) {
  WriteU32(pItem, EcatNet_GetSlaveCount());
  Finish(pItem);
}

void DspCmd_SetSlaveCount(PciCmd* pItem, bool bFirst) {
  if (FinishOnPass(pItem, bFirst)) return;
  if (!HasPayload(pItem, sizeof(std::uint32_t))) {
    Refuse(pItem, ERR_INVALID_PARAM);
    return;
  }
  const auto n = PayloadAt<std::uint32_t>(pItem, 0);
  // Zero is accepted but changes nothing: the array is kept and the item is finished at once
  // instead of being queued.
  if (n == 0) {
    Finish(pItem);
    return;
  }
  // The slave status table of the device record holds at most 1000 slaves,
  // as many as a system configuration may declare.
  if (n > NET_MAX_SLAVES) {
    Refuse(pItem, ERR_INVALID_PARAM);
    return;
  }
  // The limit check above makes the cast lossless; without it 65537 would wrap to 1.
  if (!ResizeSlaveArray(static_cast<std::uint16_t>(n))) {
    Refuse(pItem, ERR_ALLOC_FAILED);
    return;
  }
  DspCmd_Queue(pItem);
}

void DspCmd_SetByteSetting(PciCmd* pItem, bool /*bFirst*/) {
  if (!HasPayload(pItem, 1)) {
    Refuse(pItem, ERR_INVALID_PARAM);
    return;
  }
  g_fwByteSetting.store(PayloadAt<std::uint8_t>(pItem, 0));
  Finish(pItem);
}

void DspCmd_GetByteSetting(PciCmd* pItem, bool /*bFirst*/) {
  // The byte goes out widened to 32 bits, so a setting of 5 is written as the bytes 5, 0, 0, 0.
  WriteU32(pItem, g_fwByteSetting.load());
  Finish(pItem);
}

void DspCmd_GetMultiAxisDesc(PciCmd* pItem, bool /*bFirst*/) {
  // Held to the end, so the slave count tested and the descriptor read belong to the same
  // configuration.
  CfgGuard guard(g_netCfgLock);
  const std::uint16_t k = ObjIdx(pItem);
  if (k >= g_sysConfig.SlaveCount) {
    Refuse(pItem, ERR_INVALID_PARAM);
    return;
  }
  TMultiAxisDesc desc{};
  SlvMap_GetMultiAxisDesc(k, &desc);  // zero without a descriptor
  std::memcpy(pItem->Payload, &desc, sizeof(desc));
  Finish(pItem);
}
