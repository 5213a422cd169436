// DaemonCmdHeader: the 16-byte header of one device command.
//
// It travels unchanged on the library wire (after DevId, message type 500 and
// DspIdx), on the master wire (after DspIdx) and as the first 16 bytes of the
// emulation's command item PciCmd (firmware/DspCmd.h). Little-endian, packed by
// construction (every field is naturally aligned).
//
// A plain record: it carries no lock. Whoever owns the buffer it lives in
// guards it.
#pragma once

#include <cstddef>
#include <cstdint>

struct DaemonCmdHeader {
  std::uint32_t CtrlWord;   // bits 0-15 flags (CMDF_*), bits 16-31 object index
  std::uint16_t CmdIdx;     // command number, stamped by the daemon
  std::uint16_t CmdId;      // command id
  std::uint16_t TimeoutMs;  // milliseconds a queued command may stay unfinished (emulation)
  std::uint16_t DataLen;    // bytes of data that follow
  std::int32_t Result;      // 0 or a negative error code in an answer
};

static_assert(sizeof(DaemonCmdHeader) == 16);
static_assert(offsetof(DaemonCmdHeader, CtrlWord) == 0);
static_assert(offsetof(DaemonCmdHeader, CmdIdx) == 4);
static_assert(offsetof(DaemonCmdHeader, CmdId) == 6);
static_assert(offsetof(DaemonCmdHeader, TimeoutMs) == 8);
static_assert(offsetof(DaemonCmdHeader, DataLen) == 10);
static_assert(offsetof(DaemonCmdHeader, Result) == 12);

// Flags of the control word (bits 0-15).
inline constexpr std::uint32_t CMDF_SYNC = 0x2;      // came from a client through DspCmd_ExecuteSync
inline constexpr std::uint32_t CMDF_DONE = 0x4;      // answer finished; may be mirrored into the record
inline constexpr std::uint32_t CMDF_ONEWAY = 0x10;   // one-way command ("FF1"): no answer awaited
inline constexpr std::uint32_t CMDF_NOMIRROR = 0x20; // do not mirror the answer
inline constexpr std::uint32_t CMDF_PASSED = 0x40;   // the handler acted; the result is the action's
inline constexpr std::uint32_t CMDF_KEEP = 0x80;     // keep an internal item listed after it finished

inline constexpr std::uint32_t CMDHEAD_FLAGS_MASK = 0x0000FFFFu;
inline constexpr int CMDHEAD_OBJIDX_SHIFT = 16;

// The object index (bits 16-31): the unit, slave or entry number, as the command defines.
inline std::uint16_t CmdHead_GetObjIdx(const DaemonCmdHeader& head) {
  return static_cast<std::uint16_t>(head.CtrlWord >> CMDHEAD_OBJIDX_SHIFT);
}

inline void CmdHead_SetObjIdx(DaemonCmdHeader& head, std::uint16_t objIdx) {
  head.CtrlWord = (head.CtrlWord & CMDHEAD_FLAGS_MASK) |
                  (static_cast<std::uint32_t>(objIdx) << CMDHEAD_OBJIDX_SHIFT);
}

inline bool CmdHead_HasFlag(const DaemonCmdHeader& head, std::uint32_t flag) {
  return (head.CtrlWord & flag) != 0;
}
