// The slaves' PDO mapping lists and the look-ups the drive layer makes in them.
#include "firmware/ecat/SlavePdoMap.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "firmware/ecat/EcatNet.h"
#include "firmware/ecat/PdoImage.h"
#include "firmware/ecat/ServoAxis.h"

// Keeps, for each slave, owned copies of its PDO mapping objects and answers where an object lies
// in the process data. The set routines build, fill, copy and free a TEscdList, while the look-ups
// read this shared set under g_netCfgLock. A whole-slave query walks the entries in list order and
// adds up the bit lengths that precede the wanted one. A per-axis query first turns the axis into
// slave and channel, then uses the multi-axis descriptor to pick out that channel's objects. List
// order therefore decides every offset, and objects must be added in the order in which their data
// lie in the image.
TEscdList g_escdList{0, nullptr};

namespace {

using CfgGuard = std::lock_guard<std::recursive_mutex>;

// Gives null for a missing set, an empty one or an index past its count, so callers need just one
// null test.
const TSlavePdoMap* MapOf(const TEscdList* pSet, std::uint16_t nSlave) {
  if (pSet == nullptr || pSet->pMaps == nullptr || nSlave >= pSet->nCount) return nullptr;
  return &pSet->pMaps[nSlave];
}

TSlavePdoMap* MapOf(TEscdList* pSet, std::uint16_t nSlave) {
  // Casting const away is legal here because the set came in as non-const; both overloads share
  // one bounds check.
  return const_cast<TSlavePdoMap*>(MapOf(static_cast<const TEscdList*>(pSet), nSlave));
}

// A slave of the emulation's set that the configuration also counts.
const TSlavePdoMap* NetMapOf(std::uint16_t nSlave) {
  // The slave must be below both counts: the configured one here and the set's own in MapOf.
  if (nSlave >= g_sysConfig.SlaveCount) return nullptr;
  return MapOf(&g_escdList, nSlave);
}

const TPdoMapObj* ObjOf(const TFwListNode* pNode) { return static_cast<const TPdoMapObj*>(pNode->pData); }

// Copies the head and the entries behind it in one block, sized by nEntryCount: 3 entries make 16
// bytes. The source must really hold that many entries, as nothing here can check it.
TPdoMapObj* CopyObj(const TPdoMapObj* pObj) {
  const std::size_t nSize = PdoMapObj_Size(pObj->nEntryCount);
  auto* pCopy = static_cast<TPdoMapObj*>(FwAlloc(nSize));
  if (pCopy != nullptr) std::memcpy(pCopy, pObj, nSize);
  return pCopy;
}

bool AppendCopy(TFwList* pList, const TPdoMapObj* pObj) {
  TPdoMapObj* pCopy = CopyObj(pObj);
  if (pCopy == nullptr) return false;
  if (!List_Append(pList, pCopy)) {
    // The list did not take the copy over, so it is still owned here and would leak.
    FwFree(pCopy);
    return false;
  }
  return true;
}

// Empties the target before reading the source, so the two must be different lists. A failed
// allocation ends the copy and leaves the objects appended so far in the target.
bool CopyList(const TFwList& from, TFwList* pTo) {
  List_Clear(pTo, 0);
  List_Init(pTo);
  for (const TFwListNode* p = from.pHead; p != nullptr; p = p->pNext) {
    if (!AppendCopy(pTo, ObjOf(p))) return false;
  }
  return true;
}

bool AddPdo(TEscdList* pSet, std::uint16_t nSlave, const TPdoMapObj* pObj, bool bRx) {
  CfgGuard guard(g_netCfgLock);
  TSlavePdoMap* pMap = MapOf(pSet, nSlave);
  // Tested under the lock, so the set and the count cannot be changed by another lock holder
  // between the test and the append.
  if (pObj == nullptr || pMap == nullptr || nSlave >= g_sysConfig.SlaveCount) return false;
  return AppendCopy(bRx ? &pMap->RxPdoList : &pMap->TxPdoList, pObj);
}

// Walks the entries of a list in order; fn(entry, pdo index) returns true to stop.
template <typename Fn>
bool ForEachEntry(const TFwList& list, Fn fn) {
  for (const TFwListNode* p = list.pHead; p != nullptr; p = p->pNext) {
    const TPdoMapObj* pObj = ObjOf(p);
    for (std::size_t k = 0; k < pObj->nEntryCount; ++k) {
      if (fn(PdoMapObj_Entry(pObj, k), pObj->nPdoIndex)) return true;
    }
  }
  // Reached for an empty list too; the offset look-ups take false as "object not found".
  return false;
}

std::int32_t EntryCount(std::uint16_t nSlave, bool bRx) {
  CfgGuard guard(g_netCfgLock);
  const TSlavePdoMap* pMap = NetMapOf(nSlave);
  if (pMap == nullptr) return -1;
  std::int32_t n = 0;
  ForEachEntry(bRx ? pMap->RxPdoList : pMap->TxPdoList, [&](std::uint32_t, std::uint16_t) {
    ++n;
    // Returning false keeps the walk going to the last entry.
    return false;
  });
  return n;
}

// Entry k of the slave's list; false for a bad slave, *pEntry 0 for k out of range.
bool EntryAt(std::uint16_t nSlave, std::int32_t k, bool bRx, std::uint32_t* pEntry) {
  CfgGuard guard(g_netCfgLock);
  *pEntry = 0;
  const TSlavePdoMap* pMap = NetMapOf(nSlave);
  if (pMap == nullptr) return false;
  std::int32_t i = 0;
  ForEachEntry(bRx ? pMap->RxPdoList : pMap->TxPdoList, [&](std::uint32_t e, std::uint16_t) {
    // Counts across object borders: with objects of 2 and 3 entries, k = 2 is the first entry of
    // the second. A negative k matches nothing and leaves the 0 set above.
    if (i++ != k) return false;
    *pEntry = e;
    return true;
  });
  // True even if k was out of range, since the result tells only whether the slave was good.
  return true;
}

// For a bad slave the outs stay untouched; for k out of range, index, subindex and length are all
// 0. The entry 0x60400010 decodes to index 0x6040, subindex 0 and 16 bits.
std::uint16_t DecodeEntry(std::uint16_t nSlave, std::int32_t k, bool bRx, std::uint8_t* pSub, std::uint8_t* pLen) {
  std::uint32_t e = 0;
  if (!EntryAt(nSlave, k, bRx, &e)) return SLVMAP_BAD_INDEX;
  if (pSub != nullptr) *pSub = PdoEntry_Subindex(e);
  if (pLen != nullptr) *pLen = PdoEntry_BitLen(e);
  return PdoEntry_Index(e);
}

std::uint16_t FindObjOffset(std::uint16_t nSlave, std::uint16_t nIndex, std::uint8_t nSub, bool bRx) {
  CfgGuard guard(g_netCfgLock);
  const TSlavePdoMap* pMap = NetMapOf(nSlave);
  if (pMap == nullptr) return SLVMAP_NO_OFFSET;
  std::uint32_t nBits = 0;
  const bool bFound = ForEachEntry(bRx ? pMap->RxPdoList : pMap->TxPdoList, [&](std::uint32_t e, std::uint16_t) {
    if (PdoEntry_Index(e) == nIndex && PdoEntry_Subindex(e) == nSub) return true;
    // Added only for entries before the match. With 16-bit and 32-bit entries ahead of the object,
    // nBits is 48 and the offset is 6 bytes.
    nBits += PdoEntry_BitLen(e);
    return false;
  });
  // The sum is kept in bits and divided once, so entries shorter than a byte still count together:
  // eight 1-bit entries make one byte.
  return bFound ? static_cast<std::uint16_t>(nBits / 8) : SLVMAP_NO_OFFSET;
}

// The slave and channel of a mapped axis whose slave the set still holds.
const TSlavePdoMap* AxisMap(std::uint16_t nAxis, std::uint16_t* pSlave, std::int32_t* pChannel) {
  if (!Servo_IsAxisMapped(nAxis)) return nullptr;
  *pSlave = Servo_GetAxisSlave(nAxis);
  *pChannel = Servo_GetAxisChannel(nAxis);
  // Callers hold g_netCfgLock while they use the returned record, because it belongs to a set that
  // the configuration can replace.
  return MapOf(&g_escdList, *pSlave);
}

std::uint16_t AxisObjOffset(std::uint16_t nAxis, std::uint16_t nIndex, std::uint8_t nSub, bool bRx) {
  // Servo_GetChannelIndexStep and Servo_GetPdoChannel take the same lock again below, which works
  // because the mutex is recursive.
  CfgGuard guard(g_netCfgLock);
  std::uint16_t s = 0;
  std::int32_t c = 0;
  const TSlavePdoMap* pMap = AxisMap(nAxis, &s, &c);
  if (pMap == nullptr) return SLVMAP_NO_OFFSET;
  const std::int32_t nStep = Servo_GetChannelIndexStep(s, c);
  std::uint32_t nBits = 0;
  const bool bFound = ForEachEntry(bRx ? pMap->RxPdoList : pMap->TxPdoList, [&](std::uint32_t e, std::uint16_t p) {
    // Other channels' entries are passed over without adding their bits, so the offset counts from
    // the start of the axis's own data, not the slave's.
    if (Servo_GetPdoChannel(s, p) != c) return false;
    // Brings the entry back to the index channel 0 would use: with a step of 0x800, entry 0x6840
    // of channel 1 is compared as 0x6040.
    const auto nChanIndex = static_cast<std::uint16_t>(PdoEntry_Index(e) - nStep);
    if (nChanIndex == nIndex && PdoEntry_Subindex(e) == nSub) return true;
    nBits += PdoEntry_BitLen(e);
    return false;
  });
  return bFound ? static_cast<std::uint16_t>(nBits / 8) : SLVMAP_NO_OFFSET;
}

// Finds where the axis's data start by adding up the objects ahead of its first one. pfnBase
// supplies the slave's area offset and must fit the direction chosen by bRx.
std::int32_t AxisImageOffset(std::uint16_t nAxis, bool bRx, std::uint16_t (*pfnBase)(std::uint16_t)) {
  CfgGuard guard(g_netCfgLock);
  std::uint16_t s = 0;
  std::int32_t c = 0;
  const TSlavePdoMap* pMap = AxisMap(nAxis, &s, &c);
  if (pMap == nullptr) return -1;
  const std::int32_t nBase = pfnBase(s);
  std::int32_t nSum = 0;
  for (const TFwListNode* p = (bRx ? pMap->RxPdoList : pMap->TxPdoList).pHead; p != nullptr; p = p->pNext) {
    const TPdoMapObj* pObj = ObjOf(p);
    // Stops at the channel's first object. If channel 0's object with 16-bit and 32-bit entries
    // comes first, an axis on channel 1 starts at nBase + 6.
    if (Servo_GetPdoChannel(s, pObj->nPdoIndex) == c) return nBase + nSum;
    for (std::size_t k = 0; k < pObj->nEntryCount; ++k) nSum += PdoEntry_BitLen(PdoMapObj_Entry(pObj, k)) / 8;
  }
  // No object of this channel is listed; the result is then the slave's base, and -1 stays
  // reserved for a bad axis.
  return nBase;
}

}  // namespace

std::uint32_t PdoMapObj_Entry(const TPdoMapObj* pObj, std::size_t k) {
  std::uint32_t e = 0;
  // The entries have no member in TPdoMapObj, so they are reached by byte offset: entry 2 starts
  // at byte 12. memcpy reads them without alignment or aliasing trouble.
  std::memcpy(&e, reinterpret_cast<const std::uint8_t*>(pObj) + PDO_MAP_OBJ_HEAD + 4 * k, sizeof(e));
  return e;
}

// ---- Set life cycle -----------------------------------------------------------------

bool SlvMap_Create(TEscdList* pSet, std::uint16_t n) {
  if (pSet == nullptr) return false;
  // Emptied first, so a failed allocation leaves a valid empty set. Nothing the set held before is
  // freed here; a filled set must go through SlvMap_Destroy first.
  pSet->nCount = 0;
  pSet->pMaps = nullptr;
  if (n == 0) return true;
  auto* pMaps = static_cast<TSlavePdoMap*>(FwAlloc(std::size_t{n} * sizeof(TSlavePdoMap)));
  if (pMaps == nullptr) return false;
  for (std::uint16_t i = 0; i < n; ++i) {
    List_Init(&pMaps[i].RxPdoList);
    List_Init(&pMaps[i].TxPdoList);
    pMaps[i].pMultiAxisDesc = nullptr;
  }
  // The array is attached only after each record has empty lists and a null descriptor, so the set
  // never points to unprepared records.
  pSet->pMaps = pMaps;
  pSet->nCount = n;
  return true;
}

// Releases what the record owns but not the record, which is part of the set's array.
void SlvMap_FreeEntry(TSlavePdoMap* pMap) {
  if (pMap == nullptr) return;
  List_Clear(&pMap->RxPdoList, 0);
  List_Clear(&pMap->TxPdoList, 0);
  FwFree(pMap->pMultiAxisDesc);
  pMap->pMultiAxisDesc = nullptr;
}

void SlvMap_Destroy(TEscdList* pSet) {
  if (pSet == nullptr || pSet->pMaps == nullptr) {
    if (pSet != nullptr) pSet->nCount = 0;
    return;
  }
  // The records' contents go before the array, because the array holds the only pointers to them.
  for (std::uint16_t i = 0; i < pSet->nCount; ++i) SlvMap_FreeEntry(&pSet->pMaps[i]);
  FwFree(pSet->pMaps);
  pSet->pMaps = nullptr;
  pSet->nCount = 0;
}

bool SlvMap_CopyKept(const TEscdList* pOld, TEscdList* pNew, std::uint16_t n) {
  if (n == 0 || pOld == nullptr || pNew == nullptr || pOld->nCount == 0 || pNew->nCount == 0 ||
      pOld->pMaps == nullptr || pNew->pMaps == nullptr) {
    return false;
  }
  // Limits the copy to slaves present in both sets: n = 5 with counts 4 and 6 copies 4. Records
  // above that are left as they are.
  const std::uint16_t nKept = std::min({n, pOld->nCount, pNew->nCount});
  bool bOk = true;
  for (std::uint16_t i = 0; i < nKept; ++i) {
    const TSlavePdoMap& from = pOld->pMaps[i];
    TSlavePdoMap& to = pNew->pMaps[i];
    // CopyList stands left of && so that it still runs after an earlier failure; swapped, one
    // failed copy would skip all later lists.
    bOk = CopyList(from.RxPdoList, &to.RxPdoList) && bOk;
    bOk = CopyList(from.TxPdoList, &to.TxPdoList) && bOk;
    if (from.pMultiAxisDesc != nullptr) {
      // A descriptor the new record already owns is overwritten in place, not allocated again.
      if (to.pMultiAxisDesc == nullptr) to.pMultiAxisDesc = static_cast<TMultiAxisDesc*>(FwAlloc(sizeof(TMultiAxisDesc)));
      if (to.pMultiAxisDesc != nullptr) {
        *to.pMultiAxisDesc = *from.pMultiAxisDesc;
      } else {
        bOk = false;
      }
    }
  }
  return bOk;
}

// ---- Adding -----------------------------------------------------------------------------

bool SlvMap_AddRxPdo(TEscdList* pSet, std::uint16_t nSlave, const TPdoMapObj* pObj) {
  return AddPdo(pSet, nSlave, pObj, true);
}

bool SlvMap_AddTxPdo(TEscdList* pSet, std::uint16_t nSlave, const TPdoMapObj* pObj) {
  return AddPdo(pSet, nSlave, pObj, false);
}

// The descriptor is stored by value, so the caller's copy may go away afterwards. A later call
// overwrites the same block.
bool SlvMap_SetMultiAxisDesc(TEscdList* pSet, std::uint16_t nSlave, const TMultiAxisDesc* pDesc) {
  CfgGuard guard(g_netCfgLock);
  TSlavePdoMap* pMap = MapOf(pSet, nSlave);
  if (pDesc == nullptr || pMap == nullptr || nSlave >= g_sysConfig.SlaveCount) return false;
  if (pMap->pMultiAxisDesc == nullptr) {
    pMap->pMultiAxisDesc = static_cast<TMultiAxisDesc*>(FwAlloc(sizeof(TMultiAxisDesc)));
    if (pMap->pMultiAxisDesc == nullptr) return false;
  }
  *pMap->pMultiAxisDesc = *pDesc;
  return true;
}

bool SlvMap_GetMultiAxisDesc(std::uint16_t nSlave, TMultiAxisDesc* pOut) {
  CfgGuard guard(g_netCfgLock);
  if (pOut == nullptr) return false;
  *pOut = TMultiAxisDesc{};
  const TSlavePdoMap* pMap = NetMapOf(nSlave);
  // The output is already zeroed at this point, so a false result leaves no old descriptor values
  // in it.
  if (pMap == nullptr || pMap->pMultiAxisDesc == nullptr) return false;
  *pOut = *pMap->pMultiAxisDesc;
  return true;
}

// ---- Channels -------------------------------------------------------------------------------

std::int32_t Servo_GetPdoChannel(std::uint16_t nSlave, std::uint16_t nPdoIndex) {
  CfgGuard guard(g_netCfgLock);
  const TSlavePdoMap* pMap = MapOf(&g_escdList, nSlave);
  if (pMap == nullptr) return -1;
  const TMultiAxisDesc* pDesc = pMap->pMultiAxisDesc;
  // Only the low byte enables the descriptor, so 0x0100 counts as disabled. Every PDO then belongs
  // to channel 0.
  if (pDesc == nullptr || (pDesc->nEnable & 0xFF) == 0) return 0;
  const std::uint16_t nBase = nPdoIndex >= PDO_TX_BASE ? PDO_TX_BASE : PDO_RX_BASE;
  const auto nFirst = static_cast<std::uint16_t>(nBase + pDesc->nFirstPdoOfs);
  const auto nLast = static_cast<std::uint16_t>(nBase + pDesc->nLastPdoOfs);
  // Both ends are inclusive. PDOs outside the range belong to no channel, and -1 keeps the axis
  // look-ups from matching them to one.
  if (nPdoIndex < nFirst || nPdoIndex > nLast) return -1;
  // A shift of 16 or more leaves no channel bits.
  if (pDesc->nChannelShift >= 16) return 0;
  // With mask 0x10 and shift 4, PDO 0x1610 gives channel 1 and 0x1600 gives channel 0.
  return (nPdoIndex & pDesc->nChannelMask) >> pDesc->nChannelShift;
}

std::int32_t Servo_GetChannelIndexStep(std::uint16_t nSlave, std::int32_t nChannel) {
  CfgGuard guard(g_netCfgLock);
  const TSlavePdoMap* pMap = MapOf(&g_escdList, nSlave);
  if (pMap == nullptr) return -1;
  const TMultiAxisDesc* pDesc = pMap->pMultiAxisDesc;
  // A step of 0 leaves object indexes unchanged when AxisObjOffset subtracts it.
  if (pDesc == nullptr || (pDesc->nEnable & 0xFF) == 0) return 0;
  return nChannel * pDesc->nIndexStep;
}

// ---- Whole-slave queries -----------------------------------------------------------------------

std::int32_t SlvMap_RxEntryCount(std::uint16_t nSlave) { return EntryCount(nSlave, true); }
std::int32_t SlvMap_TxEntryCount(std::uint16_t nSlave) { return EntryCount(nSlave, false); }

std::uint32_t SlvMap_RxEntryAt(std::uint16_t nSlave, std::int32_t k) {
  std::uint32_t e = 0;
  // Keeps two cases apart: 0 means k is past the last entry, the sentinel means a bad slave.
  return EntryAt(nSlave, k, true, &e) ? e : SLVMAP_BAD_RX_ENTRY;
}

std::uint32_t SlvMap_TxEntryAt(std::uint16_t nSlave, std::int32_t k) {
  std::uint32_t e = 0;
  // The sentinel differs from the RxPDO one, so a caller must compare with the constant of the
  // same direction.
  return EntryAt(nSlave, k, false, &e) ? e : SLVMAP_BAD_TX_ENTRY;
}

std::uint16_t SlvMap_DecodeRxEntry(std::uint16_t nSlave, std::int32_t k, std::uint8_t* pSubindex,
                                   std::uint8_t* pBitLen) {
  return DecodeEntry(nSlave, k, true, pSubindex, pBitLen);
}

std::uint16_t SlvMap_DecodeTxEntry(std::uint16_t nSlave, std::int32_t k, std::uint8_t* pSubindex,
                                   std::uint8_t* pBitLen) {
  return DecodeEntry(nSlave, k, false, pSubindex, pBitLen);
}

std::uint16_t SlvMap_FindRxObjOffset(std::uint16_t nSlave, std::uint16_t nIndex, std::uint8_t nSubindex) {
  // The direction flag selects the list, and the offset counts within that list's data alone.
  return FindObjOffset(nSlave, nIndex, nSubindex, true);
}

std::uint16_t SlvMap_FindTxObjOffset(std::uint16_t nSlave, std::uint16_t nIndex, std::uint8_t nSubindex) {
  return FindObjOffset(nSlave, nIndex, nSubindex, false);
}

// ---- Per-axis lookups -----------------------------------------------------------------------------

std::uint16_t SlvMap_AxisRxObjOffset(std::uint16_t nAxis, std::uint16_t nIndex, std::uint8_t nSubindex) {
  return AxisObjOffset(nAxis, nIndex, nSubindex, true);
}

std::uint16_t SlvMap_AxisTxObjOffset(std::uint16_t nAxis, std::uint16_t nIndex, std::uint8_t nSubindex) {
  return AxisObjOffset(nAxis, nIndex, nSubindex, false);
}

std::int32_t SlvMap_AxisRxImageOffset(std::uint16_t nAxis) {
  // The list flag and the base function must name the same direction, or an output offset would be
  // added to an input base.
  return AxisImageOffset(nAxis, true, Pdo_GetSlaveRxImageOffset);
}

std::int32_t SlvMap_AxisTxImageOffset(std::uint16_t nAxis) {
  return AxisImageOffset(nAxis, false, Pdo_GetSlaveTxImageOffset);
}
