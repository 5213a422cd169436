// The position-time commands of the emulated firmware (1000 to 1021).
//
// Each takes the channel at +0 (uint8); a channel of 8 or more is answered
// ERR_INVALID_GROUP. Every command finishes with CMDF_PASSED and the code of
// the position-time operation (PtStream.h), 0 on success; a request shorter
// than the fields the command reads is refused with ERR_INVALID_ARG. Answer
// fields extend the answer's data length to cover them.
//
// Threads: every command finishes on the requesting thread. Opening, closing
// and holding a channel take the application lock (they bind and release
// axes that the motion tick steps); the appends and the status reads take
// only the channel's own lock, which the motion tick takes for the same list.
#pragma once

#include <cstddef>
#include <cstdint>

struct PciCmd;

inline constexpr std::uint16_t CMD_PTM_BEGIN = 1000;
inline constexpr std::uint16_t CMD_PTM_END = 1001;
inline constexpr std::uint16_t CMD_PTM_SET_HOLD = 1002;
inline constexpr std::uint16_t CMD_PTM_ADD_ITEMS_PT = 1010;
inline constexpr std::uint16_t CMD_PTM_ADD_ITEM_PT = 1011;
inline constexpr std::uint16_t CMD_PTM_RUN_STATUS = 1020;
inline constexpr std::uint16_t CMD_PTM_RUN_STEP_INFO = 1021;

// The wire record of command 1010: a 32-bit header (bits 0-1 kind, 0 = PT
// item; bit 2 absolute; bits 3-6 n, the doubles that follow; bits 7-31 the
// time in 10 us units) and n doubles.
inline constexpr std::uint32_t PTREC_KIND_MASK = 0x3u;
inline constexpr std::uint32_t PTREC_ABSOLUTE = 0x4u;
inline constexpr std::uint32_t PTREC_COUNT_MASK = 0x78u;
inline constexpr int PTREC_COUNT_SHIFT = 3;
inline constexpr int PTREC_TIME_SHIFT = 7;
inline constexpr std::size_t PTREC_HEAD_SIZE = 4;
inline constexpr std::size_t PTREC_AREA_OFFSET = 4;

// +0 channel; +4 uint32 axes 0-31; +8 uint32 axes 32-63.
void DspCmd_PtmBegin(PciCmd* pItem, bool bFirst);
void DspCmd_PtmEnd(PciCmd* pItem, bool bFirst);
// +4 uint8 hold (non-zero) or resume (0); ERR_PTM_NOT_OPEN on a closed channel.
void DspCmd_PtmSetHold(PciCmd* pItem, bool bFirst);
// +1 uint8 number of records; +2 uint16 length of the record area; +4 the
// records. The whole area is checked first: it must lie inside the request,
// and every record must lie inside the area with a PT record carrying
// exactly one double per bound axis; otherwise ERR_INVALID_ARG and nothing is
// added. ERR_PTM_QUEUE_FULL, with nothing added, when the records would not
// fit the 1000-point queue. Else the code of the last record added.
void DspCmd_PtmAddItemsPT(PciCmd* pItem, bool bFirst);
// +2 uint8 absolute; +4 int32 time in 10 us; +8 one double per bound axis.
void DspCmd_PtmAddItemPT(PciCmd* pItem, bool bFirst);
// Answers +4 int32 status (0 closed, 1 hold, 2 nothing queued, 3 running,
// 4 finished), +8 started count, +12 remaining count.
void DspCmd_PtmRunStatus(PciCmd* pItem, bool bFirst);
// Answers +4 sequence and +8 state of the point that changed last.
void DspCmd_PtmRunStepInfo(PciCmd* pItem, bool bFirst);
