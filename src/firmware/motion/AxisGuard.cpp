// Axis guards: the minimal forms the single-axis engine calls until the
// guards are built.
#include "firmware/motion/AxisGuard.h"

#include "firmware/ecat/FwErrors.h"
#include "firmware/motion/MotAxis.h"

bool CheckMotionAllowedCsp(std::uint16_t /*nAxis*/, int /*nDir*/, double /*fPos*/, std::uint8_t /*nBypass*/,
                           std::uint8_t* pnStopMode, std::int32_t* pnErr) {
  if (pnStopMode != nullptr) *pnStopMode = 0;
  if (pnErr != nullptr) *pnErr = FW_OK;
  return true;
}

void Sx_StopWithError(std::uint16_t nAxis, bool bImmediate, std::int32_t nCode) {
  TMotAxis* pAxis = MotAxis_Get(nAxis);
  if (pAxis == nullptr) return;
  pAxis->nLatchedErr = nCode;
  if (nCode != 0) Sx_StopAxis(nAxis, bImmediate, 2);
}

bool Sx_CheckLimitsAndStop(std::uint16_t /*nAxis*/, int /*nDir*/, double /*fPos*/, int /*nUnused*/) { return false; }

void Hemg_Reset() {}

void Semg_Reset() {}

void CollA_ClearLimits() {}
