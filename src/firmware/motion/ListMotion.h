// List motion: eight channels that queue motion steps and execute them one
// after another in the motion tick.
//
// So far this module holds the channel and step records and what the
// single-axis engine calls: the channel state (read by the stepper), and the
// queueing of an axis step (a positioning start of a bound axis). The
// executor Lm_RunCmdItems, binding (Lm_Begin, Lm_End), running, stopping and
// the other step kinds join here.
//
// Threads: the executor runs in the motion tick under the application lock;
// the commands on the MainTaskThread under the same lock, or on a client
// thread with the bound axis held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/FwList.h"
#include "firmware/motion/SxMove.h"

inline constexpr int LM_CHANNELS = 8;
inline constexpr std::int32_t LM_QUEUE_MAX = 1000;  // a channel is full at this many steps

// Channel states (bits 6-9 of nLmFlags).
inline constexpr std::uint32_t LM_STATE_IDLE = 0;
inline constexpr std::uint32_t LM_STATE_BEGUN = 1;
inline constexpr std::uint32_t LM_STATE_RUNNING = 2;
inline constexpr std::uint32_t LM_STATE_STOPPING = 3;
inline constexpr std::uint32_t LM_STATE_STOP_AFTER_STEP = 4;
inline constexpr std::uint32_t LMF_INDEX_MASK = 0x3Fu;
inline constexpr std::uint32_t LMF_STATE_MASK = 0x3C0u;
inline constexpr int LMF_STATE_SHIFT = 6;

// Step kinds and states.
inline constexpr std::uint8_t LM_ITEM_AXIS_MOVE = 0;
inline constexpr std::uint8_t LM_ITEM_LINE = 1;
inline constexpr std::uint8_t LM_ITEM_ARC = 2;
inline constexpr std::uint8_t LM_ITEM_DELAY = 3;
inline constexpr std::uint8_t LM_ITEM_PUT_DO = 4;
inline constexpr std::uint8_t LM_ITEM_QUEUED = 0;
inline constexpr std::uint8_t LM_ITEM_RUNNING = 1;
inline constexpr std::uint8_t LM_ITEM_STOPPED = 2;
inline constexpr std::uint8_t LM_ITEM_DONE = 3;

// The 24-byte head of every step.
struct TLmCmdItem {
  std::uint16_t nItemSize;
  std::uint8_t nItemType;
  std::uint8_t nItemState;
  std::uint32_t nItemSeq;  // never 0
  std::int32_t nStepId;
  std::uint8_t aReserved[4];
  std::int32_t nStepParam1;
  std::int32_t nStepParam2;
};
static_assert(sizeof(TLmCmdItem) == 24, "TLmCmdItem head is 24 bytes");

// An axis step: a positioning move planned for one axis.
struct TLmAxisMoveItem {
  TLmCmdItem Hdr;
  std::uint8_t nAxis;
  std::uint8_t bEmptyStep;  // travel below 1e-7: the step completes at once
  std::uint8_t aReserved[6];
  TMotSeg MotSeg;
};
static_assert(sizeof(TLmAxisMoveItem) == 232 && offsetof(TLmAxisMoveItem, MotSeg) == 32,
              "TLmAxisMoveItem layout");

// A line step of an interpolation group: the segment planned for the line's
// master axis and the line item (IxLineArc.h), both owned by the step while it
// is queued and by the master and the group once it has started.
struct TLmLineItem {
  TLmCmdItem Hdr;
  std::uint8_t nGroup;
  std::uint8_t aReserved[7];
  TMotSeg MotSeg;
  void* pLineItem;
};
static_assert(sizeof(TLmLineItem) == 240 && offsetof(TLmLineItem, MotSeg) == 32 &&
                  offsetof(TLmLineItem, pLineItem) == 232,
              "TLmLineItem layout");

// An arc step of an interpolation group: the arc item with its planned
// virtual axis (IxLineArc.h), owned like the line step's.
struct TLmArcItem {
  TLmCmdItem Hdr;
  std::uint8_t nGroup;
  std::uint8_t aReserved[7];
  void* pArcItem;
};
static_assert(sizeof(TLmArcItem) == 40 && offsetof(TLmArcItem, pArcItem) == 32, "TLmArcItem layout");

struct TLmChannel {
  std::uint32_t nLmFlags;   // bits 0-5 index, bits 6-9 state
  std::int32_t nStepId;
  std::int32_t nStepParam1;
  std::int32_t nStepParam2;
  std::uint32_t nAxisMaskLo;
  std::uint32_t nAxisMaskHi;
  std::uint32_t nItemSeq;
  TLmCmdItem LastItemHdr;
  TFwList ItemList;          // heap TLmCmdItem steps owned by the list
  float fLmSpeedRatio;
};

extern TLmChannel g_lmChannel[LM_CHANNELS];

// Every channel zeroed, index bits set, speed ratio 1.0, empty list.
void Lm_ResetAll();
// The per-cycle executor of a channel.
void Lm_RunCmdItems(std::uint8_t nChannel);
// The channel state (bits 6-9); LM_STATE_IDLE for a channel of 8 or above.
std::uint32_t Lm_GetRunState(std::uint8_t nChannel);
bool Lm_IsQueueFull(std::uint8_t nChannel);
// A zeroed step of the kind's size; null with ERR_ALLOC_FAILED when the
// allocation fails (ERR_INVALID_LM_CHANNEL / ERR_INVALID_ARG for bad arguments).
TLmCmdItem* Lm_NewCmdItem(std::uint8_t nChannel, std::uint8_t nType, std::int32_t* pnErr = nullptr);
// Numbers, stamps and appends the step; ERR_LM_QUEUE_FULL when full (the
// caller keeps the step).
bool Lm_AddCmdItem(std::uint8_t nChannel, TLmCmdItem* pItem, std::int32_t* pnErr = nullptr);
// Frees a step; a queued axis step also frees its segment's sections.
void Lm_FreeCmdItem(TLmCmdItem* pItem);
