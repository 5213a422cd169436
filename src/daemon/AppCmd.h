// Application commands: library requests whose message type is not 500, which
// the daemon answers itself without the master device or the emulation.
//
// The working ones give the daemon's version numbers, the device's network
// (AL) state, the slaves' output-initialisation entries (types 701 to 704) and
// the digital-input latch lists (types 880 to 889); the rest are accepted and
// answered without effect, or get no answer at all (the client library then
// runs into its own time-out).
//
// Arguments are 4-byte little-endian fields of the request from offset 8 on; a
// narrower type uses the low bytes of its field. A command that reads a field
// the payload does not hold, or whose DspIdx is not 0 or 1, is answered with
// LIBERR_BAD_REQUEST alone and touches nothing.
//
// Type 703 (write bytes of a user value): the value bytes follow the client's
// 4-byte value reference, from request offset +32 (the rule is in Peers.h).
//
// Runs on the library connection's watch thread. The output-initialisation
// tables are guarded by g_outPdoDescLock (CmdMirror.h), the latch lists by
// their own lock (DiLatchList.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "daemon/LibRequest.h"
#include "record/MasterDevice.h"

class CSocketManager;

// Result codes of the application commands.
constexpr std::int32_t ERR_APPCMD_NO_LATCH = -1;          // no latch entry for the code (or no memory)
constexpr std::int32_t ERR_APPCMD_NO_OUTPDO = -5030;      // no such output-initialisation entry, or offset beyond it
constexpr std::int32_t ERR_APPCMD_NOT_USER_MODE = -5040;  // the entry's mode is not 2
constexpr std::int32_t ERR_APPCMD_NO_USER_VALUE = -5050;  // the entry has no user value

// Message types with an action of their own.
enum : std::uint32_t {
  APPCMD_VERSION = 5,
  APPCMD_AL_STATE = 24,
  APPCMD_OUTPDO_SET_MODE = 701,
  APPCMD_OUTPDO_GET_MODE = 702,
  APPCMD_OUTPDO_WRITE_VALUE = 703,
  APPCMD_OUTPDO_READ_VALUE = 704,
  APPCMD_LATCH_ADD = 880,
  APPCMD_LATCH_REMOVE = 881,
  APPCMD_LATCH_SET_FILTER = 882,
  APPCMD_LATCH_GET_FILTER = 883,
  APPCMD_LATCH_GET_COUNT = 884,
  APPCMD_LATCH_REFRESH = 885,
  APPCMD_LATCH_SET_INVERT = 886,
  APPCMD_LATCH_GET_INVERT = 887,
  APPCMD_LATCH_EXISTS = 889,
};

// The sixteen version numbers of message type 5.
inline constexpr std::uint16_t kDaemonVersionBlock[16] = {2, 4, 7, 0, 2, 4, 7, 0, 2, 51, 0, 0, 0, 0, 0, 0};

// One command's answer.
struct TAppCmdAnswer {
  bool bAnswered = false;  // false: the type gets no answer
  std::int32_t nStatus = 0;
  std::size_t nDataLen = 0;  // 0: the status alone
  std::uint8_t aData[LIB_REPLY_DATA_MAX] = {};
};

// Executes the command whose message type is at pArgs[0..3] (pArgs is the
// request from offset 4 on, nArgsLen bytes) on the record and fills the answer.
void AppCmd_Execute(TMasterDevice* pDev, const std::uint8_t* pArgs, std::size_t nArgsLen, TAppCmdAnswer* pAnswer);

// AppCmd_Execute, then the answer (if any) on the socket.
void DispatchAppCommand(TMasterDevice* pDev, CSocketManager* pSock, const std::uint8_t* pArgs, std::size_t nArgsLen);

// The device's AL state: in SIMULATION the low four bits of g_netState,
// otherwise the low four bits of the first byte of its TMasterStatusImage.
std::uint8_t GetDeviceALState(const TMasterDevice* pDev);
