// Digital-input latch lists (see DiLatchList.h).
//
// Debouncing, per update of an entry: when its bit is on, the active-cycle
// count rises (saturating at 65535) and, once it is above the filter and the
// on-phase has not been counted yet, the entry latches and its on-count rises
// by one; when the bit is off, the count and the latch are cleared. An edge is
// therefore counted once the input has been on for filter + 1 consecutive
// updates, and the next edge needs the input to go off at least once.
#include "record/DiLatchList.h"

#include <cstring>

#include "record/MasterDevice.h"

namespace {

using LatchGuard = std::lock_guard<std::recursive_mutex>;

// The byte offset is derived from the code, so it adds no uniqueness; it only sorts neighbouring
// bytes together. Code 0x00030010 gives offset 16 with bit number 3, and the full code in the key
// keeps it apart from the other bits of byte 16.
TDiLatchKey KeyOf(std::uint64_t group, std::uint32_t code) {
  return TDiLatchKey{code & LATCH_BYTE_OFFSET_MASK, code, group};
}

// The caller holds csLock, and must keep holding it while it uses the node.
TFwListNode* FindNodeLocked(TDiLatchList* pList, std::uint64_t group, std::uint32_t code) {
  const auto it = pList->Index.find(KeyOf(group, code));
  return it != pList->Index.end() ? it->second : nullptr;
}

// Unlinks the node from the list and the index and frees its entry.
void RemoveNodeLocked(TDiLatchList* pList, TFwListNode* pNode) {
  // The key is rebuilt from the entry's own fields, so the index must be erased before the list
  // frees the entry. GroupKey and LogBitAddr must therefore never change while the entry is
  // listed.
  const auto* pEntry = static_cast<const TDiLatchEntry*>(pNode->pData);
  if (pEntry != nullptr) pList->Index.erase(KeyOf(pEntry->GroupKey, pEntry->LogBitAddr));
  List_RemoveNode(&pList->Entries, pNode, 0);
}

// With Filter 2, the first two updates with the input on only count; the third makes ActiveCycles
// 3 and latches, and later ones leave OnCount alone. With Filter 65535 the saturated count never
// exceeds the filter, so such an entry never latches.
void UpdateEntry(TDiLatchEntry* pEntry, std::uint8_t v) {
  if (v == 0) {
    pEntry->ActiveCycles = 0;
    pEntry->Latched = 0;
    return;
  }
  if (pEntry->ActiveCycles < LATCH_ACTIVE_CYCLES_MAX) ++pEntry->ActiveCycles;
  if (pEntry->ActiveCycles > pEntry->Filter && pEntry->Latched == 0) {
    pEntry->Latched = 1;
    pEntry->OnCount = static_cast<std::uint16_t>(pEntry->OnCount + 1);
  }
}

}  // namespace

TDiLatchList::TDiLatchList() { LatchList_Construct(this); }

TDiLatchList::~TDiLatchList() { LatchList_Clear(this); }

// Takes no lock and leaves Index alone, so it suits only a list that is still empty and not yet
// shared.
void LatchList_Construct(TDiLatchList* pList) {
  if (pList == nullptr) return;
  pList->DspIdx = 0;
  pList->pImage = nullptr;
  List_Init(&pList->Entries);
}

void LatchList_Init(TDiLatchList* pList, std::int32_t dspIdx, const TDspImage* pImage) {
  if (pList == nullptr) return;
  LatchGuard guard(pList->csLock);
  pList->DspIdx = dspIdx;
  pList->pImage = pImage;
}

TDiLatchEntry* LatchList_Add(TDiLatchList* pList, std::uint64_t group, std::uint32_t code) {
  // The mask lets offsets up to 16383 through, so 2048 to 16383 are refused here.
  if (pList == nullptr || (code & LATCH_BYTE_OFFSET_MASK) >= LATCH_INPUT_IMAGE_MAX) return nullptr;
  LatchGuard guard(pList->csLock);
  if (List_GetCount(&pList->Entries) >= LATCH_MAX_ENTRIES) return nullptr;
  auto* pEntry = static_cast<TDiLatchEntry*>(FwAlloc(sizeof(TDiLatchEntry)));
  if (pEntry == nullptr) return nullptr;
  // Zeroing gives Filter 0 and Invert 0: until configured, the entry latches at the first update
  // that finds its bit on.
  std::memset(pEntry, 0, sizeof(*pEntry));
  pEntry->GroupKey = group;
  pEntry->LogBitAddr = code;
  // The list owns the entry only once the append succeeds; until then it must be freed here.
  if (!List_Append(&pList->Entries, pEntry)) {
    FwFree(pEntry);
    return nullptr;
  }
  try {
    // The new node is the tail because the lock has been held since the append. A key already
    // present would be redirected to the new node, leaving the older entry out of reach of
    // look-ups and updates.
    pList->Index[KeyOf(group, code)] = pList->Entries.pTail;
  } catch (...) {  // no memory for the index: the entry goes again
    List_RemoveNode(&pList->Entries, pList->Entries.pTail, 0);
    return nullptr;
  }
  return pEntry;
}

TFwListNode* LatchList_FindNode(TDiLatchList* pList, std::uint64_t group, std::uint32_t code) {
  if (pList == nullptr) return nullptr;
  LatchGuard guard(pList->csLock);
  return FindNodeLocked(pList, group, code);
}

TDiLatchEntry* LatchList_FindEntry(TDiLatchList* pList, std::uint64_t group, std::uint32_t code) {
  TFwListNode* pNode = LatchList_FindNode(pList, group, code);
  return pNode != nullptr ? static_cast<TDiLatchEntry*>(pNode->pData) : nullptr;
}

TDiLatchEntry* LatchList_FindOrAdd(TDiLatchList* pList, std::uint64_t group, std::uint32_t code) {
  if (pList == nullptr) return nullptr;
  // The calls below lock csLock again, which works only because it is recursive.
  LatchGuard guard(pList->csLock);  // look-up and append as one step
  TDiLatchEntry* pEntry = LatchList_FindEntry(pList, group, code);
  return pEntry != nullptr ? pEntry : LatchList_Add(pList, group, code);
}

void LatchList_Remove(TDiLatchList* pList, std::uint64_t group, std::uint32_t code) {
  if (pList == nullptr) return;
  LatchGuard guard(pList->csLock);
  TFwListNode* pNode = FindNodeLocked(pList, group, code);
  if (pNode != nullptr) RemoveNodeLocked(pList, pNode);
}

void LatchList_RemoveGroup(TDiLatchList* pList, std::uint64_t group) {
  if (pList == nullptr) return;
  LatchGuard guard(pList->csLock);
  TFwListNode* pNode = pList->Entries.pHead;
  while (pNode != nullptr) {
    // Fetched first, because the removal below invalidates pNode.
    TFwListNode* pNext = pNode->pNext;
    const auto* pEntry = static_cast<const TDiLatchEntry*>(pNode->pData);
    if (pEntry != nullptr && pEntry->GroupKey == group) RemoveNodeLocked(pList, pNode);
    pNode = pNext;
  }
}

void LatchList_Clear(TDiLatchList* pList) {
  if (pList == nullptr) return;
  LatchGuard guard(pList->csLock);
  // Both go under one lock, so no look-up can meet an index that points at freed nodes.
  pList->Index.clear();
  List_Clear(&pList->Entries, 0);
}

std::int32_t LatchList_Count(TDiLatchList* pList) {
  if (pList == nullptr) return 0;
  LatchGuard guard(pList->csLock);
  return List_GetCount(&pList->Entries);
}

// The entry reference is good only while fn runs. An empty fn is allowed: the result then just
// tells whether the entry exists or could be added.
bool LatchList_Access(TDiLatchList* pList, std::uint64_t group, std::uint32_t code, bool bAdd,
                      const std::function<void(TDiLatchEntry&)>& fn) {
  if (pList == nullptr) return false;
  LatchGuard guard(pList->csLock);
  TDiLatchEntry* pEntry = bAdd ? LatchList_FindOrAdd(pList, group, code) : LatchList_FindEntry(pList, group, code);
  if (pEntry == nullptr) return false;
  if (fn) fn(*pEntry);
  return true;
}

std::uint32_t LatchList_InputSize(const TDiLatchList* pList) {
  if (pList == nullptr || pList->pImage == nullptr) return 0;
  const std::uint32_t size = pList->pImage->nInImageSize;
  return size < LATCH_INPUT_IMAGE_MAX ? size : LATCH_INPUT_IMAGE_MAX;
}

// For code 0x00030010, a byte 16 of 0x08 gives 1, or 0 when inverted. Inversion comes last, so bit
// numbers 8 to 31 read as 1 on an inverted entry, while an offset outside the image returns 0
// before inversion is reached.
std::uint8_t LatchEntry_ReadBit(const TDiLatchEntry* pEntry, const std::uint8_t* pInImage, std::uint32_t inSize) {
  if (pEntry == nullptr || pInImage == nullptr) return 0;
  const std::uint32_t offset = pEntry->LogBitAddr & LATCH_BYTE_OFFSET_MASK;
  if (offset >= inSize || offset >= LATCH_INPUT_IMAGE_MAX) return 0;
  const std::uint32_t bit = (pEntry->LogBitAddr >> LATCH_BIT_NUMBER_SHIFT) % 32u;
  std::uint8_t v = bit < 8 ? static_cast<std::uint8_t>((pInImage[offset] >> bit) & 1u) : 0;
  if (pEntry->Invert != 0) v ^= 1u;
  return v;
}

void LatchList_Update(TDiLatchList* pList, const std::uint8_t* pInImage) {
  LatchList_UpdateRange(pList, pInImage, 0, LATCH_INPUT_IMAGE_MAX);
}

// pInImage is the start of the whole image, not of the range, since entries index it by absolute
// offset. Entries outside the range keep their counts, so Filter counts only updates that cover
// the entry's byte.
void LatchList_UpdateRange(TDiLatchList* pList, const std::uint8_t* pInImage, std::uint32_t nFrom,
                           std::uint32_t nTo) {
  if (pList == nullptr || pInImage == nullptr) return;
  LatchGuard guard(pList->csLock);
  const std::uint32_t inSize = LatchList_InputSize(pList);
  // Without a bound image inSize is 0, so the range becomes empty and nothing is updated.
  if (nTo > inSize) nTo = inSize;
  if (nFrom >= nTo) return;
  // Code 0 and group 0 make the smallest key at offset nFrom, so no entry of that byte is skipped.
  // For the range 16 to 18 the walk covers bytes 16 and 17 and stops at the first key with offset
  // 18 or more.
  for (auto it = pList->Index.lower_bound(TDiLatchKey{nFrom, 0, 0});
       it != pList->Index.end() && it->first.nByteOffset < nTo; ++it) {
    auto* pEntry = static_cast<TDiLatchEntry*>(it->second->pData);
    if (pEntry != nullptr) UpdateEntry(pEntry, LatchEntry_ReadBit(pEntry, pInImage, inSize));
  }
}

void LatchList_UpdateDevice(TMasterDevice* pDevice, int nDspIdx) {
  // The half number indexes both arrays below, so it is checked first.
  if (pDevice == nullptr || nDspIdx < 0 || nDspIdx >= DSP_HALF_COUNT) return;
  LatchList_Update(&pDevice->aLatchList[nDspIdx], pDevice->aInImage[nDspIdx]);
}
