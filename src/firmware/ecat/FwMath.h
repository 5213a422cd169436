// Saturating conversions of the firmware's arithmetic, shared by the drive
// layer and the motion engine.
#pragma once

#include <cstdint>

// Integer part (toward zero) of x, held within the 32-bit range; 0 for NaN.
std::int32_t Mot_TruncToInt32(double x);
// The same within the 64-bit range.
std::int64_t Mot_TruncToInt64(double x);
// x + 0.5 for x >= 0, x - 0.5 otherwise: the caller truncates, which rounds
// half away from zero.
double RoundHalfAway(double x);
