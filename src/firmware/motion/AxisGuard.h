// Axis guards: the permission checks before a move, the per-cycle limit
// guard, the error latch and the emergency-stop and collision-pair resets.
//
// So far this module holds the call sites the single-axis engine needs: the
// permission check allows every move, the per-cycle guard stops nothing, and
// the error latch stores the code and stops the axis. The limit inputs, the
// software limits, the drive-fault check, the emergency stops, the collision
// pairs and the error propagation to masters join here (the emergency-stop
// states themselves are read through MotGuard.h).
#pragma once

#include <cstdint>

// Permission of a position-mode axis to move in direction nDir (+1/-1; any
// other value skips the direction tests) at fPos. False with the stop mode and
// the refusal code when refused.
bool CheckMotionAllowedCsp(std::uint16_t nAxis, int nDir, double fPos, std::uint8_t nBypass,
                           std::uint8_t* pnStopMode, std::int32_t* pnErr);
// Latches the code in the axis record and, for a non-zero code, stops the axis.
void Sx_StopWithError(std::uint16_t nAxis, bool bImmediate, std::int32_t nCode);
// The per-cycle guard of a moving axis; true when it issued a stop.
bool Sx_CheckLimitsAndStop(std::uint16_t nAxis, int nDir, double fPos, int nUnused);
// Zero the hardware and software emergency-stop blocks.
void Hemg_Reset();
void Semg_Reset();
// Zero the limit value of the 16 collision-avoidance pairs.
void CollA_ClearLimits();
