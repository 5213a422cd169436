// Position compensation (1-D tables and 2-D grids) of the drive layer.
//
// So far this module holds the two dispatch routines on pulses that the
// position reads and the command path use. Nothing fills or enables a
// compensation, so both pass their value through.
#pragma once

#include <cstdint>

std::int64_t Comp_ForwardPulses(std::uint16_t nAxis, std::int64_t nPulses);
std::int64_t Comp_InversePulses(std::uint16_t nAxis, std::int64_t nPulses);
