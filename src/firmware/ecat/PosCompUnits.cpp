// Compensation in units: nothing enables a compensation yet, so both pass
// their value through.
#include "firmware/ecat/PosCompUnits.h"

double Comp_ForwardUnits(std::uint16_t /*nAxis*/, double fUnits) { return fUnits; }

double Comp_InverseUnits(std::uint16_t /*nAxis*/, double fUnits) { return fUnits; }
