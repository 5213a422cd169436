// Axis guards and emergency stops.
//
// So far this module answers the two emergency-stop states that the motion
// block header of the input image reports; the hardware and software
// emergency-stop blocks, the limit guards and the collision pairs join here.
#pragma once

#include <cstdint>

// Filtered state of the hardware emergency stop (1 = active).
std::uint8_t Hemg_GetState();
// Active byte of the software emergency stop (1 = active).
std::uint8_t Semg_GetActive();
