/*
 * Implements a doubly linked list of item pointers and a byte ring that copies in and out of one
 * malloc'd block. List inserts and lookups work on the links inside a TBracket, while removal by
 * item, of the tail and of the whole list detaches nodes inside the bracket and frees them after
 * it. Nodes come from new and items from FwAlloc, so FreeNode releases the two separately. The
 * ring needs RingBuf_Init, then RingBuf_Alloc, before data can pass; after that its two indexes
 * and two wrap counters alone say how much is stored.
 */
#include "common/FwList.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/Utils.h"

namespace {

// The firmware's interrupt bracket around link changes and walks.
class TBracket {
 public:
  // The state from before the bracket is kept and put back by the destructor, so each early return
  // inside a bracket restores it too.
  TBracket() : m_saved(DisableInterrupts()) {}
  ~TBracket() { RestoreInterrupts(m_saved); }
  // A copy would restore the saved state a second time.
  TBracket(const TBracket&) = delete;
  TBracket& operator=(const TBracket&) = delete;

 private:
  std::uint8_t m_saved;
};

TFwListNode* NewNode(void* pData) {
  auto* pNode = new (std::nothrow) TFwListNode;
  if (pNode == nullptr) return nullptr;
  pNode->pPrev = nullptr;
  pNode->pNext = nullptr;
  pNode->pData = pData;
  return pNode;
}

// keep == 0 means the list owns the item, which then must have come from FwAlloc; the node itself
// is deleted either way.
void FreeNode(TFwListNode* pNode, std::uint8_t keep) {
  if (keep == 0) FwFree(pNode->pData);
  delete pNode;
}

// Compares the pointers, not what they point to, and gives the first match when an item is on the
// list twice. The caller holds the bracket.
TFwListNode* FindNodeNoBracket(const TFwList* pList, const void* pKey) {
  for (TFwListNode* p = pList->pHead; p != nullptr; p = p->pNext) {
    if (p->pData == pKey) return p;
  }
  return nullptr;
}

// pNode must be on pList. The four tests are independent, so head, tail, middle and sole nodes
// need no separate paths: for a sole node both ends become null and nCount goes from 1 to 0. The
// node's own links are cleared last because the lines before read them.
void Unlink(TFwList* pList, TFwListNode* pNode) {
  if (pNode->pPrev != nullptr) pNode->pPrev->pNext = pNode->pNext;
  if (pNode->pNext != nullptr) pNode->pNext->pPrev = pNode->pPrev;
  if (pList->pHead == pNode) pList->pHead = pNode->pNext;
  if (pList->pTail == pNode) pList->pTail = pNode->pPrev;
  pNode->pPrev = nullptr;
  pNode->pNext = nullptr;
  if (pList->nCount > 0) --pList->nCount;
}

}  // namespace

// A size of 0 still asks for one byte, so a null result means failure and not an empty item.
void* FwAlloc(std::size_t size) { return std::calloc(1, size == 0 ? 1 : size); }
void FwFree(void* p) { std::free(p); }

// ---- list ------------------------------------------------------------------

void List_Init(TFwList* pList) {
  if (pList == nullptr) return;
  pList->pHead = nullptr;
  pList->pTail = nullptr;
  pList->nCount = 0;
}

std::int32_t List_GetCount(const TFwList* pList) { return pList == nullptr ? 0 : pList->nCount; }

// Counts from the links and ignores nCount, so the two can be compared.
std::int32_t List_CountByWalk(const TFwList* pList) {
  if (pList == nullptr) return 0;
  std::int32_t n = 0;
  for (const TFwListNode* p = pList->pHead; p != nullptr; p = p->pNext) ++n;
  return n;
}

bool List_Append(TFwList* pList, void* pData) {
  if (pList == nullptr) return false;
  // The node is made before the bracket opens; if that fails the list has not been touched.
  TFwListNode* pNode = NewNode(pData);
  if (pNode == nullptr) return false;
  TBracket bracket;
  if (pList->pTail == nullptr) {
    pList->pHead = pNode;
  } else {
    pList->pTail->pNext = pNode;
    pNode->pPrev = pList->pTail;
  }
  pList->pTail = pNode;
  ++pList->nCount;
  return true;
}

bool List_InsertBefore(TFwList* pList, void* pData, const void* pKey) {
  if (pList == nullptr) return false;
  TFwListNode* pNode = NewNode(pData);
  if (pNode == nullptr) return false;
  TBracket bracket;
  TFwListNode* pAt = List_FindNode(pList, pKey);  // the bracket nests
  if (pAt == nullptr) {
    // Only the new node is dropped when pKey is not on the list; pData still belongs to the
    // caller.
    delete pNode;
    return false;
  }
  pNode->pPrev = pAt->pPrev;
  pNode->pNext = pAt;
  if (pAt->pPrev != nullptr) {
    pAt->pPrev->pNext = pNode;
  } else {
    pList->pHead = pNode;
  }
  pAt->pPrev = pNode;
  ++pList->nCount;
  return true;
}

bool List_InsertAfter(TFwList* pList, void* pData, const void* pKey) {
  if (pList == nullptr) return false;
  TFwListNode* pNode = NewNode(pData);
  if (pNode == nullptr) return false;
  TBracket bracket;
  TFwListNode* pAt = List_FindNode(pList, pKey);
  if (pAt == nullptr) {
    delete pNode;
    return false;
  }
  pNode->pNext = pAt->pNext;
  pNode->pPrev = pAt;
  // Inserting after the last node makes the new node the tail, otherwise the old successor must
  // point back to it.
  if (pAt->pNext != nullptr) {
    pAt->pNext->pPrev = pNode;
  } else {
    pList->pTail = pNode;
  }
  pAt->pNext = pNode;
  ++pList->nCount;
  return true;
}

TFwListNode* List_FindNode(const TFwList* pList, const void* pKey) {
  if (pList == nullptr) return nullptr;
  TBracket bracket;
  return FindNodeNoBracket(pList, pKey);
}

std::int32_t List_IndexOf(const TFwList* pList, const void* pKey) {
  if (pList == nullptr) return -1;
  TBracket bracket;
  std::int32_t i = 0;
  for (const TFwListNode* p = pList->pHead; p != nullptr; p = p->pNext, ++i) {
    if (p->pData == pKey) return i;
  }
  return -1;
}

TFwListNode* List_NodeAt(const TFwList* pList, std::int32_t index) {
  // Valid indexes run from 0 to nCount - 1; the null test in the loop also ends the walk if the
  // chain is shorter than nCount.
  if (pList == nullptr || index < 0 || index >= pList->nCount) return nullptr;
  TBracket bracket;
  TFwListNode* p = pList->pHead;
  for (std::int32_t i = 0; p != nullptr && i < index; ++i) p = p->pNext;
  return p;
}

// Null can mean a bad index or an item stored as null.
void* List_DataAt(const TFwList* pList, std::int32_t index) {
  TFwListNode* p = List_NodeAt(pList, index);
  return p == nullptr ? nullptr : p->pData;
}

void* List_PrevData(const TFwList* pList, const void* pKey) {
  if (pList == nullptr) return nullptr;
  TBracket bracket;
  TFwListNode* p = FindNodeNoBracket(pList, pKey);
  return (p == nullptr || p->pPrev == nullptr) ? nullptr : p->pPrev->pData;
}

void* List_NextData(const TFwList* pList, const void* pKey) {
  if (pList == nullptr) return nullptr;
  TBracket bracket;
  TFwListNode* p = FindNodeNoBracket(pList, pKey);
  return (p == nullptr || p->pNext == nullptr) ? nullptr : p->pNext->pData;
}

// Removes the first match only; an item appended twice stays on the list once, so with keep == 0
// that remaining entry would point to freed memory.
bool List_RemoveData(TFwList* pList, void* pData, std::uint8_t keep) {
  if (pList == nullptr) return false;
  TFwListNode* pNode;
  {
    TBracket bracket;
    pNode = FindNodeNoBracket(pList, pData);
    if (pNode == nullptr) return false;
    Unlink(pList, pNode);
  }
  FreeNode(pNode, keep);
  return true;
}

// The node is not looked up first, so it must belong to pList. A null node or an empty list
// changes nothing and gives the present count.
std::int32_t List_UnlinkAndFree(TFwList* pList, TFwListNode* pNode, std::uint8_t keep) {
  if (pList == nullptr) return 0;
  if (pNode == nullptr || pList->nCount <= 0 || pList->pHead == nullptr) return pList->nCount;
  Unlink(pList, pNode);
  FreeNode(pNode, keep);
  return pList->nCount;
}

std::int32_t List_RemoveNode(TFwList* pList, TFwListNode* pNode, std::uint8_t keep) {
  return List_UnlinkAndFree(pList, pNode, keep);
}

void List_RemoveTail(TFwList* pList, std::uint8_t keep) {
  if (pList == nullptr) return;
  TFwListNode* pNode;
  {
    TBracket bracket;
    pNode = pList->pTail;
    if (pNode == nullptr) return;
    Unlink(pList, pNode);
  }
  FreeNode(pNode, keep);
}

void List_Clear(TFwList* pList, std::uint8_t keep) {
  if (pList == nullptr) return;
  TFwListNode* p;
  {
    // The whole chain is detached in one short bracket; the nodes are then reachable only through
    // p and can be freed outside it.
    TBracket bracket;
    p = pList->pHead;
    pList->pHead = nullptr;
    pList->pTail = nullptr;
    pList->nCount = 0;
  }
  while (p != nullptr) {
    // The successor is read before FreeNode deletes the node that holds it.
    TFwListNode* pNext = p->pNext;
    FreeNode(p, keep);
    p = pNext;
  }
}

// ---- ring ------------------------------------------------------------------

void RingBuf_Init(TRingBuf* pRing) {
  if (pRing == nullptr) return;
  *pRing = TRingBuf{0, 0, 0, 0, 0, nullptr};
}

// Frees the old storage first, so pBuf must be null or a malloc'd block, which RingBuf_Init
// provides for. Indexes and wrap counters are left as they are; they have to be zero before new
// storage is used.
bool RingBuf_Alloc(TRingBuf* pRing, std::uint32_t size) {
  if (pRing == nullptr) return false;
  std::free(pRing->pBuf);
  pRing->pBuf = size == 0 ? nullptr : static_cast<std::uint8_t*>(std::malloc(size));
  pRing->nSize = pRing->pBuf == nullptr ? 0 : size;
  return pRing->pBuf != nullptr;
}

// Ends with a null pBuf and zero size, so a second call does no harm.
void RingBuf_Destroy(TRingBuf* pRing) {
  if (pRing == nullptr) return;
  std::free(pRing->pBuf);
  RingBuf_Init(pRing);
}

void RingBuf_Reset(TRingBuf* pRing) {
  if (pRing == nullptr) return;
  pRing->nWrIdx = pRing->nRdIdx = pRing->nWrWraps = pRing->nRdWraps = 0;
}

std::uint32_t RingBuf_Used(const TRingBuf* pRing) {
  if (pRing == nullptr) return 0;
  // With nSize 8, write index 2 after one wrap and read index 6 with none, this is 1 * 8 + 2 - 6 =
  // 4 bytes. Unsigned subtraction keeps the difference right when a wrap counter itself rolls
  // over.
  return (pRing->nWrWraps - pRing->nRdWraps) * pRing->nSize + pRing->nWrIdx - pRing->nRdIdx;
}

std::uint32_t RingBuf_FreeSpace(const TRingBuf* pRing) {
  if (pRing == nullptr) return 0;
  std::uint32_t used = RingBuf_Used(pRing);
  return used >= pRing->nSize ? 0 : pRing->nSize - used;
}

std::uint32_t RingBuf_Write(TRingBuf* pRing, const void* pData, std::uint32_t length, bool partial) {
  if (pRing == nullptr || pData == nullptr || length == 0 || pRing->pBuf == nullptr) return 0;
  std::uint32_t room = RingBuf_FreeSpace(pRing);
  if (room < length) {
    if (!partial || room == 0) return 0;
    length = room;
  }
  const auto* src = static_cast<const std::uint8_t*>(pData);
  // The copy is split at the end of the storage: with nSize 8, write index 6 and length 5, 2 bytes
  // go to the end and 3 to the start.
  std::uint32_t first = std::min(pRing->nSize - pRing->nWrIdx, length);
  std::memcpy(pRing->pBuf + pRing->nWrIdx, src, first);
  if (length > first) std::memcpy(pRing->pBuf, src + first, length - first);
  pRing->nWrIdx += length;
  // The index was below nSize and length is at most nSize, so one subtraction is enough. In the
  // example 6 + 5 = 11 becomes 3, and the wrap is counted.
  if (pRing->nWrIdx >= pRing->nSize) {
    pRing->nWrIdx -= pRing->nSize;
    ++pRing->nWrWraps;
  }
  return length;
}

std::uint32_t RingBuf_Peek(const TRingBuf* pRing, void* pOut, std::uint32_t length, bool partial) {
  if (pRing == nullptr || pOut == nullptr || length == 0 || pRing->pBuf == nullptr) return 0;
  std::uint32_t used = RingBuf_Used(pRing);
  if (used > pRing->nSize) return 0;  // inconsistent counters: copy nothing
  if (used < length) {
    if (!partial || used == 0) return 0;
    length = used;
  }
  auto* dst = static_cast<std::uint8_t*>(pOut);
  std::uint32_t first = std::min(pRing->nSize - pRing->nRdIdx, length);
  std::memcpy(dst, pRing->pBuf + pRing->nRdIdx, first);
  if (length > first) std::memcpy(dst + first, pRing->pBuf, length - first);
  return length;
}

// Copies through RingBuf_Peek and then moves the read index by what was copied; a refused read
// moves nothing.
std::uint32_t RingBuf_Read(TRingBuf* pRing, void* pOut, std::uint32_t length, bool partial) {
  std::uint32_t n = RingBuf_Peek(pRing, pOut, length, partial);
  if (n == 0) return 0;
  pRing->nRdIdx += n;
  if (pRing->nRdIdx >= pRing->nSize) {
    pRing->nRdIdx -= pRing->nSize;
    ++pRing->nRdWraps;
  }
  return n;
}

std::uint8_t* RingBuf_ReadSpan(TRingBuf* pRing, std::uint32_t /*unused*/, std::uint32_t* pCount) {
  if (pRing == nullptr || pRing->pBuf == nullptr) {
    if (pCount != nullptr) *pCount = 0;
    return nullptr;
  }
  // With nSize 8 and read index 6 this gives 2. The read index does not move, and the caller must
  // limit itself to RingBuf_Used.
  if (pCount != nullptr) *pCount = pRing->nSize - pRing->nRdIdx;
  return pRing->pBuf + pRing->nRdIdx;
}
