// Position-time streaming: eight channels that move their bound axes from
// point to point at constant velocity.
//
// A client opens a channel over up to 8 axes (Ptm_Begin) and appends points,
// each a duration and one position per bound axis. The motion tick runs the
// executor of every channel (Ptm_RunItems): a point starts a position-time
// step on every bound axis (stepped by Sx_StepPtSegment) and the next point
// starts in the cycle in which the last axis arrives. Finished points stay on
// the list until the MainTaskThread frees them (Ptm_PurgeDoneItems).
//
// Locks: each channel's PtmLock guards its ItemList, its counters and the
// binding (flags and axes). Appends run on a client thread and take the
// channel lock alone; opening, closing and holding a channel hold the
// application lock and take the channel lock inside it; the executor (tick)
// and the purge (MainTaskThread) run under the application lock and take the
// channel lock inside it. Never the other way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "common/FwList.h"

inline constexpr int PTM_CHANNELS = 8;
inline constexpr int PTM_MAX_AXES = 8;
inline constexpr std::int32_t PTM_QUEUE_MAX = 1000;  // a channel is full above 999 points

// nPtmFlags
inline constexpr std::uint32_t PTMF_INDEX_MASK = 0x3Fu;
inline constexpr std::uint32_t PTMF_OPEN = 0x40u;
inline constexpr std::uint32_t PTMF_HOLD = 0x80u;
inline constexpr std::uint32_t PTMF_AXES_MASK = 0xFF00u;
inline constexpr int PTMF_AXES_SHIFT = 8;

// nPtWord of a point.
inline constexpr std::uint32_t PT_KIND_MASK = 0x7u;  // 0: a PT point; other kinds are not executed
inline constexpr std::uint32_t PT_ABSOLUTE = 0x8u;
inline constexpr std::uint32_t PT_STATE_MASK = 0xF0u;
inline constexpr int PT_STATE_SHIFT = 4;
inline constexpr int PT_SEQ_SHIFT = 8;

// Point states.
inline constexpr std::uint8_t PT_STATE_QUEUED = 0;
inline constexpr std::uint8_t PT_STATE_RUNNING = 1;
inline constexpr std::uint8_t PT_STATE_HOLD = 2;  // reported by Ptm_GetRunStepInfo while on hold
inline constexpr std::uint8_t PT_STATE_DONE = 3;

// Ptm_GetRunStatus.
enum : std::int32_t {
  PTM_STATUS_CLOSED = 0,
  PTM_STATUS_HOLD = 1,
  PTM_STATUS_EMPTY = 2,
  PTM_STATUS_RUNNING = 3,
  PTM_STATUS_FINISHED = 4
};

// The point's head; one double per bound axis follows it (8 + 8n bytes).
struct TPtmItem {
  std::uint32_t nPtWord;
  std::int32_t nPtTime;  // duration in 10 us units
};
static_assert(sizeof(TPtmItem) == 8, "a point's head is 8 bytes");
inline double* PtmItem_Positions(TPtmItem* p) { return reinterpret_cast<double*>(p + 1); }
inline const double* PtmItem_Positions(const TPtmItem* p) { return reinterpret_cast<const double*>(p + 1); }

struct TPtmChannel {
  std::uint32_t nPtmFlags;  // index, PTMF_OPEN, PTMF_HOLD, bits 8-15 number of bound axes
  std::uint8_t aPtmAxes[PTM_MAX_AXES];
  std::uint32_t nQueuedCnt;
  std::uint32_t nStartedCnt;
  std::mutex PtmLock;       // guards the list, the counters and the binding
  std::uint32_t nCurSeq;
  std::uint8_t nCurState;
  TFwList ItemList;         // heap TPtmItem points owned by the list
};

// Zero from process start.
extern TPtmChannel g_ptmChannel[PTM_CHANNELS];

// Every channel zeroed (its points freed), index bits set, empty list.
void Ptm_ResetAll();
// Ptm_End, then binds the set axes in ascending order (at most 8) and opens
// the channel with its counters at 0. ERR_INVALID_PTM_CHANNEL for channel >= 8.
bool Ptm_Begin(std::uint8_t nChannel, std::uint32_t nMaskLo, std::uint32_t nMaskHi, std::int32_t* pnErr = nullptr);
// Closes the channel, unbinds its axes (ending their motion) and frees its points.
bool Ptm_End(std::uint8_t nChannel, std::int32_t* pnErr = nullptr);
// PTMF_HOLD = flag & 1; ERR_PTM_NOT_OPEN on a closed channel.
bool Ptm_SetHold(std::uint8_t nChannel, std::uint8_t nHold, std::int32_t* pnErr = nullptr);
// Number of axes bound to the channel (0 for a bad channel).
std::uint8_t Ptm_GetAxisCount(std::uint8_t nChannel);
// Appends a point of nTime (10 us units) with nPos positions, which must be
// the channel's number of bound axes. ERR_INVALID_PTM_CHANNEL, ERR_INVALID_ARG
// (a negative time, a position that is not a finite number, or a count that
// is not the channel's), ERR_PTM_QUEUE_FULL, ERR_ALLOC_FAILED.
bool Ptm_AddItemPT(std::uint8_t nChannel, std::int32_t nTime, const double* pPos, std::size_t nPos, bool bAbsolute,
                   std::int32_t* pnErr = nullptr);
// Number of points on the channel's list.
std::int32_t Ptm_GetItemCount(std::uint8_t nChannel);
bool Ptm_IsQueueFull(std::uint8_t nChannel);
// Frees every point under the channel lock; false for channel >= 8.
bool Ptm_ClearItems(std::uint8_t nChannel);
// PTM_STATUS_* with the started and remaining counts.
std::int32_t Ptm_GetRunStatus(std::uint8_t nChannel, std::int32_t* pnStarted, std::int32_t* pnRemaining,
                              std::int32_t* pnErr = nullptr);
// Sequence and state of the point that changed last (PT_STATE_HOLD on hold).
bool Ptm_GetRunStepInfo(std::uint8_t nChannel, std::int32_t* pnSeq, std::int32_t* pnState,
                        std::int32_t* pnErr = nullptr);
// The per-cycle executor of a channel (motion tick, application lock held).
void Ptm_RunItems(std::uint8_t nChannel);
// Frees every point that is done or has no data (MainTaskThread, application lock held).
void Ptm_PurgeDoneItems(std::uint8_t nChannel);
// The channel's flags; 0 (closed) for a channel of 8 or above.
std::uint32_t Ptm_GetChannelFlags(std::uint8_t nChannel);
