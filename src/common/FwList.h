// The firmware emulation's doubly linked list of item pointers and its byte ring.
//
// Both are plain records handled by free functions; they hold no lock: the
// owner of a list or ring states which lock guards it.
//
// Items: the removal operations free an item (unless "keep" is set) with
// FwFree, so every item put on a list that is removed without keep must come
// from FwAlloc.
#pragma once

#include <cstddef>
#include <cstdint>

// The items' allocator (zeroed memory; null on failure) and its release.
void* FwAlloc(std::size_t size);
void FwFree(void* p);

struct TFwListNode {
  TFwListNode* pPrev;  // null at the head
  TFwListNode* pNext;  // null at the tail
  void* pData;         // the item
};

struct TFwList {
  TFwListNode* pHead;
  TFwListNode* pTail;
  std::int32_t nCount;
};

// Every operation accepts a null list and then does nothing.
void List_Init(TFwList* pList);
std::int32_t List_GetCount(const TFwList* pList);
std::int32_t List_CountByWalk(const TFwList* pList);
bool List_Append(TFwList* pList, void* pData);
bool List_InsertBefore(TFwList* pList, void* pData, const void* pKey);
bool List_InsertAfter(TFwList* pList, void* pData, const void* pKey);
TFwListNode* List_FindNode(const TFwList* pList, const void* pKey);
std::int32_t List_IndexOf(const TFwList* pList, const void* pKey);
TFwListNode* List_NodeAt(const TFwList* pList, std::int32_t index);
void* List_DataAt(const TFwList* pList, std::int32_t index);
void* List_PrevData(const TFwList* pList, const void* pKey);
void* List_NextData(const TFwList* pList, const void* pKey);
// keep == 0: the item is freed with FwFree; otherwise it is left to the caller.
bool List_RemoveData(TFwList* pList, void* pData, std::uint8_t keep);
// Unlinks and frees the node (a node of this list); returns the new count.
std::int32_t List_UnlinkAndFree(TFwList* pList, TFwListNode* pNode, std::uint8_t keep);
std::int32_t List_RemoveNode(TFwList* pList, TFwListNode* pNode, std::uint8_t keep);
void List_RemoveTail(TFwList* pList, std::uint8_t keep);
void List_Clear(TFwList* pList, std::uint8_t keep);

// Byte ring. Stored bytes = (nWrWraps - nRdWraps) * nSize + nWrIdx - nRdIdx
// (32-bit arithmetic); a full and an empty ring have equal indexes and differ in
// their wrap counters, so all nSize bytes are usable.
struct TRingBuf {
  std::uint32_t nWrIdx;
  std::uint32_t nRdIdx;
  std::uint32_t nWrWraps;
  std::uint32_t nRdWraps;
  std::uint32_t nSize;
  std::uint8_t* pBuf;
};

void RingBuf_Init(TRingBuf* pRing);
bool RingBuf_Alloc(TRingBuf* pRing, std::uint32_t size);
void RingBuf_Destroy(TRingBuf* pRing);
void RingBuf_Reset(TRingBuf* pRing);
std::uint32_t RingBuf_Used(const TRingBuf* pRing);
std::uint32_t RingBuf_FreeSpace(const TRingBuf* pRing);
// With partial set a write (read) that does not fit whole takes (gives) what fits.
std::uint32_t RingBuf_Write(TRingBuf* pRing, const void* pData, std::uint32_t length, bool partial);
std::uint32_t RingBuf_Peek(const TRingBuf* pRing, void* pOut, std::uint32_t length, bool partial);
std::uint32_t RingBuf_Read(TRingBuf* pRing, void* pOut, std::uint32_t length, bool partial);
// Storage at the read index and, in *pCount, the bytes from there to the end of
// the storage (not limited to the stored bytes). Null without storage.
std::uint8_t* RingBuf_ReadSpan(TRingBuf* pRing, std::uint32_t unused, std::uint32_t* pCount);
