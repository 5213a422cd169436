// The emulated process images, their accessors and the cyclic copies between
// them and the device record of the emulated device.
#include "firmware/ecat/PdoImage.h"

#include <cstring>
#include <mutex>

#include "common/Dlog.h"
#include "firmware/ecat/Cia402.h"
#include "firmware/ecat/EcatHooks.h"
#include "firmware/ecat/EcatNet.h"
#include "firmware/ecat/ServoPosition.h"

alignas(8) std::uint8_t g_outPdoImage[EMU_PDO_IMAGE_SIZE];
alignas(8) std::uint8_t g_inPdoImage[EMU_PDO_IMAGE_SIZE];

namespace {

using CfgGuard = std::lock_guard<std::recursive_mutex>;

std::atomic<std::uint32_t> g_fwTick{0};

bool FitsImage(std::uint32_t nOffset, std::uint32_t nLength) { return nOffset + nLength <= EMU_PDO_IMAGE_SIZE; }

bool CopyBounded(std::uint8_t* pDst, const std::uint8_t* pSrc, std::uint16_t nOffset, std::uint16_t nLength,
                 bool bIntoImage) {
  if (!FitsImage(nOffset, nLength)) return false;
  if (nLength == 0) return true;
  if (bIntoImage) {
    std::memcpy(pDst + nOffset, pSrc, nLength);
  } else {
    std::memcpy(pDst, pSrc + nOffset, nLength);
  }
  return true;
}

// One log line per kind of refused copy and configuration generation: the
// cycle would otherwise repeat it every millisecond.
enum TCopyFault : int { FAULT_OUT_UNIT, FAULT_IN_UNITS, FAULT_MOTION_HEAD, FAULT_MOTION_RECORDS, FAULT_KINDS };
std::uint32_t g_faultLoggedGen[FAULT_KINDS] = {~0u, ~0u, ~0u, ~0u};

bool FirstReport(TCopyFault kind) {
  const std::uint32_t nGen = g_netCfgGeneration.load();
  if (g_faultLoggedGen[kind] == nGen) return false;
  g_faultLoggedGen[kind] = nGen;
  return true;
}

const TPdoUnit* FirstMotionInUnit() {
  for (std::uint8_t i = 0; g_inUnits != nullptr && i < g_sysConfig.InUnitCount; ++i) {
    if (g_inUnits[i].Type == PDO_UNIT_MOTION) return &g_inUnits[i];
  }
  return nullptr;
}

std::int32_t SlaveAreaOffset(std::uint16_t nSlave, std::uint8_t nDirection) {
  CfgGuard guard(g_netCfgLock);
  if (g_slaves == nullptr || nSlave >= g_sysConfig.SlaveCount) return -1;
  for (const TPdoArea& area : g_slaves[nSlave].PdoArea) {
    if (area.Direction == nDirection && area.Valid != 0) return static_cast<std::int32_t>(area.ImageOffset);
  }
  return -1;
}

// The plain input units end where the last of them (in table order) ends.
std::uint32_t PlainInputEnd() {
  std::uint32_t nEnd = 0;
  for (std::uint8_t i = 0; g_inUnits != nullptr && i < g_sysConfig.InUnitCount; ++i) {
    const TPdoUnit& u = g_inUnits[i];
    if (u.Type != PDO_UNIT_MOTION) nEnd = std::uint32_t{Pdo_InUnitOffsetDecode(u.Offset)} + u.Size;
  }
  return nEnd;
}

// The motion block's content as the end of the last motion tick left it: the
// header bits and the status record of every active axis in list order. The
// cycle builds it under the application lock, where no command edits an axis
// or its drive record, and the publish step that follows outside that lock
// copies only this. Its own lock is taken last and only around the copies.
struct TMotionStage {
  std::uint32_t nHeadBits;
  std::uint32_t nAxes;
  std::uint16_t anSize[ECAT_HOOK_MAX_AXES];
  std::uint8_t abyRec[ECAT_HOOK_MAX_AXES][AXIS_PDODAT_BUFFER];
};
TMotionStage g_motionStage{};
std::mutex g_motionStageLock;

// The image offset of the motion block, or -1 when the input units hold none
// (or an empty one). Call with g_netCfgLock held.
std::int32_t MotionBlockOffset() {
  const TPdoUnit* pMotion = FirstMotionInUnit();
  if (pMotion == nullptr || pMotion->Size == 0) return -1;
  return Pdo_InUnitOffsetDecode(pMotion->Offset);
}

// Writes the staged motion block at nOffset of the device input image: the
// header, then the staged records that fit.
void WriteMotionBlock(std::uint8_t* pDevIn, std::uint32_t nOffset) {
  if (!FitsImage(nOffset, sizeof(TMotInPDOHeader))) {
    if (FirstReport(FAULT_MOTION_HEAD)) Dlog_Print("PdoImage: motion block at %u lies beyond the image\n", nOffset);
    return;
  }
  std::uint32_t p = nOffset + sizeof(TMotInPDOHeader);
  std::lock_guard<std::mutex> stageLock(g_motionStageLock);
  const TMotionStage& st = g_motionStage;
  std::uint32_t nDropped = 0;
  for (std::uint32_t i = 0; i < st.nAxes; ++i) {
    const std::uint16_t s = st.anSize[i];
    if (nDropped != 0 || !FitsImage(p, s)) {
      ++nDropped;
      continue;
    }
    std::memcpy(pDevIn + p, st.abyRec[i], s);
    p += s;
  }
  TMotInPDOHeader head{st.nHeadBits};
  if (nDropped != 0) {
    const std::uint32_t nWritten = st.nAxes - nDropped;
    head.nBits |= MOTIN_RECORDS_CUT | ((nWritten << MOTIN_RECORD_COUNT_SHIFT) & MOTIN_RECORD_COUNT_MASK);
  }
  std::memcpy(pDevIn + nOffset, &head, sizeof(head));
  if (nDropped != 0 && FirstReport(FAULT_MOTION_RECORDS)) {
    Dlog_Print("PdoImage: %u axis status records do not fit the input image and are left out\n", nDropped);
  }
}

}  // namespace

// ---- Image access ----------------------------------------------------------------------

std::uint8_t* Pdo_OutImageAddr(std::uint16_t n) { return n < EMU_PDO_IMAGE_SIZE ? g_outPdoImage + n : nullptr; }

std::uint8_t* Pdo_InImageAddr(std::uint16_t n) { return n < EMU_PDO_IMAGE_SIZE ? g_inPdoImage + n : nullptr; }

bool Pdo_WriteOutImage(std::uint16_t nOffset, std::uint16_t nLength, const void* pSrc) {
  return CopyBounded(g_outPdoImage, static_cast<const std::uint8_t*>(pSrc), nOffset, nLength, true);
}

bool Pdo_ReadOutImage(std::uint16_t nOffset, std::uint16_t nLength, void* pDst) {
  return CopyBounded(static_cast<std::uint8_t*>(pDst), g_outPdoImage, nOffset, nLength, false);
}

bool Pdo_WriteInImage(std::uint16_t nOffset, std::uint16_t nLength, const void* pSrc) {
  return CopyBounded(g_inPdoImage, static_cast<const std::uint8_t*>(pSrc), nOffset, nLength, true);
}

bool Pdo_ReadInImage(std::uint16_t nOffset, std::uint16_t nLength, void* pDst) {
  return CopyBounded(static_cast<std::uint8_t*>(pDst), g_inPdoImage, nOffset, nLength, false);
}

// ---- Unit-table queries ---------------------------------------------------------------------

std::uint32_t Pdo_GetOutImageSize() {
  CfgGuard guard(g_netCfgLock);
  std::uint32_t nSize = 0;
  for (std::uint8_t i = 0; g_outUnits != nullptr && i < g_sysConfig.OutUnitCount; ++i) {
    const std::uint32_t nEnd = std::uint32_t{g_outUnits[i].Offset} + g_outUnits[i].Size;
    if (nEnd > nSize) nSize = nEnd;
  }
  return nSize;
}

std::uint16_t Pdo_GetMotionOutOffset() {
  CfgGuard guard(g_netCfgLock);
  std::uint16_t nOffset = 0;
  for (std::uint8_t i = 0; g_outUnits != nullptr && i < g_sysConfig.OutUnitCount; ++i) {
    if (g_outUnits[i].Type == PDO_UNIT_MOTION) nOffset = Pdo_OutUnitOffsetToImage(g_outUnits[i].Offset);
  }
  return nOffset;
}

void Pdo_SetMotionOutSize(std::uint16_t nSize) {
  CfgGuard guard(g_netCfgLock);
  for (std::uint8_t i = 0; g_outUnits != nullptr && i < g_sysConfig.OutUnitCount; ++i) {
    if (g_outUnits[i].Type == PDO_UNIT_MOTION) g_outUnits[i].Size = nSize;
  }
  g_netCfgGeneration.fetch_add(1);
}

std::uint32_t Pdo_GetInImageEnd() {
  CfgGuard guard(g_netCfgLock);
  if (g_inUnits == nullptr || g_sysConfig.InUnitCount == 0) return 0;
  const TPdoUnit& u = g_inUnits[g_sysConfig.InUnitCount - 1];
  return std::uint32_t{Pdo_InUnitOffsetDecode(u.Offset)} + u.Size;
}

std::uint16_t Pdo_GetMotionInOffsetRaw() {
  CfgGuard guard(g_netCfgLock);
  const TPdoUnit* pUnit = FirstMotionInUnit();
  return pUnit != nullptr ? pUnit->Offset : 0;
}

std::uint16_t Pdo_GetMotionInOffset() {
  CfgGuard guard(g_netCfgLock);
  const TPdoUnit* pUnit = FirstMotionInUnit();
  return pUnit != nullptr ? Pdo_InUnitOffsetDecode(pUnit->Offset) : 0;
}

std::uint16_t Pdo_GetMotionInSize() {
  CfgGuard guard(g_netCfgLock);
  const TPdoUnit* pUnit = FirstMotionInUnit();
  return pUnit != nullptr ? pUnit->Size : 0;
}

void Pdo_SetMotionInSize(std::uint16_t nSize) {
  CfgGuard guard(g_netCfgLock);
  for (std::uint8_t i = 0; g_inUnits != nullptr && i < g_sysConfig.InUnitCount; ++i) {
    if (g_inUnits[i].Type == PDO_UNIT_MOTION) {
      g_inUnits[i].Size = nSize;
      break;
    }
  }
  g_netCfgGeneration.fetch_add(1);
}

// ---- Slave areas ------------------------------------------------------------------------------

std::int32_t Pdo_GetSlaveRxAreaOffset(std::uint16_t nSlave) { return SlaveAreaOffset(nSlave, PDO_DIR_OUT); }

std::int32_t Pdo_GetSlaveTxAreaOffset(std::uint16_t nSlave) { return SlaveAreaOffset(nSlave, PDO_DIR_IN); }

std::uint16_t Pdo_GetSlaveRxImageOffset(std::uint16_t nSlave) {
  return Pdo_OutUnitOffsetToImage(static_cast<std::uint16_t>(Pdo_GetSlaveRxAreaOffset(nSlave)));
}

std::uint16_t Pdo_GetSlaveTxImageOffset(std::uint16_t nSlave) {
  return Pdo_InUnitOffsetDecode(static_cast<std::uint16_t>(Pdo_GetSlaveTxAreaOffset(nSlave)));
}

// ---- Firmware tick --------------------------------------------------------------------------------

std::uint32_t FwTick_Get() { return g_fwTick.load(); }

std::uint32_t FwTick_Set(std::uint32_t t) {
  g_fwTick.store(t);
  return t;
}

std::uint32_t FwTick_Add(std::uint32_t d) { return g_fwTick.fetch_add(d) + d; }

std::uint32_t FwTick_Elapsed(std::uint32_t nStamp) {
  const std::uint32_t nNow = g_fwTick.load();
  return nNow >= nStamp ? nNow - nStamp : 0xFFFFFFFFu - nStamp + nNow + 1;
}

// ---- The cyclic copies ------------------------------------------------------------------------------

bool PdoImage_CopyOutFromDevice() {
  if (!MasterDevices_IsConstructed()) return true;
  const std::uint8_t* pDevOut = g_masterDevices[g_simDevIdx].aOutImage[g_curDspIdx];
  CfgGuard guard(g_netCfgLock);
  for (std::uint8_t i = 0; g_outUnits != nullptr && i < g_sysConfig.OutUnitCount; ++i) {
    const TPdoUnit& u = g_outUnits[i];
    if (u.Type == PDO_UNIT_MOTION) continue;  // the emulation writes the motion data itself
    const std::uint16_t nOffset = Pdo_OutUnitOffsetToImage(u.Offset);
    if (FitsImage(nOffset, u.Size)) {
      std::memcpy(g_outPdoImage + nOffset, pDevOut + nOffset, u.Size);
    } else {
      if (FirstReport(FAULT_OUT_UNIT)) {
        Dlog_Print("PdoImage: output unit %u (offset %u, size %u) lies beyond the image\n", unsigned{i},
                   unsigned{nOffset}, unsigned{u.Size});
      }
    }
  }
  return true;
}

bool PdoImage_PublishInToDevice() {
  if (!MasterDevices_IsConstructed()) return true;
  std::uint8_t* pDevIn = g_masterDevices[g_simDevIdx].aInImage[g_curDspIdx];
  CfgGuard guard(g_netCfgLock);
  const std::uint32_t nEnd = PlainInputEnd();
  if (FitsImage(0, nEnd)) {
    std::memcpy(pDevIn, g_inPdoImage, nEnd);
  } else if (FirstReport(FAULT_IN_UNITS)) {
    Dlog_Print("PdoImage: input units end at %u, beyond the image\n", nEnd);
  }
  const std::int32_t nMotion = MotionBlockOffset();
  if (nMotion >= 0) WriteMotionBlock(pDevIn, static_cast<std::uint32_t>(nMotion));
  return true;
}

void PdoImage_StageMotionRecords() {
  if (!MasterDevices_IsConstructed()) return;
  TMotionStage st{};
  {
    CfgGuard guard(g_netCfgLock);
    const std::int32_t nMotion = MotionBlockOffset();
    // Positions are refreshed only for a block that is published.
    if (nMotion < 0 || !FitsImage(static_cast<std::uint32_t>(nMotion), sizeof(TMotInPDOHeader))) return;
    std::uint16_t aAxes[ECAT_HOOK_MAX_AXES];
    st.nAxes = EcatHook_GetActiveAxes(aAxes);
    // Every active axis's actual position is refreshed, also when its record
    // will not fit the image.
    for (std::uint32_t i = 0; i < st.nAxes; ++i) {
      Servo_UpdateActualPosition(aAxes[i]);
      const std::uint16_t s = Servo_BuildStatusRecord(aAxes[i], st.abyRec[i]);
      st.anSize[i] = s > AXIS_PDODAT_BUFFER ? AXIS_PDODAT_BUFFER : s;
    }
    st.nHeadBits = EcatHook_MotionHeaderBits() & (MOTIN_HEMG_STATE | MOTIN_SEMG_ACTIVE);
  }
  std::lock_guard<std::mutex> stageLock(g_motionStageLock);
  g_motionStage = st;
}
