// Digital-input latch lists: single bits of a device's input image, watched for
// debounced rising edges so that short pulses between two client polls are not
// lost.
//
// Each device record (MasterDevice.h) keeps one list per DspIdx. The
// application commands 880 to 889 add, configure, read and remove entries
// (library watch threads); every input datagram of the device updates all
// entries of the list for g_curDspIdx (UDP watch thread, LatchList_Update or
// LatchList_UpdateDevice).
//
// Locking: every operation below takes the list's own lock (csLock), so an
// entry is never removed while an update walks over it. The lock is recursive:
// a caller that reads or writes an entry it found (LatchList_FindEntry,
// LatchList_FindOrAdd) holds csLock around the look-up and the access, e.g.
//     std::lock_guard<std::recursive_mutex> guard(list.csLock);
//     TDiLatchEntry* pEntry = LatchList_FindEntry(&list, 0, code);
// or uses LatchList_Access, which does exactly that. No other lock of the
// daemon is taken while csLock is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <compare>
#include <functional>
#include <map>
#include <mutex>

#include "common/FwList.h"

struct TDspImage;
struct TMasterDevice;

// Channel code (LogBitAddr): bits 0-13 byte offset in the input image, bits
// 16-31 bit number (taken modulo 32; numbers 8 to 31 always read as 0).
inline constexpr std::uint32_t LATCH_BYTE_OFFSET_MASK = 0x3FFFu;
inline constexpr int LATCH_BIT_NUMBER_SHIFT = 16;
// The input image of a record half is never larger than this.
inline constexpr std::uint32_t LATCH_INPUT_IMAGE_MAX = 2048;
// Active cycles saturate here.
inline constexpr std::uint32_t LATCH_ACTIVE_CYCLES_MAX = 65535;
// The group key of every entry the daemon makes.
inline constexpr std::uint64_t LATCH_GROUP_DAEMON = 0;
// Entries per list. A list watches bits of one input image of at most 2048
// bytes; a real machine watches a few hundred inputs at most, so 4096 leaves
// ample room while bounding what one client can make the daemon hold and walk.
// An add past it is refused (the list is unchanged).
inline constexpr std::int32_t LATCH_MAX_ENTRIES = 4096;

// One watched bit (heap, zeroed when created; FwAlloc / FwFree).
struct TDiLatchEntry {
  std::uint32_t LogBitAddr;    // channel code
  std::uint16_t Filter;        // on for more than this many updates before it latches
  std::uint8_t Invert;         // non-zero: the bit is inverted before use
  std::uint8_t Latched;        // 1 while the current on-phase has been counted
  std::uint16_t OnCount;       // latched rising edges; wraps at 65536
  std::uint32_t ActiveCycles;  // consecutive updates with the input on, saturating at 65535
  std::uint64_t GroupKey;      // every entry the daemon makes has key 0
};

// The index key of an entry: its byte offset first, so that the entries one
// range of the input image carries are neighbours in the index.
struct TDiLatchKey {
  std::uint32_t nByteOffset;
  std::uint32_t nCode;
  std::uint64_t nGroup;
  auto operator<=>(const TDiLatchKey&) const = default;
};

// One list per record half. Entries are TDiLatchEntry pointers, in the order
// they were added; (GroupKey, LogBitAddr) is unique because entries are only
// added through find-or-add. Index finds an entry's node by its key without
// walking the list, and gives the entries of a byte range in offset order.
struct TDiLatchList {
  TDiLatchList();
  ~TDiLatchList();  // removes every entry
  TDiLatchList(const TDiLatchList&) = delete;
  TDiLatchList& operator=(const TDiLatchList&) = delete;

  std::int32_t DspIdx;                  // the half it belongs to
  const TDspImage* pImage;              // that half's image: gives the input image's size
  TFwList Entries;                      // of TDiLatchEntry*
  std::map<TDiLatchKey, TFwListNode*> Index;  // every node of Entries, by key
  mutable std::recursive_mutex csLock;  // guards Entries and every entry in it
};

// Empty list, no image (the constructor's state; frees nothing).
void LatchList_Construct(TDiLatchList* pList);
// Binds the list to a half and its image (done by the record constructor).
void LatchList_Init(TDiLatchList* pList, std::int32_t dspIdx, const TDspImage* pImage);

// A new zeroed entry with that key, appended; null when no memory, when the
// code's byte offset is not below LATCH_INPUT_IMAGE_MAX (it could never be
// inside the input image) or when the list holds LATCH_MAX_ENTRIES already.
// (Callers use LatchList_FindOrAdd: an entry added twice would break the key's
// uniqueness.)
TDiLatchEntry* LatchList_Add(TDiLatchList* pList, std::uint64_t group, std::uint32_t code);
TFwListNode* LatchList_FindNode(TDiLatchList* pList, std::uint64_t group, std::uint32_t code);
TDiLatchEntry* LatchList_FindEntry(TDiLatchList* pList, std::uint64_t group, std::uint32_t code);
// The existing entry, or a new one (null when no memory).
TDiLatchEntry* LatchList_FindOrAdd(TDiLatchList* pList, std::uint64_t group, std::uint32_t code);
// Unlinks and deletes the entry, if found.
void LatchList_Remove(TDiLatchList* pList, std::uint64_t group, std::uint32_t code);
void LatchList_RemoveGroup(TDiLatchList* pList, std::uint64_t group);
void LatchList_Clear(TDiLatchList* pList);
std::int32_t LatchList_Count(TDiLatchList* pList);

// Runs fn on the entry with that key under csLock; when none exists and bAdd is
// set, a new entry is made first. False (fn not run) without an entry.
bool LatchList_Access(TDiLatchList* pList, std::uint64_t group, std::uint32_t code, bool bAdd,
                      const std::function<void(TDiLatchEntry&)>& fn);

// The update: every entry samples its bit of pInImage (LATCH_INPUT_IMAGE_MAX
// bytes) and counts debounced rising edges. An entry whose byte offset is not
// below the bound image's input size (at most LATCH_INPUT_IMAGE_MAX) is left
// unchanged.
void LatchList_Update(TDiLatchList* pList, const std::uint8_t* pInImage);
// The per-datagram update: only the entries whose byte offset is in
// [nFrom, nTo), the bytes one input datagram carried, found through the index;
// its cost grows with those entries, not with the list.
void LatchList_UpdateRange(TDiLatchList* pList, const std::uint8_t* pInImage, std::uint32_t nFrom,
                           std::uint32_t nTo);
// The same for a record's list and input image of half nDspIdx (0 or 1; any
// other value does nothing).
void LatchList_UpdateDevice(TMasterDevice* pDevice, int nDspIdx);

// The entry's bit in pInImage (inverted when the entry says so), or 0 when its
// byte offset is not below inSize. Caller holds the list's lock.
std::uint8_t LatchEntry_ReadBit(const TDiLatchEntry* pEntry, const std::uint8_t* pInImage, std::uint32_t inSize);
// The input size the list's bound image gives, bounded by LATCH_INPUT_IMAGE_MAX
// (0 without an image).
std::uint32_t LatchList_InputSize(const TDiLatchList* pList);
