// Position compensation in user units.
#include "firmware/ecat/PosCompUnits.h"

#include "firmware/ecat/FwMath.h"
#include "firmware/ecat/PosComp.h"

namespace {

// The 1-D table holds pulses, so units are scaled, truncated to whole pulses, looked up and scaled
// back. With 1000 pulses per unit and entries (100, 103) and (200, 207), 0.15 becomes 0.155.
double Through1D(std::uint16_t nAxis, double fUnits, std::int32_t (*pfn)(std::uint16_t, std::int32_t)) {
  const double k = g_servoAxes[nAxis].fPosScale;
  const double r = static_cast<double>(pfn(nAxis, Mot_TruncToInt32(fUnits * k)));
  return k != 0.0 ? r / k : r;
}

}  // namespace

double Comp_ForwardUnits(std::uint16_t nAxis, double fUnits) {
  if (nAxis >= SERVO_MAX_AXES) return fUnits;
  const TServoAxis& ax = g_servoAxes[nAxis];
  // Grid cells are already in user units, so this path needs no scaling and loses no fraction.
  if (ax.bComp2DEnabled != 0) return Comp2D_Forward(nAxis, fUnits);
  if (ax.bComp1DEnabled != 0) return Through1D(nAxis, fUnits, &Comp1D_Forward);
  return fUnits;
}

double Comp_InverseUnits(std::uint16_t nAxis, double fUnits) {
  if (nAxis >= SERVO_MAX_AXES) return fUnits;
  const TServoAxis& ax = g_servoAxes[nAxis];
  if (ax.bComp2DEnabled != 0) return Comp2D_Inverse(nAxis, fUnits);
  if (ax.bComp1DEnabled != 0) return Through1D(nAxis, fUnits, &Comp1D_Inverse);
  return fUnits;
}
