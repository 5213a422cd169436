// Command positions in user units.
#include "firmware/ServoPositionUnits.h"

#include "firmware/FwErrors.h"
#include "firmware/ServoAxis.h"
#include "firmware/ServoPosition.h"
#include "firmware/SpdPatt.h"

// Scales user units to whole pulses with the axis's fPosScale and leaves the rest to
// Servo_SetCommandPulses; at a scale of 1000, 1.5 units become 1500 pulses.
bool Servo_SetCommandUnits(std::uint16_t nAxis, double fUnits, bool bCompensate, std::int32_t* pnErr) {
  // Must precede the scale lookup, since nAxis indexes g_servoAxes directly.
  if (nAxis >= SERVO_MAX_AXES) {
    if (pnErr != nullptr) *pnErr = ERR_AXIS_NOT_MAPPED;
    return false;
  }
  const std::int64_t nPulses = Mot_TruncToInt64(fUnits * g_servoAxes[nAxis].fPosScale);
  return Servo_SetCommandPulses(nAxis, nPulses, bCompensate, pnErr);
}

bool Servo_FeedActualToCommand(std::uint16_t /*nAxis*/, bool /*bUseDemand*/, std::int32_t* pnErr) {
  // The error slot is optional, so null is accepted.
  if (pnErr != nullptr) *pnErr = FW_OK;
  return true;
}
