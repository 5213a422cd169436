// The axis motion commands of the emulated firmware.
//
// With these device commands a client switches the emulated drives on and
// off, resets drive alarms, starts, overrides and stops single-axis and
// multi-axis motion, sets an axis's position and reads positions and the
// drive's displayed mode.
//
// Servo on and alarm reset are step machines that advance once per
// background pass while they watch the drive's statusword. The emulated
// drives never change their state word by themselves (there is no drive
// model), so on an axis whose drive-layer state is not operational both are
// answered ERR_SERVO_NOT_READY, as after start-up.
//
// Axis test, as for the parameter commands: an axis of 64 or above or one
// the axis map did not place answers ERR_AXIS_NOT_MAPPED; a queued command
// makes the test again on its background pass. Unless stated a handler
// clears the axis's latched error before it calls the motion engine and
// finishes with the engine's code and CMDF_PASSED.
//
// Hardening: a request too short for what the command reads is refused with
// ERR_INVALID_ARG; so are distances and positions that are not finite, a
// working pattern (the axis's default pattern with its speed ratio) whose
// working velocity is not above 0 or whose other rates are negative or not
// finite, and a multi-axis start whose values for the selected axes do not
// all lie inside the bytes that arrived. Such requests start nothing.
//
// Threads: every handler that touches an axis does so under the application
// lock: the immediate ones (160, 166, 167, 168, 169, servo off) take it on the
// client's thread, the queued ones (Q) do their work on the background pass,
// which holds it.
#pragma once

struct PciCmd;

void DspCmd_ServoOnOff(PciCmd* pItem, bool bFirst);        // 130: +0 u16 axis, +2 u8 on; on: Q
void DspCmd_AlarmReset(PciCmd* pItem, bool bFirst);        // 132: +0 u8 axis; Q while a fault or warning shows
void DspCmd_NoOp136(PciCmd* pItem, bool bFirst);           // 136: +0 u8 axis; Q
void DspCmd_VMoveStart(PciCmd* pItem, bool bFirst);        // 160: +4 i16 direction
void DspCmd_MoveStart(PciCmd* pItem, bool bFirst);         // 161: +4 double distance; Q
void DspCmd_MoveToStart(PciCmd* pItem, bool bFirst);       // 162: +4 double position; Q
void DspCmd_OverrideSpeed(PciCmd* pItem, bool bFirst);     // 163; Q
void DspCmd_OverrideSpeedB(PciCmd* pItem, bool bFirst);    // 945: as 163
void DspCmd_OverrideMove(PciCmd* pItem, bool bFirst);      // 164: +4 double; answer +12 u8 failed; Q
void DspCmd_OverrideMoveTo(PciCmd* pItem, bool bFirst);    // 165: +4 double; answer +12 u8 failed; Q
void DspCmd_Stop(PciCmd* pItem, bool bFirst);              // 166: +1 u8 decelerate
void DspCmd_SetPosition(PciCmd* pItem, bool bFirst);       // 167: +0 u16 axis, +4 i32 pulses
void DspCmd_GetPosition(PciCmd* pItem, bool bFirst);       // 168: +0 u16 axis, +2 u16 selector, answer +4 i32
void DspCmd_GetModeDisplay(PciCmd* pItem, bool bFirst);    // 169: answer +2 i8; no P
void DspCmd_MultiVMoveStart(PciCmd* pItem, bool bFirst);   // 200: +0, +4 masks, +8, +12 direction masks; Q
void DspCmd_MultiMoveStart(PciCmd* pItem, bool bFirst);    // 201: masks, +8 one double per axis; Q
void DspCmd_MultiMoveToStart(PciCmd* pItem, bool bFirst);  // 202: masks, +8 one double per axis; Q
void DspCmd_MultiStop(PciCmd* pItem, bool bFirst);         // 203: masks, +8 u8 decelerate; Q
