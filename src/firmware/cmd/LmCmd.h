// The list-motion commands of the emulated firmware (620 to 672).
//
// Each takes the channel at +0 (uint8); a channel of 8 or more is answered
// ERR_INVALID_GROUP. Every command finishes with CMDF_PASSED and the code of
// the list-motion operation (ListMotion.h), 0 on success; a request shorter
// than the fields the command reads is refused with ERR_INVALID_ARG.
// Answer fields extend the answer's data length to cover them.
//
// Threads: the commands finish on the requesting thread with the application
// lock held (CmdSupport.h), so the motion tick never sees a channel half
// changed. The two step commands (670, 672) are listed by the first dispatch
// and add their step on the background pass (MainTaskThread, same lock).
#pragma once

#include <cstdint>

struct PciCmd;

inline constexpr std::uint16_t CMD_LM_BEGIN = 620;
inline constexpr std::uint16_t CMD_LM_END = 621;
inline constexpr std::uint16_t CMD_LM_RUN = 622;
inline constexpr std::uint16_t CMD_LM_STOP = 623;
inline constexpr std::uint16_t CMD_LM_CLEAR_QUEUE = 624;
inline constexpr std::uint16_t CMD_LM_SPEED_RATIO = 625;
inline constexpr std::uint16_t CMD_LM_STEP_ID = 640;
inline constexpr std::uint16_t CMD_LM_STEP_PARAM = 641;
inline constexpr std::uint16_t CMD_LM_RUN_STATE = 660;
inline constexpr std::uint16_t CMD_LM_REM_STEP_COUNT = 661;
inline constexpr std::uint16_t CMD_LM_RUN_STEP_INFO = 662;
inline constexpr std::uint16_t CMD_LM_RUN_STEP_PARAM = 663;
inline constexpr std::uint16_t CMD_LM_ADD_DELAY = 670;
inline constexpr std::uint16_t CMD_LM_ADD_OUTPUT = 672;

// +0 channel; +4 uint32 axes 0-31; +8 uint32 axes 32-63.
void DspCmd_LmBegin(PciCmd* pItem, bool bFirst);
void DspCmd_LmEnd(PciCmd* pItem, bool bFirst);
// ERR_LM_NOT_BEGUN on an idle channel.
void DspCmd_LmRun(PciCmd* pItem, bool bFirst);
// +2 uint8 stop after the running step (non-zero); +4 int32 deceleration time in ms.
void DspCmd_LmStop(PciCmd* pItem, bool bFirst);
void DspCmd_LmClearQueue(PciCmd* pItem, bool bFirst);
// +4 float; ERR_INVALID_ARG for 0, a negative ratio or one that is not a number.
void DspCmd_LmSpeedRatio(PciCmd* pItem, bool bFirst);
// +2 uint16 selector (0 set, other get); +4 int32 step id.
void DspCmd_LmStepId(PciCmd* pItem, bool bFirst);
// +2 uint16 selector; +4 int32, +8 int32 step parameters.
void DspCmd_LmStepParam(PciCmd* pItem, bool bFirst);
// Answers +4 int32 channel state.
void DspCmd_LmRunState(PciCmd* pItem, bool bFirst);
// Answers +4 int32 number of queued steps.
void DspCmd_LmRemStepCount(PciCmd* pItem, bool bFirst);
// Answers +4 sequence, +8 step id, +12 state of the step that changed last.
void DspCmd_LmRunStepInfo(PciCmd* pItem, bool bFirst);
// Answers +4 and +8, the parameters of the step that changed last.
void DspCmd_LmRunStepParam(PciCmd* pItem, bool bFirst);
// +4 int32 delay in ms (a negative delay is refused with ERR_INVALID_ARG).
void DspCmd_LmAddDelay(PciCmd* pItem, bool bFirst);
// +4 uint32 kept word; +8 uint32 output LogBitAddr; +12 int32 pulse time in ms
// (0: no pulse, negative refused with ERR_INVALID_ARG); +16 uint8 value.
void DspCmd_LmAddOutput(PciCmd* pItem, bool bFirst);
