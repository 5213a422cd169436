// Interpolation groups: reset, mapping, readiness, publication, release,
// stops and the error operations.
#include "firmware/interp/IxGroup.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "common/Dlog.h"
#include "firmware/ecat/FwErrors.h"
#include "firmware/ecat/ServoAxis.h"
#include "firmware/interp/IxContPath.h"
#include "firmware/interp/IxLineArc.h"
#include "firmware/interp/IxSample.h"
#include "firmware/interp/IxSpline.h"
#include "firmware/interp/IxViaPath.h"
#include "firmware/motion/AxisGuard.h"
#include "firmware/motion/InterpHooks.h"
#include "firmware/motion/ListMotion.h"
#include "firmware/motion/MotAxis.h"
#include "firmware/motion/ProfSect.h"
#include "firmware/motion/SxMove.h"

// Keeps the state of the interpolation groups and takes their items through it. An item is
// published as the running one after the readiness checks; at its end or stop it is released into
// a ring, and a later flush frees it if no pool owns it. Publishing stores the item pointer before
// raising the active bit and releasing clears the bit first, so readers test the bit before they
// load the pointer. Stops act on the item's driving axis, while errors are latched on its member
// axes and on the group. A reset has to run first, as it initialises the lists and the ring.
TIxGroup g_ixGroups[IX_GROUPS];

namespace {

using U32Ref = std::atomic_ref<std::uint32_t>;
using ItemRef = std::atomic_ref<TIxCmdItem*>;

void SetErr(std::int32_t* pnErr, std::int32_t nCode) {
  if (pnErr != nullptr) *pnErr = nCode;
}

std::uint32_t LoadState(const TIxGroup& g) {
  // The acquire load pairs with the release operations in Ix_PublishItem, so a thread that sees
  // the active bit also sees the item stored before it. The cast is needed because atomic_ref
  // takes a non-const object.
  return U32Ref(const_cast<std::uint32_t&>(g.nState)).load(std::memory_order_acquire);
}

// The item axes of the error operations: the running item's members, else
// the mapped axes.
int ErrAxes(const TIxGroup& g, std::uint8_t (&aAxes)[IX_MAX_AXES]) {
  TIxCmdItem* pItem = ItemRef(const_cast<TIxCmdItem*&>(g.pRunItem)).load(std::memory_order_acquire);
  // An item may move fewer axes than are mapped, as a path table moves two; going by the map would
  // then put its errors on axes that take no part.
  if ((LoadState(g) & IX_STATE_ACTIVE) != 0 && pItem != nullptr) return Ix_ItemAxes(pItem, aAxes);
  const int n = (g.pAxisMap != nullptr) ? Ix_MappedCount(g) : 0;
  for (int i = 0; i < n; ++i) aAxes[i] = g.pAxisMap[i].nAxis;
  return n;
}

void FreeMap(TIxGroup& g) {
  FwFree(g.pAxisMap);
  g.pAxisMap = nullptr;
}

void FreeTablePools(TIxGroup& g) {
  for (TFwListNode* n = g.SplinePool.pHead; n != nullptr; n = n->pNext) {
    Ix_FreeSplineTable(static_cast<TIxSplineTable*>(n->pData));
  }
  List_Clear(&g.SplinePool, 1);
  for (TFwListNode* n = g.ContPathPool.pHead; n != nullptr; n = n->pNext) {
    Ix_FreeContPathTable(static_cast<TIxContPathTable*>(n->pData));
  }
  List_Clear(&g.ContPathPool, 1);
}

void ResetGroup(std::uint16_t nGroup) {
  TIxGroup& g = g_ixGroups[nGroup];
  // Must come before the pools are freed: the ring may hold pointers to tables, and the flush
  // reads them and gives back the sections of their virtual axes.
  Ix_FlushReleasedItems(nGroup);
  TIxCmdItem* pRun = g.pRunItem;
  // Ix_FreeItem leaves tables alone, so a running table is freed once, together with its pool
  // below.
  if (pRun != nullptr) Ix_FreeItem(pRun);
  FreeTablePools(g);
  FreeMap(g);
  RingBuf_Destroy(&g.ReleaseRing);
  List_Clear(&g.SpareList, 1);
  // Wipes settings, state bits and pointers alike, so what the group owned must have been released
  // by here. The lists and the ring are then initialised again.
  std::memset(&g, 0, sizeof(g));
  List_Init(&g.SplinePool);
  List_Init(&g.ContPathPool);
  List_Init(&g.SpareList);
  RingBuf_Init(&g.ReleaseRing);
  g.SpdPatt.nPattFlags = PROF_MODE_SCURVE;
  g.SpdPatt.fWorkSpd = IX_DEF_WORK_SPD;
  g.SpdPatt.fAcc = IX_DEF_RATE;
  g.SpdPatt.fDec = IX_DEF_RATE;
  g.SpdPatt.fConstAccRatio = IX_DEF_CONST_ACC_RATIO;
}

bool HasRepeat(std::uint8_t nCount, const std::uint8_t* pAxes) {
  for (int i = 0; i < nCount; ++i) {
    for (int j = i + 1; j < nCount; ++j) {
      if (pAxes[i] == pAxes[j]) return true;
    }
  }
  return false;
}

int TwoAxes(const std::uint8_t (&anAxis)[2], std::uint8_t (&aAxes)[IX_MAX_AXES]) {
  aAxes[0] = anAxis[0];
  aAxes[1] = anAxis[1];
  return 2;
}

// The range test comes first, so the servo side is asked just about axis numbers below
// MOT_MAX_AXES.
bool IsUsableAxis(std::uint8_t nAxis) { return nAxis < MOT_MAX_AXES && Servo_IsAxisMapped(nAxis); }

// The hooks that take an opaque item.
bool StartListItemHook(std::uint16_t nGroup, void* pItem, const TMotSeg* pSeg, std::int32_t* pnErr) {
  return Ix_StartListItem(nGroup, pItem, pSeg, pnErr);
}
void FreeItemHook(void* pItem) { Ix_FreeItem(static_cast<TIxCmdItem*>(pItem)); }

bool GetGroupSdHook(std::uint16_t nGroup, TMotIxSdView* pView) {
  TIxGroup* pGroup = Ix_GetGroup(nGroup);
  if (pGroup == nullptr || pView == nullptr) return false;
  // The view holds pointers into the group and not copies, so a write through it changes the group
  // itself, the shared state word included.
  pView->pSdCfg = &pGroup->SdCfg;
  pView->pState = &pGroup->nState;
  pView->pFilterCnt = &pGroup->nSdFilterCnt;
  pView->pLatchRef = &pGroup->fSdLatchRef;
  pView->pSpdPatt = &pGroup->SpdPatt;
  return true;
}

}  // namespace

// ---- Life cycle ----------------------------------------------------------------

void Ix_InstallHooks() {
  TMotInterpHooks hooks{};
  hooks.pfnResetAll = &Ix_ResetAll;
  hooks.pfnSampleGroup = &Ix_SampleGroup;
  hooks.pfnGetDrivingAxis = &Ix_GetDrivingAxis;
  hooks.pfnStop = &Ix_Stop;
  hooks.pfnStopOnAxisError = &Ix_StopOnAxisError;
  // The hooks for starting and freeing an item carry it as void*, so they go through small
  // adapters instead of the typed functions.
  hooks.pfnStartListItem = &StartListItemHook;
  hooks.pfnIsActive = &Ix_IsActive;
  hooks.pfnFreeItem = &FreeItemHook;
  hooks.pfnLineOverrideSpeed = &Ix_LineOverrideSpeed;
  hooks.pfnGetGroupSd = &GetGroupSdHook;
  hooks.pfnGetLineMembers = &Ix_GetLineMembers;
  Mot_SetInterpHooks(hooks);
}

void Ix_ResetAll() {
  for (std::uint16_t g = 0; g < IX_GROUPS; ++g) ResetGroup(g);
}

// ---- Group settings --------------------------------------------------------------

std::uint8_t Ix_MappedCount(const TIxGroup& g) {
  return static_cast<std::uint8_t>((g.nCfg & IX_CFG_COUNT_MASK) >> IX_CFG_COUNT_SHIFT);
}

std::uint32_t Ix_SpeedMode(const TIxGroup& g) { return g.nCfg & IX_CFG_SPEED_MODE_MASK; }

TIxGroup* Ix_GetGroup(std::int64_t nGroup) {
  // The wide signed parameter lets a negative or oversized number be rejected here instead of
  // being cut down to a valid index.
  return (nGroup >= 0 && nGroup < IX_GROUPS) ? &g_ixGroups[nGroup] : nullptr;
}

bool Ix_MapAxes(std::uint16_t nGroup, std::uint8_t nCount, const std::uint8_t* pAxes, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  TIxGroup* pGroup = Ix_GetGroup(nGroup);
  if (pGroup == nullptr) {
    SetErr(pnErr, ERR_INVALID_IX_GROUP);
    return false;
  }
  if (nCount == 0 || nCount > IX_MAX_AXES || pAxes == nullptr) {
    SetErr(pnErr, ERR_INVALID_AXIS_COUNT);
    return false;
  }
  for (int i = 0; i < nCount; ++i) {
    if (!IsUsableAxis(pAxes[i])) {
      SetErr(pnErr, ERR_INVALID_AXIS);
      return false;
    }
  }
  if (HasRepeat(nCount, pAxes)) {
    SetErr(pnErr, ERR_INVALID_AXIS);
    return false;
  }
  // The new map is allocated while the old one is still in place, so a failure at this step leaves
  // the group as it was.
  auto* pMap = static_cast<TIxAxisMapEntry*>(FwAlloc(sizeof(TIxAxisMapEntry) * nCount));
  if (pMap == nullptr) {
    SetErr(pnErr, ERR_ALLOC_FAILED);
    return false;
  }
  for (int i = 0; i < nCount; ++i) pMap[i] = {pAxes[i], 1.0};
  // Released items still waiting are freed before the ring is made anew.
  Ix_FlushReleasedItems(nGroup);
  RingBuf_Destroy(&pGroup->ReleaseRing);
  if (!RingBuf_Alloc(&pGroup->ReleaseRing, IX_RELEASE_RING_BYTES)) {
    FwFree(pMap);
    SetErr(pnErr, ERR_ALLOC_FAILED);
    return false;
  }
  FreeMap(*pGroup);
  pGroup->pAxisMap = pMap;
  // The count must agree with the length of the map, because loops over the map are bounded by
  // this field alone.
  pGroup->nCfg = (pGroup->nCfg & ~IX_CFG_COUNT_MASK) | (std::uint32_t{nCount} << IX_CFG_COUNT_SHIFT);
  return true;
}

int Ix_GetLmChannel(std::uint16_t nGroup) {
  const TIxGroup* pGroup = Ix_GetGroup(nGroup);
  if (pGroup == nullptr || pGroup->pAxisMap == nullptr) return -1;
  for (int i = 0; i < Ix_MappedCount(*pGroup); ++i) {
    const std::uint8_t a = pGroup->pAxisMap[i].nAxis;
    // The first mapped axis with a valid channel decides for the whole group; later axes are not
    // compared with it.
    if (a < MOT_MAX_AXES && g_motAxis[a].nLmChannel < LM_CHANNELS) return g_motAxis[a].nLmChannel;
  }
  return -1;
}

bool Ix_CheckReady(std::uint16_t nGroup, bool bBusyCheck, std::int32_t* pnErr) {
  return Ix_CheckReadyFor(nGroup, bBusyCheck, false, pnErr);
}

bool Ix_CheckReadyFor(std::uint16_t nGroup, bool bBusyCheck, bool bQueues, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  TIxGroup* pGroup = Ix_GetGroup(nGroup);
  if (pGroup == nullptr) {
    SetErr(pnErr, ERR_INVALID_IX_GROUP);
    return false;
  }
  const int n = Ix_MappedCount(*pGroup);
  if (n < IX_MIN_PATH_AXES || n > IX_MAX_AXES) {
    SetErr(pnErr, ERR_INVALID_AXIS_COUNT);
    return false;
  }
  if (pGroup->pAxisMap == nullptr) {
    SetErr(pnErr, ERR_IX_NOT_MAPPED);
    return false;
  }
  for (int i = 0; i < n; ++i) {
    // Ix_MapAxes tested this as well, but the servo mapping is asked for again at each check,
    // since an axis accepted then need not be usable now.
    if (!IsUsableAxis(pGroup->pAxisMap[i].nAxis)) {
      SetErr(pnErr, ERR_INVALID_AXIS);
      return false;
    }
  }
  // A line or arc of a group bound to a list-motion channel is queued behind
  // the steps that keep its axes busy; every other start moves the axes now.
  if (bQueues && Ix_GetLmChannel(nGroup) >= 0) return true;
  if (!bBusyCheck) return true;
  for (int i = 0; i < n; ++i) {
    if (g_motAxis[pGroup->pAxisMap[i].nAxis].nMotType != MOT_TYPE_IDLE) {
      // The busy code goes to all mapped axes and not just to the one that moves. It is set as a
      // command error, apart from the error codes that the stops latch.
      Ix_SetAxesCmdErrCode(nGroup, ERR_AXIS_BUSY);
      SetErr(pnErr, ERR_AXIS_BUSY);
      return false;
    }
  }
  // The group's active bit is tested besides the motion types of its axes; unlike the axis test,
  // it leaves no command error behind.
  if ((LoadState(*pGroup) & IX_STATE_ACTIVE) != 0) {
    SetErr(pnErr, ERR_AXIS_BUSY);
    return false;
  }
  return true;
}

bool Ix_SetSpeedPatt(std::uint16_t nGroup, std::uint32_t nSpeedMode, const TSpdPatt* pPatt, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  TIxGroup* pGroup = Ix_GetGroup(nGroup);
  if (pGroup == nullptr || pPatt == nullptr) {
    SetErr(pnErr, pGroup == nullptr ? ERR_INVALID_IX_GROUP : ERR_NULL_OBJECT);
    return false;
  }
  // Just the speed mode bits are replaced, so the axis count held in the same word is kept.
  pGroup->nCfg = (pGroup->nCfg & ~IX_CFG_SPEED_MODE_MASK) | (nSpeedMode & IX_CFG_SPEED_MODE_MASK);
  TSpdPatt& p = pGroup->SpdPatt;
  p.fStartSpd = pPatt->fStartSpd;
  p.fWorkSpd = pPatt->fWorkSpd;
  p.fEndSpd = pPatt->fEndSpd;
  p.fAcc = pPatt->fAcc;
  p.fDec = pPatt->fDec;
  // From the caller's flags just the profile mode is taken. The other flag bits, and
  // fConstAccRatio set by the reset, remain the group's own.
  p.nPattFlags = (p.nPattFlags & ~SPF_PROF_MODE_MASK) | (pPatt->nPattFlags & SPF_PROF_MODE_MASK);
  return true;
}

bool Ix_GetSpeedPatt(std::uint16_t nGroup, TSpdPatt* pPatt, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  const TIxGroup* pGroup = Ix_GetGroup(nGroup);
  if (pGroup == nullptr) {
    SetErr(pnErr, ERR_INVALID_IX_GROUP);
    return false;
  }
  if (pPatt != nullptr) *pPatt = pGroup->SpdPatt;
  return true;
}

TSpdPatt Ix_GroupDrivePatt(const TIxGroup& g) { return g.SpdPatt; }

// ---- Items -------------------------------------------------------------------------

int Ix_ItemAxes(const TIxCmdItem* pItem, std::uint8_t (&aAxes)[IX_MAX_AXES]) {
  if (pItem == nullptr) return 0;
  // The kind tells which structure the head belongs to. The casts rely on the head being the first
  // member, as in TIxContPathTable, so a wrong kind would make the code read foreign memory.
  switch (pItem->nKind) {
    case IX_ITEM_LINE: {
      const auto* p = reinterpret_cast<const TIxLineItem*>(pItem);
      const int n = (p->pEntries != nullptr) ? IxLine_Count(*p) : 0;
      for (int i = 0; i < n && i < IX_MAX_AXES; ++i) aAxes[i] = p->pEntries[i].nAxis;
      // The count is clipped like the loop above, so a caller does not read entries of aAxes that
      // were not filled.
      return n < IX_MAX_AXES ? n : IX_MAX_AXES;
    }
    case IX_ITEM_ARC: return TwoAxes(reinterpret_cast<const TIxArcItem*>(pItem)->anAxis, aAxes);
    case IX_ITEM_SPLINE: {
      const auto* p = reinterpret_cast<const TIxSplineTable*>(pItem);
      const int n = (p->pAxes != nullptr) ? IxSpline_AxisCount(*p) : 0;
      for (int i = 0; i < n; ++i) aAxes[i] = p->pAxes[i].nAxis;
      return n;
    }
    case IX_ITEM_CONTPATH: return TwoAxes(reinterpret_cast<const TIxContPathTable*>(pItem)->anAxis, aAxes);
    case IX_ITEM_VIAPATH: return TwoAxes(reinterpret_cast<const TIxViaPath*>(pItem)->anAxis, aAxes);
    default:
      return 0;
  }
}

TMotAxis* Ix_ItemDrivingAxis(TIxCmdItem* pItem) {
  if (pItem == nullptr) return nullptr;
  switch (pItem->nKind) {
    case IX_ITEM_LINE: {
      const auto* p = reinterpret_cast<const TIxLineItem*>(pItem);
      // A line is driven by one of the real axes, its master, while the other kinds carry a
      // virtual axis of their own. This is why the two have separate stop functions.
      return MotAxis_Get(IxLine_Master(*p));
    }
    case IX_ITEM_ARC: return &reinterpret_cast<TIxArcItem*>(pItem)->VirtAxis;
    case IX_ITEM_SPLINE: return &reinterpret_cast<TIxSplineTable*>(pItem)->VirtAxis;
    case IX_ITEM_CONTPATH: return &reinterpret_cast<TIxContPathTable*>(pItem)->VirtAxis;
    case IX_ITEM_VIAPATH: return &reinterpret_cast<TIxViaPath*>(pItem)->VirtAxis;
    default: return nullptr;
  }
}

void Ix_PublishItem(std::uint16_t nGroup, TIxCmdItem* pItem) {
  TIxGroup* pGroup = Ix_GetGroup(nGroup);
  if (pGroup == nullptr || pItem == nullptr) return;
  std::uint8_t aAxes[IX_MAX_AXES];
  const int n = Ix_ItemAxes(pItem, aAxes);
  for (int i = 0; i < n; ++i) {
    // The members are marked before the item becomes visible, so that a thread which finds the
    // group active also finds its axes taken.
    TMotAxis* pAxis = MotAxis_Get(aAxes[i]);
    if (pAxis == nullptr) continue;
    pAxis->nIxGroup = static_cast<std::uint8_t>(nGroup);
    pAxis->nMotFlags |= MAF_NO_NEW_POS;
    pAxis->nMotType = MOT_TYPE_IX_MEMBER;
  }
  ItemRef(pGroup->pRunItem).store(pItem, std::memory_order_release);
  U32Ref state(pGroup->nState);
  std::uint32_t s = state.load(std::memory_order_relaxed);
  // A failed exchange reloads s, so bits that another thread changed meanwhile are kept and just
  // the kind is replaced. The active bit follows separately, after pointer and kind are both in
  // place.
  while (!state.compare_exchange_weak(s, (s & ~IX_STATE_KIND_MASK) | pItem->nKind, std::memory_order_release)) {
  }
  state.fetch_or(IX_STATE_ACTIVE, std::memory_order_release);
}

TIxCmdItem* Ix_GetRunningItem(std::uint16_t nGroup) {
  const TIxGroup* pGroup = Ix_GetGroup(nGroup);
  // The pointer alone is not enough: an item that found the release ring full stays in pRunItem
  // although it no longer runs.
  if (pGroup == nullptr || (LoadState(*pGroup) & IX_STATE_ACTIVE) == 0) return nullptr;
  return ItemRef(const_cast<TIxCmdItem*&>(pGroup->pRunItem)).load(std::memory_order_acquire);
}

bool Ix_IsActive(std::uint16_t nGroup) {
  const TIxGroup* pGroup = Ix_GetGroup(nGroup);
  return pGroup != nullptr && (LoadState(*pGroup) & IX_STATE_ACTIVE) != 0;
}

bool Ix_IsItemRunning(std::uint16_t nGroup, const TIxCmdItem* pItem) {
  // Compares addresses without reading pItem, so it can be asked about an item of any kind.
  return pItem != nullptr && Ix_GetRunningItem(nGroup) == pItem;
}

void Ix_ReleaseItem(std::uint16_t nGroup) {
  TIxGroup* pGroup = Ix_GetGroup(nGroup);
  if (pGroup == nullptr) return;
  // The bit is cleared first, so the group counts as inactive before the item is queued. Nothing
  // is freed here; that is left to Ix_FlushReleasedItems.
  U32Ref(pGroup->nState).fetch_and(~IX_STATE_ACTIVE, std::memory_order_release);
  TIxCmdItem* pItem = ItemRef(pGroup->pRunItem).load(std::memory_order_acquire);
  if (pItem == nullptr) return;
  const std::uint32_t nLen = sizeof(pItem);
  // The pointer itself is the record in the ring, not the item, so the item must stay allocated
  // until a flush has read it.
  if (RingBuf_Write(&pGroup->ReleaseRing, &pItem, nLen, false) != nLen) {
    // The main task empties the ring every millisecond; a ring of 100 full
    // pointers means it has stopped. The item stays the group's last item
    // and is freed by the next flush or the next reset.
    Dlog_Print("Interpolation group %u: release ring full, item kept\n", static_cast<unsigned>(nGroup));
    return;
  }
  ItemRef(pGroup->pRunItem).store(nullptr, std::memory_order_release);
}

void Ix_FlushReleasedItems(std::uint16_t nGroup) {
  TIxGroup* pGroup = Ix_GetGroup(nGroup);
  // A group that has not been mapped since its reset has no ring buffer yet, and so nothing to
  // flush.
  if (pGroup == nullptr || pGroup->ReleaseRing.pBuf == nullptr) return;
  // The fill level is read once, so items released during the loop wait for the next flush and the
  // loop has a fixed bound.
  std::uint32_t nWaiting = RingBuf_Used(&pGroup->ReleaseRing);
  while (nWaiting >= sizeof(TIxCmdItem*)) {
    TIxCmdItem* pItem = nullptr;
    if (RingBuf_Read(&pGroup->ReleaseRing, &pItem, sizeof(pItem), false) != sizeof(pItem)) break;
    nWaiting -= sizeof(pItem);
    if (pItem == nullptr) continue;
    if (pItem->nKind == IX_ITEM_SPLINE || pItem->nKind == IX_ITEM_CONTPATH) {
      // A released table stays in its pool; the sections its run left are
      // given back unless it already runs again.
      if (!Ix_IsItemRunning(nGroup, pItem)) MotAxis_FreeVirtualSects(Ix_ItemDrivingAxis(pItem));
      continue;
    }
    Ix_FreeItem(pItem);
  }
}

void Ix_FreeItem(TIxCmdItem* pItem) {
  if (pItem == nullptr) return;
  switch (pItem->nKind) {
    case IX_ITEM_LINE: Ix_FreeLineItem(reinterpret_cast<TIxLineItem*>(pItem)); break;
    case IX_ITEM_ARC: Ix_FreeArcItem(reinterpret_cast<TIxArcItem*>(pItem)); break;
    case IX_ITEM_VIAPATH: Ix_FreeViaPath(reinterpret_cast<TIxViaPath*>(pItem)); break;
    default: break;  // tables belong to their pools
  }
}

// ---- Stops ---------------------------------------------------------------------------

bool Ix_StartDecelStop(TMotAxis* pAxis) {
  // Returns true while a deceleration is under way, and the item must then stay published until it
  // ends. On false nothing is left to slow down, and the caller has to finish the members and
  // release the item itself.
  if (pAxis == nullptr) return false;
  TMotSeg* pSeg = pAxis->pCurMotSeg;
  const TProfSect* pCur = (pSeg != nullptr) ? ProfSectList_CurSect(&pSeg->ProfSects) : nullptr;
  if (pCur == nullptr) return false;
  // The axis is already slowing down to its end, so no second deceleration is added.
  if (IsInFinalDecel(pAxis, pSeg)) return true;
  TSpdPatt patt = pSeg->SpdPatt;
  // The stop begins at the present command speed. It is taken as a magnitude because the direction
  // is handed over separately.
  patt.fWorkSpd = std::fabs(pAxis->fCmdVel);
  patt.fEndSpd = 0.0;
  const std::int16_t nDir = pCur->nDir;
  // Remembered before the append, because the node after it will be the first deceleration
  // section. If the list had no tail, that section is the head.
  TFwListNode* pOldTail = ProfSectList_Tail(&pSeg->ProfSects);
  const double fDist = MotSeg_AppendDecelSects(pSeg, &patt, nDir);
  pAxis->nMotFlags = (pAxis->nMotFlags & ~MAF_STOP_MODE) | 2u;
  if (std::fabs(fDist) >= MOT_EPS) {
    // MAF_HELD is raised while the current section is switched and lowered afterwards; an axis
    // that was held before the stop stays held.
    const bool bWasHeld = (pAxis->nMotFlags & MAF_HELD) != 0;
    pAxis->nMotFlags |= MAF_STOPPING | MAF_HELD;
    ProfSectList_SetCurNode(&pSeg->ProfSects,
                            pOldTail != nullptr ? pOldTail->pNext : ProfSectList_Head(&pSeg->ProfSects));
    if (!bWasHeld) pAxis->nMotFlags &= ~MAF_HELD;
    return true;
  }
  // The stopping distance is below MOT_EPS, so the motion is ended at once instead of running an
  // empty deceleration.
  Sx_ResetCmdRing(pAxis);
  Sx_MotionDone(pAxis);
  return false;
}

namespace {

void MembersDone(TIxCmdItem* pItem) {
  std::uint8_t aAxes[IX_MAX_AXES];
  const int n = Ix_ItemAxes(pItem, aAxes);
  for (int i = 0; i < n; ++i) Sx_MotionDone(MotAxis_Get(aAxes[i]));
}

bool ProfiledSeg(const TMotAxis* pAxis) {
  const TMotSeg* pSeg = pAxis->pCurMotSeg;
  // A segment without a speed profile has nothing to slow down along, so the stops end it as if an
  // immediate stop had been asked for.
  return pSeg != nullptr && SpdPatt_ProfMode(pSeg->SpdPatt) != PROF_MODE_NONE;
}

void StopLine(std::uint16_t nGroup, TIxCmdItem* pItem, bool bImmediate) {
  TMotAxis* pMaster = Ix_ItemDrivingAxis(pItem);
  if (pMaster == nullptr) return;
  const TMotSeg* pSeg = pMaster->pCurMotSeg;
  if (bImmediate || (pSeg != nullptr && !ProfiledSeg(pMaster))) {
    pMaster->nMotFlags = (pMaster->nMotFlags & ~MAF_STOP_MODE) | 2u;
    Sx_ResetCmdRing(pMaster);
    // The members are finished before the release, because pItem belongs to the flush afterwards
    // and must not be read again.
    MembersDone(pItem);
    Ix_ReleaseItem(nGroup);
    return;
  }
  if (pSeg == nullptr) return;
  if (Ix_StartDecelStop(pMaster)) return;
  MembersDone(pItem);
  Ix_ReleaseItem(nGroup);
}

void StopVirtual(std::uint16_t nGroup, TIxCmdItem* pItem, bool bImmediate) {
  TMotAxis* pVirt = Ix_ItemDrivingAxis(pItem);
  // An axis without a segment counts as unprofiled here and so is ended at once, where StopLine
  // leaves a master without a segment alone unless the stop is immediate.
  if (!bImmediate && ProfiledSeg(pVirt) && Ix_StartDecelStop(pVirt)) return;
  // The virtual axis is not among the item's members, so it needs a call of its own.
  Sx_MotionDone(pVirt);
  MembersDone(pItem);
  Ix_ReleaseItem(nGroup);
}

}  // namespace

bool Ix_Stop(std::uint16_t nGroup, bool bImmediate, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  if (Ix_GetGroup(nGroup) == nullptr) {
    SetErr(pnErr, ERR_INVALID_IX_GROUP);
    return false;
  }
  TIxCmdItem* pItem = Ix_GetRunningItem(nGroup);
  // Having nothing to stop counts as success, so a stop can be repeated.
  if (pItem == nullptr) return true;
  switch (pItem->nKind) {
    case IX_ITEM_LINE: StopLine(nGroup, pItem, bImmediate); break;
    case IX_ITEM_ARC:
    case IX_ITEM_SPLINE:
    case IX_ITEM_CONTPATH:
    case IX_ITEM_VIAPATH: StopVirtual(nGroup, pItem, bImmediate); break;
    default: break;
  }
  return true;
}

TMotAxis* Ix_GetDrivingAxis(std::uint16_t nGroup) { return Ix_ItemDrivingAxis(Ix_GetRunningItem(nGroup)); }

// ---- Table handles ----------------------------------------------------------------

namespace {

std::uint32_t g_nextHandle = 0;
bool g_handlesWrapped = false;

// Spline and continuous-path tables of all groups share one range of numbers, so each pool has to
// be searched.
bool HandleInUse(std::uint32_t h) {
  for (const TIxGroup& g : g_ixGroups) {
    if (Ix_FindTable<TIxSplineTable>(g.SplinePool, h) != nullptr) return true;
    if (Ix_FindTable<TIxContPathTable>(g.ContPathPool, h) != nullptr) return true;
  }
  return false;
}

}  // namespace

// A counter; once it has wrapped, a value still held by a table is skipped
// (at most 6400 tables exist, so a free one is found quickly).
std::uint32_t Ix_NewTableHandle() {
  for (;;) {
    // The counter is raised before use, so the first handle is 1 and 0 is never given out, not
    // even after a wrap.
    if (++g_nextHandle == 0) {
      g_handlesWrapped = true;
      continue;
    }
    // Until the first wrap each value is new, so the search through the pools is saved.
    if (!g_handlesWrapped || !HandleInUse(g_nextHandle)) return g_nextHandle;
  }
}

bool Ix_ClearTablePool(std::uint16_t nGroup, TFwList* pPool, void (*pfnFree)(void*), std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  if (Ix_GetGroup(nGroup) == nullptr) {
    SetErr(pnErr, ERR_INVALID_IX_GROUP);
    return false;
  }
  for (TFwListNode* n = pPool->pHead; n != nullptr; n = n->pNext) {
    // The whole pool is tested before anything is freed, so a refusal leaves it complete instead
    // of half emptied.
    if (Ix_IsItemRunning(nGroup, static_cast<TIxCmdItem*>(n->pData))) {
      SetErr(pnErr, ERR_AXIS_BUSY);
      return false;
    }
  }
  // The ring may still hold pointers to tables of this pool, and the flush reads their kind, so it
  // must run while they exist.
  Ix_FlushReleasedItems(nGroup);
  for (TFwListNode* n = pPool->pHead; n != nullptr; n = n->pNext) pfnFree(n->pData);
  List_Clear(pPool, 1);
  return true;
}

// ---- Error operations ---------------------------------------------------------------

void Ix_ClearAxesError(std::uint16_t nGroup) {
  TIxGroup* pGroup = Ix_GetGroup(nGroup);
  if (pGroup == nullptr) return;
  std::uint8_t aAxes[IX_MAX_AXES];
  const int n = ErrAxes(*pGroup, aAxes);
  for (int i = 0; i < n; ++i) Sx_ClearError(aAxes[i]);
  pGroup->nGroupErr = 0;
}

namespace {

// Latches the code on the item axes; with nAxis a member, that axis gets the
// code and the others ERR_LINKED_AXIS_STOPPED.
void LatchOnItemAxes(const TIxGroup& g, int nAxis, std::int32_t nCode) {
  std::uint8_t aAxes[IX_MAX_AXES];
  const int n = ErrAxes(g, aAxes);
  for (int i = 0; i < n; ++i) {
    // With members 0, 1 and 2 and nAxis 1, axis 1 gets the code and the others the linked one. A
    // negative nAxis gives the code to all of them, and an nAxis that is no member gives it to
    // none.
    Sx_SetErrCode(aAxes[i], (nAxis < 0 || aAxes[i] == nAxis) ? nCode : ERR_LINKED_AXIS_STOPPED);
  }
}

}  // namespace

void Ix_SetAxesErrorExcept(std::uint16_t nGroup, std::uint16_t nAxis, std::int32_t nCode) {
  TIxGroup* pGroup = Ix_GetGroup(nGroup);
  if (pGroup == nullptr) return;
  // Latches without stopping: the item goes on running and remains published.
  LatchOnItemAxes(*pGroup, nAxis, nCode);
  pGroup->nGroupErr = nCode;
}

void Ix_StopOnAxisError(std::uint16_t nGroup, std::uint16_t nAxis, bool bImmediate, std::int32_t nCode) {
  TIxGroup* pGroup = Ix_GetGroup(nGroup);
  if (pGroup == nullptr || nAxis >= MOT_MAX_AXES || !Servo_IsAxisMapped(nAxis)) return;
  // Latched before the stop, because the stop can release the item at once and ErrAxes would then
  // fall back to the mapped axes.
  LatchOnItemAxes(*pGroup, nAxis, nCode);
  // A code of 0 clears the codes of the axes and the group but stops nothing.
  if (nCode != 0) Ix_Stop(nGroup, bImmediate);
  pGroup->nGroupErr = nCode;
}

void Ix_SetAxesError(std::uint16_t nGroup, std::int32_t nCode) {
  TIxGroup* pGroup = Ix_GetGroup(nGroup);
  if (pGroup == nullptr) return;
  LatchOnItemAxes(*pGroup, -1, nCode);
  pGroup->nGroupErr = nCode;
  // Releases the item directly, without a deceleration and without finishing its members;
  // Ix_SetAxesErrorStop is the variant that goes through Ix_Stop.
  if (nCode != 0) Ix_ReleaseItem(nGroup);
}

void Ix_SetAxesErrorStop(std::uint16_t nGroup, bool bImmediate, std::int32_t nCode) {
  TIxGroup* pGroup = Ix_GetGroup(nGroup);
  if (pGroup == nullptr) return;
  // The axes are latched before the stop for the same reason as in Ix_StopOnAxisError: the item
  // may be gone afterwards.
  LatchOnItemAxes(*pGroup, -1, nCode);
  pGroup->nGroupErr = nCode;
  if (nCode != 0) Ix_Stop(nGroup, bImmediate);
}

void Ix_ResetAxesErrCode(std::uint16_t nGroup) {
  const TIxGroup* pGroup = Ix_GetGroup(nGroup);
  if (pGroup == nullptr || pGroup->pAxisMap == nullptr) return;
  // Goes by the map and not by the running item, so mapped axes that take no part in the item are
  // reset too.
  for (int i = 0; i < Ix_MappedCount(*pGroup); ++i) Sx_SetErrCode(pGroup->pAxisMap[i].nAxis, 0);
}

void Ix_SetAxesCmdErrCode(std::uint16_t nGroup, std::int32_t nCode) {
  const TIxGroup* pGroup = Ix_GetGroup(nGroup);
  if (pGroup == nullptr || pGroup->pAxisMap == nullptr) return;
  // Also goes by the map, so that a start refused before any item exists can still be reported on
  // the axes.
  for (int i = 0; i < Ix_MappedCount(*pGroup); ++i) Sx_SetCmdErrCode(pGroup->pAxisMap[i].nAxis, nCode);
}

// ---- Helpers ----------------------------------------------------------------------------

bool Ix_AllFinite(const double* pValues, std::size_t nCount) {
  for (std::size_t i = 0; i < nCount; ++i) {
    // One NaN or infinity fails the whole array, while an empty one passes.
    if (!std::isfinite(pValues[i])) return false;
  }
  return true;
}

double Ix_CyclePeriod() { return Mot_CyclePeriod(); }
