// The tuning commands of the emulated firmware: the input shaper (1070,
// 1071) and the PID stage (1075, 1076) of an axis.
//
// The axis is at +0 (uint16 for 1070 and 1075, uint8 for 1071 and 1076); an
// axis of 64 or more or one whose drive record is not mapped is answered
// ERR_AXIS_NOT_MAPPED. A request shorter than the fields the command reads is
// refused with ERR_INVALID_ARG. None finishes with CMDF_PASSED. Every path
// past the axis test clears the axis's latched error after its work.
//
// Threads: the commands finish on the requesting thread with the application
// lock held, so the cycle never steps a shaper whose record or delay line is
// being changed. The PID commands are refused while the servo is on, which
// the emulated drives always report.
#pragma once

#include <cstdint>

struct PciCmd;

inline constexpr std::uint16_t CMD_ZVIS_ENABLE = 1070;
inline constexpr std::uint16_t CMD_ZVIS_PARAM = 1071;
inline constexpr std::uint16_t CMD_AXIS_PID_ENABLE = 1075;
inline constexpr std::uint16_t CMD_AXIS_PID_GAINS = 1076;

// +2 uint8 selector (0 set, other get); +3 uint8 enable. Get answers +3 = the
// enable byte. Set: ERR_AXIS_BUSY while the axis moves; ERR_ALLOC_FAILED when
// no delay line can be allocated.
void DspCmd_ZvisEnable(PciCmd* pItem, bool bFirst);
// +2 uint8 selector; +4 uint16 type (0 ZV, 1 ZVD, 2 ZVDD; another keeps the
// type); +6 double frequency in Hz; +14 double damping. Get answers the three
// fields. Set: ERR_AXIS_BUSY while the axis moves; ERR_INVALID_ARG for a
// damping of 1 or more or a value that is not a number (nothing changes).
void DspCmd_ZvisParam(PciCmd* pItem, bool bFirst);
// +2 uint8 enable; ERR_SERVO_ON while the servo is on.
void DspCmd_AxisPidEnable(PciCmd* pItem, bool bFirst);
// +2 uint16 form (low byte); +4, +12, +20 doubles P, I, D; ERR_SERVO_ON while the servo is on.
void DspCmd_AxisPidGains(PciCmd* pItem, bool bFirst);
