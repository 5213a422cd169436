// Axis motion records, their reset values, the active-axis list and the
// motion tick.
#include "firmware/motion/MotAxis.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "common/Utils.h"
#include "firmware/ecat/AxisPid.h"
#include "firmware/ecat/Cia402.h"
#include "firmware/ecat/EcatHooks.h"
#include "firmware/ecat/FwErrors.h"
#include "firmware/ecat/PdoImage.h"
#include "firmware/ecat/PosCompUnits.h"
#include "firmware/ecat/ServoAxis.h"
#include "firmware/ecat/ServoPositionUnits.h"
#include "firmware/motion/AxisGuard.h"
#include "firmware/motion/AxisStatus.h"
#include "firmware/motion/InputShaper.h"
#include "firmware/motion/InterpHooks.h"
#include "firmware/motion/ListMotion.h"
#include "firmware/motion/MotGuard.h"
#include "firmware/motion/PtStream.h"

// Keeps the motion record and setup of the axes and moves the active ones forward once per motion
// tick. A cycle first runs the list and PT channels, then takes the axes through separate passes:
// step, limit check, follow, output. One pass ends for the whole list before the next starts, so a
// check or a slave works with positions of the same cycle. An axis with MAF_HELD set is left out
// of the passes, which lets a command edit its record. MotFw_Reset has to run first, because the
// tick does nothing until g_motFwReady is set.
TMotAxis g_motAxis[MOT_MAX_AXES];
TAxisSetup g_axisSetup[MOT_MAX_AXES];
std::uint32_t g_activeAxisCount = 0;
std::int32_t g_activeAxisList[MOT_MAX_AXES] = {};
std::uint8_t g_motFwReady = 0;
std::uint8_t g_inMotCycle = 0;
std::uint64_t g_motCycleStartUs = 0;

namespace {

using U8Ref = std::atomic_ref<std::uint8_t>;
using U32Ref = std::atomic_ref<std::uint32_t>;
using I32Ref = std::atomic_ref<std::int32_t>;

// A jump of the command position across the 32-bit pulse range counts as
// continued motion.
constexpr double kWrapJump = 2e9;
constexpr int kIxGroups = 32;

// Reset values of the reserved configuration bytes.
constexpr double kCfgValueReset = 1000.0;
constexpr std::int32_t kCfg103Word1 = 30000;
constexpr double kCfg103Double1 = 200000.0;
constexpr std::int32_t kCfg103Word2 = 1000;

// The offsets used below (1, 5, 21, 33) are not aligned for the words and doubles stored there, so
// the values are copied as bytes and not written through a cast pointer.
void PutBytes(std::uint8_t* pDst, std::size_t nOffset, const void* pSrc, std::size_t nSize) {
  std::memcpy(pDst + nOffset, pSrc, nSize);
}

void ResetReservedSetup(TAxisSetup& s) {
  s.nCfgByte0 = 1;
  s.nCfgByte2 = 1;
  s.nCfgWord = 0;
  s.fCfgValue = kCfgValueReset;
  std::uint8_t* p = s.aCfg103;
  p[0] = 1;
  PutBytes(p, 1, &kCfg103Word1, sizeof(kCfg103Word1));
  PutBytes(p, 5, &kCfg103Double1, sizeof(kCfg103Double1));
  PutBytes(p, 21, &kCfg103Word2, sizeof(kCfg103Word2));
  std::uint32_t nWord = 0;
  std::memcpy(&nWord, p + 33, sizeof(nWord));
  nWord = (nWord & 0xFFu) | 0x100u;  // bits 8-31 become 0x000001, bits 0-7 kept
  PutBytes(p, 33, &nWord, sizeof(nWord));
}

// The whole record is zeroed first, so a field that is not set below starts at 0. That includes
// bStartCondEnable: after a reset no axis waits for a start condition.
void ResetSetup(std::uint16_t nAxis, TAxisSetup& s) {
  std::memset(&s, 0, sizeof(s));
  SetDefaultSpdPatt(&s.DefSpdPatt);
  s.fSpeedRatio = 1.0f;
  s.fMinAccTime = AXIS_DEF_MIN_RAMP_TIME;
  s.fMinDecTime = AXIS_DEF_MIN_RAMP_TIME;
  s.nMinTimeSpdThr = AXIS_DEF_MIN_TIME_SPD_THR;
  s.fInPosWidth = AXIS_DEF_INPOS_WIDTH;
  s.nInPosTimeoutMs = AXIS_DEF_INPOS_TIMEOUT_MS;
  s.nMioProp = MIO_PROP_RESET;
  SetDefaultSpdPatt(&s.AuxSpdPatt);
  ResetReservedSetup(s);
  s.nRingDirMode = RING_DIR_SHORT;
  s.fRingRange = AXIS_DEF_RING_RANGE;
  s.fSoftLimNeg = AXIS_DEF_SOFT_LIM_NEG;
  s.fSoftLimPos = AXIS_DEF_SOFT_LIM_POS;
  // Axis 0 refers to axis 1 and the others to axis 0, so by default no axis has itself as
  // reference.
  s.nStartCondAxis = (nAxis == 0) ? 1 : 0;
  s.SdCfg.nSdFlags = SD_DEF_FLAGS;
  s.SdCfg.fSdSpeed = SD_DEF_SPEED;
}

bool IsHeld(const TMotAxis& x) { return (x.nMotFlags & MAF_HELD) != 0; }

// Servo_SetCommandUnits with compensation, unless the shaper or the PID stage
// shapes the command in the drive layer.
void OutputCommand(std::uint16_t a, const TMotAxis& x) {
  // Such an axis gets its command at the end of PassOutput instead, in every cycle without a
  // latched error, even at rest. The shaper and the PID stage need that steady call.
  if (Zvis_IsEnabled(a) || AxisPid_IsEnabled(a)) return;
  Servo_SetCommandUnits(a, x.fCmdPos, true);
}

// Pass A: cycle-start bookkeeping and the per-axis steppers.
void PassStep(std::uint16_t a) {
  TMotAxis& x = g_motAxis[a];
  if (IsHeld(x)) return;
  // Position and state are saved before the stepper changes them. The later passes need the pair
  // to find the direction, the velocity, the position to freeze at and the state changes that
  // start conditions look for.
  x.fPrevPos = x.fCmdPos;
  x.nPrevMotState = x.nMotState;
  const std::int16_t s = Sx_GetMotState(a);
  // The state is read before stepping, so MAF_IDLE describes the start of the cycle. An axis that
  // finishes in this very step still has the flag clear in PassOutput, which uses that to send the
  // end position.
  if (s == MOT_STATE_IDLE) {
    x.nMotFlags = (x.nMotFlags & ~MAF_PT_STEP) | MAF_IDLE;
  } else {
    x.nMotFlags &= ~MAF_IDLE;
  }
  if (x.nMotType == MOT_TYPE_PROFILE) {
    Sx_StepProfile(&x, nullptr, nullptr);
  } else if (x.nMotType == MOT_TYPE_PT) {
    x.nMotFlags |= MAF_PT_STEP;
    Sx_StepPtSegment(&x, nullptr, nullptr);
  }
  SxSd_ProcInput(&x);
}

// Returns 1, -1 or 0. A wrap from 2147483000 to -2147483000 would look like a long way back; with
// both ends beyond 2e9 and opposite signs it counts as forward and gives 1. An ordinary change
// from 100 to 40 gives -1.
std::int8_t MoveDirection(double p, double q) {
  if (p == q) return 0;
  if (p > kWrapJump && q < -kWrapJump) return 1;
  if (p < -kWrapJump && q > kWrapJump) return -1;
  return (p > q) ? -1 : 1;
}

// Pass B: the direction of this cycle's motion and the limit guard.
void PassCheck(std::uint16_t a) {
  TMotAxis& x = g_motAxis[a];
  if (IsHeld(x)) return;
  x.nMoveDir = MoveDirection(x.fPrevPos, x.fCmdPos);
  // A slave is left out because its position for this cycle is only calculated in PassFollow,
  // which makes the same check right after.
  if (x.nMotType != MOT_TYPE_IDLE && x.nMotType != MOT_TYPE_SLAVE) {
    Sx_CheckLimitsAndStop(a, x.nMoveDir, x.fCmdPos, 0);
  }
}

// Pass C (a): a slave follows its master's position change of this cycle.
void PassFollow(std::uint16_t a) {
  TMotAxis& x = g_motAxis[a];
  if (x.nMotType != MOT_TYPE_SLAVE || IsHeld(x)) return;
  const std::uint32_t m = x.nMasterAxis & 0xFFu;
  if (m >= MOT_MAX_AXES || IsHeld(g_motAxis[m])) {
    x.nMotFlags |= MAF_NO_NEW_POS;
    return;
  }
  if (x.bTorqFollow != 0) return;
  const TMotAxis& master = g_motAxis[m];
  const double fMaster = Comp_ForwardUnits(static_cast<std::uint16_t>(m), master.fCmdPos);
  const double d = fMaster - x.fMasterPos;
  // fMasterPos is not updated on this path, so changes too small for one cycle add up until they
  // reach MOT_EPS and are then followed together.
  if (std::fabs(d) < MOT_EPS) {
    x.nMotFlags |= MAF_NO_NEW_POS;
    return;
  }
  // Only the change is geared, so the slave keeps its offset from the master. With a ratio of 0.5,
  // a master going from 100 to 200 adds 50 to the slave, wherever the slave stands.
  x.fCmdPos += d * static_cast<double>(x.fGearRatio);
  x.nMoveDir = master.nMoveDir;
  x.fMasterPos = fMaster;
  Sx_CheckLimitsAndStop(a, x.nMoveDir, x.fCmdPos, 0);
  // The check above can latch an error. MAF_NO_NEW_POS then keeps the new position from the drive,
  // and PassOutput takes it back to fPrevPos unless the axis is stopping.
  if (x.nLatchedErr != 0) {
    x.nMotFlags |= MAF_NO_NEW_POS;
  } else {
    x.nMotFlags &= ~MAF_NO_NEW_POS;
  }
}

// Pass D: the command position to the drive, and the velocity of the cycle.
void PassOutput(std::uint16_t a, double T) {
  TMotAxis& x = g_motAxis[a];
  if (IsHeld(x)) return;
  const TServoAxis& drive = g_servoAxes[a];
  // With MAF_STOPPING set the axis is not frozen: the branches below can go on sending its
  // positions while it comes to rest.
  if (x.nLatchedErr != 0 && (x.nMotFlags & MAF_STOPPING) == 0) {
    x.fCmdPos = x.fPrevPos;  // a latched error freezes the axis
  } else if (x.nMotType == MOT_TYPE_SLAVE) {
    if ((x.nMotFlags & MAF_NO_NEW_POS) == 0) OutputCommand(a, x);
  } else if (Sx_IsBusy(a)) {
    OutputCommand(a, x);
  } else if ((x.nMotFlags & MAF_IDLE) == 0) {
    // The motion ended in this cycle: the axis is no longer busy, but PassStep had cleared
    // MAF_IDLE. The end position must still go out; setting the flag then closes this branch until
    // the axis moves again.
    OutputCommand(a, x);
    x.nMotFlags |= MAF_IDLE;
    if (g_axisSetup[a].bPostMotHold != 0 && (x.nPostMotFlags & POSTMOT_SUPPRESS) == 0) {
      x.nPostMotFlags |= POSTMOT_TURNED_IDLE;
    }
  } else if (drive.bComp2DEnabled != 0 && Servo_IsServoOn(a)) {
    OutputCommand(a, x);  // a compensation grid may depend on another axis
  }
  // Calculated after the freeze above, so an axis held by a latched error has velocity 0.
  x.fCmdVel = (x.fCmdPos - x.fPrevPos) / T;
  // A list channel manages the logical position of the axes bound to it: Lm_Begin sets it from the
  // command position. Copying the command position here each cycle would overwrite what the
  // channel keeps.
  if (x.nLmChannel == MOT_NO_CHANNEL) x.fLogicalPos = x.fCmdPos;
  Sx_CycleHook(a);
  if (x.bTorqSeqOn != 0) Sx_StepMulTorq(a);
  const std::uint8_t nMode = MotAxis_DriveOpMode(&x);
  // In cyclic velocity or torque mode the drive does not follow the position command. Taking over
  // the actual position keeps the two together, so a return to position mode does not start with a
  // jump.
  if (nMode == OPMODE_CSV || nMode == OPMODE_CST || (Servo_AxisFlags(drive) & AXF_SERVO_SWITCHING) != 0) {
    Servo_FeedActualToCommand(a, false);
  }
  if (x.nLatchedErr == 0 && (Zvis_IsEnabled(a) || AxisPid_IsEnabled(a))) {
    Servo_SetCommandUnits(a, x.fCmdPos, true);
  }
}

bool StartCondMet(const TAxisSetup& s, std::uint16_t nRef, bool* pKnown) {
  *pKnown = true;
  const TMotAxis& r = g_motAxis[nRef];
  const std::int16_t p = r.nPrevMotState;
  const std::int16_t st = r.nMotState;
  // The begin and end conditions are edges, found by comparing the state saved in PassStep with
  // the present one. Previous state ACCEL and now another one meets START_COND_ACC_END but not
  // START_COND_ACC_BEGIN.
  switch (s.nStartCondType) {
    case START_COND_REF_BUSY:
      return Sx_IsBusy(nRef);
    case START_COND_ACC_BEGIN:
      return p != MOT_STATE_ACCEL && st == MOT_STATE_ACCEL;
    case START_COND_ACC_END:
      return p == MOT_STATE_ACCEL && st != MOT_STATE_ACCEL;
    case START_COND_DEC_BEGIN:
      return p != MOT_STATE_DECEL && st == MOT_STATE_DECEL;
    case START_COND_DEC_END:
      return p == MOT_STATE_DECEL && st != MOT_STATE_DECEL;
    // A type without a case above goes on to the position comparison. The caller has already
    // turned away types above START_COND_POSITION.
    default:
      break;
  }
  const double P = r.fCmdPos;
  const double V = s.fStartCondPos;
  switch (s.nStartCondCmp) {
    case 0:
    case 2:
      return P > V;
    case 1:
    case 3:
      return P >= V;
    // Comparisons 4 and 5 also ask for the direction. With V = 500, a reference at 520 meets 4
    // only while moving forward, and one at 480 meets 5 only while moving backward.
    case 4:
      return r.nMoveDir == 1 && P >= V;
    case 5:
      return r.nMoveDir == -1 && P <= V;
    default:
      *pKnown = false;  // an unknown comparison leaves the flag unchanged
      return false;
  }
}

}  // namespace

// ---- Records -------------------------------------------------------------------

TMotAxis* MotAxis_Get(std::uint16_t nAxis) { return nAxis < MOT_MAX_AXES ? &g_motAxis[nAxis] : nullptr; }

TAxisSetup* MotAxis_GetSetup(std::uint16_t nAxis) { return nAxis < MOT_MAX_AXES ? &g_axisSetup[nAxis] : nullptr; }

std::uint32_t MotAxis_GetMioProp(std::uint16_t nAxis) {
  // A number out of range gets the reset value, so the caller sees an axis without configuration
  // and not an error.
  if (nAxis >= MOT_MAX_AXES) return MIO_PROP_RESET;
  return U32Ref(g_axisSetup[nAxis].nMioProp).load(std::memory_order_relaxed);
}

void MotAxis_SetFlags(TMotAxis* pAxis, std::uint32_t nMask, bool bSet) {
  if (pAxis == nullptr) return;
  // The bits are changed in one atomic operation, so two threads that set different flags through
  // this method do not lose each other's change.
  U32Ref w(pAxis->nMotFlags);
  if (bSet) {
    w.fetch_or(nMask);
  } else {
    w.fetch_and(~nMask);
  }
}

std::uint8_t MotAxis_DriveOpMode(const TMotAxis* pAxis) {
  // Virtual axes and numbers out of range leave here, before nAxis is used as an index into
  // g_servoAxes.
  if (pAxis == nullptr || pAxis->nAxis >= MOT_MAX_AXES || (pAxis->nMotFlags & MAF_VIRTUAL) != 0) return 0;
  return static_cast<std::uint8_t>((Servo_AxisFlags(g_servoAxes[pAxis->nAxis]) & AXF_MODE_MASK) >> AXF_MODE_SHIFT);
}

void MotAxis_FreeVirtualSects(TMotAxis* pAxis) {
  if (pAxis == nullptr) return;
  ProfSectList_Clear(&pAxis->OwnMotSeg.ProfSects);
  ProfSectList_Clear(&pAxis->SpareMotSeg.ProfSects);
}

void MotAxis_InitVirtual(TMotAxis* pAxis) {
  if (pAxis == nullptr) return;
  // The section lists are freed before the record is zeroed, else their nodes would be lost. The
  // record must therefore be zeroed or initialized before the call; raw memory would be read as
  // lists.
  MotAxis_FreeVirtualSects(pAxis);
  std::memset(pAxis, 0, sizeof(*pAxis));
  pAxis->nAxis = MOT_VIRTUAL_AXIS_NO;
  pAxis->nLmChannel = MOT_NO_CHANNEL;
  pAxis->nPtmChannel = MOT_NO_CHANNEL;
  pAxis->nMotFlags = MAF_VIRTUAL | MAF_IDLE;
  pAxis->nMotType = MOT_TYPE_IDLE;
  pAxis->fCorrVelRatio = AXIS_DEF_CORR_VEL_RATIO;
  ProfSectList_Init(&pAxis->OwnMotSeg.ProfSects);
  ProfSectList_Init(&pAxis->SpareMotSeg.ProfSects);
  pAxis->OwnMotSeg.nSegFlags = SEGF_INACTIVE;
  // The pointer leads into the record itself. A bytewise copy of the record would still point at
  // the segment of the original.
  pAxis->pCurMotSeg = &pAxis->OwnMotSeg;
}

void MotFw_InitAxis(std::uint16_t nAxis) {
  if (nAxis >= MOT_MAX_AXES) return;
  TMotAxis& x = g_motAxis[nAxis];
  // A repeated reset must not lose the sections of a previous motion.
  ProfSectList_Clear(&x.OwnMotSeg.ProfSects);
  ProfSectList_Clear(&x.SpareMotSeg.ProfSects);
  std::memset(&x, 0, sizeof(x));
  ProfSectList_Init(&x.OwnMotSeg.ProfSects);
  ProfSectList_Init(&x.SpareMotSeg.ProfSects);
  x.fGearRatio = 1.0f;
  // The configuration goes back to defaults together with the motion state, so limits, ramps and
  // start conditions have to be set again after this call.
  ResetSetup(nAxis, g_axisSetup[nAxis]);
  x.fCorrVelRatio = AXIS_DEF_CORR_VEL_RATIO;
  x.nAxis = static_cast<std::uint8_t>(nAxis);
  x.nMoveDir = 1;
  x.nLmChannel = MOT_NO_CHANNEL;
  x.nPtmChannel = MOT_NO_CHANNEL;
  x.nMotFlags = MAF_IDLE;
  x.pCurMotSeg = &x.OwnMotSeg;
  x.OwnMotSeg.nSegFlags = SEGF_INACTIVE;
  Zvis_Init(nAxis);
}

namespace {

std::uint32_t MotionHeaderBits() {
  std::uint32_t nBits = 0;
  if ((Hemg_GetState() & 1) != 0) nBits |= MOTIN_HEMG_STATE;
  if ((Semg_GetActive() & 1) != 0) nBits |= MOTIN_SEMG_ACTIVE;
  return nBits;
}

void SetRawPosition(std::uint16_t nAxis, double fPos) { Sx_SetPosition(nAxis, 0, fPos, true); }

void ClearAlarmFlags(std::uint16_t nAxis, std::uint32_t nMask) {
  if (nAxis < MOT_MAX_AXES) U32Ref(g_motAxis[nAxis].nAlarmFlags).fetch_and(~nMask);
}
void SetCompPosition(std::uint16_t nAxis, double fPos) { Sx_SetPosition(nAxis, 0, fPos, false); }
double GetCmdPos(std::uint16_t nAxis) { return nAxis < MOT_MAX_AXES ? g_motAxis[nAxis].fCmdPos : 0.0; }

bool ShapeTarget(std::uint16_t nAxis, double* pfPulses) {
  // With the shaper off, false is returned and the target stays untouched. With it on, a call
  // feeds one sample to the shaper, so it belongs once in a cycle for an axis.
  if (!Zvis_IsEnabled(nAxis)) return false;
  Zvis_Step(nAxis, *pfPulses);
  *pfPulses = g_zvisShaper[nAxis].fOutput;
  return true;
}

void ForceInPosCheck(std::uint16_t nAxis, bool bOn) {
  if (bOn) {
    Mot_SaveAndForceInPosCheck(nAxis);
  } else {
    Mot_RestoreInPosCheck(nAxis);
  }
}

}  // namespace

void MotFw_InstallEcatHooks() {
  // MotAxis_GetActiveAxes takes an array of exactly MOT_MAX_AXES entries, while the hook table has
  // its own constant for it. The two must stay equal.
  static_assert(ECAT_HOOK_MAX_AXES == MOT_MAX_AXES);
  TEcatMotionHooks hooks{};
  hooks.pfnGetMioProp = &MotAxis_GetMioProp;
  hooks.pfnMotionHeaderBits = &MotionHeaderBits;
  hooks.pfnGetActiveAxes = &MotAxis_GetActiveAxes;
  hooks.pfnSetMotionPosition = &SetRawPosition;
  hooks.pfnSetMotionPositionComp = &SetCompPosition;
  hooks.pfnGetMotionCmdPos = &GetCmdPos;
  hooks.pfnShapeTarget = &ShapeTarget;
  hooks.pfnHoldAxis = &Mot_HoldAxis;
  hooks.pfnReleaseHold = &Mot_ReleaseHold;
  hooks.pfnForceInPosCheck = &ForceInPosCheck;
  hooks.pfnGetAxisStatusView = &MotStatus_GetView;
  hooks.pfnClearAlarmFlags = &ClearAlarmFlags;
  Ecat_SetMotionHooks(hooks);
}

void MotFw_Reset() {
  // The flag goes down before anything else and comes back as the last step, so a cycle that
  // starts in between returns at once and does not see half-reset records.
  U8Ref(g_motFwReady).store(0);
  MotFw_InstallEcatHooks();
  Hemg_Reset();
  Semg_Reset();
  U32Ref(g_activeAxisCount).store(0);
  for (std::int32_t& slot : g_activeAxisList) I32Ref(slot).store(0, std::memory_order_relaxed);
  Zvis_ResetAll();
  for (std::uint16_t a = 0; a < MOT_MAX_AXES; ++a) MotFw_InitAxis(a);
  CollA_ClearLimits();
  Hemg_Reset();
  MotStatus_Reset();
  Lm_ResetAll();
  MotHook_IxResetAll();
  // Built after the records are initialized, since the passes work on whatever axes this list
  // names.
  MotAxis_BuildActiveAxisList();
  U8Ref(g_inMotCycle).store(0);
  U8Ref(g_motFwReady).store(1);
}

// Lists the mapped axes in ascending order and fills the rest with 0. Mapped axes 0, 2 and 5 give
// 0, 2, 5, 0 and so on with a count of 3; the count, not the zeros, marks the end.
std::uint32_t MotAxis_BuildActiveAxisList() {
  std::uint32_t nCount = 0;
  for (int a = 0; a < MOT_MAX_AXES; ++a) {
    if (Servo_IsAxisMapped(static_cast<std::uint16_t>(a))) {
      I32Ref(g_activeAxisList[nCount]).store(a, std::memory_order_relaxed);
      ++nCount;
    }
  }
  for (std::uint32_t i = nCount; i < MOT_MAX_AXES; ++i) {
    I32Ref(g_activeAxisList[i]).store(0, std::memory_order_relaxed);
  }
  // The count is stored last with release order. A reader that loads it with acquire order also
  // sees the entries written before it.
  U32Ref(g_activeAxisCount).store(nCount, std::memory_order_release);
  return nCount;
}

std::uint32_t MotAxis_GetActiveAxes(std::uint16_t (&aAxes)[MOT_MAX_AXES]) {
  std::uint32_t nCount = U32Ref(g_activeAxisCount).load(std::memory_order_acquire);
  if (nCount > MOT_MAX_AXES) nCount = MOT_MAX_AXES;
  std::uint32_t nOut = 0;
  for (std::uint32_t i = 0; i < nCount; ++i) {
    const std::int32_t a = static_cast<std::int16_t>(I32Ref(g_activeAxisList[i]).load(std::memory_order_relaxed));
    // An entry out of range is skipped, so the number returned can be lower than the stored count.
    // Callers must use the returned one.
    if (a >= 0 && a < MOT_MAX_AXES) aAxes[nOut++] = static_cast<std::uint16_t>(a);
  }
  return nOut;
}

// ---- The tick ---------------------------------------------------------------------

void MotFw_RunCycle() {
  if (U8Ref(g_motFwReady).load() == 0) return;
  g_motCycleStartUs = GetTickUs();
  // While this is set, Sx_InstallMotSeg puts old sections aside and frees nothing, which keeps
  // memory release out of the tick.
  U8Ref(g_inMotCycle).store(1);
  for (std::uint8_t c = 0; c < LM_CHANNELS; ++c) Lm_RunCmdItems(c);
  for (std::uint8_t c = 0; c < PTM_CHANNELS; ++c) Ptm_RunItems(c);
  std::uint16_t aAxes[MOT_MAX_AXES];
  // The list is copied once for the whole cycle. If it is rebuilt meanwhile, the passes still
  // cover the same axes.
  const std::uint32_t n = MotAxis_GetActiveAxes(aAxes);
  for (std::uint32_t i = 0; i < n; ++i) PassStep(aAxes[i]);
  // Placed after the step pass and before the check, so what a group does to its axes here is
  // still covered by this cycle's limit check and output.
  for (std::uint16_t g = 0; g < kIxGroups; ++g) MotHook_IxSampleGroup(g);
  for (std::uint32_t i = 0; i < n; ++i) PassCheck(aAxes[i]);
  for (std::uint32_t i = 0; i < n; ++i) {
    // Axes run in ascending order. A slave whose master is itself a slave with a higher number
    // sees that master's change one cycle later; nothing is lost, since the difference is taken
    // from fMasterPos.
    PassFollow(aAxes[i]);
    Sx_ProcStartCond(aAxes[i]);
  }
  const double T = Mot_CyclePeriod();
  for (std::uint32_t i = 0; i < n; ++i) PassOutput(aAxes[i], T);
  MotStatus_TakeViews(aAxes, n);
  U8Ref(g_inMotCycle).store(0);
}

void MotAxis_ReleaseFinishedSects() {
  // The counterpart of the retiring in Sx_InstallMotSeg: it frees the sections marked as pending.
  // It must run outside the tick, which itself frees nothing.
  std::uint16_t aAxes[MOT_MAX_AXES];
  const std::uint32_t n = MotAxis_GetActiveAxes(aAxes);
  for (std::uint32_t i = 0; i < n; ++i) {
    TMotAxis& x = g_motAxis[aAxes[i]];
    // A held axis is being edited by a command thread, which may be freeing
    // or rebuilding the same list.
    if (IsHeld(x)) continue;
    if (x.pCurMotSeg != nullptr) ProfSectList_ClearPending(&x.pCurMotSeg->ProfSects);
    ProfSectList_ClearPending(&x.SpareMotSeg.ProfSects);
  }
}

// ---- Record operations ---------------------------------------------------------------

void Sx_ProcStartCond(std::uint16_t nAxis) {
  if (nAxis >= MOT_MAX_AXES) return;
  TAxisSetup& s = g_axisSetup[nAxis];
  TMotAxis& x = g_motAxis[nAxis];
  if (s.bStartCondEnable == 0) return;
  // Only an axis at rest or already waiting is handled. A condition that turns false during a
  // motion does not hold that motion up.
  if ((x.nMotState > MOT_STATE_IDLE && x.nMotState != MOT_STATE_WAIT) || IsHeld(x)) return;
  if (s.nStartCondType > START_COND_POSITION) return;
  bool bKnown = true;
  // A reference axis out of range is never met: the move keeps waiting.
  const bool bMet = s.nStartCondAxis < MOT_MAX_AXES && StartCondMet(s, s.nStartCondAxis, &bKnown);
  if (!bKnown) return;
  if (bMet) {
    x.nMotFlags &= ~MAF_START_WAIT;
    // A one-time condition switches itself off when met, so the next motion starts without
    // waiting.
    if (s.bStartCondOnce != 0) s.bStartCondEnable = 0;
  } else {
    x.nMotFlags |= MAF_START_WAIT;
  }
}

TMotSeg* Sx_GetOwnMotSeg(TMotAxis* pAxis, std::int32_t* pnErr) {
  if (pnErr != nullptr) *pnErr = FW_OK;
  return pAxis == nullptr ? nullptr : &pAxis->OwnMotSeg;
}

bool Sx_InstallMotSeg(TMotAxis* pAxis, const TMotSeg* pSeg, std::int32_t* pnErr) {
  if (pnErr != nullptr) *pnErr = FW_OK;
  if (pAxis == nullptr || pSeg == nullptr) {
    if (pnErr != nullptr) *pnErr = ERR_NULL_OBJECT;
    return false;
  }
  // Without this return, installing the axis's own segment would release its sections first and
  // then copy a segment that has lost them.
  if (pSeg == &pAxis->OwnMotSeg) return true;
  // The sections of the motion that OwnMotSeg held are released, never lost:
  // inside the tick (which frees nothing) they are retired to the spare slot
  // for the MainTaskThread, elsewhere freed at once.
  if (U8Ref(g_inMotCycle).load() != 0) {
    ProfSectList_MoveAllTo(&pAxis->OwnMotSeg.ProfSects, &pAxis->SpareMotSeg.ProfSects);
    ProfSectList_SetPending(&pAxis->SpareMotSeg.ProfSects, 1);
  } else {
    ProfSectList_Clear(&pAxis->OwnMotSeg.ProfSects);
  }
  // The bytewise copy takes over the section list of pSeg. The caller must then forget its own
  // list head without clearing it, or the same nodes would be freed twice.
  std::memcpy(&pAxis->OwnMotSeg, pSeg, sizeof(TMotSeg));
  return true;
}

bool Sx_ActivateMotSeg(TMotAxis* pAxis, std::int32_t* pnErr) {
  if (pnErr != nullptr) *pnErr = FW_OK;
  if (pAxis == nullptr) return false;
  TMotSeg& s = pAxis->OwnMotSeg;
  pAxis->pCurMotSeg = &s;
  // The start is taken when the motion begins, not when it was planned, and the target follows
  // from it. At command position 1000 with fMoveParam 250, a relative move ends at 1250 and an
  // absolute one at 250. The segment must already be in OwnMotSeg.
  s.fStartPos = pAxis->fCmdPos;
  s.fTargetPos = (s.nSegFlags & SEGF_ABSOLUTE) != 0 ? s.fMoveParam : s.fStartPos + s.fMoveParam;
  s.nSegFlags = (s.nSegFlags & ~SEGF_INACTIVE) | SEGF_STARTED;
  return true;
}

bool Sx_ResetCmdRing(TMotAxis* pAxis, std::int32_t* pnErr) {
  if (pnErr != nullptr) *pnErr = FW_OK;
  if (pAxis == nullptr) return false;
  pAxis->nCmdRingWr = 0;
  pAxis->nCmdRingRd = 0;
  return true;
}

std::uint16_t Sx_GetCmdRingFree(TMotAxis* pAxis, std::int32_t* pnErr) {
  if (pnErr != nullptr) *pnErr = FW_OK;
  if (pAxis == nullptr) return 0;
  // Equal indices mean an empty ring. A write index behind the read index has wrapped: write 2 and
  // read CMD_RING_WRAP - 3 give 5 used entries once the wrap is added.
  std::int32_t nUsed = pAxis->nCmdRingWr - pAxis->nCmdRingRd;
  if (pAxis->nCmdRingWr < pAxis->nCmdRingRd) nUsed += CMD_RING_WRAP;
  return nUsed < CMD_RING_SLOTS ? static_cast<std::uint16_t>(CMD_RING_SLOTS - nUsed) : 0;
}

std::int32_t Sx_RingPosModulo(std::uint16_t nAxis, std::int64_t nPulses, std::int32_t* pnErr) {
  if (pnErr != nullptr) *pnErr = FW_OK;
  // The 0 returned for a bad axis is also a valid position, so only pnErr tells the two apart.
  if (nAxis >= MOT_MAX_AXES) {
    if (pnErr != nullptr) *pnErr = ERR_INVALID_AXIS;
    return 0;
  }
  return Fw_RingModulo(g_axisSetup[nAxis].fRingRange, g_servoAxes[nAxis].fPosScale, nPulses);
}

void Sx_StepMulTorq(std::uint16_t nAxis, std::int32_t* pnErr) {
  if (pnErr != nullptr) *pnErr = FW_OK;
  if (nAxis >= MOT_MAX_AXES) return;
  TMotAxis& x = g_motAxis[nAxis];
  // nTorqLastStep is the last valid index, not a count. With a value of 2, steps 0 to 2 run; the
  // index then stays at 3 and the sequence is over.
  if (static_cast<std::int32_t>(x.nTorqStepIdx) > x.nTorqLastStep || x.bTorqSeqPause != 0 || x.pTorqSteps == nullptr) {
    return;
  }
  x.bTorqSeqBusy = 1;
  const TMulTorqStep& step = x.pTorqSteps[x.nTorqStepIdx];
  // The position compared can belong to another axis than the one whose torque is set.
  const double p = Sx_GetPosition(step.nSourceAxis, POS_SRC_FEEDBACK, false);
  bool bTrue = false;
  switch (step.nCondition) {
    case 0: bTrue = p < step.fPosition; break;
    case 1: bTrue = p > step.fPosition; break;
    case 2: bTrue = p <= step.fPosition; break;
    case 3: bTrue = p >= step.fPosition; break;
    // An unknown condition stays false, so the sequence waits at this step.
    default: break;
  }
  if (bTrue) {
    Servo_SetTargetTorque(nAxis, step.nTorque);
    // The next step is looked at in the next cycle, so one call sets at most one torque, even when
    // several conditions are already met.
    x.nTorqStepIdx += 1;
  }
  x.bTorqSeqBusy = 0;
}

bool Sx_CycleHook(std::uint16_t /*nAxis*/, std::int32_t* pnErr) {
  if (pnErr != nullptr) *pnErr = FW_OK;
  return true;
}

bool Sx_StopHook(std::uint16_t /*nAxis*/, std::int32_t* pnErr) {
  if (pnErr != nullptr) *pnErr = FW_OK;
  return true;
}

bool MotionFwStub(std::uint16_t /*nAxis*/) { return true; }

int MotionFwStub5(std::uint16_t /*nAxis*/) { return 0; }

void SetAxisCfgBlock320(std::uint16_t nAxis, int nMode, double a, double b, std::int16_t c) {
  if (nAxis >= MOT_MAX_AXES) return;
  TAxisSetup& s = g_axisSetup[nAxis];
  s.fBlk320A = a;
  s.fBlk320B = b;
  s.nBlk320Value = c;
  // The three values are stored for any mode. Mode 0 also clears fBlk320D, and a mode other than 0
  // or 1 leaves nBlk320Mode as it was.
  if (nMode == 0) {
    s.fBlk320D = 0.0;
    s.nBlk320Mode = 0;
  } else if (nMode == 1) {
    s.nBlk320Mode = 1;
  }
}

bool GetAxisCfgBlock320(std::uint16_t nAxis, double* pA, double* pB, std::int16_t* pC) {
  if (nAxis >= MOT_MAX_AXES) return false;
  const TAxisSetup& s = g_axisSetup[nAxis];
  if (pA != nullptr) *pA = s.fBlk320A;
  if (pB != nullptr) *pB = s.fBlk320B;
  if (pC != nullptr) *pC = s.nBlk320Value;
  // The result tells whether mode 1 is set, not whether the read worked: the values are also
  // filled in when it is false, except for a bad axis, where nothing is written.
  return s.nBlk320Mode == 1;
}

bool Mot_HoldAxis(std::uint16_t nAxis) {
  if (nAxis >= MOT_MAX_AXES) return false;
  // The old flag is returned so that holds can be nested. The outer caller gets false and the
  // inner one true; each passes its value to Mot_ReleaseHold, so the inner release does nothing
  // and the outer one frees the axis.
  const std::uint32_t nOld = U32Ref(g_motAxis[nAxis].nMotFlags).fetch_or(MAF_HELD);
  return (nOld & MAF_HELD) != 0;
}

void Mot_ReleaseHold(std::uint16_t nAxis, bool bWasHeld) {
  if (nAxis >= MOT_MAX_AXES || bWasHeld) return;
  U32Ref(g_motAxis[nAxis].nMotFlags).fetch_and(~MAF_HELD);
}
