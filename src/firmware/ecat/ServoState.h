// The drive state word of each axis and the automatic alarm reset.
//
// nStateWord (TServoAxis): bit 0 a state change waits to be taken, bits 1-4
// the state code, bits 5-8 the drive's EtherCAT state (1 INIT, 2
// PRE-OPERATIONAL, 4 SAFE-OPERATIONAL, 8 OPERATIONAL), bit 9 an automatic
// alarm reset is pending. A state change re-initialises the drive's outputs;
// once taken, a drive that shows a fault while operational gets an alarm
// reset posted (through the hook that the command room installs) after more
// than ten firmware ticks, when its Mio word allows it (bit 11).
//
// The emulated network reports no state changes and the cycle does not run
// the reset, so at run time the state word stays 0 and the servo-on and
// alarm-reset commands answer that the drive is not ready; the operations are
// complete for a network that reports its drives' states.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t STATE_CHANGE_WAITING = 0x1u;
inline constexpr std::uint32_t STATE_CODE_MASK = 0x1Eu;
inline constexpr int STATE_CODE_SHIFT = 1;
inline constexpr std::uint32_t STATE_ECAT_MASK = 0x1E0u;
inline constexpr int STATE_ECAT_SHIFT = 5;
inline constexpr std::uint32_t STATE_RESET_PENDING = 0x200u;
inline constexpr std::uint32_t ECAT_STATE_INIT = 1;
inline constexpr std::uint32_t ECAT_STATE_OPERATIONAL = 8;
// Firmware ticks a taken state change waits before the reset is posted.
inline constexpr std::uint32_t AUTO_RESET_DELAY_TICKS = 10;

// The drive's EtherCAT state from the state word (0 for a bad axis).
std::uint32_t Servo_GetEcatState(std::uint16_t nAxis);

// Installs the poster of the internal alarm-reset command (null: none).
void Servo_SetAlarmResetPoster(bool (*pfnPost)(std::uint16_t nAxis));

// A drive state change: outputs re-initialised with the raw target
// trunc(command position) - nCmdOffset, the code and state stored with the
// waiting bit; code 0 in INIT also drops the actual turns and the motion
// record's alarm bit 9.
void Servo_SetAxisState(std::uint16_t nAxis, std::uint8_t nCode, std::uint8_t nEcatState);
// Takes a waiting state change and runs the automatic alarm reset.
void Servo_CheckAutoAlarmReset(std::uint16_t nAxis);
// Servo_CheckAutoAlarmReset for every active, mapped axis.
void Servo_AutoAlarmResetAll();
