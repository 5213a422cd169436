// Axis guards: Mio properties, software limits, the error latch and the
// permission checks.
#include "firmware/motion/AxisGuard.h"

#include <atomic>
#include <cmath>

#include "firmware/ecat/Cia402.h"
#include "firmware/ecat/FwErrors.h"
#include "firmware/ecat/ServoAxis.h"
#include "firmware/motion/InterpHooks.h"
#include "firmware/motion/MotAxis.h"
#include "firmware/motion/MotGuard.h"
#include "firmware/motion/SpdPatt.h"

namespace {

using U32Ref = std::atomic_ref<std::uint32_t>;

// A set bit makes CheckMotion refuse the move with ERR_SERVO_FAULT, whatever the direction.
constexpr std::uint16_t kStatusFaultBit = 1u << 3;

void SetErr(std::int32_t* pnErr, std::int32_t nCode) {
  if (pnErr != nullptr) *pnErr = nCode;
}

std::uint32_t MioWord(std::uint16_t nAxis) { return MotAxis_GetMioProp(nAxis); }

// Bit position and width of a channel code's field; false for an unknown code.
bool MioField(std::uint16_t nCode, int* pnShift, std::uint32_t* pnMask) {
  // The channel codes are sparse numbers, not bit positions, so each needs a row here. Code 72,
  // for example, maps to shift 5 and mask 7, which is bits 5 to 7. A code without a row, such as
  // MIO_CODE_STATUS_TYPE, counts as unknown.
  struct TField {
    std::uint16_t nCode;
    int nShift;
    std::uint32_t nMask;
  };
  static constexpr TField kFields[] = {
      {MIO_CODE_LIMIT_STOP, 0, 1},    {MIO_CODE_SWLIMIT_STOP, 1, 1}, {MIO_CODE_FAULT_STOP, 2, 1},
      {MIO_CODE_INPOS_SIGNAL, 3, 1},  {MIO_CODE_SERVO_MOVING, 4, 1}, {MIO_CODE_AUTO_RESET, 11, 1},
      {MIO_CODE_IGNORE_NEG, 12, 1},   {MIO_CODE_IGNORE_POS, 13, 1},  {MIO_CODE_NEG_SOURCE, 5, 7},
      {MIO_CODE_POS_SOURCE, 8, 7},
  };
  for (const TField& f : kFields) {
    if (f.nCode == nCode) {
      *pnShift = f.nShift;
      *pnMask = f.nMask;
      return true;
    }
  }
  return false;
}

// Returns false in every case, so a check can report the stop mode, the code and the refusal in
// one return statement.
bool Refuse(std::uint8_t nStopMode, std::int32_t nCode, std::uint8_t* pnStopMode, std::int32_t* pnErr) {
  if (pnStopMode != nullptr) *pnStopMode = nStopMode;
  SetErr(pnErr, nCode);
  return false;
}

std::uint8_t MioBit(std::uint32_t nMio, std::uint32_t nBit) { return (nMio & nBit) != 0 ? 1 : 0; }

// Which limit input the bypass ignores: +1 the positive, -1 the negative, 0 none.
int BypassedLimit(std::uint16_t nAxis, std::uint8_t nBypass) {
  if (nBypass == 0) return 0;
  // A setting of 0 counts as negative: with the bypass on and nPermBypass at 0 the result is -1,
  // and CheckMotion then skips the negative limit input only.
  return g_axisSetup[nAxis].nPermBypass > 0 ? 1 : -1;
}

// The tests shared by the three permission checks. nSkipLimit names a limit
// input that the bypass ignores (+1, -1, or 0 for none).
bool CheckMotion(std::uint16_t nAxis, int nDir, double fPos, int nSkipLimit, std::uint8_t* pnStopMode,
                 std::int32_t* pnErr) {
  // Both outputs are reset first, so a permitted move leaves stop mode 0 and FW_OK behind.
  if (pnStopMode != nullptr) *pnStopMode = 0;
  SetErr(pnErr, FW_OK);
  // The first test that fails decides both the code and the stop mode, so the order matters: the
  // emergency stops outrank the limit inputs, then come the drive fault and the software limits.
  if (g_hemg.bEnable != 0 && Hemg_GetState() != 0) return Refuse(g_hemg.nStopMode, ERR_HEMG_ACTIVE, pnStopMode, pnErr);
  if (Semg_GetActive() != 0) return Refuse(g_semg.nStopMode, ERR_SEMG_ACTIVE, pnStopMode, pnErr);
  // The word is read once, so the ignore bits and the stop modes used below belong to the same
  // state even if another thread changes it meanwhile.
  const std::uint32_t nMio = MioWord(nAxis);
  const std::uint8_t nLimitStop = MioBit(nMio, MIO_LIMIT_STOP_DEC);
  // A limit input refuses only motion towards it, so an axis standing on the positive limit can
  // still move away with nDir -1.
  if (nDir == 1 && nSkipLimit != 1 && (nMio & MIO_IGNORE_POS_LIMIT) == 0 && Servo_GetPosLimitInput(nAxis)) {
    return Refuse(nLimitStop, ERR_LIMIT_INPUT_POS, pnStopMode, pnErr);
  }
  if (nDir == -1 && nSkipLimit != -1 && (nMio & MIO_IGNORE_NEG_LIMIT) == 0 && Servo_GetNegLimitInput(nAxis)) {
    return Refuse(nLimitStop, ERR_LIMIT_INPUT_NEG, pnStopMode, pnErr);
  }
  if ((Servo_GetStatusWord(nAxis) & kStatusFaultBit) != 0) {
    return Refuse(MioBit(nMio, MIO_FAULT_STOP_DEC), ERR_SERVO_FAULT, pnStopMode, pnErr);
  }
  const TAxisSetup& s = g_axisSetup[nAxis];
  if (s.nSoftLimEnable != 0) {
    const double PosLimitVal = s.fSoftLimPos;
    const double NegLimitVal = s.fSoftLimNeg;
    const std::uint8_t nSwlStop = MioBit(nMio, MIO_SWLIMIT_STOP_DEC);
    // The comparison is strict and depends on the direction. With a positive limit of 100, a move
    // with nDir 1 passes at 100.0 and is refused at 100.1, while nDir -1 at 100.1 passes, so the
    // axis can come back.
    if (nDir == 1 && fPos > PosLimitVal) return Refuse(nSwlStop, ERR_SOFT_LIMIT_POS, pnStopMode, pnErr);
    if (nDir == -1 && fPos < NegLimitVal) return Refuse(nSwlStop, ERR_SOFT_LIMIT_NEG, pnStopMode, pnErr);
  }
  return true;
}

bool IsSlave(const TMotAxis& x) { return x.nMotType == MOT_TYPE_SLAVE; }
// The low byte can be as large as 255, so the result must be checked against MOT_MAX_AXES before
// it is used as an index.
std::uint16_t MasterOf(const TMotAxis& x) { return static_cast<std::uint16_t>(x.nMasterAxis & 0xFFu); }

}  // namespace

// ---- Mio properties --------------------------------------------------------------

bool Mio_SetProp(std::uint16_t nAxis, std::uint16_t nCode, std::uint32_t nValue) {
  int nShift = 0;
  std::uint32_t nMask = 0;
  if (nAxis >= MOT_MAX_AXES || !MioField(nCode, &nShift, &nMask)) return true;
  U32Ref w(g_axisSetup[nAxis].nMioProp);
  std::uint32_t nOld = w.load();
  std::uint32_t nNew = 0;
  // A failed exchange reloads nOld, and the new word is computed again from it, so a concurrent
  // change to other bits is kept. For code 73 and value 5, bits 8 to 10 are cleared and 0x500 is
  // set; a value of 9 would be cut to 1 by the mask.
  do {
    nNew = (nOld & ~(nMask << nShift)) | ((nValue & nMask) << nShift);
  } while (!w.compare_exchange_weak(nOld, nNew));
  return true;
}

std::uint8_t Mio_GetProp(std::uint16_t nAxis, std::uint16_t nCode, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  int nShift = 0;
  std::uint32_t nMask = 0;
  if (!MioField(nCode, &nShift, &nMask)) {
    SetErr(pnErr, ERR_INVALID_ARG);
    return 0;
  }
  return static_cast<std::uint8_t>((MioWord(nAxis) >> nShift) & nMask);
}

void Mio_UpdateBits(std::uint16_t nAxis, std::uint32_t nMask, bool bSet) {
  if (nAxis >= MOT_MAX_AXES) return;
  U32Ref w(g_axisSetup[nAxis].nMioProp);
  if (bSet) {
    w.fetch_or(nMask);
  } else {
    w.fetch_and(~nMask);
  }
}

// ---- Software limits -------------------------------------------------------------

bool Sx_SetSoftLimit(std::uint16_t nAxis, std::int16_t nEnable, double fNeg, double fPos, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  // A limit that is no number would never stop a move: refused like crossed limits.
  if (nAxis >= MOT_MAX_AXES || !std::isfinite(fNeg) || !std::isfinite(fPos) || IsGreaterRel(fNeg, fPos)) {
    SetErr(pnErr, ERR_INVALID_ARG);
    return false;
  }
  // The limits have been tested by now even when nEnable is 0, so a disabled pair must be valid
  // too. Nothing is stored before all tests have passed.
  TAxisSetup& s = g_axisSetup[nAxis];
  s.nSoftLimEnable = nEnable;
  s.fSoftLimNeg = fNeg;
  s.fSoftLimPos = fPos;
  return true;
}

bool Sx_GetSoftLimit(std::uint16_t nAxis, std::int16_t* pnEnable, double* pfNeg, double* pfPos, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  if (nAxis >= MOT_MAX_AXES) {
    SetErr(pnErr, ERR_INVALID_AXIS);
    return false;
  }
  const TAxisSetup& s = g_axisSetup[nAxis];
  if (pnEnable != nullptr) *pnEnable = s.nSoftLimEnable;
  if (pfNeg != nullptr) *pfNeg = s.fSoftLimNeg;
  if (pfPos != nullptr) *pfPos = s.fSoftLimPos;
  return true;
}

// ---- Errors ------------------------------------------------------------------------

void Sx_SetErrCode(std::uint16_t nAxis, std::int32_t nCode) {
  // This only latches the code and does not stop the axis; Sx_StopWithError does both.
  if (nAxis < MOT_MAX_AXES) g_motAxis[nAxis].nLatchedErr = nCode;
}

void Sx_SetCmdErrCode(std::uint16_t nAxis, std::int32_t nCode) {
  if (nAxis < MOT_MAX_AXES) g_motAxis[nAxis].nCmdErr = nCode;
}

void Sx_StopWithError(std::uint16_t nAxis, bool bImmediate, std::int32_t nCode) {
  if (nAxis >= MOT_MAX_AXES) return;
  // The new code replaces one latched earlier. Code 0 therefore just clears the latch, and the
  // return below leaves the motion alone.
  g_motAxis[nAxis].nLatchedErr = nCode;
  if (nCode == 0) return;
  // The chain of masters, climbed once: a cycle of masters ends at the first
  // axis met again.
  std::uint64_t nVisited = std::uint64_t{1} << nAxis;
  const TMotAxis* pCur = &g_motAxis[nAxis];
  while (IsSlave(*pCur)) {
    const std::uint16_t m = MasterOf(*pCur);
    // The range test must come before the shift, because shifting a 64-bit value by 64 or more is
    // undefined. If axis 3 follows 2 and 2 follows 3, the climb ends on meeting 3 again, so axis 3
    // keeps its own code instead of ERR_LINKED_AXIS_STOPPED.
    if (m >= MOT_MAX_AXES || (nVisited & (std::uint64_t{1} << m)) != 0) break;
    nVisited |= std::uint64_t{1} << m;
    g_motAxis[m].nLatchedErr = ERR_LINKED_AXIS_STOPPED;
    Sx_StopAxis(m, bImmediate, 2);
    pCur = &g_motAxis[m];
  }
  // The axis that raised the error stops last. If 3 follows 2 and 2 follows 1, the stops are
  // issued in the order 2, 1, 3.
  Sx_StopAxis(nAxis, bImmediate, 2);
}

void Sx_ClearError(std::uint16_t nAxis) {
  if (nAxis >= MOT_MAX_AXES) return;
  TMotAxis& x = g_motAxis[nAxis];
  // The flag is cleared only together with a latched error. Sx_CheckLimitsAndStop derives the
  // limit bypass from this flag, so clearing it also ends the bypass.
  if (x.nLatchedErr != 0) {
    x.nLatchedErr = 0;
    x.nAlarmFlags &= ~ALARM_FLAG_STOP;
  }
  std::uint16_t aAxes[MOT_MAX_AXES];
  const std::uint32_t n = MotAxis_GetActiveAxes(aAxes);
  // This runs even when the axis itself had no error. Only direct slaves match; a slave of a slave
  // keeps its latch until its own master or the axis itself is cleared.
  for (std::uint32_t i = 0; i < n; ++i) {
    TMotAxis& s = g_motAxis[aAxes[i]];
    if (aAxes[i] != nAxis && IsSlave(s) && MasterOf(s) == nAxis && s.nLatchedErr != 0) {
      s.nLatchedErr = 0;
      s.nAlarmFlags &= ~ALARM_FLAG_STOP;
    }
  }
}

TMotAxis* Sx_GetAxis(std::uint16_t nAxis) { return MotAxis_Get(nAxis); }

TMotSeg* Sx_GetMotSeg(std::uint16_t nAxis) { return nAxis < MOT_MAX_AXES ? g_motAxis[nAxis].pCurMotSeg : nullptr; }

// ---- Permission checks -----------------------------------------------------------

bool CheckMotionAllowedCsp(std::uint16_t nAxis, int nDir, double fPos, std::uint8_t nBypass,
                           std::uint8_t* pnStopMode, std::int32_t* pnErr) {
  if (nAxis >= MOT_MAX_AXES) return Refuse(0, ERR_INVALID_AXIS, pnStopMode, pnErr);
  return CheckMotion(nAxis, nDir, fPos, BypassedLimit(nAxis, nBypass), pnStopMode, pnErr);
}

bool CheckMotionAllowedCst(std::uint16_t nAxis, int nDir, double fPos, std::uint8_t* pnStopMode, std::int32_t* pnErr) {
  if (nAxis >= MOT_MAX_AXES) return Refuse(0, ERR_INVALID_AXIS, pnStopMode, pnErr);
  return CheckMotion(nAxis, nDir, fPos, 0, pnStopMode, pnErr);
}

bool CheckMotionAllowedCsv(std::uint16_t nAxis, int nDir, double fPos, std::uint8_t* pnStopMode, std::int32_t* pnErr) {
  return CheckMotionAllowedCst(nAxis, nDir, fPos, pnStopMode, pnErr);
}

bool Sx_CheckLimitsAndStop(std::uint16_t nAxis, int nDir, double fPos, int /*nUnused*/) {
  // False means that no stop was issued here, not that the axis may move.
  if (nAxis >= MOT_MAX_AXES || !Servo_IsAxisMapped(nAxis)) return false;
  TMotAxis& x = g_motAxis[nAxis];
  // With an error already latched the guards are not asked again. A slave still passes the stop to
  // its master on each call, and with it up the chain.
  if (x.nLatchedErr != 0) {
    if (IsSlave(x)) Sx_StopWithError(MasterOf(x), true, ERR_LINKED_AXIS_STOPPED);
    return false;
  }
  std::uint8_t nStopMode = 0;
  std::int32_t nCode = FW_OK;
  bool bAllowed = true;
  const std::uint8_t nMode = MotAxis_DriveOpMode(&x);
  if (nMode == OPMODE_CST || nMode == OPMODE_CSV) {
    // In torque and velocity mode the software limits are tested against the drive's actual
    // position; fPos is not used.
    bAllowed = CheckMotionAllowedCst(nAxis, nDir, Servo_GetActualUnits(nAxis, true), &nStopMode, &nCode);
  } else {
    // After an alarm stop the bypass lets the axis move although one of its limit inputs is still
    // on.
    const std::uint8_t nBypass = (x.nAlarmFlags & ALARM_FLAG_STOP) != 0 ? 1 : 0;
    bAllowed = CheckMotionAllowedCsp(nAxis, nDir, fPos, nBypass, &nStopMode, &nCode);
  }
  if (bAllowed) return false;
  // An idle axis may rest on a limit or under an emergency stop without being stopped again; only
  // a drive fault still leads to a stop.
  if (Sx_GetMotState(nAxis) == MOT_STATE_IDLE && nCode != ERR_SERVO_FAULT) return false;
  const bool bImmediate = nStopMode == 0;
  // A group member hands the error to the interpolation hook with its group number instead of
  // latching it through Sx_StopWithError.
  if (x.nMotType == MOT_TYPE_IX_MEMBER) {
    MotHook_IxStopOnAxisError(x.nIxGroup, nAxis, bImmediate, nCode);
  } else {
    Sx_StopWithError(nAxis, bImmediate, nCode);
  }
  return true;
}
