// The axis parameter commands of the emulated firmware.
//
// With these device commands a client sets and reads the per-axis
// configuration of the motion engine: Mio properties, the default speed
// pattern and its S-curve share, the start condition, the position and
// velocity scales, the speed ratio, the minimum ramp times, the software
// in-position check, the ring axis, the drive's mode of operation, the
// software limits and the speed change on a digital input. None of them
// moves an axis.
//
// Every handler is immediate (finished on the requesting client's thread).
// The axis number is the first payload field (uint8, or uint16 where noted);
// an axis of 64 or above or one the axis map did not place answers
// ERR_AXIS_NOT_MAPPED and changes nothing. Set/get commands carry a selector
// byte (0 sets from the payload, any other value reads into it). The answer is
// the payload as the handler left it with the request's DataLen; the result is
// 0 unless stated, CMDF_PASSED only where stated (P).
//
// Hardening: a request too short for the fields the command reads or answers
// is refused with ERR_INVALID_ARG, and so is a set whose double or float is
// not a finite number; nothing is stored then.
//
// Locking: every handler works under the application lock (CmdSupport.h).
// The single-field setters would not need it for the cycle's sake, but one
// rule for all keeps a set of several fields (pattern, limits) from reaching
// the tick half done.
#pragma once

struct PciCmd;

void DspCmd_SetMioProp(PciCmd* pItem, bool bFirst);          // 100: +0 u16 axis, +2 u16 code, +4 u32 value
void DspCmd_GetMioProp(PciCmd* pItem, bool bFirst);          // 101: answer +4 u32; result Mio_GetProp's code
void DspCmd_SetSpeedPattern(PciCmd* pItem, bool bFirst);     // 102: +2 u16 mode, +4..+36 five doubles
void DspCmd_GetSpeedPattern(PciCmd* pItem, bool bFirst);     // 103
void DspCmd_SetJerkRatio(PciCmd* pItem, bool bFirst);        // 104: +4 float
void DspCmd_GetJerkRatio(PciCmd* pItem, bool bFirst);        // 105
void DspCmd_SetStartCondEnv(PciCmd* pItem, bool bFirst);     // 108: +2 ref axis, +4 type, +6 cmp, +8 double; P
void DspCmd_GetStartCondEnv(PciCmd* pItem, bool bFirst);     // 109
void DspCmd_SetStartCondEnable(PciCmd* pItem, bool bFirst);  // 110: +2 enable, +3 one-shot; P
void DspCmd_GetStartCondEnable(PciCmd* pItem, bool bFirst);  // 111
void DspCmd_SetUnitDist(PciCmd* pItem, bool bFirst);         // 112: +0 u16 axis, +4 double; busy check
void DspCmd_GetUnitDist(PciCmd* pItem, bool bFirst);         // 113
void DspCmd_SetUnitSpeed(PciCmd* pItem, bool bFirst);        // 114: +0 u16 axis, +4 double; busy check
void DspCmd_GetUnitSpeed(PciCmd* pItem, bool bFirst);        // 115
void DspCmd_SpeedRatio(PciCmd* pItem, bool bFirst);          // 120: +2 sel, +4 float; P when set
void DspCmd_MinAccDecTime(PciCmd* pItem, bool bFirst);       // 121: +2 sel, +4 float, +8 float, +12 double; P when set
void DspCmd_InPosCheck(PciCmd* pItem, bool bFirst);          // 122: +2 sel, +3 on, +4 double width
void DspCmd_RingEnable(PciCmd* pItem, bool bFirst);          // 680: +2 sel, +3 u8
void DspCmd_RingRange(PciCmd* pItem, bool bFirst);           // 681: +2 sel, +4 double
void DspCmd_RingDirMode(PciCmd* pItem, bool bFirst);         // 682: +2 sel, +3 u8
void DspCmd_DriveMode(PciCmd* pItem, bool bFirst);           // 690: +1 sel, +2 u8 mode; result Servo_SetOpMode's code
void DspCmd_SoftLimit(PciCmd* pItem, bool bFirst);           // 697: +1 sel, +2 enable, +3 stop mode, +4, +12 doubles
void DspCmd_SxSdInputEnv(PciCmd* pItem, bool bFirst);        // 940: +2 sel, +3 invert, +4 u32 input, +8 u32 filter
void DspCmd_SxSdSpeed(PciCmd* pItem, bool bFirst);           // 941: +2 sel, +4 double
void DspCmd_SxSdLatch(PciCmd* pItem, bool bFirst);           // 942: +2 sel, +3 source, +4 double offset
void DspCmd_SxSdKeep(PciCmd* pItem, bool bFirst);            // 943: +2 sel, +3 u8
void DspCmd_SxSdEnable(PciCmd* pItem, bool bFirst);          // 944: +2 sel, +3 u8
