// Axis command positions in user units, and the feed-back of the actual
// position into the command, as the motion tick uses them. The pulse forms
// are in ServoPosition.h; these belong with them.
#pragma once

#include <cstdint>

// Servo_SetCommandPulses with fUnits x fPosScale pulses (truncated).
bool Servo_SetCommandUnits(std::uint16_t nAxis, double fUnits, bool bCompensate, std::int32_t* pnErr = nullptr);
// Makes the command position equal the actual position (cyclic velocity and
// torque modes, servo switching): the target takes the relative multi-turn
// actual (or, with bUseDemand, the drive's position demand, tried three
// times), the command offset the actual offset, and the motion engine's
// command position follows through the inverse compensation.
// Callers run inside the motion tick or under the application lock, so the
// tick never meets the offsets half changed.
bool Servo_FeedActualToCommand(std::uint16_t nAxis, bool bUseDemand, std::int32_t* pnErr = nullptr);
// Gives the axis the position fUnits without moving it: the command turns
// are dropped, the command offset makes the command pulses trunc(fUnits x
// fPosScale) (forward-compensated), and the actual offset follows it (the
// emulated servo is always on). Same callers' rule as above.
bool Servo_RebasePosition(std::uint16_t nAxis, double fUnits, std::int32_t* pnErr = nullptr);
