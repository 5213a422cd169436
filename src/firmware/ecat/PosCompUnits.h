// Position compensation in user units: the dispatch (2-D when enabled, else
// 1-D when enabled, else unchanged) that the motion tick and the position
// commands use. The tables and the pulse forms are in PosComp.h.
#pragma once

#include <cstdint>

// With 1-D compensation the units pass through 32-bit pulses (x fPosScale,
// truncated) and are divided back (not divided when the scale is 0).
double Comp_ForwardUnits(std::uint16_t nAxis, double fUnits);
double Comp_InverseUnits(std::uint16_t nAxis, double fUnits);
