// Command positions in user units.
#include "firmware/ecat/ServoPositionUnits.h"

#include "firmware/ecat/FwErrors.h"
#include "firmware/ecat/FwMath.h"
#include "firmware/ecat/ServoAxis.h"
#include "firmware/ecat/ServoPosition.h"

bool Servo_SetCommandUnits(std::uint16_t nAxis, double fUnits, bool bCompensate, std::int32_t* pnErr) {
  if (nAxis >= SERVO_MAX_AXES) {
    if (pnErr != nullptr) *pnErr = ERR_AXIS_NOT_MAPPED;
    return false;
  }
  const std::int64_t nPulses = Mot_TruncToInt64(fUnits * g_servoAxes[nAxis].fPosScale);
  return Servo_SetCommandPulses(nAxis, nPulses, bCompensate, pnErr);
}

bool Servo_FeedActualToCommand(std::uint16_t /*nAxis*/, bool /*bUseDemand*/, std::int32_t* pnErr) {
  if (pnErr != nullptr) *pnErr = FW_OK;
  return true;
}
