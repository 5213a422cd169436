// The master/slave following commands of the emulated firmware (350 to 353).
//
// The slave axis is at +0 (uint16); an axis of 64 or more or one whose drive
// record is not mapped is answered ERR_AXIS_NOT_MAPPED, a request shorter
// than the fields the command reads ERR_INVALID_ARG. The result is the
// following engine's code (MsFollow.h); 352 and 353 finish with CMDF_PASSED.
//
// Threads: the commands finish on the requesting thread with the application
// lock held.
#pragma once

#include <cstdint>

struct PciCmd;

inline constexpr std::uint16_t CMD_MS_SET_SLAVE_ENV = 350;
inline constexpr std::uint16_t CMD_MS_GET_SLAVE_ENV = 351;
inline constexpr std::uint16_t CMD_MS_START_SLAVE = 352;
inline constexpr std::uint16_t CMD_MS_STOP_SLAVE = 353;

// +4 uint16 master axis; +8 float gear ratio. The latched error is cleared first.
void DspCmd_MsSetSlaveEnv(PciCmd* pItem, bool bFirst);
// Answers +4 uint32 master axis and +8 float gear ratio.
void DspCmd_MsGetSlaveEnv(PciCmd* pItem, bool bFirst);
// The latched error is cleared, then the axis follows its master.
void DspCmd_MsStartSlave(PciCmd* pItem, bool bFirst);
void DspCmd_MsStopSlave(PciCmd* pItem, bool bFirst);
