// Command positions in user units.
#include "firmware/ecat/ServoPositionUnits.h"

#include "firmware/ecat/Cia402.h"
#include "firmware/ecat/EcatHooks.h"
#include "firmware/ecat/FwErrors.h"
#include "firmware/ecat/FwMath.h"
#include "firmware/ecat/PosComp.h"
#include "firmware/ecat/PosCompUnits.h"
#include "firmware/ecat/ServoAxis.h"
#include "firmware/ecat/ServoPosition.h"

// Turns positions in user units into pulse commands and keeps command and actual position in step.
// A unit position times fPosScale, truncated, is a pulse count: 1.5 units at scale 1001 give 1501.
// The other two routines work on the turn counters and offsets in g_servoAxes, one aligning the
// command with the actual position, the other renaming the current position. The range check comes
// first because nAxis indexes that array.
bool Servo_SetCommandUnits(std::uint16_t nAxis, double fUnits, bool bCompensate, std::int32_t* pnErr) {
  if (nAxis >= SERVO_MAX_AXES) {
    if (pnErr != nullptr) *pnErr = ERR_AXIS_NOT_MAPPED;
    return false;
  }
  const std::int64_t nPulses = Mot_TruncToInt64(fUnits * g_servoAxes[nAxis].fPosScale);
  return Servo_SetCommandPulses(nAxis, nPulses, bCompensate, pnErr);
}

namespace {

constexpr int kPosDemandTries = 3;

// Writes FW_OK up front, so callers touch pnErr again only on a later failure.
bool CheckAxis(std::uint16_t nAxis, std::int32_t* pnErr) {
  if (pnErr != nullptr) *pnErr = FW_OK;
  if (Servo_IsAxisMapped(nAxis)) return true;
  if (pnErr != nullptr) *pnErr = ERR_AXIS_NOT_MAPPED;
  return false;
}

std::int32_t SatInt32(std::int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(v);
}

}  // namespace

bool Servo_FeedActualToCommand(std::uint16_t nAxis, bool bUseDemand, std::int32_t* pnErr) {
  if (!CheckAxis(nAxis, pnErr)) return false;
  // Stays in use unless a demand read below succeeds; the axis record is written only after that.
  std::int64_t p = Servo_GetMultiTurnActual(nAxis, true);
  if (bUseDemand) {
    std::int32_t nErr = FW_OK;
    bool bRead = false;
    for (int i = 0; i < kPosDemandTries && !bRead; ++i) {
      const std::int32_t nDemand = Servo_ReadPosDemand(nAxis, &nErr);
      bRead = nErr == FW_OK;
      if (bRead) p = nDemand;
    }
    if (!bRead) {
      if (pnErr != nullptr) *pnErr = nErr;
      return false;
    }
  }
  TServoAxis& ax = g_servoAxes[nAxis];
  Servo_CommandTargetPulses(nAxis, static_cast<double>(p));
  ax.nCmdOffset = ax.nActOffset;
  // Adds the offset back to the relative position: 5000 pulses with offset 200 at scale 1000
  // become 5.2 units.
  const double fPulses = static_cast<double>(p + ax.nActOffset);
  // A zero scale would divide by zero, so pulses then pass as units.
  const double fUnits = ax.fPosScale != 0.0 ? fPulses / ax.fPosScale : fPulses;
  EcatHook_SetMotionPosition(nAxis, Comp_InverseUnits(nAxis, fUnits));
  return true;
}

bool Servo_RebasePosition(std::uint16_t nAxis, double fUnits, std::int32_t* pnErr) {
  if (!CheckAxis(nAxis, pnErr)) return false;
  TServoAxis& ax = g_servoAxes[nAxis];
  // Widened to 64 bits before subtracting, so extreme turn counters cannot overflow.
  const std::int64_t d = std::int64_t{ax.nActTurns} - ax.nCmdTurns;
  ax.nCmdTurns = 0;
  // Keeps a lead or lag of exactly one turn: actual 5 and command 4 become 1 and 0, while 7 and 4
  // become 0 and 0.
  ax.nActTurns = (d == 1 || d == -1) ? static_cast<std::int32_t>(d) : 0;
  const std::int64_t f = Comp_ForwardPulses(nAxis, Mot_TruncToInt64(fUnits * ax.fPosScale));
  // Read after the turn counters are reset, so the offset is worked out against their new values.
  const std::int64_t g = Servo_GetTargetPulses(nAxis, true);
  ax.nCmdOffset = SatInt32(f - g);
  ax.nActOffset = ax.nCmdOffset;
  return true;
}
