// Single-axis moves, stops, overrides, positions and the motion state.
#include "firmware/motion/SxMove.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "common/Utils.h"
#include "firmware/ecat/Cia402.h"
#include "firmware/ecat/FwErrors.h"
#include "firmware/ecat/PosCompUnits.h"
#include "firmware/ecat/ServoAxis.h"
#include "firmware/motion/AxisGuard.h"
#include "firmware/motion/InterpHooks.h"
#include "firmware/motion/ListMotion.h"
#include "firmware/motion/MotAxis.h"
#include "firmware/motion/MovePlan.h"
#include "firmware/motion/RampCalc.h"
#include "firmware/motion/SdInput.h"
#include "record/RunMode.h"

namespace {

void SetErr(std::int32_t* pnErr, std::int32_t nCode) {
  if (pnErr != nullptr) *pnErr = nCode;
}

// Tries at steepening a stop to fit the distance to the target, and the
// margin of each try over the ratio of the distances.
constexpr int kStopFitSteps = 3;
constexpr double kStopFitGrowth = 1.001;

bool IsSimulation() { return Record_GetRunMode() == RUN_MODE_SIMULATION; }

bool InMotCycle() { return std::atomic_ref<std::uint8_t>(g_inMotCycle).load() != 0; }

// Holds the axis (MAF_HELD) for the lifetime of the guard and restores the
// flag's previous state.
class THoldAxis {
 public:
  explicit THoldAxis(TMotAxis* pAxis) : m_pAxis(pAxis), m_bWasHeld((pAxis->nMotFlags & MAF_HELD) != 0) {
    m_pAxis->nMotFlags |= MAF_HELD;
  }
  ~THoldAxis() {
    if (!m_bWasHeld) m_pAxis->nMotFlags &= ~MAF_HELD;
  }
  THoldAxis(const THoldAxis&) = delete;
  THoldAxis& operator=(const THoldAxis&) = delete;

 private:
  TMotAxis* m_pAxis;
  bool m_bWasHeld;
};

// Frees the segment's sections and zeroes it, with an empty list.
void ResetSeg(TMotSeg* pSeg) {
  ProfSectList_Clear(&pSeg->ProfSects);
  std::memset(pSeg, 0, sizeof(*pSeg));
  ProfSectList_Init(&pSeg->ProfSects);
}

// The segment is active and has sections left from the current one.
bool HasActiveSections(const TMotSeg* pSeg) {
  return pSeg != nullptr && (pSeg->nSegFlags & SEGF_INACTIVE) == 0 && ProfSectList_CountFromCur(&pSeg->ProfSects) > 0;
}

std::int16_t StateOfSect(const TProfSect* s) {
  if (IsDecelSectType(s)) return MOT_STATE_DECEL;
  if (s->nSectType == SECT_CONST) return MOT_STATE_CONST;
  if (IsAccelSectType(s)) return MOT_STATE_ACCEL;
  return MOT_STATE_IDLE;
}

bool InPostHold(const TMotAxis* pAxis) {
  if (pAxis->nAxis >= MOT_MAX_AXES || g_axisSetup[pAxis->nAxis].bPostMotHold == 0) return false;
  return (pAxis->nPostMotFlags & (POSTMOT_TURNED_IDLE | POSTMOT_SUPPRESS)) != 0;
}

// ---- Ring axes ---------------------------------------------------------------------

// Positive travel when the ring direction mode says so for current position
// c and target t (pulses).
bool RingPositive(std::uint8_t nMode, std::int32_t c, std::int32_t t, std::int32_t R) {
  const std::int64_t nHalf = R / 2;
  const bool bShort = (c < t) ? (std::int64_t{t} - c < nHalf) : (std::int64_t{c} - t >= nHalf);
  switch (nMode) {
    case RING_DIR_SHORT: return bShort;
    case RING_DIR_LONG: return !bShort;
    case RING_DIR_NEG: return false;
    default: return true;
  }
}

double RingTravel(const TMotAxis* pAxis, double fTarget) {
  const TAxisSetup& s = g_axisSetup[pAxis->nAxis];
  const double k = g_servoAxes[pAxis->nAxis].fPosScale;
  const std::int32_t R = Mot_TruncToInt32(s.fRingRange * k);
  const std::int32_t c = Sx_RingPosModulo(pAxis->nAxis, Mot_TruncToInt64(pAxis->fLogicalPos * k));
  const std::int32_t t = Mot_TruncToInt32(fTarget * k);
  if (c == t) return 0.0;
  std::int64_t nPulses = 0;
  if (RingPositive(s.nRingDirMode, c, t, R)) {
    nPulses = (c < t) ? std::int64_t{t} - c : std::int64_t{R} - (std::int64_t{c} - t);
  } else {
    nPulses = (c < t) ? std::int64_t{t} - c - R : std::int64_t{t} - c;
  }
  return (k == 0.0) ? static_cast<double>(nPulses) : static_cast<double>(nPulses) / k;
}

// ---- Starts -------------------------------------------------------------------------

bool CheckStart(std::uint16_t nAxis, int nDir, double fPos, std::uint8_t nBypass, std::int32_t* pnErr) {
  std::uint8_t nStopMode = 0;
  std::int32_t nCode = FW_OK;
  if (CheckMotionAllowedCsp(nAxis, nDir, fPos, nBypass, &nStopMode, &nCode)) return true;
  Sx_StopWithError(nAxis, false, nCode);
  SetErr(pnErr, nCode);
  return false;
}

// A positioning start of an axis bound to list-motion channel nChannel: the
// planned move is queued as an axis step.
bool QueueAxisStep(TMotAxis* pAxis, TSpdPatt* pPatt, double fMoveParam, bool bAbsolute, std::int32_t* pnErr) {
  const std::uint8_t nChannel = pAxis->nLmChannel;
  if (nChannel >= LM_CHANNELS) {
    SetErr(pnErr, ERR_INVALID_LM_CHANNEL);
    return false;
  }
  if (Lm_IsQueueFull(nChannel)) {
    SetErr(pnErr, ERR_LM_QUEUE_FULL);
    return false;
  }
  std::int32_t nCode = FW_OK;
  TLmCmdItem* pItem = Lm_NewCmdItem(nChannel, LM_ITEM_AXIS_MOVE, &nCode);
  if (pItem == nullptr) {
    SetErr(pnErr, nCode != FW_OK ? nCode : ERR_ALLOC_FAILED);
    return false;
  }
  auto* pStep = reinterpret_cast<TLmAxisMoveItem*>(pItem);
  pStep->nAxis = pAxis->nAxis;
  ProfSectList_Init(&pStep->MotSeg.ProfSects);
  const double fOldLogical = pAxis->fLogicalPos;
  const double fTravel = Sx_SetMoveTarget(pAxis, &pStep->MotSeg, pPatt, fMoveParam, bAbsolute);
  bool bOk = true;
  if (std::fabs(fTravel) < MOT_EPS) {
    pStep->bEmptyStep = 1;
  } else if (!Sx_PlanProfile(pAxis, &pStep->MotSeg, pPatt, fTravel)) {
    nCode = ERR_INVALID_ARG;
    bOk = false;
  }
  if (bOk && !Lm_AddCmdItem(nChannel, pItem, &nCode)) {
    if (nCode == FW_OK) nCode = ERR_ALLOC_FAILED;
    bOk = false;
  }
  if (!bOk) {
    // The step was never queued: release it and keep the chain of logical positions.
    Lm_FreeCmdItem(pItem);
    pAxis->fLogicalPos = fOldLogical;
    SetErr(pnErr, nCode);
  }
  return bOk;
}

// ---- Stops ----------------------------------------------------------------------------

// A stop never passes the move's target. Its deceleration from v is
// steepened until it fits the distance fRest left (the plan's own final
// stage may have run steeper than the pattern, and a stop restarts its
// jerk phases); an S-curve whose phases alone are too long for the distance
// becomes one constant deceleration of whole cycles that ends short of it.
void FitStopToTarget(TSpdPatt* pStop, double v, double fRest) {
  if (fRest <= 0.0 || SpdPatt_ProfMode(*pStop) == PROF_MODE_NONE) return;
  for (int i = 0; i < kStopFitSteps; ++i) {
    const double fDist = CalcSpeedChangeDist(v, 0.0, pStop, v);
    if (fDist <= fRest) return;
    pStop->fDec *= kStopFitGrowth * fDist / fRest;
  }
  const double T = Mot_CyclePeriod();
  const double fCycles = std::max(1.0, std::floor(2.0 * fRest / (v * T)));
  pStop->nPattFlags = (pStop->nPattFlags & ~(SPF_PROF_MODE_MASK | SPF_DUAL_DEC)) | PROF_MODE_TRAPEZOID;
  pStop->fDec = v / (fCycles * T);
}

// The decelerating part of a stop (the current section exists).
void DecelStop(std::uint16_t nAxis, TMotAxis* pAxis, TMotSeg* pSeg, const TProfSect* pCur) {
  TSpdPatt temp = pSeg->SpdPatt;
  const double v = std::fabs(pAxis->fCmdVel);
  temp.fEndSpd = 0.0;
  temp.fWorkSpd = v;
  const double t = (std::fabs(temp.fDec) < MOT_EPS) ? 0.0 : v / temp.fDec;
  const double fMinDec = static_cast<double>(g_axisSetup[nAxis].fMinDecTime);
  if (fMinDec > t) temp.fDec = v / fMinDec;  // a stop never takes less than the minimum time
  const std::int16_t nDir = pCur->nDir;
  if (pSeg->nSegKind == SEG_KIND_POSITION) FitStopToTarget(&temp, v, (pSeg->fTargetPos - pAxis->fCmdPos) * nDir);
  if (InMotCycle()) {
    if (MotSeg_ReplaceDecelSects(pSeg, &temp, nDir) < MOT_EPS) Sx_MotionDone(pAxis);
    return;
  }
  TFwListNode* pOldTail = ProfSectList_Tail(&pSeg->ProfSects);
  const double fDist = MotSeg_AppendDecelSects(pSeg, &temp, nDir);
  if (fDist < MOT_EPS || ProfSectList_CurSect(&pSeg->ProfSects) == nullptr) {
    Sx_MotionDone(pAxis);
    return;
  }
  THoldAxis hold(pAxis);
  ProfSectList_SetCurNode(&pSeg->ProfSects,
                          pOldTail != nullptr ? pOldTail->pNext : ProfSectList_Head(&pSeg->ProfSects));
}

// ---- Overrides ---------------------------------------------------------------------------

// The ramp of a velocity move from v to the working velocity: up with the
// acceleration, down with the deceleration. (An acceleration ramp asked to
// go down would speed up at the acceleration and then jump to the working
// velocity.)
void AppendRampToWork(TMotSeg* pSeg, const TSpdPatt& p, double v, std::int16_t d) {
  TSpdPatt temp = p;
  if (v > p.fWorkSpd) {
    if (!(p.fDec > 0.0)) return;
    temp.fWorkSpd = v;
    temp.fEndSpd = p.fWorkSpd;
    MotSeg_AppendDecelSects(pSeg, &temp, d);
  } else if (p.fAcc > 0.0 && v < p.fWorkSpd) {
    temp.fStartSpd = v;
    MotSeg_AppendAccelSects(pSeg, &temp, d);
  }
}

void AppendVelocityChange(TMotSeg* pSeg, const TSpdPatt& p, double v, std::int16_t d) {
  AppendRampToWork(pSeg, p, v, d);
  MotSeg_AddConstVelSect(pSeg, p.fWorkSpd, d, -1.0);
  if (p.fDec > 0.0) {
    TSpdPatt stop = p;
    stop.fEndSpd = p.fStartSpd;
    MotSeg_AppendDecelSects(pSeg, &stop, d);
  }
}

// Only deceleration sections are left from the current one: the move is in
// its final deceleration, which ends on the target (a first stage that slows
// down from a start above the working velocity is no such thing).
bool OnlyDecelLeft(const TMotSeg* pSeg) {
  for (const TFwListNode* n = ProfSectList_CurNode(&pSeg->ProfSects); n != nullptr; n = n->pNext) {
    if (!IsDecelSectType(static_cast<const TProfSect*>(n->pData))) return false;
  }
  return true;
}

// Plans what is left of a running positioning move. A rest below the
// planner's tolerance still has to be covered, or the move would end off its
// target: it becomes one cycle.
void PlanRest(const TMotAxis* pAxis, TMotSeg* pSeg, TSpdPatt* pPatt, double fTravel) {
  if (Sx_PlanProfile(pAxis, pSeg, pPatt, fTravel) || fTravel == 0.0) return;
  const double T = Mot_CyclePeriod();
  MotSeg_AddConstVelSect(pSeg, std::fabs(fTravel) / T, (fTravel < 0.0) ? -1 : 1, T);
}

// The velocity at which the stopping point of a target change is measured:
// the end velocity, unless that is above the current velocity (then there
// would be no slowing down at all): a move that must turn back slows to
// standstill first.
double TurnVel(const TSpdPatt& b, double v) { return (b.fEndSpd < v) ? b.fEndSpd : 0.0; }

// Where a target change leaves the running motion: the stop point from
// which the new move starts, and whether the new target is behind it.
double TargetChangeStart(TMotAxis* pAxis, TMotSeg* pSeg, const TProfSect* pCur, double fTarget, TSpdPatt* pB,
                         double* pTravel) {
  const std::int16_t d = pCur->nDir;
  const double v = std::fabs(pAxis->fCmdVel);
  bool bBehind = false;
  double fStop = pAxis->fCmdPos;
  const bool bDecel = IsDecelSectType(pCur) && OnlyDecelLeft(pSeg);
  if (bDecel) {
    bBehind = (d > 0 && fTarget < pSeg->fTargetPos) || (d < 0 && fTarget > pSeg->fTargetPos);
  } else {
    TSpdPatt stopPatt = *pB;
    if (stopPatt.fDec < MOT_EPS) stopPatt.fDec = stopPatt.fAcc;
    const double D =
        (SpdPatt_ProfMode(*pB) == PROF_MODE_NONE) ? 0.0 : CalcSpeedChangeDist(v, TurnVel(*pB, v), &stopPatt, v);
    fStop = pAxis->fCmdPos + d * D;
    bBehind = (d > 0 && fTarget < fStop) || (d < 0 && fTarget > fStop);
  }
  if (bBehind) {
    // The running deceleration stays when it ends at standstill; one that
    // ends at an end velocity would turn the axis back with a jump.
    if (bDecel && pB->fEndSpd < MOT_EPS) {
      fStop = pSeg->fTargetPos;
    } else {
      ProfSectList_Clear(&pSeg->ProfSects);
      double fDist = 0.0;
      if (SpdPatt_ProfMode(*pB) != PROF_MODE_NONE) {
        TSpdPatt decel = *pB;
        decel.fWorkSpd = v;
        decel.fEndSpd = 0.0;  // the axis turns back from standstill
        fDist = MotSeg_AppendDecelSects(pSeg, &decel, d);
      }
      fStop = pAxis->fCmdPos + d * fDist;
    }
    *pTravel = fTarget - fStop;
    // The way back starts from standstill, not with a jump to the pattern's
    // start velocity.
    pB->fStartSpd = 0.0;
    return fStop;
  }
  *pTravel = fTarget - pAxis->fCmdPos;
  pB->fStartSpd = v;
  ProfSectList_Clear(&pSeg->ProfSects);
  return pAxis->fCmdPos;
}

// ---- Motion state -------------------------------------------------------------------------

std::int16_t ProfileState(TMotAxis* pAxis) {
  const TMotSeg* pSeg = pAxis->pCurMotSeg;
  const TProfSect* pCur = (pSeg != nullptr) ? ProfSectList_CurSect(&pSeg->ProfSects) : nullptr;
  if (pCur == nullptr) return (pAxis->nMotFlags & MAF_HELD) != 0 ? MOT_STATE_WAIT : MOT_STATE_IDLE;
  if ((pAxis->nMotFlags & (MAF_NO_NEW_POS | MAF_START_WAIT)) != 0) return MOT_STATE_WAIT;
  if ((pSeg->nSegFlags & SEGF_INACTIVE) != 0) {
    return (pAxis->nAlarmFlags & ALARM_FLAG_STOP) != 0 ? MOT_STATE_ALARM_STOP : MOT_STATE_IDLE;
  }
  if ((pAxis->nMotFlags & MAF_SD_CHANGED) != 0 && pAxis->nAxis < MOT_MAX_AXES && SxSd_GetEnable(pAxis->nAxis) != 0) {
    return MOT_STATE_SD_CHANGED;
  }
  return StateOfSect(pCur);
}

std::int16_t MemberState(TMotAxis* pAxis) {
  TMotAxis* pDrive = MotHook_IxGetDrivingAxis(pAxis->nIxGroup);
  if (pDrive == nullptr) return MOT_STATE_WAIT;
  const TMotSeg* pSeg = pDrive->pCurMotSeg;
  const TProfSect* pCur = (pSeg != nullptr) ? ProfSectList_CurSect(&pSeg->ProfSects) : nullptr;
  if (pCur != nullptr) return StateOfSect(pCur);
  if ((pDrive->nMotFlags & MAF_HELD) != 0) return MOT_STATE_WAIT;
  pAxis->nMotType = MOT_TYPE_IDLE;
  return MOT_STATE_IDLE;
}

// The settle wait after a motion: true while the axis is still to settle.
bool SettleWait(std::uint16_t nAxis, TMotAxis* pAxis, std::uint32_t nMio) {
  const TAxisSetup& s = g_axisSetup[nAxis];
  if (pAxis->nSettleStartMs == 0) pAxis->nSettleStartMs = GetTickMs();
  bool bInPos = true;
  if ((nMio & MIO_INPOS_POS_ERROR) != 0) {
    bInPos = Sx_IsInPosition(nAxis);
  } else if ((nMio & MIO_INPOS_DRIVE_SIGNAL) != 0) {
    bInPos = Servo_GetDriveInPosition(nAxis);
  } else {
    return false;  // neither check is on any more: nothing to wait for, the flag stays
  }
  if (!bInPos && !IsTimeOut(pAxis->nSettleStartMs, s.nInPosTimeoutMs)) return true;
  pAxis->nMotFlags &= ~MAF_INPOS_WAIT;
  return false;
}

}  // namespace

// ---- Position-time step overlay ------------------------------------------------------------

TPtStep MotSeg_GetPtStep(const TMotSeg* pSeg) {
  TPtStep step{};
  if (pSeg != nullptr) std::memcpy(&step, &pSeg->SpdPatt, sizeof(step));
  return step;
}

void MotSeg_SetPtStep(TMotSeg* pSeg, const TPtStep& step) {
  if (pSeg != nullptr) std::memcpy(&pSeg->SpdPatt, &step, sizeof(step));
}

// ---- Starts -------------------------------------------------------------------------------

bool Sx_VMoveStart(std::uint16_t nAxis, const TSpdPatt* pPatt, std::int16_t nDir, std::uint8_t nBypass,
                   std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  TMotAxis* pAxis = MotAxis_Get(nAxis);
  if (pAxis == nullptr || pPatt == nullptr) {
    SetErr(pnErr, pAxis == nullptr ? ERR_INVALID_AXIS : ERR_NULL_OBJECT);
    return false;
  }
  if (pAxis->nMotType != MOT_TYPE_IDLE) {
    SetErr(pnErr, ERR_AXIS_BUSY);
    return false;
  }
  const std::int16_t d = (nDir < 1) ? -1 : 1;
  if ((pAxis->nMotFlags & MAF_VIRTUAL) == 0 && !CheckStart(nAxis, d, pAxis->fCmdPos, nBypass, pnErr)) return false;
  TMotSeg* pSeg = &pAxis->OwnMotSeg;
  ResetSeg(pSeg);
  pSeg->SpdPatt = *pPatt;
  pSeg->nSegFlags = SEGF_INACTIVE;
  pSeg->nSegKind = SEG_KIND_VELOCITY;
  AppendRampToWork(pSeg, *pPatt, pPatt->fStartSpd, d);
  MotSeg_AddConstVelSect(pSeg, pPatt->fWorkSpd, d, -1.0);
  if (!Sx_InstallMotSeg(pAxis, pSeg, pnErr)) return false;
  pAxis->nMotFlags |= MAF_NO_NEW_POS;
  pAxis->nMotType = MOT_TYPE_PROFILE;
  return true;
}

double Sx_SetMoveTarget(TMotAxis* pAxis, TMotSeg* pSeg, const TSpdPatt* pPatt, double fMoveParam, bool bAbsolute) {
  if (pAxis == nullptr || pSeg == nullptr || pPatt == nullptr) return 0.0;
  ResetSeg(pSeg);
  pSeg->SpdPatt = *pPatt;
  pSeg->nSegFlags = SEGF_INACTIVE | (bAbsolute ? SEGF_ABSOLUTE : 0u);
  pSeg->nSegKind = SEG_KIND_POSITION;
  const bool bRing = (pAxis->nMotFlags & MAF_VIRTUAL) == 0 && pAxis->nAxis < MOT_MAX_AXES &&
                     g_axisSetup[pAxis->nAxis].bRingAxis != 0;
  pSeg->fStartPos = pAxis->fLogicalPos;
  double fTravel = 0.0;
  if (bRing && bAbsolute) {
    fTravel = RingTravel(pAxis, fMoveParam);
    pSeg->fTargetPos = pSeg->fStartPos + fTravel;
    pSeg->fMoveParam = pSeg->fTargetPos;
  } else {
    pSeg->fMoveParam = fMoveParam;
    pSeg->fTargetPos = bAbsolute ? fMoveParam : pSeg->fStartPos + fMoveParam;
    fTravel = bRing ? fMoveParam : pSeg->fTargetPos - pSeg->fStartPos;
  }
  pAxis->fLogicalPos = pSeg->fTargetPos;
  return fTravel;
}

bool Sx_StartMove(TMotAxis* pAxis, const TSpdPatt* pPatt, double fMoveParam, bool bAbsolute, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  if (pAxis == nullptr || pPatt == nullptr) {
    SetErr(pnErr, pAxis == nullptr ? ERR_INVALID_AXIS : ERR_NULL_OBJECT);
    return false;
  }
  TSpdPatt patt = *pPatt;  // the planner changes the rates while it runs
  if (pAxis->nLmChannel != MOT_NO_CHANNEL) return QueueAxisStep(pAxis, &patt, fMoveParam, bAbsolute, pnErr);
  if (pAxis->nMotType != MOT_TYPE_IDLE) {
    SetErr(pnErr, ERR_AXIS_BUSY);
    return false;
  }
  const bool bVirtual = (pAxis->nMotFlags & MAF_VIRTUAL) != 0;
  if (!bVirtual && pAxis->nAxis < MOT_MAX_AXES) {
    if (g_axisSetup[pAxis->nAxis].bStartCondEnable != 0) {
      pAxis->nMotFlags |= MAF_START_WAIT;
    } else {
      pAxis->nMotFlags &= ~MAF_START_WAIT;
    }
  }
  TMotSeg* pSeg = &pAxis->OwnMotSeg;
  const double fOldLogical = pAxis->fLogicalPos;
  const double fTravel = Sx_SetMoveTarget(pAxis, pSeg, &patt, fMoveParam, bAbsolute);
  if (std::fabs(fTravel) < MOT_EPS) {
    pAxis->nMotFlags &= ~MAF_NO_NEW_POS;
    return true;
  }
  if (!bVirtual && !CheckStart(pAxis->nAxis, fTravel > 0.0 ? 1 : -1, pAxis->fCmdPos, 0, pnErr)) {
    pAxis->fLogicalPos = fOldLogical;
    return false;
  }
  ProfSectList_Clear(&pSeg->ProfSects);
  if (!Sx_PlanProfile(pAxis, pSeg, &patt, fTravel)) {
    pAxis->fLogicalPos = fOldLogical;
    SetErr(pnErr, ERR_INVALID_ARG);
    return false;
  }
  if (!Sx_InstallMotSeg(pAxis, pSeg, pnErr)) return false;
  pAxis->nMotFlags |= MAF_NO_NEW_POS;
  pAxis->nMotType = MOT_TYPE_PROFILE;
  return true;
}

bool Sx_MoveStart(std::uint16_t nAxis, const TSpdPatt* pPatt, double fMoveParam, bool bAbsolute, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  if (nAxis >= MOT_MAX_AXES) {
    SetErr(pnErr, ERR_INVALID_AXIS);
    return false;
  }
  return Sx_StartMove(&g_motAxis[nAxis], pPatt, fMoveParam, bAbsolute, pnErr);
}

// ---- Stops ----------------------------------------------------------------------------------

bool Sx_StopAxis(std::uint16_t nAxis, bool bImmediate, std::uint16_t nStopMode, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  TMotAxis* pAxis = MotAxis_Get(nAxis);
  if (pAxis == nullptr) {
    SetErr(pnErr, ERR_INVALID_AXIS);
    return false;
  }
  Sx_StopHook(nAxis);
  pAxis->bTorqSeqOn = 0;
  pAxis->nMotFlags &= ~MAF_INPOS_WAIT;
  const std::uint8_t nMode = MotAxis_DriveOpMode(pAxis);
  if (nMode == OPMODE_CST || nMode == OPMODE_CSV) {
    if (nMode == OPMODE_CST) {
      Servo_SetTargetTorque(nAxis, 0);
    } else {
      Servo_SetTargetVelocity(nAxis, 0);
    }
    Sx_MotionDone(pAxis);
    return true;
  }
  if (pAxis->nMotType == MOT_TYPE_SLAVE) return true;  // a slave is stopped by ending its following
  if (pAxis->nMotType == MOT_TYPE_IX_MEMBER) return MotHook_IxStop(pAxis->nIxGroup, bImmediate, pnErr);
  pAxis->nMotFlags = (pAxis->nMotFlags & ~MAF_STOP_MODE) | (nStopMode & MAF_STOP_MODE);
  if (nStopMode != 0) Sx_ResetCmdRing(pAxis);
  TMotSeg* pSeg = pAxis->pCurMotSeg;
  if (pSeg == nullptr || (pSeg->nSegFlags & SEGF_INACTIVE) != 0) {
    Sx_MotionDone(pAxis);
    return false;
  }
  const std::int16_t nState = Sx_GetMotState(nAxis);
  if (nState == MOT_STATE_IDLE || nState == MOT_STATE_ALARM_STOP || bImmediate) {
    Sx_MotionDone(pAxis);
    return true;
  }
  if (IsInFinalDecel(pAxis, pSeg)) {
    pAxis->nMotFlags |= MAF_STOPPING;  // the running deceleration finishes the move
    return true;
  }
  pAxis->nMotFlags |= MAF_STOPPING;
  const TProfSect* pCur = ProfSectList_CurSect(&pSeg->ProfSects);
  if (SpdPatt_ProfMode(pSeg->SpdPatt) == PROF_MODE_NONE || pCur == nullptr) {
    Sx_MotionDone(pAxis);
    return true;
  }
  DecelStop(nAxis, pAxis, pSeg, pCur);
  return true;
}

bool Sx_Stop(std::uint16_t nAxis, bool bImmediate, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  TMotAxis* pAxis = MotAxis_Get(nAxis);
  if (pAxis == nullptr) {
    SetErr(pnErr, ERR_INVALID_AXIS);
    return false;
  }
  if ((pAxis->nAlarmFlags & ALARM_FLAG_STOP) != 0) return true;
  return Sx_StopAxis(nAxis, bImmediate, 2, pnErr);
}

void Sx_MotionDone(TMotAxis* pAxis) {
  if (pAxis == nullptr) return;
  pAxis->nMotType = MOT_TYPE_IDLE;
  if (pAxis->pCurMotSeg != nullptr) {
    pAxis->pCurMotSeg->nSegFlags |= SEGF_INACTIVE;
    ProfSectList_SetPending(&pAxis->pCurMotSeg->ProfSects, 1);
  }
  pAxis->nMotFlags &= ~(MAF_STOP_MODE | MAF_STOPPING | MAF_NO_NEW_POS | MAF_HELD);
  pAxis->nMotState = MOT_STATE_IDLE;
  if ((pAxis->nMotFlags & MAF_VIRTUAL) == 0) SxSd_ClearState(pAxis->nAxis);
  if ((pAxis->nMotFlags & MAF_SLAVE_REFOLLOW) != 0) {
    pAxis->nMotFlags |= MAF_NO_NEW_POS;
    pAxis->nMotType = MOT_TYPE_SLAVE;
  }
}

// ---- Overrides --------------------------------------------------------------------------------

bool Sx_ChangeSpeed(std::uint16_t nAxis, const TSpdPatt* pPatt, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  TMotAxis* pAxis = MotAxis_Get(nAxis);
  if (pAxis == nullptr || pPatt == nullptr) {
    SetErr(pnErr, pAxis == nullptr ? ERR_INVALID_AXIS : ERR_NULL_OBJECT);
    return false;
  }
  TMotSeg* pSeg = pAxis->pCurMotSeg;
  if (!HasActiveSections(pSeg)) return false;
  const TProfSect* pCur = ProfSectList_CurSect(&pSeg->ProfSects);
  if (pCur == nullptr) return false;
  if (!(pPatt->fWorkSpd >= MOT_EPS)) {
    // A working velocity of 0 is refused as at a move start: planned, it
    // would leave only a deceleration for the whole distance left.
    SetErr(pnErr, ERR_INVALID_ARG);
    return false;
  }
  THoldAxis hold(pAxis);
  const TProfSect oldSect = *pCur;
  const TSpdPatt oldPatt = pSeg->SpdPatt;
  pSeg->SpdPatt = *pPatt;
  const double v = std::fabs(pAxis->fCmdVel);
  const std::int16_t d = oldSect.nDir;
  if (!IsSpdPattDiff(pPatt, &oldPatt)) return false;
  ProfSectList_Clear(&pSeg->ProfSects);
  if (pSeg->nSegKind == SEG_KIND_POSITION) {
    TSpdPatt temp = *pPatt;
    temp.fStartSpd = v;
    PlanRest(pAxis, pSeg, &temp, pSeg->fTargetPos - pAxis->fCmdPos);
  } else {
    AppendVelocityChange(pSeg, *pPatt, v, d);
  }
  pAxis->nMotFlags &= ~MAF_STOPPING;
  return true;
}

bool Sx_OverrideSpeed(std::uint16_t nAxis, const TSpdPatt* pPatt, std::int32_t* pnErr) {
  return Sx_ChangeSpeed(nAxis, pPatt, pnErr);
}

bool Sx_ChangeTarget(TMotAxis* pAxis, double fTarget, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  if (pAxis == nullptr) {
    SetErr(pnErr, ERR_INVALID_AXIS);
    return false;
  }
  THoldAxis hold(pAxis);
  TMotSeg* pSeg = pAxis->pCurMotSeg;
  if (!HasActiveSections(pSeg)) return false;
  if (pSeg->nSegKind == SEG_KIND_POSITION && pSeg->fTargetPos == fTarget) return true;
  const TProfSect* pCur = ProfSectList_CurSect(&pSeg->ProfSects);
  if (pCur == nullptr) return false;
  TSpdPatt b = pSeg->SpdPatt;
  double fTravel = 0.0;
  TargetChangeStart(pAxis, pSeg, pCur, fTarget, &b, &fTravel);
  pSeg->nSegKind = SEG_KIND_POSITION;
  pSeg->fTargetPos = fTarget;
  pSeg->nSegFlags |= SEGF_ABSOLUTE;
  pSeg->fMoveParam = fTarget;
  pAxis->fLogicalPos = fTarget;
  PlanRest(pAxis, pSeg, &b, fTravel);
  return true;
}

bool Sx_OverrideMoveTo(std::uint16_t nAxis, double fTarget, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  TMotAxis* pAxis = MotAxis_Get(nAxis);
  if (pAxis == nullptr) {
    SetErr(pnErr, ERR_INVALID_AXIS);
    return false;
  }
  return Sx_ChangeTarget(pAxis, fTarget, pnErr);
}

bool Sx_OverrideMove(std::uint16_t nAxis, double fDistance, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  TMotAxis* pAxis = MotAxis_Get(nAxis);
  if (pAxis == nullptr) {
    SetErr(pnErr, ERR_INVALID_AXIS);
    return false;
  }
  if (!HasActiveSections(pAxis->pCurMotSeg)) return false;
  return Sx_ChangeTarget(pAxis, pAxis->pCurMotSeg->fStartPos + fDistance, pnErr);
}

// ---- Positions and velocities --------------------------------------------------------------------

double Sx_GetPosition(std::uint16_t nAxis, int nSource, bool bCompensated, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  const TMotAxis* pAxis = MotAxis_Get(nAxis);
  if (pAxis == nullptr) {
    SetErr(pnErr, ERR_INVALID_AXIS);
    return 0.0;
  }
  if (nSource == POS_SRC_COMMAND) return bCompensated ? Comp_ForwardUnits(nAxis, pAxis->fCmdPos) : pAxis->fCmdPos;
  if (nSource == POS_SRC_FEEDBACK) {
    return IsSimulation() ? pAxis->fCmdPos : Servo_GetActualUnits(nAxis, bCompensated, pnErr);
  }
  return 0.0;
}

bool Sx_SetPosition(std::uint16_t nAxis, int nTarget, double fPos, bool bRaw, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  TMotAxis* pAxis = MotAxis_Get(nAxis);
  if (pAxis == nullptr) {
    SetErr(pnErr, ERR_INVALID_AXIS);
    return false;
  }
  THoldAxis hold(pAxis);
  if (nTarget == 0 || nTarget == 1) {
    const double x = bRaw ? fPos : Comp_InverseUnits(nAxis, fPos);
    pAxis->fCmdPos = x;
    pAxis->fPrevPos = x;
    pAxis->fLogicalPos = x;
  }
  std::uint16_t aAxes[MOT_MAX_AXES];
  const std::uint32_t n = MotAxis_GetActiveAxes(aAxes);
  for (std::uint32_t i = 0; i < n; ++i) {
    TMotAxis& slave = g_motAxis[aAxes[i]];
    if (slave.nMotType == MOT_TYPE_SLAVE && (slave.nMasterAxis & 0xFFu) == nAxis) {
      slave.fMasterPos = Comp_ForwardUnits(nAxis, pAxis->fCmdPos);  // the slaves do not jump
    }
  }
  return true;
}

double Sx_GetCurSpeed(std::uint16_t nAxis, int nSource, int /*nUnused*/, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  const TMotAxis* pAxis = MotAxis_Get(nAxis);
  if (pAxis == nullptr) {
    SetErr(pnErr, ERR_INVALID_AXIS);
    return 0.0;
  }
  if (nSource == POS_SRC_COMMAND) return pAxis->fCmdVel;
  if (nSource == POS_SRC_FEEDBACK) return IsSimulation() ? pAxis->fCmdVel : Servo_GetActualVelocityUnits(nAxis, pnErr);
  return 0.0;
}

// ---- Motion state ------------------------------------------------------------------------------------

bool Sx_IsBusyState(std::int16_t s) {
  return !(s == MOT_STATE_IDLE || s == MOT_STATE_INPOS_WAIT || s == MOT_STATE_ALARM_STOP || s == MOT_STATE_WAIT ||
           s == MOT_STATE_POST_HOLD);
}

bool Sx_IsBusy(std::uint16_t nAxis) { return nAxis < MOT_MAX_AXES && Sx_IsBusyState(Sx_CalcMotState(nAxis)); }

std::int16_t Sx_CalcAxisMotState(TMotAxis* pAxis) {
  if (pAxis == nullptr) return MOT_STATE_IDLE;
  const std::uint8_t nMode = MotAxis_DriveOpMode(pAxis);
  if (nMode == OPMODE_CST) {
    if (InPostHold(pAxis)) return MOT_STATE_POST_HOLD;
    return pAxis->bTorqSeqOn != 0 ? MOT_STATE_TORQ_SEQ : MOT_STATE_TORQUE;
  }
  if (nMode == OPMODE_CSV) return MOT_STATE_VELOCITY;
  switch (pAxis->nMotType) {
    case MOT_TYPE_IDLE:
      if ((pAxis->nAlarmFlags & ALARM_FLAG_STOP) != 0) return MOT_STATE_ALARM_STOP;
      if (InPostHold(pAxis)) return MOT_STATE_POST_HOLD;
      return (pAxis->nMotFlags & MAF_NO_NEW_POS) != 0 ? MOT_STATE_WAIT : MOT_STATE_IDLE;
    case 1:
    case MOT_TYPE_PROFILE:
      return ProfileState(pAxis);
    case MOT_TYPE_IX_MEMBER:
      return MemberState(pAxis);
    case MOT_TYPE_SLAVE:
      return MOT_STATE_SLAVE;
    case MOT_TYPE_PT:
      return MOT_STATE_PT;
    case MOT_TYPE_TORQUE:
      return MOT_STATE_TORQUE;
    case MOT_TYPE_TORQ_SEQ:
      return MOT_STATE_TORQ_SEQ;
    default:
      return MOT_STATE_IDLE;
  }
}

std::int16_t Sx_CalcMotState(std::uint16_t nAxis, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  TMotAxis* pAxis = MotAxis_Get(nAxis);
  if (pAxis == nullptr) {
    SetErr(pnErr, ERR_INVALID_AXIS);
    return MOT_STATE_IDLE;
  }
  return Sx_CalcAxisMotState(pAxis);
}

std::int16_t Sx_GetMotStateSettled(std::uint16_t nAxis, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  TMotAxis* pAxis = MotAxis_Get(nAxis);
  if (pAxis == nullptr) {
    SetErr(pnErr, ERR_INVALID_AXIS);
    return MOT_STATE_IDLE;
  }
  const std::int16_t s = Sx_CalcAxisMotState(pAxis);
  const std::int16_t o = pAxis->nMotState;
  const std::uint32_t nMio = g_axisSetup[nAxis].nMioProp;
  if (o == MOT_STATE_IDLE && s > MOT_STATE_IDLE && (nMio & (MIO_INPOS_DRIVE_SIGNAL | MIO_INPOS_POS_ERROR)) != 0) {
    pAxis->nSettleStartMs = 0;
    pAxis->nMotFlags |= MAF_INPOS_WAIT;
  }
  if (s == MOT_STATE_IDLE && (pAxis->nMotFlags & MAF_INPOS_WAIT) != 0 && SettleWait(nAxis, pAxis, nMio)) {
    pAxis->nMotState = MOT_STATE_INPOS_WAIT;
    return MOT_STATE_INPOS_WAIT;
  }
  pAxis->nMotState = s;
  return s;
}

std::int16_t Sx_GetMotState(std::uint16_t nAxis, std::int32_t* pnErr) { return Sx_GetMotStateSettled(nAxis, pnErr); }

bool Sx_IsInPosition(std::uint16_t nAxis) {
  if (nAxis >= MOT_MAX_AXES) return false;
  const TAxisSetup& s = g_axisSetup[nAxis];
  double e = std::fabs(g_motAxis[nAxis].fCmdPos - Servo_GetActualUnits(nAxis, true));
  if ((s.nMioProp & MIO_INPOS_WIDTH_PULSES) != 0) {
    e = e * g_servoAxes[nAxis].fPosScale;
    if (e < 0.5) e = 0.0;
  }
  if (e < MOT_EPS) e = 0.0;
  return s.fInPosWidth >= e;
}

// ---- Small helpers ---------------------------------------------------------------------------------

bool IsSpdPattDiff(const TSpdPatt* pA, const TSpdPatt* pB) {
  if (pA == nullptr || pB == nullptr) return pA != pB;
  return std::memcmp(pA, pB, sizeof(TSpdPatt)) != 0;
}

double CalcAccFromDist(double fStartVel, double fTime, double fDist) {
  if (std::fabs(fTime) < MOT_EPS) return 0.0;
  return 2.0 * (fDist - fStartVel * fTime) / (fTime * fTime);
}

int MotionFwStub0(int /*a*/, int /*b*/) { return 0; }
