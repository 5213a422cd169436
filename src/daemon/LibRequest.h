// Library requests and the device-command relay.
//
// Every control frame a client library sends to the library server is one
// request (TLibRequest) for one device id, answered with one TLibReply. A
// request of message type 500 (MSG_DSP_COMMAND) is a device command: the daemon
// mirrors it into the device record (CmdMirror.h), numbers it with the image's
// command counter and forwards it: in RUNTIME to the master device bound to the
// id (master-wire request, answered under g_transactLock), in SIMULATION to the
// firmware emulation's command engine (DspCmd_ExecuteSync). Every other message
// type is an application command the daemon answers itself (AppCmd.h).
//
// Everything here runs on the watch thread of the client's library
// connection. Several connections may relay at once; their master exchanges
// are serialised by g_transactLock, and each advance of an image's command
// counter is one atomic step.
//
// Checks before anything is touched: the payload holds the fields that are
// read, the device id is 0 to 7, a device command's DspIdx is 0 or 1 and its
// 28 + DataLen bytes arrived (in SIMULATION DataLen is at most 492). A request
// that fails them is answered with LIBERR_BAD_REQUEST alone and reaches neither
// a record nor the relay.
#pragma once

#include <cstddef>
#include <cstdint>

#include "daemon/ControlFrame.h"
#include "record/DaemonCmdHeader.h"
#include "record/MasterDevice.h"

class CDaemonServers;
class CSocketManager;

// ---- message types and limits ----
constexpr std::uint32_t MSG_DSP_COMMAND = 500;
constexpr std::size_t LIB_REQ_HEAD_SIZE = 8;                                        // DevId and message type
constexpr std::size_t LIB_DSP_REQ_HEAD_SIZE = 28;                                   // + DspIdx and DaemonCmdHeader
constexpr std::size_t LIB_PAYLOAD_MAX = kFrameMaxPayload;                           // 1465
constexpr std::size_t LIB_REPLY_DATA_MAX = LIB_PAYLOAD_MAX - sizeof(std::int32_t);  // 1461
constexpr std::size_t MASTER_REQ_HEAD_SIZE = 20;                                    // DspIdx and DaemonCmdHeader
constexpr std::size_t MASTER_DATA_MAX = LIB_PAYLOAD_MAX - MASTER_REQ_HEAD_SIZE;     // 1445

// ---- result codes of the relay and the router ----
constexpr std::int32_t ecERR_DEV_INACTIVE = -8;                // RUNTIME: the device is not active
constexpr std::int32_t ERR_DSPCMD_ANS_TIMEOUT = -5020;         // RUNTIME: every exchange attempt failed
constexpr std::int32_t ERR_REPLY_TOO_LONG = -5030;             // the answer data would not fit one reply
constexpr std::int32_t LIBERR_BAD_REQUEST = ERR_NO_DSP_IMAGE;  // -70: bad id, DspIdx or length

// ---- wire records (little-endian, packed by construction) ----
// Each record spans the largest payload a frame carries: its fields end exactly
// at byte 1465 (LIB_PAYLOAD_MAX). sizeof rounds that up to the record's
// alignment; the tail padding is never sent (lengths on the wire are always
// computed from the offsets).
constexpr std::size_t LIB_RECORD_SIZE = (LIB_PAYLOAD_MAX + 3) / 4 * 4;  // 1468

// The payload of a request frame. Arguments follow from offset 8.
struct TLibRequest {
  std::uint32_t DevId;    // 0 to 7
  std::uint32_t MsgType;  // 500 or an application command
  std::uint8_t aArgs[LIB_PAYLOAD_MAX - LIB_REQ_HEAD_SIZE];
};
static_assert(sizeof(TLibRequest) == LIB_RECORD_SIZE);
static_assert(offsetof(TLibRequest, aArgs) + sizeof(TLibRequest::aArgs) == LIB_PAYLOAD_MAX);
static_assert(offsetof(TLibRequest, DevId) == 0 && offsetof(TLibRequest, MsgType) == 4 &&
              offsetof(TLibRequest, aArgs) == 8);

// A device-command request (message type 500).
struct TLibDspRequest {
  std::uint32_t DevId;
  std::uint32_t MsgType;  // 500
  std::uint32_t DspIdx;   // 0 or 1
  DaemonCmdHeader Head;
  std::uint8_t aData[LIB_PAYLOAD_MAX - LIB_DSP_REQ_HEAD_SIZE];
};
static_assert(sizeof(TLibDspRequest) == LIB_RECORD_SIZE);
static_assert(offsetof(TLibDspRequest, aData) + sizeof(TLibDspRequest::aData) == LIB_PAYLOAD_MAX);
static_assert(offsetof(TLibDspRequest, DspIdx) == 8 && offsetof(TLibDspRequest, Head) == 12 &&
              offsetof(TLibDspRequest, aData) == LIB_DSP_REQ_HEAD_SIZE);

// The payload of an answer frame: status, then optional data.
struct TLibReply {
  std::int32_t Status;
  std::uint8_t aData[LIB_REPLY_DATA_MAX];
};
static_assert(sizeof(TLibReply) == LIB_RECORD_SIZE);
static_assert(offsetof(TLibReply, aData) + sizeof(TLibReply::aData) == LIB_PAYLOAD_MAX);
static_assert(offsetof(TLibReply, Status) == 0 && offsetof(TLibReply, aData) == 4);

// Master-wire request and answer: the library request from offset 8 on,
// unchanged except for the stamped CmdIdx; the answer has the same shape with
// the answer's header (CmdHeadRet) and DataLen bytes of data.
struct TMasterWireMsg {
  std::uint32_t DspIdx;
  DaemonCmdHeader Head;
  std::uint8_t aData[MASTER_DATA_MAX];
};
static_assert(sizeof(TMasterWireMsg) == LIB_RECORD_SIZE);
static_assert(offsetof(TMasterWireMsg, aData) + sizeof(TMasterWireMsg::aData) == LIB_PAYLOAD_MAX);
static_assert(offsetof(TMasterWireMsg, DspIdx) == 0 && offsetof(TMasterWireMsg, Head) == 4 &&
              offsetof(TMasterWireMsg, aData) == MASTER_REQ_HEAD_SIZE);
using TMasterWireRequest = TMasterWireMsg;
using TMasterWireAnswer = TMasterWireMsg;

// ---- the router ----

// Entry of every verified library frame (the library server's frame handler):
// checks the request, then DispatchDaemonRequest with the record of its DevId.
void OnLibraryRequest(CSocketManager* pSock, const std::uint8_t* pPayload, std::size_t nLen);

// Stores the request's DevId into the record; message type 500 goes to
// ExecuteDspCommand, any other to DispatchAppCommand (AppCmd.h) with the
// arguments from the message type on. The request must have passed the checks
// of OnLibraryRequest (LibRequest_Check).
void DispatchDaemonRequest(TMasterDevice* pDev, CSocketManager* pSock, const std::uint8_t* pPayload, std::size_t nLen);

// The device-command relay (see the module's .cpp).
void ExecuteDspCommand(TMasterDevice* pDev, CSocketManager* pSock, const std::uint8_t* pPayload, std::size_t nLen);

// 0 when the request may be dispatched, else LIBERR_BAD_REQUEST: shorter than
// 8 bytes, DevId outside 0 to 7; for message type 500 also shorter than 28
// bytes, DspIdx not 0 or 1, 28 + DataLen beyond the payload, or (bSimulation)
// DataLen above 492.
std::int32_t LibRequest_Check(const std::uint8_t* pPayload, std::size_t nLen, bool bSimulation);

// The image's command counter advanced as one atomic step under the
// shared-memory mutex (65535 wraps to 1, any other value adds 1); returns the
// new value.
std::uint16_t NextCmdIdx(TDspImage& image);

// ---- answers ----

// A TLibReply of 4 bytes. Does nothing without a socket. False when not sent.
bool SendStatusReply(CSocketManager* pSock, std::int32_t nStatus);
// Status followed by nLen data bytes. Data that would not fit one reply
// (nLen above 1461) is refused: ERR_REPLY_TOO_LONG goes out alone.
bool SendDataReply(CSocketManager* pSock, std::int32_t nStatus, const void* pData, std::size_t nLen);

// Makes OnLibraryRequest the frame handler of the servers' library sockets,
// and those servers the ones whose master connections the relay uses (without
// a registration the application object's servers are used).
void LibRequest_Register(CDaemonServers& servers);
