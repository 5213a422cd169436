// What the motion engine asks of the interpolation engine above it.
//
// The motion cycle samples the interpolation groups, a member axis follows the
// group's driving axis, a stop of a member axis stops its group and a reset of
// the motion engine resets the groups. The motion engine includes nothing of
// the interpolation engine: it calls these hooks, which the interpolation
// engine installs at start-up (Ix_InstallHooks). Until then there are no groups:
// sampling and resetting do nothing, no axis drives a group, a group stop
// fails with ERR_INVALID_IX_GROUP, no group takes a list-motion step or a
// speed change, and no group is active.
#pragma once

#include <cstdint>

struct TMotAxis;
struct TMotSeg;

struct TSdCfg;

// The speed-change-on-input state of a group (SdInput.h): its configuration,
// its state word (IX_SD_* bits below, IX_SD_ACTIVE while it runs an item),
// its filter counter and its latch reference.
struct TMotIxSdView {
  TSdCfg* pCfg;
  std::uint32_t* pStateWord;
  std::uint16_t* pFilterCnt;
  double* pLatchRef;
};
inline constexpr std::uint32_t IX_SD_ACTIVE = 0x100;
inline constexpr std::uint32_t IX_SD_INPUT = 0x200;
inline constexpr std::uint32_t IX_SD_LATCHED = 0x400;
inline constexpr std::uint32_t IX_SD_CHANGED = 0x800;

// Item kinds of a queued list-motion group step (ListMotion.h).
inline constexpr std::uint8_t MOT_IX_ITEM_LINE = 1;
inline constexpr std::uint8_t MOT_IX_ITEM_ARC = 2;

struct TMotInterpHooks {
  void (*pfnResetAll)();
  void (*pfnSampleGroup)(std::uint16_t nGroup);
  TMotAxis* (*pfnGetDrivingAxis)(std::uint16_t nGroup);
  bool (*pfnStop)(std::uint16_t nGroup, bool bImmediate, std::int32_t* pnErr);
  // List motion. Makes a queued line (MOT_IX_ITEM_LINE, with the segment
  // planned for its master axis) or arc (MOT_IX_ITEM_ARC, segment null) item
  // the group's running item: its member axes join the group, a line's
  // segment is installed on its master axis and the group turns active; the
  // item belongs to the group from then on. False when the group cannot take it.
  bool (*pfnStartQueuedItem)(std::uint16_t nGroup, std::uint8_t nKind, void* pItem, const TMotSeg* pSeg);
  // True while the group is active (running an item).
  bool (*pfnIsGroupActive)(std::uint16_t nGroup);
  // Frees a line or arc item that never started.
  void (*pfnFreeQueuedItem)(std::uint8_t nKind, void* pItem);
  // Applies the group's own pattern (bOwn) or the group's pattern with
  // fWorkSpd as working velocity to its running line; false when no line runs.
  bool (*pfnChangeLineSpeed)(std::uint16_t nGroup, bool bOwn, double fWorkSpd);
  // Speed change on an input: the group's state (false for a bad group).
  bool (*pfnGetSdView)(std::uint16_t nGroup, TMotIxSdView* pView);
  // The start position of a member axis in the group's running line (false
  // when the axis is no member or no line runs).
  bool (*pfnLineAxisStart)(std::uint16_t nGroup, std::uint16_t nAxis, double* pfStart);
  // The path length the running line has travelled (false when no line runs).
  bool (*pfnLinePathTravelled)(std::uint16_t nGroup, double* pfLength);
};

// Installs the hooks (null members keep what was installed before).
void Mot_SetInterpHooks(const TMotInterpHooks& hooks);

void MotHook_IxResetAll();
void MotHook_IxSampleGroup(std::uint16_t nGroup);
TMotAxis* MotHook_IxGetDrivingAxis(std::uint16_t nGroup);
bool MotHook_IxStop(std::uint16_t nGroup, bool bImmediate, std::int32_t* pnErr);
// True when the interpolation engine takes list-motion group steps.
bool MotHook_IxHasQueuedItems();
bool MotHook_IxStartQueuedItem(std::uint16_t nGroup, std::uint8_t nKind, void* pItem, const TMotSeg* pSeg);
bool MotHook_IxIsGroupActive(std::uint16_t nGroup);
void MotHook_IxFreeQueuedItem(std::uint8_t nKind, void* pItem);
bool MotHook_IxChangeLineSpeed(std::uint16_t nGroup, bool bOwn, double fWorkSpd);
bool MotHook_IxGetSdView(std::uint16_t nGroup, TMotIxSdView* pView);
bool MotHook_IxLineAxisStart(std::uint16_t nGroup, std::uint16_t nAxis, double* pfStart);
bool MotHook_IxLinePathTravelled(std::uint16_t nGroup, double* pfLength);
