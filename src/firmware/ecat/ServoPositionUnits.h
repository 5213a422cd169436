// Axis command positions in user units, and the feed-back of the actual
// position into the command, as the motion tick uses them. The pulse forms
// are in ServoPosition.h; these belong with them.
#pragma once

#include <cstdint>

// Servo_SetCommandPulses with fUnits x fPosScale pulses (truncated).
bool Servo_SetCommandUnits(std::uint16_t nAxis, double fUnits, bool bCompensate, std::int32_t* pnErr = nullptr);
// Makes the command position equal the actual position (cyclic velocity and
// torque modes, servo switching). Does nothing yet.
bool Servo_FeedActualToCommand(std::uint16_t nAxis, bool bUseDemand, std::int32_t* pnErr = nullptr);
