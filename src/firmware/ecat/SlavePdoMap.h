// The slaves' PDO mapping lists: for every emulated slave the RxPDO mapping
// objects (outputs), the TxPDO mapping objects (inputs) and, for a drive that
// carries several axes, a multi-axis descriptor that tells which PDOs and
// which object indexes belong to which channel. The drive layer learns from
// them where each CiA 402 object of an axis lies in the process images.
//
// The emulation has one set, g_escdList, whose count always equals SlaveCount.
// It is replaced with the slave array (EcatNet.h) and guarded by the same
// lock, g_netCfgLock: every routine below that works on g_escdList takes it.
// The set routines that take a set argument (create, destroy, copy, add) are
// called by the configuration with that lock held or on a set nobody else
// sees yet.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/FwList.h"

// One PDO mapping object as the add-PDO command carries it: this 4-byte head
// followed by nEntryCount uint32 entries (object index << 16 | subindex << 8
// | bit length). The copies in the lists are exactly 4 + 4n bytes long.
struct TPdoMapObj {
  std::uint16_t nPdoIndex;    // 0x1600... RxPDO, 0x1A00... TxPDO
  std::uint8_t nEntryCount;
  std::uint8_t nReserved;
};
static_assert(sizeof(TPdoMapObj) == 4);
static_assert(offsetof(TPdoMapObj, nEntryCount) == 2);

inline constexpr std::size_t PDO_MAP_OBJ_HEAD = 4;
inline constexpr std::size_t PdoMapObj_Size(std::uint8_t nEntries) {
  return PDO_MAP_OBJ_HEAD + 4u * nEntries;
}
// Entry k of an object (the caller keeps k below nEntryCount).
std::uint32_t PdoMapObj_Entry(const TPdoMapObj* pObj, std::size_t k);

inline constexpr std::uint16_t PdoEntry_Index(std::uint32_t e) { return static_cast<std::uint16_t>(e >> 16); }
inline constexpr std::uint8_t PdoEntry_Subindex(std::uint32_t e) { return static_cast<std::uint8_t>(e >> 8); }
inline constexpr std::uint8_t PdoEntry_BitLen(std::uint32_t e) { return static_cast<std::uint8_t>(e); }

inline constexpr std::uint16_t PDO_RX_BASE = 0x1600;
inline constexpr std::uint16_t PDO_TX_BASE = 0x1A00;

struct TMultiAxisDesc {
  std::uint16_t nEnable;        // a multi-axis drive when the low byte is non-zero
  std::uint16_t nIndexStep;     // object-index step from one channel to the next
  std::uint16_t nFirstPdoOfs;   // lowest channel PDO index - 0x1600 (or 0x1A00)
  std::uint16_t nLastPdoOfs;    // highest channel PDO index - 0x1600 (or 0x1A00)
  std::uint16_t nChannelMask;   // applied to a PDO index
  std::uint16_t nChannelShift;  // applied after the mask
};
static_assert(sizeof(TMultiAxisDesc) == 12);
static_assert(offsetof(TMultiAxisDesc, nIndexStep) == 2 && offsetof(TMultiAxisDesc, nFirstPdoOfs) == 4 &&
              offsetof(TMultiAxisDesc, nLastPdoOfs) == 6 && offsetof(TMultiAxisDesc, nChannelMask) == 8 &&
              offsetof(TMultiAxisDesc, nChannelShift) == 10);

struct TSlavePdoMap {
  TFwList RxPdoList;                // owned TPdoMapObj copies, in the order added
  TFwList TxPdoList;
  TMultiAxisDesc* pMultiAxisDesc;   // owned, or null
};

struct TEscdList {
  std::uint16_t nCount;
  TSlavePdoMap* pMaps;              // nCount records, or null when nCount is 0
};

extern TEscdList g_escdList;

// Sentinels of the queries.
inline constexpr std::uint16_t SLVMAP_NO_OFFSET = 0xFFFF;
inline constexpr std::uint32_t SLVMAP_BAD_RX_ENTRY = 0xFFFFFFFFu;
inline constexpr std::uint32_t SLVMAP_BAD_TX_ENTRY = 0xFFFFu;
inline constexpr std::uint16_t SLVMAP_BAD_INDEX = 0xFFFF;

// ---- Set life cycle ------------------------------------------------------------

// n = 0 leaves the set empty; otherwise n zero-filled records with empty lists.
// False (set empty) when the records cannot be allocated.
bool SlvMap_Create(TEscdList* pSet, std::uint16_t n);
// Frees every record's lists and descriptor and the array; the set is empty after.
void SlvMap_Destroy(TEscdList* pSet);
// Empties both lists (freeing every object) and frees the descriptor.
void SlvMap_FreeEntry(TSlavePdoMap* pMap);
// For each slave below min(n, both counts): the new record's lists become
// copies of the old record's, and it gets a copy of the old descriptor. False
// when n is 0, either set is empty, or a copy could not be allocated (what was
// copied stays).
bool SlvMap_CopyKept(const TEscdList* pOld, TEscdList* pNew, std::uint16_t n);

// ---- Adding ----------------------------------------------------------------------

// Appends a copy of the object (4 + 4n bytes) to the slave's RxPDO or TxPDO
// list. False, adding nothing, for a null object, a slave not below the set's
// count, or when no memory is left.
bool SlvMap_AddRxPdo(TEscdList* pSet, std::uint16_t nSlave, const TPdoMapObj* pObj);
bool SlvMap_AddTxPdo(TEscdList* pSet, std::uint16_t nSlave, const TPdoMapObj* pObj);
// Copies the 12 bytes into the slave's descriptor, allocated on first use.
bool SlvMap_SetMultiAxisDesc(TEscdList* pSet, std::uint16_t nSlave, const TMultiAxisDesc* pDesc);
// Copy of the slave's descriptor; false (and *pOut zeroed) when it has none
// or the slave is not below the count.
bool SlvMap_GetMultiAxisDesc(std::uint16_t nSlave, TMultiAxisDesc* pOut);

// ---- Channels --------------------------------------------------------------------

// The channel of a PDO index: -1 for a slave not below the count; 0 without
// an enabled descriptor; else -1 outside [base + first, base + last] (base
// 0x1A00 for p >= 0x1A00, else 0x1600) and (p AND mask) >> shift inside.
std::int32_t Servo_GetPdoChannel(std::uint16_t nSlave, std::uint16_t nPdoIndex);
// c x step with an enabled descriptor, 0 without, -1 for a bad slave.
std::int32_t Servo_GetChannelIndexStep(std::uint16_t nSlave, std::int32_t nChannel);

// ---- Whole-slave queries (g_escdList) --------------------------------------------

// Total entries over the slave's objects; -1 for a bad slave.
std::int32_t SlvMap_RxEntryCount(std::uint16_t nSlave);
std::int32_t SlvMap_TxEntryCount(std::uint16_t nSlave);
// Entry k counted through the objects in list order; 0 when k is out of range;
// SLVMAP_BAD_RX_ENTRY / SLVMAP_BAD_TX_ENTRY for a bad slave.
std::uint32_t SlvMap_RxEntryAt(std::uint16_t nSlave, std::int32_t k);
std::uint32_t SlvMap_TxEntryAt(std::uint16_t nSlave, std::int32_t k);
// The object index of entry k with its subindex and bit length (optional
// outs); SLVMAP_BAD_INDEX for a bad slave.
std::uint16_t SlvMap_DecodeRxEntry(std::uint16_t nSlave, std::int32_t k, std::uint8_t* pSubindex = nullptr,
                                   std::uint8_t* pBitLen = nullptr);
std::uint16_t SlvMap_DecodeTxEntry(std::uint16_t nSlave, std::int32_t k, std::uint8_t* pSubindex = nullptr,
                                   std::uint8_t* pBitLen = nullptr);
// Byte offset of the object within the slave's whole RxPDO (TxPDO) data;
// SLVMAP_NO_OFFSET when absent or for a bad slave.
std::uint16_t SlvMap_FindRxObjOffset(std::uint16_t nSlave, std::uint16_t nIndex, std::uint8_t nSubindex);
std::uint16_t SlvMap_FindTxObjOffset(std::uint16_t nSlave, std::uint16_t nIndex, std::uint8_t nSubindex);

// ---- Per-axis lookups (the axis gives slave and channel, ServoAxis.h) ---------------

// Byte offset of channel object nIndex (as channel 0 names it) within the
// axis's own RxPDO (TxPDO) data; SLVMAP_NO_OFFSET when absent or for an axis
// of 64 or above, not mapped, or whose slave is not below the count.
std::uint16_t SlvMap_AxisRxObjOffset(std::uint16_t nAxis, std::uint16_t nIndex, std::uint8_t nSubindex);
std::uint16_t SlvMap_AxisTxObjOffset(std::uint16_t nAxis, std::uint16_t nIndex, std::uint8_t nSubindex);
// Output (input) image offset where the axis's data begin: the slave's area
// offset plus the data of the other channels' objects listed before the
// axis's first object; -1 for a bad axis as above.
std::int32_t SlvMap_AxisRxImageOffset(std::uint16_t nAxis);
std::int32_t SlvMap_AxisTxImageOffset(std::uint16_t nAxis);
