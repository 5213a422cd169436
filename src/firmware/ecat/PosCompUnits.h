// Position compensation in user units: the dispatch (2-D when enabled, else
// 1-D when enabled, else unchanged) that the motion tick and the position
// commands use. The pulse forms are in PosComp.h; this belongs with them once
// the compensation tables are built.
#pragma once

#include <cstdint>

double Comp_ForwardUnits(std::uint16_t nAxis, double fUnits);
double Comp_InverseUnits(std::uint16_t nAxis, double fUnits);
