// Speed change on a digital input: the input filter, the latch and the speed
// stages of axes and groups.
#include "firmware/motion/SdInput.h"

#include <cmath>

#include "common/Utils.h"
#include "firmware/ecat/Cia402.h"
#include "firmware/ecat/EcatNet.h"
#include "firmware/motion/InterpHooks.h"
#include "firmware/motion/MotGuard.h"
#include "firmware/motion/MotAxis.h"
#include "firmware/motion/ProfSect.h"

namespace {

// Turns a digital input into a speed change for an axis or an interpolation group, in two stages
// that share only state flags, a filter counter and a latch reference. The input stage debounces
// the level and, when it is active, stores a time or distance reference and sets the latched flag.
// The speed stage then waits for the configured offset from that reference, overrides the velocity
// and sets the changed flag. It reverts once the latch has gone while the changed flag is still
// set, unless the change is kept. Axes hold this state in their own record, groups in a view
// fetched through hooks on each call.
constexpr std::uint16_t kIxGroups = 32;

std::uint32_t Source(const TSdCfg& c) { return (c.nSdFlags & SDF_SOURCE_MASK) >> SDF_SOURCE_SHIFT; }
std::uint32_t FilterCount(const TSdCfg& c) { return c.nSdFlags >> SDF_FILTER_SHIFT; }

// One filter step from the filtered level bLevel: the new filtered level.
bool Filter(const TSdCfg& c, bool bLevel, std::uint16_t* pnCnt) {
  // Only consecutive samples that differ from the accepted level count, since one agreeing sample
  // resets the counter. With a filter count of 3 the fourth differing sample in a row flips the
  // level; with 0 the first one does.
  const bool r = GetInputBit(c.nSdInput, (c.nSdFlags & SDF_INVERT) != 0) != 0;
  if (r == bLevel) {
    *pnCnt = 0;
    return bLevel;
  }
  *pnCnt = static_cast<std::uint16_t>(*pnCnt + 1);
  if (*pnCnt > FilterCount(c)) {
    *pnCnt = 0;
    return r;
  }
  return bLevel;
}

void SetFlag(std::uint32_t& nWord, std::uint32_t nBit, bool bOn) { nWord = bOn ? (nWord | nBit) : (nWord & ~nBit); }

// The latch test of a distance source: the current section's direction and
// the position beyond the reference by the offset.
bool DistanceReached(const TMotAxis& x, double p, const TSdCfg& c, double fRef) {
  const TMotSeg* pSeg = x.pCurMotSeg;
  const TProfSect* pCur = pSeg != nullptr ? ProfSectList_CurSect(&pSeg->ProfSects) : nullptr;
  // Without a current section the motion counts as forward. For backward motion the test is
  // mirrored: reference 100 and offset 20 are due at 80 or below, not at 120 or above.
  const int nDir = pCur != nullptr ? pCur->nDir : 1;
  if (nDir < 1) return p <= fRef - c.fSdOffset;
  return p >= fRef + c.fSdOffset;
}

bool AxisChangeDue(std::uint16_t a, const TMotAxis& x, const TSdCfg& c) {
  switch (Source(c)) {
    case SD_SRC_TIME:
      // Both values are cut to whole milliseconds, so an offset of 2.7 waits as 2.
      return IsTimeOut(static_cast<std::uint32_t>(x.fSdLatchRef), static_cast<std::uint32_t>(c.fSdOffset));
    case SD_SRC_CMD_POS: return DistanceReached(x, x.fCmdPos, c, x.fSdLatchRef);
    case SD_SRC_FEEDBACK: return DistanceReached(x, Servo_GetActualUnits(a, true), c, x.fSdLatchRef);
    // With no source there is nothing to wait for, so the change is due as soon as the latch is
    // set.
    default: return true;
  }
}

bool GroupView(std::uint16_t g, TMotIxSdView* pView) {
  // The hook must succeed before the pointers it fills are tested. The speed pattern is not tested
  // here; OverrideLine checks it itself.
  return g < kIxGroups && MotHook_IxGetGroupSd(g, pView) && pView->pSdCfg != nullptr && pView->pState != nullptr &&
         pView->pFilterCnt != nullptr && pView->pLatchRef != nullptr;
}

double AxisPosition(std::uint16_t a, const TSdCfg& c) {
  return Source(c) == SD_SRC_FEEDBACK ? Servo_GetActualUnits(a, true) : g_motAxis[a].fCmdPos;
}

// The group's current distance of a distance source: the reference axis's
// travel in the running line, or the line's path length (reference 255).
bool GroupDistance(std::uint16_t g, const TSdCfg& c, double* pfDist) {
  // Distances are relative to the start of the running line, so they begin again with each line.
  // The result is false, with *pfDist untouched, when no line runs or the reference axis is not
  // one of its members.
  std::uint8_t aAxes[MOT_IX_MAX_MEMBERS] = {};
  double aStart[MOT_IX_MAX_MEMBERS] = {};
  const int n = MotHook_IxGetLineMembers(g, aAxes, aStart);
  if (n <= 0) return false;
  const std::uint32_t nRef = (c.nSdFlags & SDF_REF_AXIS_MASK) >> SDF_REF_AXIS_SHIFT;
  double fSum = 0.0;
  for (int i = 0; i < n && i < MOT_IX_MAX_MEMBERS; ++i) {
    if (aAxes[i] >= MOT_MAX_AXES) continue;
    const double d = g_motAxis[aAxes[i]].fCmdPos - aStart[i];
    if (aAxes[i] == nRef) {
      *pfDist = AxisPosition(aAxes[i], c) - aStart[i];
      return true;
    }
    // Squared travels add up to the straight path length: members that moved 3 and 4 give 5.
    // Command positions are used here even when the source is feedback.
    fSum += d * d;
  }
  if (nRef != SD_REF_PATH) return false;
  *pfDist = std::sqrt(fSum);
  return true;
}

bool GroupHasTime() {
  const std::uint32_t nCycle = g_sysConfig.CycleTimeUs;
  // A 1000 us cycle leaves a budget of 850 us from the cycle start, and a 250 us cycle leaves 150
  // us. A cycle no longer than its reserve gets 0 instead of wrapping below zero.
  const std::uint64_t nReserve = nCycle >= SD_SHORT_CYCLE_US ? SD_CYCLE_RESERVE_US : SD_SHORT_CYCLE_RESERVE_US;
  const std::uint64_t nBudget = nCycle > nReserve ? nCycle - nReserve : 0;
  return !IsTimeOutUs(g_motCycleStartUs, nBudget);
}

bool GroupChangeDue(std::uint16_t g, const TMotIxSdView& v) {
  const TSdCfg& c = *v.pSdCfg;
  const std::uint32_t nSrc = Source(c);
  if (nSrc == SD_SRC_TIME) {
    return IsTimeOut(static_cast<std::uint32_t>(*v.pLatchRef), static_cast<std::uint32_t>(c.fSdOffset));
  }
  if (nSrc == SD_SRC_NONE) return true;
  double d = 0.0;
  if (!GroupDistance(g, c, &d)) return false;
  const std::uint32_t nRef = (c.nSdFlags & SDF_REF_AXIS_MASK) >> SDF_REF_AXIS_SHIFT;
  // Path length is compared with its sign, while a single axis below is compared by magnitude
  // because it may travel in either direction.
  if (nRef == SD_REF_PATH) return c.fSdOffset <= d - *v.pLatchRef;
  return std::fabs(d - *v.pLatchRef) >= c.fSdOffset;
}

// The group's pattern, with the working velocity fWorkSpd unless bOwn, applied to its running line.
void OverrideLine(std::uint16_t g, const TMotIxSdView& v, bool bOwn, double fWorkSpd) {
  if (v.pSpdPatt == nullptr) return;
  // The override works on a copy, so the group's own pattern keeps its working velocity for the
  // later revert.
  TSpdPatt patt = *v.pSpdPatt;
  if (!bOwn) patt.fWorkSpd = fWorkSpd;
  MotHook_IxLineOverrideSpeed(g, &patt, nullptr);
}

}  // namespace

// ---- Axes ---------------------------------------------------------------------------

void SxSd_ProcInput(TMotAxis* pAxis) {
  if (pAxis == nullptr || pAxis->nAxis >= MOT_MAX_AXES) return;
  const TSdCfg& c = g_axisSetup[pAxis->nAxis].SdCfg;
  if ((c.nSdFlags & SDF_ENABLE) == 0) return;
  const bool bLevel = Filter(c, (pAxis->nMotFlags & MAF_SD_INPUT) != 0, &pAxis->nSdFilterCnt);
  SetFlag(pAxis->nMotFlags, MAF_SD_INPUT, bLevel);
  // The filter runs before this test, so the input level stays current for other motion types too,
  // but only profile motions latch.
  if (pAxis->nMotType != MOT_TYPE_PROFILE) return;
  if (!bLevel) {
    // Only the latch is dropped. The changed flag stays set, because it tells the speed stage that
    // there is a velocity to revert.
    if ((c.nSdFlags & SDF_KEEP) == 0) pAxis->nMotFlags &= ~MAF_SD_LATCHED;
    return;
  }
  // The reference is taken once per activation; taking it again each cycle would keep moving the
  // point at which the offset is reached. A change not yet reverted also blocks a new latch.
  if ((pAxis->nMotFlags & (MAF_SD_LATCHED | MAF_SD_CHANGED)) != 0) return;
  switch (Source(c)) {
    case SD_SRC_TIME: pAxis->fSdLatchRef = static_cast<double>(GetTickMs()); break;
    case SD_SRC_CMD_POS: pAxis->fSdLatchRef = pAxis->fCmdPos; break;
    case SD_SRC_FEEDBACK: pAxis->fSdLatchRef = Servo_GetActualUnits(pAxis->nAxis, true); break;
    default: break;
  }
  pAxis->nMotFlags |= MAF_SD_LATCHED;
}

void SxSd_ProcSpeed(std::uint16_t nAxis) {
  TMotAxis* pAxis = MotAxis_Get(nAxis);
  if (pAxis == nullptr) return;
  const TAxisSetup& s = g_axisSetup[nAxis];
  const TSdCfg& c = s.SdCfg;
  if ((c.nSdFlags & SDF_ENABLE) == 0) return;
  const bool bLatched = (pAxis->nMotFlags & MAF_SD_LATCHED) != 0;
  const bool bChanged = (pAxis->nMotFlags & MAF_SD_CHANGED) != 0;
  TSpdPatt patt = s.DefSpdPatt;
  if (bLatched && !bChanged) {
    if (!AxisChangeDue(nAxis, *pAxis, c)) return;
    patt.fWorkSpd = c.fSdSpeed;
    Sx_ChangeSpeed(nAxis, &patt);
    pAxis->nMotFlags |= MAF_SD_CHANGED;
  } else if (!bLatched && bChanged && (c.nSdFlags & SDF_KEEP) == 0) {
    // The revert applies the axis's speed ratio to the default velocity, whereas the input's own
    // speed above is used unscaled.
    patt.fWorkSpd = s.DefSpdPatt.fWorkSpd * static_cast<double>(s.fSpeedRatio);
    Sx_ChangeSpeed(nAxis, &patt);
    pAxis->nMotFlags &= ~MAF_SD_CHANGED;
  }
}

void SxSd_ClearState(std::uint16_t nAxis) {
  TMotAxis* pAxis = MotAxis_Get(nAxis);
  if (pAxis == nullptr) return;
  pAxis->nSdFilterCnt = 0;
  pAxis->nMotFlags &= ~(MAF_SD_INPUT | MAF_SD_LATCHED | MAF_SD_CHANGED);
}

void SxSd_SetEnable(std::uint16_t nAxis, bool bEnable) {
  TAxisSetup* pSetup = MotAxis_GetSetup(nAxis);
  if (pSetup == nullptr) return;
  // The old enable bit must be read before SetFlag overwrites it. Enabling an axis that is already
  // enabled keeps its filter count and latch.
  if (!bEnable || SxSd_GetEnable(nAxis) == 0) SxSd_ClearState(nAxis);
  SetFlag(pSetup->SdCfg.nSdFlags, SDF_ENABLE, bEnable);
}

std::uint8_t SxSd_GetEnable(std::uint16_t nAxis) {
  const TAxisSetup* pSetup = MotAxis_GetSetup(nAxis);
  if (pSetup == nullptr) return 0;
  return (pSetup->SdCfg.nSdFlags & SDF_ENABLE) != 0 ? 1 : 0;
}

std::uint8_t SxSd_GetInputStatus(std::uint16_t nAxis) {
  const TMotAxis* pAxis = MotAxis_Get(nAxis);
  return pAxis != nullptr && (pAxis->nMotFlags & MAF_SD_INPUT) != 0 ? 1 : 0;
}

// ---- Groups ---------------------------------------------------------------------------

void IxSd_ClearState(std::uint16_t nGroup) {
  TMotIxSdView v{};
  if (!GroupView(nGroup, &v)) return;
  *v.pFilterCnt = 0;
  *v.pState &= ~(IXSD_INPUT | IXSD_LATCHED | IXSD_CHANGED);
}

void IxSd_SetEnable(std::uint16_t nGroup, bool bEnable) {
  TMotIxSdView v{};
  if (!GroupView(nGroup, &v)) return;
  if (!bEnable || (v.pSdCfg->nSdFlags & SDF_ENABLE) == 0) IxSd_ClearState(nGroup);
  SetFlag(v.pSdCfg->nSdFlags, SDF_ENABLE, bEnable);
}

std::uint8_t IxSd_GetEnable(std::uint16_t nGroup) {
  TMotIxSdView v{};
  return GroupView(nGroup, &v) && (v.pSdCfg->nSdFlags & SDF_ENABLE) != 0 ? 1 : 0;
}

void IxSd_ProcInput(std::uint16_t nGroup) {
  TMotIxSdView v{};
  if (!GroupView(nGroup, &v)) return;
  const TSdCfg& c = *v.pSdCfg;
  if ((c.nSdFlags & SDF_ENABLE) == 0) return;
  const bool bLevel = Filter(c, (*v.pState & IXSD_INPUT) != 0, v.pFilterCnt);
  SetFlag(*v.pState, IXSD_INPUT, bLevel);
  if (!bLevel) {
    if ((c.nSdFlags & SDF_KEEP) == 0) *v.pState &= ~IXSD_LATCHED;
    return;
  }
  if ((*v.pState & (IXSD_LATCHED | IXSD_CHANGED)) != 0) return;
  if (Source(c) == SD_SRC_TIME) {
    *v.pLatchRef = static_cast<double>(GetTickMs());
  } else if (Source(c) != SD_SRC_NONE) {
    double d = 0.0;
    if (GroupDistance(nGroup, c, &d)) *v.pLatchRef = d;
  }
  *v.pState |= IXSD_LATCHED;
}

void IxSd_ProcSpeed(std::uint16_t nGroup) {
  TMotIxSdView v{};
  if (!GroupView(nGroup, &v)) return;
  const TSdCfg& c = *v.pSdCfg;
  std::uint32_t& w = *v.pState;
  if ((c.nSdFlags & SDF_ENABLE) == 0 || (w & IXSD_ACTIVE) == 0) return;
  const bool bLatched = (w & IXSD_LATCHED) != 0;
  const bool bChanged = (w & IXSD_CHANGED) != 0;
  if (bLatched && !bChanged) {
    // Returning before any flag is changed leaves the latch pending, so the next call tries again.
    if (!GroupChangeDue(nGroup, v) || !GroupHasTime()) return;  // a late cycle leaves it to a later one
    OverrideLine(nGroup, v, false, c.fSdSpeed);
    w |= IXSD_CHANGED;
  } else if (!bLatched && bChanged && (c.nSdFlags & SDF_KEEP) == 0) {
    if (!GroupHasTime()) return;
    // The velocity argument is ignored here, because the group's own pattern is applied unchanged.
    OverrideLine(nGroup, v, true, 0.0);
    w &= ~IXSD_CHANGED;
  }
}

std::uint8_t IxSd_GetInputStatus(std::uint16_t nGroup) {
  TMotIxSdView v{};
  return GroupView(nGroup, &v) && (*v.pState & IXSD_INPUT) != 0 ? 1 : 0;
}
