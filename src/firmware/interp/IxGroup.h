// The interpolation room (firmware/interp). It holds the interpolation
// engine: groups of axes and their items, lines and arcs, spline paths,
// continuous paths with rounded corners and via paths, with their per-cycle
// samplers. It includes firmware/motion/, firmware/ecat/ and the rooms below;
// it installs its hooks into the motion engine (InterpHooks.h) at start-up.
//
// Interpolation groups and items.
//
// 32 groups (g_ixGroups) move several axes together along one path. A group
// has an axis map of 1 to 32 axes, a speed mode, a speed pattern and at most
// one running item. An item is one path of one kind (line, arc, spline table,
// continuous-path table, via path); it runs on one driving axis that the
// single-axis profile code steps: the master member for a line, a virtual
// axis inside the item for every other kind. Once per motion cycle the
// group's sampler (IxSample.h) steps the driving axis and maps its position
// onto the members.
//
// Threads and locks: everything here runs under the application lock.
//  - The samplers run in the 1 ms cycle. They allocate and free nothing; a
//    finished item goes into the group's release ring and is freed by
//    Ix_FlushReleasedItems on the MainTaskThread.
//  - The interpolation commands (firmware/cmd/IxCmd.h) take the lock on the
//    client's thread or run on the background pass, which holds it: a group
//    stop, a mapping or a pool clear never meets a sampler halfway, and a
//    table is never rebuilt or freed while a start reads it.
//  - A path start publishes its item last (running item, then kind, then
//    IX_STATE_ACTIVE, each store released); whoever reads the state word
//    first (acquire) sees no item or a complete one, also without the lock
//    (the motion state of a member, read by status queries).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/FwList.h"
#include "firmware/motion/SdInput.h"
#include "firmware/motion/SpdPatt.h"

struct TMotAxis;

inline constexpr int IX_GROUPS = 32;
inline constexpr int IX_MAX_AXES = 32;        // axes of a group's map
inline constexpr int IX_MIN_PATH_AXES = 2;    // a path start needs at least two mapped axes
inline constexpr std::int32_t IX_MAX_TABLES = 100;  // tables of one pool
inline constexpr std::uint32_t IX_RELEASE_RING_BYTES = 800;  // 100 item pointers
inline constexpr std::uint8_t IX_VIRTUAL_AXIS_NO = 255;  // MOT_VIRTUAL_AXIS_NO of the motion records

// Configuration word.
inline constexpr std::uint32_t IX_CFG_SPEED_MODE_MASK = 0x3u;
inline constexpr int IX_CFG_COUNT_SHIFT = 24;
inline constexpr std::uint32_t IX_CFG_COUNT_MASK = 0xFF000000u;
// Speed modes.
inline constexpr std::uint32_t IX_SPEED_VECTOR = 0;
inline constexpr std::uint32_t IX_SPEED_MASTER = 1;
inline constexpr std::uint32_t IX_SPEED_MASTER_RATIO = 2;

// State word.
inline constexpr std::uint32_t IX_STATE_KIND_MASK = 0xFFu;
inline constexpr std::uint32_t IX_STATE_ACTIVE = 0x100u;
inline constexpr std::uint32_t IX_STATE_SD_INPUT = 0x200u;
inline constexpr std::uint32_t IX_STATE_SD_LATCHED = 0x400u;
inline constexpr std::uint32_t IX_STATE_SD_CHANGED = 0x800u;

// Item kinds (there is no kind 3).
inline constexpr std::uint8_t IX_ITEM_LINE = 1;
inline constexpr std::uint8_t IX_ITEM_ARC = 2;
inline constexpr std::uint8_t IX_ITEM_SPLINE = 4;
inline constexpr std::uint8_t IX_ITEM_CONTPATH = 5;
inline constexpr std::uint8_t IX_ITEM_VIAPATH = 6;

// Group pattern after reset.
inline constexpr double IX_DEF_WORK_SPD = 100000.0;
inline constexpr double IX_DEF_RATE = 400000.0;
inline constexpr double IX_DEF_CONST_ACC_RATIO = 0.34;

// Angles of the path geometry: the firmware's ten-digit constants.
inline constexpr double IX_PI = 3.141592654;
inline constexpr double IX_2PI = 6.283185308;
inline constexpr double IX_PI_2 = 1.570796327;

// The common head of every item.
struct TIxCmdItem {
  std::uint8_t nKind;  // IX_ITEM_*
};

struct TIxAxisMapEntry {
  std::uint8_t nAxis;
  double fMastWeight;  // 1.0 when mapped; speed mode 2 of a line
};
static_assert(sizeof(TIxAxisMapEntry) == 16 && offsetof(TIxAxisMapEntry, fMastWeight) == 8);

struct TIxGroup {
  std::uint32_t nCfg;             // IX_CFG_*: speed mode, mapped count
  TIxAxisMapEntry* pAxisMap;      // heap, one entry per mapped axis, in map order
  TSpdPatt SpdPatt;               // the group speed pattern
  TSdCfg SdCfg;                   // speed change on a digital input
  std::uint32_t nState;           // IX_STATE_*; read and written atomically
  std::int32_t nGroupErr;         // last code of the error operations
  TFwList SplinePool;             // TIxSplineTable*
  TFwList ContPathPool;           // TIxContPathTable*
  TFwList SpareList;              // unused
  TIxCmdItem* pRunItem;           // the running item; read and written atomically
  TRingBuf ReleaseRing;           // released item pointers for the MainTaskThread
  std::uint16_t nSdFilterCnt;     // speed change by input: filter counter
  double fSdLatchRef;             // and latch reference
};

extern TIxGroup g_ixGroups[IX_GROUPS];

// ---- Life cycle ------------------------------------------------------------

// Installs the engine's hooks into the motion engine (InterpHooks.h); idempotent.
void Ix_InstallHooks();
// Resets the 32 groups; their maps, rings and pools are freed.
void Ix_ResetAll();

// ---- Group settings ----------------------------------------------------------

std::uint8_t Ix_MappedCount(const TIxGroup& g);
std::uint32_t Ix_SpeedMode(const TIxGroup& g);
// The group of a number below 32, else null.
TIxGroup* Ix_GetGroup(std::int64_t nGroup);
bool Ix_MapAxes(std::uint16_t nGroup, std::uint8_t nCount, const std::uint8_t* pAxes, std::int32_t* pnErr = nullptr);
// The list-motion channel of the first mapped axis bound to one, else -1.
int Ix_GetLmChannel(std::uint16_t nGroup);
bool Ix_CheckReady(std::uint16_t nGroup, bool bBusyCheck, std::int32_t* pnErr = nullptr);
// The same for a start that is queued when the group has a list-motion
// channel (bQueues: lines and arcs): such a group is ready with busy axes.
// Every other start checks for busy members, channel or not.
bool Ix_CheckReadyFor(std::uint16_t nGroup, bool bBusyCheck, bool bQueues, std::int32_t* pnErr = nullptr);
bool Ix_SetSpeedPatt(std::uint16_t nGroup, std::uint32_t nSpeedMode, const TSpdPatt* pPatt,
                     std::int32_t* pnErr = nullptr);
bool Ix_GetSpeedPatt(std::uint16_t nGroup, TSpdPatt* pPatt, std::int32_t* pnErr = nullptr);
// A copy of the group pattern to drive a path with.
TSpdPatt Ix_GroupDrivePatt(const TIxGroup& g);

// ---- Items -------------------------------------------------------------------

// The member axes of an item, in item order; their count.
int Ix_ItemAxes(const TIxCmdItem* pItem, std::uint8_t (&aAxes)[IX_MAX_AXES]);
// The driving axis of an item (line: its master; else its virtual axis).
TMotAxis* Ix_ItemDrivingAxis(TIxCmdItem* pItem);
// Member marks on every axis of the item, then the publication: running item,
// kind, IX_STATE_ACTIVE.
void Ix_PublishItem(std::uint16_t nGroup, TIxCmdItem* pItem);
// The group's running item while IX_STATE_ACTIVE is set, else null.
TIxCmdItem* Ix_GetRunningItem(std::uint16_t nGroup);
bool Ix_IsActive(std::uint16_t nGroup);
// The item is the running item of its group.
bool Ix_IsItemRunning(std::uint16_t nGroup, const TIxCmdItem* pItem);
// Ends the running item and hands it to the release ring.
void Ix_ReleaseItem(std::uint16_t nGroup);
// Frees every item waiting in the ring (MainTaskThread, application lock).
void Ix_FlushReleasedItems(std::uint16_t nGroup);
// Frees a line, arc or via-path item; tables are left to their pools.
void Ix_FreeItem(TIxCmdItem* pItem);

// ---- Stops -------------------------------------------------------------------

// Stops the group's running item; the result is in the error code.
bool Ix_Stop(std::uint16_t nGroup, bool bImmediate, std::int32_t* pnErr = nullptr);
// Starts a decelerating stop of a driving axis; true when it now decelerates.
bool Ix_StartDecelStop(TMotAxis* pAxis);
// The axis whose motion drives the group's running item; null when none runs.
TMotAxis* Ix_GetDrivingAxis(std::uint16_t nGroup);

// A new table handle: never 0 and not held by any table that exists.
std::uint32_t Ix_NewTableHandle();

// The table of a handle in a pool (spline or continuous-path tables, whose
// nHandle names them), else null; a handle of 0 names none.
template <typename T>
T* Ix_FindTable(const TFwList& pool, std::uint32_t nHandle) {
  if (nHandle == 0) return nullptr;
  for (TFwListNode* n = pool.pHead; n != nullptr; n = n->pNext) {
    auto* t = static_cast<T*>(n->pData);
    if (t->nHandle == nHandle) return t;
  }
  return nullptr;
}

// Frees every table of one of the group's pools with pfnFree. A table that
// runs is never freed: the clear is then refused with ERR_AXIS_BUSY and
// changes nothing. Released items still in the ring are flushed first, so no
// released pointer outlives its table.
bool Ix_ClearTablePool(std::uint16_t nGroup, TFwList* pPool, void (*pfnFree)(void*), std::int32_t* pnErr);

// ---- Error operations ----------------------------------------------------------

void Ix_ClearAxesError(std::uint16_t nGroup);
void Ix_SetAxesErrorExcept(std::uint16_t nGroup, std::uint16_t nAxis, std::int32_t nCode);
void Ix_StopOnAxisError(std::uint16_t nGroup, std::uint16_t nAxis, bool bImmediate, std::int32_t nCode);
void Ix_SetAxesError(std::uint16_t nGroup, std::int32_t nCode);
void Ix_SetAxesErrorStop(std::uint16_t nGroup, bool bImmediate, std::int32_t nCode);
void Ix_ResetAxesErrCode(std::uint16_t nGroup);
void Ix_SetAxesCmdErrCode(std::uint16_t nGroup, std::int32_t nCode);

// ---- Helpers shared by the kinds ------------------------------------------------

// All values are finite numbers.
bool Ix_AllFinite(const double* pValues, std::size_t nCount);
// The cycle period T in seconds.
double Ix_CyclePeriod();
