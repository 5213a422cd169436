// Command positions and status records of the drive layer.
#include "firmware/ecat/ServoPosition.h"

#include <cmath>
#include <cstring>

#include "firmware/ecat/AxisPid.h"
#include "firmware/ecat/Cia402.h"
#include "firmware/ecat/EcatHooks.h"
#include "firmware/ecat/FwMath.h"
#include "firmware/ecat/FwErrors.h"
#include "firmware/ecat/PdoImage.h"
#include "firmware/ecat/PosComp.h"
#include "firmware/ecat/ServoAxis.h"
#include "record/RunMode.h"

namespace {

// Turns commanded positions into the drive's 32-bit raw target plus a count of counter turns,
// reads them back, and packs the axis status record. On the way to the drive a position passes the
// optional compensation, loses nCmdOffset, gains nOrigin, and runs through the input shaper and
// the axis PID before it is split. The getters undo the split, origin, offset and compensation in
// the opposite order, so a change to one direction needs its mirror in the other. The status
// record combines one status view of the motion engine with values read from the drive.
constexpr std::uint16_t kStatusFault = 1u << 3;
constexpr std::int16_t kStateAlarmStop = 10;  // the motion engine's alarm-stop state
constexpr std::int16_t kStatePtmBound = 16;   // idle axis bound to a position-time channel
// The eleven drive inputs of the record (bits 4-14) from 60FDh.
constexpr int kDriveInputs66F = 19;
// Eleven bits are taken from here: 16 to 26 of 60FDh, or 19 to 29 for vendor 66F.
constexpr int kDriveInputsOther = 16;
constexpr std::uint32_t kDriveInputMask = 0x7FFu;
constexpr int kRecDriveInputsShift = 4;

// The error is set to FW_OK before the test, so a caller's old code never outlives a good call.
// pnErr may be null.
bool CheckAxis(std::uint16_t nAxis, std::int32_t* pnErr) {
  if (pnErr != nullptr) *pnErr = FW_OK;
  if (!Servo_IsAxisMapped(nAxis)) {
    if (pnErr != nullptr) *pnErr = ERR_AXIS_NOT_MAPPED;
    return false;
  }
  return true;
}

// The word from the two status sources: the drive's statusword with bits 14,
// 9 and 15 taken from the alarm word's bits 7, 8 and 9.
std::uint16_t StatusWord(std::uint16_t nStatus, std::uint32_t nAlarm) {
  constexpr std::uint16_t kReplaced = (1u << 14) | (1u << 9) | (1u << 15);
  // The three bits are cleared first so that the drive's own values do not show through. Status
  // 0x0237 with alarm bit 7 set becomes 0x0037, then 0x4037.
  std::uint16_t w = nStatus & static_cast<std::uint16_t>(~kReplaced);
  if ((nAlarm & (1u << 7)) != 0) w |= 1u << 14;
  if ((nAlarm & (1u << 8)) != 0) w |= 1u << 9;
  if ((nAlarm & (1u << 9)) != 0) w |= 1u << 15;
  return w;
}

// The drive's inputs as the record reports them.
std::uint16_t InputsWord(std::uint16_t nAxis, const TAxisStatusView& view) {
  const std::uint32_t nDi = Servo_GetDigitalInputs(nAxis);
  const int nBase = Servo_GetAxisVendorId(nAxis) == VENDOR_ID_66F ? kDriveInputs66F : kDriveInputsOther;
  // The home input is copied without a shift, so DI_BIT_HOME has to equal the home bit of the
  // record.
  std::uint16_t w = static_cast<std::uint16_t>(nDi & (1u << DI_BIT_HOME));
  // With base 16, inputs of 0x00050000 give 5, shifted to 0x0050. The mask limits the result to
  // 0x7FF0, which keeps bits 0 to 3 and 15 free for the other inputs.
  w |= static_cast<std::uint16_t>(((nDi >> nBase) & kDriveInputMask) << kRecDriveInputsShift);
  if (Servo_GetNegLimitInput(nAxis)) w |= 1u << 0;
  if (Servo_GetPosLimitInput(nAxis)) w |= 1u << 1;
  // The motion engine's in-position result replaces the drive's own while bSoftInPos is set.
  const bool bInPos = view.bSoftInPos != 0 ? view.bInPosition != 0 : Servo_GetDriveInPosition(nAxis);
  if (bInPos) w |= 1u << 3;
  if (Servo_GetInterlockInput(nAxis)) w |= 1u << 15;
  return w;
}

// The state or error the record reports, and whether it is the latched error.
std::int16_t StateOrErr(std::uint16_t nAxis, const TAxisStatusView& view, std::uint16_t nStatus, bool* pbLatched) {
  *pbLatched = false;
  // The first match wins: alarm stop, then a positive motion state, then the drive fault, then the
  // latched error. A moving axis therefore reports its state even while the fault bit is set.
  if ((view.nAlarmFlags & (1u << 7)) != 0) return kStateAlarmStop;
  if (view.nMotState > 0) return view.nMotState;
  // The field is signed, so an error code such as 0x8400 appears as -31744 and has to be read back
  // as 16 unsigned bits.
  if ((nStatus & kStatusFault) != 0) return static_cast<std::int16_t>(Servo_GetErrorCode(nAxis));
  if (view.nLatchedErr != 0) {
    *pbLatched = true;
    return static_cast<std::int16_t>(view.nLatchedErr & 0xFFFF);
  }
  if (view.nMotState == 0 && view.bPtmBound != 0) return kStatePtmBound;
  return view.nMotState;
}

void FillHead(std::uint16_t nAxis, std::uint8_t nType, const TAxisStatusView& view, TAxisPdoDat* pRec) {
  const std::uint16_t nProbe = Servo_GetTouchProbeStatus(nAxis);
  // Type 3 with probe status 0x0301 gives 3 + 0x100 + 0x1800 = 0x1903.
  pRec->wTypeFlags = static_cast<std::uint16_t>(nType | ((nProbe & 0x7u) << 8) | (((nProbe >> 8) & 0x7u) << 11));
  if (view.bSdInput != 0) pRec->wTypeFlags |= 1u << 14;
  // Read once and passed on, so that the fault decision and the reported word rest on the same
  // status.
  const std::uint16_t nStatus = Servo_GetStatusWord(nAxis);
  bool bLatched = false;
  pRec->nStateOrErr = StateOrErr(nAxis, view, nStatus, &bLatched);
  pRec->wStatusWord = StatusWord(nStatus, view.nAlarmFlags);
  // Must follow the assignment of wStatusWord, which would otherwise erase the bit.
  if (bLatched) pRec->wStatusWord |= 1u << 8;
  pRec->wInputs = InputsWord(nAxis, view);
}

// A pulse position as the record carries it: reduced to the ring for a ring
// axis, else its low 32 bits.
std::int32_t RecordPos(const TAxisStatusView& view, double fScale, std::int64_t nPulses) {
  if (view.bRingAxis != 0) return Fw_RingModulo(view.fRingRange, fScale, nPulses);
  // Going through unsigned keeps the low 32 bits: 4294967301 becomes 5.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(nPulses));
}

void FillMotion(std::uint16_t nAxis, const TAxisStatusView& view, TAxisPdoDat* pRec) {
  // An axis of 64 or above borrows record 0, only so that the table is not indexed past its end.
  const TServoAxis& ax = g_servoAxes[nAxis < SERVO_MAX_AXES ? nAxis : 0];
  const double fScale = ax.fPosScale;
  // Shaper and PID change the target after the engine has set its position, so the command is then
  // read back from the drive layer. Otherwise it is the engine's position in pulses, truncated:
  // 12.3456 units at scale 1000 give 12345.
  const bool bDriveForms = view.bShaped != 0 || AxisPid_IsEnabled(nAxis);
  const std::int64_t c = bDriveForms ? Servo_GetCommandPulses(nAxis, true) : Mot_TruncToInt64(view.fCmdPos * fScale);
  pRec->nCmdPos = RecordPos(view, fScale, c);
  pRec->nActPos = RecordPos(view, fScale, Servo_GetActualPulses(nAxis, true));
  if (view.bShaped != 0) {
    // The shaper and PID rates are taken without fVelScale; only the engine's velocity is in user
    // units.
    pRec->nCmdVel = Mot_TruncToInt32(view.fShaperVel);
  } else if (AxisPid_IsEnabled(nAxis)) {
    pRec->nCmdVel = Mot_TruncToInt32(g_axisPid[nAxis].fOutRate);
  } else {
    pRec->nCmdVel = Mot_TruncToInt32(view.fCmdVel * ax.fVelScale);
  }
  // Simulation mirrors the commanded velocity, so nCmdVel must be filled before this line.
  pRec->nActVel = Record_GetRunMode() == RUN_MODE_SIMULATION ? pRec->nCmdVel : Servo_GetActualVelocity(nAxis);
}

}  // namespace

bool Servo_CommandTargetPulses(std::uint16_t nAxis, double fPulses, std::int32_t* pnErr) {
  if (!CheckAxis(nAxis, pnErr)) return false;
  TServoAxis& ax = g_servoAxes[nAxis];
  double x = fPulses + ax.nOrigin;
  // Shaping comes before the PID, which then follows the shaped target and not the raw one.
  EcatHook_ShapeTarget(nAxis, &x);  // the input shaper's output while it is on
  if (AxisPid_IsEnabled(nAxis)) {
    AxisPid_Update(nAxis, x, static_cast<double>(Servo_GetMultiTurnActual(nAxis, true)));
    x = g_axisPid[nAxis].fOut;
  }
  const double fRange = static_cast<double>(SERVO_COUNTER_RANGE);
  double fTurns = 0.0;
  double fRaw = 0.0;
  // Trunc rounds toward zero, so positive targets are measured from the counter's minimum and
  // negative ones from its maximum. For x = 3000000000, x - min is 5147483648, which gives 1 turn
  // and a raw value of -1294967296.
  if (x > 0.0) {
    fTurns = std::trunc((x - ax.nCounterMin) / fRange);
    fRaw = std::trunc(x - ax.nCounterMin - fTurns * fRange + ax.nCounterMin);
  } else if (x < 0.0) {
    fTurns = std::trunc((x - ax.nCounterMax) / fRange);
    fRaw = std::trunc(x - ax.nCounterMax - fTurns * fRange + ax.nCounterMax);
  }
  // Targets beyond the turn counter's reach are held at its ends.
  constexpr double kTurnLimit = 2147483647.0;
  if (!(fTurns <= kTurnLimit && fTurns >= -kTurnLimit)) fTurns = fTurns > 0 ? kTurnLimit : -kTurnLimit;
  // The negated test also catches NaN, which an infinite x leaves here as infinity minus infinity.
  // Converting NaN or an out-of-range double to an integer is undefined.
  if (!(fRaw <= SERVO_COUNTER_MAX && fRaw >= SERVO_COUNTER_MIN)) fRaw = 0.0;
  ax.nCmdTurns = static_cast<std::int32_t>(fTurns);
  Servo_SetTargetPosition(nAxis, static_cast<std::int32_t>(fRaw));
  return true;
}

std::int64_t Servo_GetTargetPulses(std::uint16_t nAxis, bool bRelative, std::int32_t* pnErr) {
  if (!CheckAxis(nAxis, pnErr)) return 0;
  const TServoAxis& ax = g_servoAxes[nAxis];
  // Widened to 64 bits before multiplying. One turn and raw -1294967296 give back 3000000000.
  std::int64_t t = std::int64_t{ax.nCmdTurns} * SERVO_COUNTER_RANGE + Servo_GetTargetPosition(nAxis);
  if (bRelative) t -= ax.nOrigin;
  return t;
}

std::int64_t Servo_GetCommandPulses(std::uint16_t nAxis, bool bCompensate, std::int32_t* pnErr) {
  if (!CheckAxis(nAxis, pnErr)) return 0;
  const std::int64_t c = Servo_GetTargetPulses(nAxis, true) + g_servoAxes[nAxis].nCmdOffset;
  return bCompensate ? Comp_InversePulses(nAxis, c) : c;
}

double Servo_GetCommandUnits(std::uint16_t nAxis, bool bCompensate, std::int32_t* pnErr) {
  if (!CheckAxis(nAxis, pnErr)) return 0.0;
  const double c = static_cast<double>(Servo_GetCommandPulses(nAxis, bCompensate));
  const double fScale = g_servoAxes[nAxis].fPosScale;
  // A zero scale returns plain pulses instead of dividing by zero.
  return fScale != 0.0 ? c / fScale : c;
}

bool Servo_SetCommandPulses(std::uint16_t nAxis, std::int64_t nPulses, bool bCompensate, std::int32_t* pnErr) {
  if (!CheckAxis(nAxis, pnErr)) return false;
  const std::int64_t p = bCompensate ? Comp_ForwardPulses(nAxis, nPulses) : nPulses;
  // The offset comes off after compensation, mirroring Servo_GetCommandPulses. With nCmdOffset 100
  // and no compensation, 1100 is sent as 1000 and read back as 1100, unless shaper or PID alters
  // it.
  return Servo_CommandTargetPulses(nAxis, static_cast<double>(p - g_servoAxes[nAxis].nCmdOffset), pnErr);
}

std::uint16_t Servo_BuildStatusRecord(std::uint16_t nAxis, std::uint8_t* pBuffer) {
  std::uint16_t nSize = STATUS_RECORD_SIZES[0];
  const std::uint8_t nType = Servo_GetStatusRecordType(nAxis, &nSize);
  // Clears the whole buffer, not just the record, so no bytes of an earlier, longer record remain
  // behind a shorter one.
  std::memset(pBuffer, 0, AXIS_PDODAT_BUFFER);
  TAxisStatusView view{};
  EcatHook_GetAxisStatusView(nAxis, &view);
  TAxisPdoDat rec{};
  FillHead(nAxis, nType, view, &rec);
  FillMotion(nAxis, view, &rec);
  // The tests add up: type 3 also fills the torque and the first probe edge.
  if (nType >= 1) rec.nActTorq = Servo_GetActualTorque(nAxis);
  if (nType >= 2) rec.nProbe1Rise = Servo_GetTouchProbePos(nAxis, PROBE1_RISE);
  if (nType >= 3) {
    rec.nProbe1Fall = Servo_GetTouchProbePos(nAxis, PROBE1_FALL);
    rec.nProbe2Rise = Servo_GetTouchProbePos(nAxis, PROBE2_RISE);
    rec.nProbe2Fall = Servo_GetTouchProbePos(nAxis, PROBE2_FALL);
  }
  // Cutting the copy at nSize works because the struct is packed and its fields are in type order:
  // 26 bytes end right after nActTorq.
  std::memcpy(pBuffer, &rec, nSize);
  return nSize;
}
