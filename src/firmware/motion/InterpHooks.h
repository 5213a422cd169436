// What the motion engine asks of the interpolation engine above it.
//
// The motion cycle samples the interpolation groups, a member axis follows the
// group's driving axis, a stop of a member axis stops its group and a reset of
// the motion engine resets the groups. The motion engine includes nothing of
// the interpolation engine: it calls these hooks, which the interpolation
// engine installs at start-up (Ix_InstallHooks). Until then there are no groups:
// sampling and resetting do nothing, no axis drives a group and a group stop
// fails with ERR_INVALID_IX_GROUP (so do a list item start and a line speed
// change; no group is active and none has a line or a speed-change record).
//
// List motion runs group lines and arcs as steps: the line and arc starts of
// a group whose axes are bound to a channel build the step themselves
// (Lm_NewCmdItem, Lm_AddCmdItem) with the item inside; the executor starts it
// with MotHook_IxStartListItem when its turn comes, waits for
// MotHook_IxIsActive to turn false, stops it with MotHook_IxStop and frees a
// step that never started with MotHook_IxFreeItem. The speed change on an
// input reads the group's record through MotHook_IxGetGroupSd and
// MotHook_IxGetLineMembers and changes the line's speed with
// MotHook_IxLineOverrideSpeed. Every hook runs in the 1 ms cycle or on the
// MainTaskThread under the application lock.
#pragma once

#include <cstdint>

struct TMotAxis;
struct TMotSeg;
struct TSdCfg;
struct TSpdPatt;

inline constexpr int MOT_IX_MAX_MEMBERS = 32;

// What the speed change on an input keeps of a group (all in the group record;
// the cycle is the only writer while the group runs).
struct TMotIxSdView {
  TSdCfg* pSdCfg;            // the group's configuration
  std::uint32_t* pState;     // the group's state word: bits 0x200 level, 0x400 latched, 0x800 changed
  std::uint16_t* pFilterCnt; // the input filter's counter
  double* pLatchRef;         // the latched reference
  const TSpdPatt* pSpdPatt;  // the group's own speed pattern
};

struct TMotInterpHooks {
  void (*pfnResetAll)();
  void (*pfnSampleGroup)(std::uint16_t nGroup);
  TMotAxis* (*pfnGetDrivingAxis)(std::uint16_t nGroup);
  bool (*pfnStop)(std::uint16_t nGroup, bool bImmediate, std::int32_t* pnErr);
  // ---- The group paths that list motion and the speed change on an input run.
  // A member axis refused by the limit check stops its group with the code.
  void (*pfnStopOnAxisError)(std::uint16_t nGroup, std::uint16_t nAxis, bool bImmediate, std::int32_t nCode);
  // Starts a line or arc item that a list-motion step holds (pItem, as the
  // line or arc start queued it): member marks, then for a line the master's
  // segment pSeg is installed on the master (pSeg is ignored for an arc),
  // then the item becomes the group's running item. From then on the group
  // owns the item. False with the error when the group or the item is bad;
  // the caller then keeps the item.
  bool (*pfnStartListItem)(std::uint16_t nGroup, void* pItem, const TMotSeg* pSeg, std::int32_t* pnErr);
  // An item runs on the group (IX_STATE_ACTIVE).
  bool (*pfnIsActive)(std::uint16_t nGroup);
  // Frees a line or arc item that was never started (a step freed while queued).
  void (*pfnFreeItem)(void* pItem);
  // Replans the running line with a new pattern (working velocity and rates);
  // false with ERR_IX_NOT_RUNNING when no line runs.
  bool (*pfnLineOverrideSpeed)(std::uint16_t nGroup, const TSpdPatt* pPatt, std::int32_t* pnErr);
  // The group's speed-change-by-input record; false for a group above 31.
  bool (*pfnGetGroupSd)(std::uint16_t nGroup, TMotIxSdView* pView);
  // The members of the group's running line: axis numbers and start
  // positions in entry order; 0 when no line runs.
  int (*pfnGetLineMembers)(std::uint16_t nGroup, std::uint8_t (&aAxes)[MOT_IX_MAX_MEMBERS],
                           double (&aStartPos)[MOT_IX_MAX_MEMBERS]);
};

// Installs the hooks (null members keep what was installed before).
void Mot_SetInterpHooks(const TMotInterpHooks& hooks);

void MotHook_IxResetAll();
void MotHook_IxSampleGroup(std::uint16_t nGroup);
TMotAxis* MotHook_IxGetDrivingAxis(std::uint16_t nGroup);
bool MotHook_IxStop(std::uint16_t nGroup, bool bImmediate, std::int32_t* pnErr);
void MotHook_IxStopOnAxisError(std::uint16_t nGroup, std::uint16_t nAxis, bool bImmediate, std::int32_t nCode);
bool MotHook_IxStartListItem(std::uint16_t nGroup, void* pItem, const TMotSeg* pSeg, std::int32_t* pnErr);
bool MotHook_IxIsActive(std::uint16_t nGroup);
void MotHook_IxFreeItem(void* pItem);
bool MotHook_IxLineOverrideSpeed(std::uint16_t nGroup, const TSpdPatt* pPatt, std::int32_t* pnErr);
bool MotHook_IxGetGroupSd(std::uint16_t nGroup, TMotIxSdView* pView);
int MotHook_IxGetLineMembers(std::uint16_t nGroup, std::uint8_t (&aAxes)[MOT_IX_MAX_MEMBERS],
                             double (&aStartPos)[MOT_IX_MAX_MEMBERS]);
