// Mirroring of device commands into the device record (see CmdMirror.h).
#include "daemon/CmdMirror.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "daemon/AppCmd.h"
#include "daemon/ClientShm.h"
#include "platform/debug_output.h"


namespace {

constexpr std::size_t kSysCfgMirrorLen = 20;  // bytes of TSysConfig the mirror reads
constexpr std::size_t kPdoUnitLen = sizeof(TPdoUnit);
constexpr std::size_t kSlaveWordMirrorLen = 16;  // up to the uint32 at +12
constexpr std::size_t kAuxHeadLen = 4;           // table byte, reserved, uint16 entry
constexpr std::size_t kAxisMaskLen = 8;          // 64-bit axis mask
constexpr std::size_t kGroupHeadLen = 8;         // int32 group, uint32 count
constexpr int kGroupAxesMax = 32;
constexpr std::size_t kMotionStateOffset = 2;  // uint16 in the axis's status record

// ---- little-endian readers over the bytes that arrived ----
bool ReadU8(const std::uint8_t* p, std::size_t n, std::size_t off, std::uint8_t* pOut) {
  if (p == nullptr || off + 1 > n) return false;
  *pOut = p[off];
  return true;
}
template <typename T>
bool ReadLe(const std::uint8_t* p, std::size_t n, std::size_t off, T* pOut) {
  if (p == nullptr || off + sizeof(T) > n) return false;
  std::memcpy(pOut, p + off, sizeof(T));
  return true;
}

void InitSlaveOutPdoHeld(TMasterDevice* pDev, int x, int nSlave);

bool ValidHalf(const TMasterDevice* pDev, int nDspIdx) {
  return pDev != nullptr && nDspIdx >= 0 && nDspIdx < DSP_HALF_COUNT;
}

void SyncNow(const TMasterDevice* pDev) {
  const int nDevId = pDev->DevId.load();
  if (IsValidDevId(nDevId)) SyncSharedMemory(nDevId);
}

// ---- configuration words and tables ----
void MirrorSysConfig(TDspImage& img, const std::uint8_t* p, std::size_t n) {
  if (n < kSysCfgMirrorLen) return;
  std::uint8_t nOutUnits = 0;
  std::uint8_t nInUnits = 0;
  std::uint16_t nSlaves = 0;
  ReadU8(p, n, 8, &nOutUnits);
  ReadU8(p, n, 9, &nInUnits);
  ReadLe(p, n, 10, &nSlaves);
  CShmWriteLock guard;
  ReadLe(p, n, 4, &img.CycleTimeUs);
  // The counts are read by other threads without the mutex.
  Record_Store(img.OutUnitCount, nOutUnits);
  Record_Store(img.InUnitCount, nInUnits);
  DspSlaveCount_Store(img, nSlaves);
  for (int t = 0; t < 4; ++t) ReadLe(p, n, 12 + 2 * static_cast<std::size_t>(t), &img.AuxTableSize[t]);
}

void MirrorUnit(TPdoUnit* aUnits, std::uint16_t k, const std::uint8_t* p, std::size_t n) {
  if (k >= DSP_MAX_PDO_UNITS || n < kPdoUnitLen) return;
  CShmWriteLock guard;
  std::memcpy(&aUnits[k], p, kPdoUnitLen);
}

// Entry e of table t, or null (and its size) when t or e is out of range.
std::uint8_t* AuxEntry(TDspImage& img, std::uint8_t t, std::uint16_t e, std::size_t* pSize) {
  if (e >= DSP_AUX_ENTRIES) return nullptr;
  switch (t) {
    case 0:
      *pSize = sizeof(img.aAuxTable0[0]);
      return img.aAuxTable0[e];
    case 1:
      *pSize = sizeof(img.aAuxTable1[0]);
      return img.aAuxTable1[e];
    case 2:
      *pSize = sizeof(img.aAuxTable2[0]);
      return img.aAuxTable2[e];
    case 3:
      *pSize = sizeof(img.aAuxTable3[0]);
      return img.aAuxTable3[e];
    default:
      return nullptr;
  }
}

void MirrorAuxEntry(TDspImage& img, const std::uint8_t* p, std::size_t n) {
  std::uint8_t t = 0;
  std::uint16_t e = 0;
  if (!ReadU8(p, n, 0, &t) || !ReadLe(p, n, 2, &e)) return;
  std::size_t nSize = 0;
  std::uint8_t* pEntry = AuxEntry(img, t, e, &nSize);
  if (pEntry == nullptr || n < kAuxHeadLen + nSize) return;
  CShmWriteLock guard;
  std::memcpy(pEntry, p + kAuxHeadLen, nSize);
}

// ---- axes ----
// The axis table is client-owned: every copy brings the block's table over the
// record's. A busy mark or clear is therefore made under the shared-memory
// mutex in the record and, for the mirrored half, in the block's word as well,
// so that the next copy carries it instead of undoing it. Callers hold a
// CShmWriteLock.
void ChangeAxisStatus(TMasterDevice* pDev, int nDspIdx, int nAxis, std::uint32_t nClear, std::uint32_t nSet) {
  auto change = [nClear, nSet](std::uint32_t& word) {
    std::atomic_ref<std::uint32_t> status(word);
    std::uint32_t nOld = status.load();
    while (!status.compare_exchange_weak(nOld, (nOld & ~nClear) | nSet)) {
    }
  };
  change(pDev->aDspImage[nDspIdx].aAxes[nAxis].nStatus);
  TShmDeviceBlock* pBlock = nDspIdx == g_curDspIdx ? GetShmBlock(pDev->DevId.load()) : nullptr;
  if (pBlock != nullptr) change(pBlock->DspImage.aAxes[nAxis].nStatus);
}

// The Held forms run under the caller's CShmWriteLock (held, or missed after
// its one wait: a multi-axis command waits once, not once per axis).
void ClearAxisBusyHeld(TMasterDevice* pDev, int nDspIdx, int nAxis) {
  if (nAxis < 0 || nAxis >= DSP_MAX_AXES) return;
  ChangeAxisStatus(pDev, nDspIdx, nAxis, AXS_BUSY, 0);
}

void MarkAxisBusyHeld(TMasterDevice* pDev, int nDspIdx, int nAxis) {
  if (nAxis < 0 || nAxis >= DSP_MAX_AXES) return;
  TDspImage& img = pDev->aDspImage[nDspIdx];
  const std::uint32_t nStamp = (static_cast<std::uint32_t>(img.AxisStamp) << AXS_STAMP_SHIFT) & AXS_STAMP_MASK;
  ChangeAxisStatus(pDev, nDspIdx, nAxis, AXS_STAMP_MASK, nStamp | AXS_BUSY);
  const std::size_t nOffset = static_cast<std::size_t>(img.aAxes[nAxis].nInStatusOffset) + kMotionStateOffset;
  if (nOffset + sizeof(std::uint16_t) > PDO_IMAGE_SIZE) return;
  std::uint8_t* pState = pDev->aInImage[nDspIdx] + nOffset;
  std::uint16_t nState = 0;
  std::memcpy(&nState, pState, sizeof(nState));
  if (nState == 0) {
    nState = MOTION_STATE_STARTING;
    std::memcpy(pState, &nState, sizeof(nState));
  }
}

// Under the caller's CShmWriteLock (the copy rewrites the table).
bool AxisEnabled(const TDspImage& img, int nAxis) {
  return nAxis >= 0 && nAxis < DSP_MAX_AXES && (img.aAxes[nAxis].nStatus & AXS_ENABLED) != 0;
}

// Busy marking (bMark) or clearing of every enabled axis named in the mask.
void ForMaskedAxes(TMasterDevice* pDev, int nDspIdx, const std::uint8_t* p, std::size_t n, bool bMark) {
  std::uint32_t aMask[2] = {0, 0};
  if (n < kAxisMaskLen || !ReadLe(p, n, 0, &aMask[0]) || !ReadLe(p, n, 4, &aMask[1])) return;
  TDspImage& img = pDev->aDspImage[nDspIdx];
  CShmWriteLock guard;
  for (int a = 0; a < DSP_MAX_AXES; ++a) {
    if ((aMask[a / 32] & (1u << (a % 32))) == 0 || !AxisEnabled(img, a)) continue;
    if (bMark) {
      MarkAxisBusyHeld(pDev, nDspIdx, a);
    } else {
      ClearAxisBusyHeld(pDev, nDspIdx, a);
    }
  }
}

// The same for the axes of interpolation group int32 at data +0.
void ForGroupAxes(TMasterDevice* pDev, int nDspIdx, const std::uint8_t* p, std::size_t n, bool bMark) {
  std::int32_t g = -1;
  if (!ReadLe(p, n, 0, &g) || g < 0 || g >= DSP_MAX_GROUPS) return;
  TDspImage& img = pDev->aDspImage[nDspIdx];
  CShmWriteLock guard;  // the group table is written under it too
  const TDspGroupEntry& grp = img.aGroups[g];
  const int nCount = std::min<int>(grp.nAxisCount, kGroupAxesMax);
  for (int i = 0; i < nCount; ++i) {
    const int a = grp.aAxes[i];
    if (!AxisEnabled(img, a)) continue;
    if (bMark) {
      MarkAxisBusyHeld(pDev, nDspIdx, a);
    } else {
      ClearAxisBusyHeld(pDev, nDspIdx, a);
    }
  }
}

void MirrorAxisByte(TMasterDevice* pDev, int nDspIdx, const std::uint8_t* p, std::size_t n, bool bMark) {
  std::uint8_t a = 0;
  if (!ReadU8(p, n, 0, &a)) return;
  CShmWriteLock guard;
  if (bMark) {
    MarkAxisBusyHeld(pDev, nDspIdx, a);
  } else {
    ClearAxisBusyHeld(pDev, nDspIdx, a);
  }
}

void MirrorDriveMode(TMasterDevice* pDev, int nDspIdx, const std::uint8_t* p, std::size_t n) {
  std::uint8_t a = 0, b1 = 0, b2 = 0;
  if (!ReadU8(p, n, 0, &a) || !ReadU8(p, n, 1, &b1) || !ReadU8(p, n, 2, &b2)) return;
  if (b1 == 0 && b2 != 8) MarkAxisBusy(pDev, nDspIdx, a);
}

// ---- network state ----
// Under the caller's CShmWriteLock, held.
void CopyOutImageToShm(TMasterDevice* pDev, int nDspIdx) {
  // The block mirrors only the half g_curDspIdx.
  if (nDspIdx != g_curDspIdx) return;
  TShmDeviceBlock* pBlock = GetShmBlock(pDev->DevId.load());
  if (pBlock == nullptr) return;
  const std::size_t nSize = std::min<std::size_t>(pDev->aDspImage[nDspIdx].nOutImageSize, PDO_IMAGE_SIZE);
  std::memcpy(pBlock->aOutImage, pDev->aOutImage[nDspIdx], nSize);
}

// The initialisation and its copy into the block under one hold of both locks
// (descriptor lock first), so that no copy of the client's outputs comes
// between them and no unit word changes under them.
void MirrorNetState(TMasterDevice* pDev, int nDspIdx, const std::uint8_t* p, std::size_t n) {
  std::uint8_t nState = 0;
  if (!ReadU8(p, n, 0, &nState) || nState != AL_STATE_OP) return;
  if (GetDeviceALState(pDev) == AL_STATE_OP) return;
  std::lock_guard<std::recursive_mutex> lock(g_outPdoDescLock);
  CShmWriteLock guard;
  const int nSlaves = std::min<int>(DspSlaveCount_Load(pDev->aDspImage[nDspIdx]), DSP_MAX_SLAVES);
  for (int s = 0; s < nSlaves; ++s) InitSlaveOutPdoHeld(pDev, nDspIdx, s);
  if (guard.Held()) CopyOutImageToShm(pDev, nDspIdx);
}

void MirrorSetSlaveCount(TMasterDevice* pDev, int nDspIdx, const std::uint8_t* p, std::size_t n) {
  std::uint16_t nCount = 0;
  if (!ReadLe(p, n, 0, &nCount)) return;
  {
    CShmWriteLock guard;
    DspSlaveCount_Store(pDev->aDspImage[nDspIdx], nCount);
  }
  const std::uint32_t nWanted = std::min<std::uint32_t>(nCount, DSP_MAX_SLAVES);
  bool bGrow = false;
  {
    std::lock_guard<std::recursive_mutex> lock(g_outPdoDescLock);
    bGrow = pDev->anOutPdoCount[nDspIdx] < nWanted;
  }
  if (bGrow) RebuildOutPdoDescriptors(pDev, nDspIdx, nCount);
}

void MirrorByteSetting(TMasterDevice* pDev, int nDspIdx, const std::uint8_t* p, std::size_t n) {
  std::uint32_t v = 0;
  if (ReadLe(p, n, 0, &v) && v != 0) {
    RebuildOutPdoDescriptors(pDev, nDspIdx, DspSlaveCount_Load(pDev->aDspImage[nDspIdx]));
  }
}

bool IsAxisStart(std::uint16_t id) {
  return id == DSPCMD_VMOVE_START || id == DSPCMD_MOVE_START || id == DSPCMD_MOVE_TO_START ||
         id == DSPCMD_AXIS_START_300 || id == DSPCMD_AXIS_START_788;
}
bool IsIxStart(std::uint16_t id) {
  return (id >= DSPCMD_IX_START_FIRST && id <= DSPCMD_IX_START_LAST) || id == DSPCMD_CONT_PATH_START ||
         id == DSPCMD_VIA_PATH_START;
}

// Motion commands; false when the id is not one.
bool MirrorMotion(TMasterDevice* pDev, int x, std::uint16_t id, const std::uint8_t* p, std::size_t n) {
  if (IsAxisStart(id)) {
    MirrorAxisByte(pDev, x, p, n, true);
  } else if (id == DSPCMD_DRIVE_MODE) {
    MirrorDriveMode(pDev, x, p, n);
  } else if (id == DSPCMD_STOP || id == DSPCMD_AXIS_STOP_789) {
    MirrorAxisByte(pDev, x, p, n, false);
  } else if (id >= DSPCMD_MULTI_VMOVE_START && id <= DSPCMD_MULTI_MOVE_TO_START) {
    ForMaskedAxes(pDev, x, p, n, true);
  } else if (id == DSPCMD_MULTI_STOP) {
    ForMaskedAxes(pDev, x, p, n, false);
  } else if (id == DSPCMD_MAP_AXES) {
    MirrorAxisGroup(pDev, x, p, n);
  } else if (IsIxStart(id)) {
    ForGroupAxes(pDev, x, p, n, true);
  } else if (id == DSPCMD_GROUP_STOP) {
    ForGroupAxes(pDev, x, p, n, false);
  } else {
    return false;
  }
  return true;
}

// The user value of entry e into the output image at its unit's offset.
// Under g_outPdoDescLock and the caller's CShmWriteLock.
void InitEntry(TMasterDevice* pDev, int x, int nSlave, int e, const TOutPdoInitEntry& entry) {
  if (entry.nUnit >= SLAVE_UNIT_WORDS) return;
  const std::uint32_t nWord = pDev->aDspImage[x].aSlaves[nSlave].aUnitWords[entry.nUnit];
  const std::size_t nOffset = nWord & SLVU_OFFSET_MASK;
  if (nOffset >= PDO_IMAGE_SIZE) return;
  const std::size_t nLen = std::min<std::size_t>(entry.nSize, PDO_IMAGE_SIZE - nOffset);
  char szLine[96];
  if (entry.nInitMode == OUTPDO_INIT_ZEROS) {
    std::memset(pDev->aOutImage[x] + nOffset, 0, nLen);
    std::snprintf(szLine, sizeof(szLine), "Slv(%d) OutPDO Unit(%d) Init with Zeror\n", nSlave, e);
    TAVI_TRACE(szLine);
  } else if (entry.nInitMode == OUTPDO_INIT_USER && entry.pUserValue != nullptr) {
    std::memcpy(pDev->aOutImage[x] + nOffset, entry.pUserValue, nLen);
    std::snprintf(szLine, sizeof(szLine), "Slv(%d) OutPDO Unit(%d) Init by User Define Value\n", nSlave, e);
    TAVI_TRACE(szLine);
  }
}

// One slave's initialisation, under g_outPdoDescLock and the caller's
// CShmWriteLock (held, or missed after its one wait).
void InitSlaveOutPdoHeld(TMasterDevice* pDev, int x, int nSlave) {
  const TOutPdoDescriptor* pTable = pDev->apOutPdoDesc[x];
  if (pTable == nullptr || static_cast<std::uint32_t>(nSlave) >= pDev->anOutPdoCount[x] || nSlave >= DSP_MAX_SLAVES) {
    return;
  }
  const TOutPdoDescriptor& desc = pTable[nSlave];
  const int nEntries = std::min<int>(desc.nUnitCount, OUT_PDO_DESC_ENTRIES);
  for (int e = 0; e < nEntries; ++e) InitEntry(pDev, x, nSlave, e, desc.aEntries[e]);
}

}  // namespace

int MirrorDspCommand(TMasterDevice* pDev, int nDspIdx, const DaemonCmdHeader& head, const std::uint8_t* pData,
                     std::size_t nDataLen) {
  if (!ValidHalf(pDev, nDspIdx)) return 0;
  if (pData == nullptr) nDataLen = 0;
  TDspImage& img = pDev->aDspImage[nDspIdx];
  const std::uint16_t k = CmdHead_GetObjIdx(head);
  switch (head.CmdId) {
    case DSPCMD_END_CONFIG:
      RebuildOutPdoDescriptors(pDev, nDspIdx, DspSlaveCount_Load(img));
      break;
    case DSPCMD_SET_SYS_CONFIG:
      MirrorSysConfig(img, pData, nDataLen);
      SyncNow(pDev);
      break;
    case DSPCMD_SET_OUT_UNIT:
      MirrorUnit(img.aOutUnits, k, pData, nDataLen);
      SyncNow(pDev);
      break;
    case DSPCMD_SET_IN_UNIT:
      MirrorUnit(img.aInUnits, k, pData, nDataLen);
      SyncNow(pDev);
      break;
    case DSPCMD_SET_SLAVE:
      MirrorSlaveWord(pDev, nDspIdx, head, pData, nDataLen);
      break;
    case DSPCMD_SET_AUX_ENTRY:
      MirrorAuxEntry(img, pData, nDataLen);
      SyncNow(pDev);
      break;
    case DSPCMD_SET_NET_STATE:
      MirrorNetState(pDev, nDspIdx, pData, nDataLen);
      break;
    case DSPCMD_SET_SLAVE_COUNT:
      MirrorSetSlaveCount(pDev, nDspIdx, pData, nDataLen);
      SyncNow(pDev);
      break;
    case DSPCMD_SET_BYTE_SETTING:
      MirrorByteSetting(pDev, nDspIdx, pData, nDataLen);
      break;
    default:
      MirrorMotion(pDev, nDspIdx, head.CmdId, pData, nDataLen);
      break;
  }
  return 0;
}

int MirrorDspAnswer(TMasterDevice* pDev, int nDspIdx, const DaemonCmdHeader& headRet, const std::uint8_t* pData,
                    std::size_t nDataLen) {
  if (!ValidHalf(pDev, nDspIdx)) return 0;
  if (pData == nullptr) nDataLen = 0;
  TDspImage& img = pDev->aDspImage[nDspIdx];
  const std::uint16_t k = CmdHead_GetObjIdx(headRet);
  switch (headRet.CmdId) {
    case DSPCMD_GET_SYS_CONFIG:
      MirrorSysConfig(img, pData, nDataLen);
      break;
    case DSPCMD_GET_OUT_UNIT:
      MirrorUnit(img.aOutUnits, k, pData, nDataLen);
      break;
    case DSPCMD_GET_IN_UNIT:
      MirrorUnit(img.aInUnits, k, pData, nDataLen);
      break;
    case DSPCMD_GET_SLAVE:
      MirrorSlaveWord(pDev, nDspIdx, headRet, pData, nDataLen);
      break;
    case DSPCMD_GET_AUX_ENTRY:
      MirrorAuxEntry(img, pData, nDataLen);
      break;
    case DSPCMD_GET_SLAVE_COUNT: {
      std::uint16_t nCount = 0;
      if (ReadLe(pData, nDataLen, 0, &nCount)) {
        CShmWriteLock guard;
        DspSlaveCount_Store(img, nCount);
      }
      break;
    }
    default:
      break;
  }
  return 0;
}

void MirrorSlaveWord(TMasterDevice* pDev, int nDspIdx, const DaemonCmdHeader& head, const std::uint8_t* pData,
                     std::size_t nDataLen) {
  if (!ValidHalf(pDev, nDspIdx) || nDataLen < kSlaveWordMirrorLen) return;
  const std::uint16_t k = CmdHead_GetObjIdx(head);
  if (k >= DSP_MAX_SLAVES) return;
  std::uint32_t nKindWord = 0;
  std::uint16_t nStation = 0;
  if (!ReadLe(pData, nDataLen, 12, &nKindWord) || !ReadLe(pData, nDataLen, 10, &nStation)) return;
  const std::uint32_t nKind = (nKindWord >> 8) & SLVS_KIND_MASK;
  CShmWriteLock guard;
  std::atomic_ref<std::uint32_t> status(pDev->aDspImage[nDspIdx].aSlaves[k].nStatus);
  std::uint32_t nOld = status.load();
  std::uint32_t nNew = 0;
  do {
    nNew = (nOld & ~(SLVS_KIND_MASK | SLVS_STATION_MASK)) | nKind |
           (static_cast<std::uint32_t>(nStation) << SLVS_STATION_SHIFT);
  } while (!status.compare_exchange_weak(nOld, nNew));
}

void MirrorAxisGroup(TMasterDevice* pDev, int nDspIdx, const std::uint8_t* pData, std::size_t nDataLen) {
  if (!ValidHalf(pDev, nDspIdx)) return;
  std::int32_t g = -1;
  std::uint32_t nCountWord = 0;
  if (!ReadLe(pData, nDataLen, 0, &g) || !ReadLe(pData, nDataLen, 4, &nCountWord)) return;
  if (g < 0 || g >= DSP_MAX_GROUPS) return;
  const std::uint8_t nCount = static_cast<std::uint8_t>(nCountWord & 0xFFu);
  const std::size_t nCopy = std::min<std::size_t>({nCount, kGroupAxesMax, nDataLen - kGroupHeadLen});
  CShmWriteLock guard;
  TDspGroupEntry& grp = pDev->aDspImage[nDspIdx].aGroups[g];
  grp.nDefined = 1;
  grp.nAxisCount = nCount;
  std::memcpy(grp.aAxes, pData + kGroupHeadLen, nCopy);
}

void MarkAxisBusy(TMasterDevice* pDev, int nDspIdx, int nAxis) {
  if (!ValidHalf(pDev, nDspIdx)) return;
  // The copy rewrites the axis table and, in SIMULATION, the emulation's cycle
  // the input image: both under the shared-memory mutex.
  CShmWriteLock guard;
  MarkAxisBusyHeld(pDev, nDspIdx, nAxis);
}

void RebuildOutPdoDescriptors(TMasterDevice* pDev, int nDspIdx, std::uint32_t nSlaveCount) {
  if (!ValidHalf(pDev, nDspIdx)) return;
  std::lock_guard<std::recursive_mutex> lock(g_outPdoDescLock);
  FreeOutPdoDescriptors(pDev->apOutPdoDesc[nDspIdx], pDev->anOutPdoCount[nDspIdx]);
  pDev->apOutPdoDesc[nDspIdx] = nullptr;
  pDev->anOutPdoCount[nDspIdx] = 0;
  const std::uint32_t nCount = std::min<std::uint32_t>(nSlaveCount, DSP_MAX_SLAVES);
  if (nCount == 0) return;
  auto* pTable = new (std::nothrow) TOutPdoDescriptor[nCount]();
  if (pTable == nullptr) return;
  const TDspImage& img = pDev->aDspImage[nDspIdx];
  // The unit words are merged from the client's block under the shared-memory
  // mutex: read them under it, after the descriptor lock, as one state.
  CShmWriteLock guard;
  for (std::uint32_t s = 0; s < nCount; ++s) {
    TOutPdoDescriptor& desc = pTable[s];
    for (int u = 0; u < SLAVE_UNIT_WORDS; ++u) {
      const std::uint32_t w = img.aSlaves[s].aUnitWords[u];
      if (((w & SLVU_DIR_MASK) >> SLVU_DIR_SHIFT) != SLVU_DIR_OUT || (w & SLVU_VALID) == 0) continue;
      TOutPdoInitEntry& e = desc.aEntries[desc.nUnitCount++];
      e.nUnit = static_cast<std::uint8_t>(u);
      e.nSize = static_cast<std::uint16_t>((w & SLVU_SIZE_MASK) >> SLVU_SIZE_SHIFT);
    }
  }
  pDev->apOutPdoDesc[nDspIdx] = pTable;
  pDev->anOutPdoCount[nDspIdx] = nCount;
}

void InitSlaveOutPdo(TMasterDevice* pDev, int nDspIdx, int nSlave) {
  if (!ValidHalf(pDev, nDspIdx) || nSlave < 0) return;
  std::lock_guard<std::recursive_mutex> lock(g_outPdoDescLock);
  // The unit words and the output image are copies from the client's block,
  // made under the shared-memory mutex.
  CShmWriteLock guard;
  InitSlaveOutPdoHeld(pDev, nDspIdx, nSlave);
}

