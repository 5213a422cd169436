// Master/slave following and the multi-axis starts.
#include "firmware/motion/MsFollow.h"

#include <cmath>

#include "firmware/ecat/Cia402.h"
#include "firmware/ecat/FwErrors.h"
#include "firmware/ecat/PosCompUnits.h"
#include "firmware/ecat/ServoAxis.h"
#include "firmware/ecat/ServoPosition.h"
#include "firmware/motion/AxisGuard.h"
#include "firmware/motion/MotAxis.h"

namespace {

void SetErr(std::int32_t* pnErr, std::int32_t nCode) {
  if (pnErr != nullptr) *pnErr = nCode;
}

// The master number sits in the low byte of nMasterAxis, so a stored 0x0105 reads as master 5; the
// upper bits are ignored here.
std::uint16_t MasterOf(const TMotAxis& x) { return static_cast<std::uint16_t>(x.nMasterAxis & 0xFFu); }

// The range test comes first, so the mapping is only looked up for a number below MOT_MAX_AXES.
bool MasterValid(std::uint16_t m) { return m < MOT_MAX_AXES && Servo_IsAxisMapped(m); }

// Ends the motions of the listed axes after a failed simultaneous start.
void EndAll(std::uint16_t nCount, const std::uint16_t* pAxes) {
  for (std::uint16_t i = 0; i < nCount; ++i) Sx_MotionDone(MotAxis_Get(pAxes[i]));
}

// Works in two passes: each axis is held and its move started through the callback, then all are
// released together. A start reports failure only through the code it is given. If the third of
// four axes fails, the fourth is never started, but EndAll runs over all four. An empty list
// succeeds.
template <typename Start>
bool StartAll(std::uint16_t nCount, const std::uint16_t* pAxes, std::int32_t* pnErr, Start start) {
  SetErr(pnErr, FW_OK);
  // Kept locally so that a failing start is noticed even when the caller passes a null pnErr.
  std::int32_t nCode = FW_OK;
  for (std::uint16_t i = 0; i < nCount && nCode == FW_OK; ++i) {
    TMotAxis* pAxis = MotAxis_Get(pAxes[i]);
    if (pAxis == nullptr) {
      nCode = ERR_INVALID_AXIS;
      break;
    }
    // Held before the start, because Sx_StepProfile leaves a held axis at its position and a
    // planned move cannot run ahead of the others.
    MotAxis_SetFlags(pAxis, MAF_HELD, true);
    start(i, &nCode);
  }
  if (nCode != FW_OK) {
    EndAll(nCount, pAxes);
    SetErr(pnErr, nCode);
    return false;
  }
  for (std::uint16_t i = 0; i < nCount; ++i) MotAxis_SetFlags(MotAxis_Get(pAxes[i]), MAF_HELD, false);
  return true;
}

}  // namespace

bool Ms_SetSlaveEnv(std::uint16_t nSlave, std::uint16_t nMaster, float fRatio, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  TMotAxis* pSlave = MotAxis_Get(nSlave);
  const double r = static_cast<double>(fRatio);
  // NaN would pass the magnitude comparison, hence the separate finite test. A negative ratio is
  // accepted.
  if (pSlave == nullptr || nMaster >= MOT_MAX_AXES || !std::isfinite(r) || std::fabs(r) < MOT_EPS) {
    SetErr(pnErr, ERR_INVALID_ARG);
    return false;
  }
  // Replaces only the low byte: 0x0105 with master 3 becomes 0x0103. The mapping of the master is
  // not tested until following starts.
  pSlave->nMasterAxis = (pSlave->nMasterAxis & ~0xFFu) | nMaster;
  pSlave->fGearRatio = fRatio;
  return true;
}

// For an invalid slave both outputs keep their previous contents.
void Ms_GetSlaveEnv(std::uint16_t nSlave, std::uint16_t* pnMaster, float* pfRatio, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  const TMotAxis* pSlave = MotAxis_Get(nSlave);
  if (pSlave == nullptr) {
    SetErr(pnErr, ERR_INVALID_AXIS);
    return;
  }
  if (pnMaster != nullptr) *pnMaster = MasterOf(*pSlave);
  if (pfRatio != nullptr) *pfRatio = pSlave->fGearRatio;
}

bool Ms_StartSlave(std::uint16_t nSlave, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  TMotAxis* pSlave = MotAxis_Get(nSlave);
  if (pSlave == nullptr) {
    SetErr(pnErr, ERR_INVALID_AXIS);
    return false;
  }
  // A slave already following succeeds at once, without its master being checked again.
  if (pSlave->nMotType == MOT_TYPE_SLAVE) return true;
  const std::uint16_t m = MasterOf(*pSlave);
  if (!MasterValid(m) || m == nSlave) {
    SetErr(pnErr, ERR_INVALID_MASTER);
    return false;
  }
  if (pSlave->nMotType != MOT_TYPE_IDLE) {
    Sx_SetCmdErrCode(nSlave, ERR_AXIS_BUSY);
    SetErr(pnErr, ERR_AXIS_BUSY);
    return false;
  }
  if (pSlave->bTorqFollow != 0) {
    pSlave->nTorqFollowAux = 0;
    pSlave->nMasterStateAtStart = Sx_GetMotState(m);
    // The target torque is zeroed before the switch to torque mode, so that the mode does not
    // begin with an old target.
    Servo_SetTargetTorque(nSlave, 0);
    Servo_WriteOpMode(nSlave, static_cast<std::int8_t>(OPMODE_CST));
  }
  MotAxis_SetFlags(pSlave, MAF_NO_NEW_POS, true);
  // Following works on changes of the master's position, so the present one is recorded before the
  // type makes the axis a slave.
  pSlave->fMasterPos = Servo_GetCommandUnits(m, false);
  pSlave->nMotType = MOT_TYPE_SLAVE;
  return true;
}

bool Ms_StopSlave(std::uint16_t nSlave, int /*nUnused*/) {
  TMotAxis* pSlave = MotAxis_Get(nSlave);
  if (pSlave == nullptr) return true;
  // Cleared first, since Sx_MotionDone would otherwise return the axis to following.
  MotAxis_SetFlags(pSlave, MAF_SLAVE_REFOLLOW, false);
  Sx_MotionDone(pSlave);
  return true;
}

bool Ms_SyncSlave(std::uint16_t nSlave, double fOffset, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  TMotAxis* pSlave = MotAxis_Get(nSlave);
  if (pSlave == nullptr) {
    SetErr(pnErr, ERR_INVALID_AXIS);
    return false;
  }
  // A synchronising move is already under way; it carries on and the new offset is not used.
  if (pSlave->nMotType == MOT_TYPE_PROFILE && (pSlave->nMotFlags & MAF_SLAVE_REFOLLOW) != 0) return true;
  const std::uint16_t m = MasterOf(*pSlave);
  if (pSlave->nMotType != MOT_TYPE_SLAVE || !MasterValid(m) || !std::isfinite(fOffset)) {
    SetErr(pnErr, ERR_INVALID_MASTER);
    return false;
  }
  // With the master at 100, an offset of 5 and a ratio of 2, the target is 210.
  const double fTarget = (Comp_ForwardUnits(m, g_motAxis[m].fCmdPos) + fOffset) * static_cast<double>(pSlave->fGearRatio);
  Sx_MotionDone(pSlave);
  // A slave back from an earlier synchronisation still carries
  // MAF_SLAVE_REFOLLOW, with which Sx_MotionDone returns it to following; the
  // synchronising move starts from idle.
  pSlave->nMotType = MOT_TYPE_IDLE;
  MotAxis_SetFlags(pSlave, MAF_SLAVE_REFOLLOW, true);
  std::int32_t nCode = FW_OK;
  if (Sx_StartMove(pSlave, &g_axisSetup[nSlave].DefSpdPatt, fTarget, true, &nCode) && nCode == FW_OK) return true;
  // The move did not start, so the slave goes back to plain following.
  pSlave->nMotType = MOT_TYPE_SLAVE;
  MotAxis_SetFlags(pSlave, MAF_SLAVE_REFOLLOW, false);
  // A refusal that left no code is still reported as an error.
  SetErr(pnErr, nCode != FW_OK ? nCode : ERR_INVALID_ARG);
  return false;
}

// Resets the values Ms_StartSlave prepares for torque following, but leaves the motion type and
// drive mode alone.
int ClearSlaveState(std::uint16_t nSlave) {
  TMotAxis* pSlave = MotAxis_Get(nSlave);
  if (pSlave != nullptr) {
    pSlave->nMasterStateAtStart = 0;
    pSlave->nTorqFollowAux = 0;
  }
  return 0;
}

bool Mx_MoveStart(std::uint16_t nCount, const std::uint16_t* pAxes, const TSpdPatt* pPatts, const double* pPositions,
                  bool bAbsolute, std::int32_t* pnErr) {
  // Patterns and positions are matched to axes by index, so both arrays need nCount entries.
  return StartAll(nCount, pAxes, pnErr, [&](std::uint16_t i, std::int32_t* pnCode) {
    Sx_MoveStart(pAxes[i], &pPatts[i], pPositions[i], bAbsolute, pnCode);
  });
}

bool Mx_VMoveStart(std::uint16_t nCount, const std::uint16_t* pAxes, const TSpdPatt* pPatts, const std::int16_t* pDirs,
                   std::int32_t* pnErr) {
  return StartAll(nCount, pAxes, pnErr, [&](std::uint16_t i, std::int32_t* pnCode) {
    Sx_VMoveStart(pAxes[i], &pPatts[i], pDirs[i], 0, pnCode);
  });
}

// Unlike the starts, this does not break off at an error: the remaining axes still get their stop.
bool Mx_Stop(std::uint16_t nCount, const std::int16_t* pAxes, bool bImmediate, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  for (std::uint16_t i = 0; i < nCount; ++i) {
    const std::int16_t a = pAxes[i];
    // A negative number is passed on as MOT_MAX_AXES, one past the last valid axis.
    Sx_Stop(a < 0 ? std::uint16_t{MOT_MAX_AXES} : static_cast<std::uint16_t>(a), bImmediate, pnErr);
  }
  return true;
}

// These three give fixed answers and touch no axis state.
bool MotionFwStub1() { return true; }
bool MotionFwStub2() { return true; }
int MotionFwStub3() { return 0; }
