// The device network-information block of a standalone master device and the
// two master-wire requests that read and write it.
//
// FwuFileInfo is the device's own 168-byte record: its IPv4 address and device
// id, surrounded by bytes that belong to the device and are sent back exactly
// as they were read. Device command 501 reads it; device command 500 with
// sub-command 3 writes a changed one. The device applies a new identity after
// its next power-on reset.
//
// External formats (little-endian, packed by construction): every offset is
// pinned below. Plain records without a lock; whoever owns the buffer guards it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "record/DaemonCmdHeader.h"

struct FwuFileInfo {
  std::uint8_t aDeviceData0[40];   // the device's own data
  std::uint8_t aIpAddr[4];         // a.b.c.d, first number first
  std::uint8_t nDevId;             // 0 to 7
  std::uint8_t aDeviceData45[123]; // the device's own data
};
static_assert(sizeof(FwuFileInfo) == 168);
static_assert(offsetof(FwuFileInfo, aIpAddr) == 40);
static_assert(offsetof(FwuFileInfo, nDevId) == 44);
static_assert(offsetof(FwuFileInfo, aDeviceData45) == 45);

constexpr std::uint16_t FWU_CMD_WRITE_INFO = 500;
constexpr std::uint16_t FWU_CMD_READ_INFO = 501;
constexpr std::uint8_t FWU_SUBCMD_NET_INFO = 3;
constexpr std::uint16_t FWU_CMD_TIMEOUT_MS = 1000;

// Command 501: DspIdx, header and an all-zero argument block (288 bytes).
struct TFwuReadRequest {
  std::uint32_t DspIdx;  // 0
  DaemonCmdHeader Head;  // CmdId 501, time-out 1000, DataLen 268
  std::uint8_t aArgs[268];
};
static_assert(sizeof(TFwuReadRequest) == 288);
static_assert(offsetof(TFwuReadRequest, Head) == 4);
static_assert(offsetof(TFwuReadRequest, aArgs) == 20);

// Command 500, sub-command 3: the block to store (280 bytes).
struct TFwuWriteRequest {
  std::uint32_t DspIdx;    // 0
  DaemonCmdHeader Head;    // CmdId 500, time-out 1000, DataLen 260
  std::uint8_t nSubCmd;    // 3
  std::uint8_t nReserved;  // 0
  std::uint16_t nInfoLen;  // 168
  FwuFileInfo Info;
  std::uint8_t aZero[88];
};
static_assert(sizeof(TFwuWriteRequest) == 280);
static_assert(offsetof(TFwuWriteRequest, Head) == 4);
static_assert(offsetof(TFwuWriteRequest, nSubCmd) == 20);
static_assert(offsetof(TFwuWriteRequest, nReserved) == 21);
static_assert(offsetof(TFwuWriteRequest, nInfoLen) == 22);
static_assert(offsetof(TFwuWriteRequest, Info) == 24);
static_assert(offsetof(TFwuWriteRequest, aZero) == 192);

// The read answer has the request's first 20 bytes; the block follows at
// payload byte 32 (byte 12 of the answer's data). A shorter answer carries no
// block.
constexpr std::size_t FWU_ANSWER_INFO_OFFSET = 32;
constexpr std::size_t FWU_ANSWER_MIN_SIZE = FWU_ANSWER_INFO_OFFSET + sizeof(FwuFileInfo);  // 200
static_assert(FWU_ANSWER_MIN_SIZE == 200);
