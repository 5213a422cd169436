// One device's block of the client shared memory: the layout the daemon and
// the client library share.
//
// The mapping holds eight blocks, one per device id. The first part of a block
// is a region-by-region copy of the record's TDspImage (MasterDevice.h), the
// rest the process images, the status and statistics blocks and the single-bit
// request. Every offset a peer reads is pinned below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "record/MasterDevice.h"

// One device's block of the client shared memory (external format).
struct TShmDeviceBlock {
  TDspImage DspImage;                          //      0 the record's image at g_curDspIdx, region by region
  std::uint8_t aInImage[PDO_IMAGE_SIZE];       // 354740 daemon to client
  std::uint8_t aOutImage[PDO_IMAGE_SIZE];      // 356788 client to daemon
  TMasterStatusImage StatusImage;              // 358836 daemon to client
  TMasterStatsImage StatsImage;                // 359944 daemon to client
  TIoRequestBlock IoRequest;                   // 361784 request/bit/value daemon to client, ack client to daemon
};
constexpr std::size_t SHM_BLOCK_SIZE = 361796;
constexpr std::size_t SHM_MAPPING_SIZE = SHM_BLOCK_SIZE * MAX_MASTER_DEVICES;  // 2,894,368
static_assert(sizeof(TShmDeviceBlock) == SHM_BLOCK_SIZE);
static_assert(SHM_MAPPING_SIZE == 2894368);
static_assert(offsetof(TShmDeviceBlock, DspImage) == 0);
static_assert(offsetof(TShmDeviceBlock, aInImage) == 354740);
static_assert(offsetof(TShmDeviceBlock, aOutImage) == 356788);
static_assert(offsetof(TShmDeviceBlock, StatusImage) == 358836);
static_assert(offsetof(TShmDeviceBlock, StatsImage) == 359944);
static_assert(offsetof(TShmDeviceBlock, IoRequest) == 361784);
