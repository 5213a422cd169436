// Command positions and status records of the drive layer.
#include "firmware/ecat/ServoPosition.h"

#include <cmath>
#include <cstring>

#include "firmware/ecat/AxisPid.h"
#include "firmware/ecat/Cia402.h"
#include "firmware/ecat/EcatHooks.h"
#include "firmware/ecat/FwErrors.h"
#include "firmware/ecat/PdoImage.h"
#include "firmware/ecat/PosComp.h"
#include "firmware/ecat/ServoAxis.h"

namespace {

bool CheckAxis(std::uint16_t nAxis, std::int32_t* pnErr) {
  if (pnErr != nullptr) *pnErr = FW_OK;
  if (!Servo_IsAxisMapped(nAxis)) {
    if (pnErr != nullptr) *pnErr = ERR_AXIS_NOT_MAPPED;
    return false;
  }
  return true;
}

}  // namespace

bool Servo_CommandTargetPulses(std::uint16_t nAxis, double fPulses, std::int32_t* pnErr) {
  if (!CheckAxis(nAxis, pnErr)) return false;
  TServoAxis& ax = g_servoAxes[nAxis];
  double x = fPulses + ax.nOrigin;
  EcatHook_ShapeTarget(nAxis, &x);  // the input shaper's output while it is on
  if (AxisPid_IsEnabled(nAxis)) {
    AxisPid_Update(nAxis, x, static_cast<double>(Servo_GetMultiTurnActual(nAxis, true)));
    x = g_axisPid[nAxis].fOut;
  }
  const double fRange = static_cast<double>(SERVO_COUNTER_RANGE);
  double fTurns = 0.0;
  double fRaw = 0.0;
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
  if (!(fRaw <= SERVO_COUNTER_MAX && fRaw >= SERVO_COUNTER_MIN)) fRaw = 0.0;
  ax.nCmdTurns = static_cast<std::int32_t>(fTurns);
  Servo_SetTargetPosition(nAxis, static_cast<std::int32_t>(fRaw));
  return true;
}

std::int64_t Servo_GetTargetPulses(std::uint16_t nAxis, bool bRelative, std::int32_t* pnErr) {
  if (!CheckAxis(nAxis, pnErr)) return 0;
  const TServoAxis& ax = g_servoAxes[nAxis];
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
  return fScale != 0.0 ? c / fScale : c;
}

bool Servo_SetCommandPulses(std::uint16_t nAxis, std::int64_t nPulses, bool bCompensate, std::int32_t* pnErr) {
  if (!CheckAxis(nAxis, pnErr)) return false;
  const std::int64_t p = bCompensate ? Comp_ForwardPulses(nAxis, nPulses) : nPulses;
  return Servo_CommandTargetPulses(nAxis, static_cast<double>(p - g_servoAxes[nAxis].nCmdOffset), pnErr);
}

std::uint16_t Servo_BuildStatusRecord(std::uint16_t nAxis, std::uint8_t* pBuffer) {
  std::uint16_t nSize = STATUS_RECORD_SIZES[0];
  const std::uint8_t nType = Servo_GetStatusRecordType(nAxis, &nSize);
  std::memset(pBuffer, 0, AXIS_PDODAT_BUFFER);
  pBuffer[0] = nType;  // wTypeFlags, bits 0-7
  return nSize;
}
