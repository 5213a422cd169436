// Position-time streaming: eight channels that move their bound axes from
// point to point at constant velocity.
//
// So far this module holds the channel record and what the motion engine
// calls: the per-cycle executor (which does nothing yet) and the channel
// flags read by the position-time stepper. Binding, appending points, the
// executor and the purge of finished points join here.
//
// Lock: each channel's PtmLock guards its ItemList. The application lock is
// always taken before a channel lock; client threads take a channel lock alone.
#pragma once

#include <cstdint>
#include <mutex>

#include "common/FwList.h"

inline constexpr int PTM_CHANNELS = 8;
inline constexpr int PTM_MAX_AXES = 8;

// nPtmFlags
inline constexpr std::uint32_t PTMF_INDEX_MASK = 0x3Fu;
inline constexpr std::uint32_t PTMF_OPEN = 0x40u;
inline constexpr std::uint32_t PTMF_HOLD = 0x80u;

struct TPtmChannel {
  std::uint32_t nPtmFlags;  // index, PTMF_OPEN, PTMF_HOLD, bits 8-15 number of bound axes
  std::uint8_t aPtmAxes[PTM_MAX_AXES];
  std::uint32_t nQueuedCnt;
  std::uint32_t nStartedCnt;
  std::mutex PtmLock;       // guards ItemList
  std::uint32_t nCurSeq;
  std::uint8_t nCurState;
  TFwList ItemList;
};

// Zero from process start.
extern TPtmChannel g_ptmChannel[PTM_CHANNELS];

// The per-cycle executor of a channel.
void Ptm_RunItems(std::uint8_t nChannel);
// The channel's flags; 0 (closed) for a channel of 8 or above.
std::uint32_t Ptm_GetChannelFlags(std::uint8_t nChannel);
