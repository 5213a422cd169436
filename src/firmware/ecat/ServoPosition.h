// Axis positions between the motion engine's user units and the drive's
// 32-bit position counter, and the per-axis status records of the input image.
//
// So far this module holds the command-position core that the drive layer's
// mode switch needs (target and command pulses with the counter-turn split)
// and the status-record builder that the publish step calls; the input
// shaper and PID stages of the output path, the feed-back and rebase
// operations, the drive state word and the automatic alarm reset join here.
#pragma once

#include <cstdint>

// The counter range (nCounterMax - nCounterMin + 1) of the emulated drives.
inline constexpr std::int64_t SERVO_COUNTER_RANGE = 4294967296LL;

// Commands a target of x pulses (x + nOrigin split into counter turns and the
// raw 607Ah value). True for a good axis; an unmapped 607Ah is ignored.
bool Servo_CommandTargetPulses(std::uint16_t nAxis, double fPulses, std::int32_t* pnErr = nullptr);
// T = nCmdTurns x 2^32 + raw target, minus nOrigin when bRelative.
std::int64_t Servo_GetTargetPulses(std::uint16_t nAxis, bool bRelative, std::int32_t* pnErr = nullptr);
// C = relative T + nCmdOffset, through the inverse compensation when bCompensate.
std::int64_t Servo_GetCommandPulses(std::uint16_t nAxis, bool bCompensate, std::int32_t* pnErr = nullptr);
double Servo_GetCommandUnits(std::uint16_t nAxis, bool bCompensate, std::int32_t* pnErr = nullptr);
// Commands C = nPulses (through the forward compensation when bCompensate).
bool Servo_SetCommandPulses(std::uint16_t nAxis, std::int64_t nPulses, bool bCompensate,
                            std::int32_t* pnErr = nullptr);

// Fills the axis's status record into pBuffer (at least 64 bytes) and returns
// its size: 24, 26, 30 or 42 by the record type (Servo_GetStatusRecordType).
std::uint16_t Servo_BuildStatusRecord(std::uint16_t nAxis, std::uint8_t* pBuffer);
