// List motion: eight channels that queue motion steps and execute them one
// after another, without a gap, in the motion tick.
//
// A client binds axes to a channel (Lm_Begin); from then on every positioning
// start of a bound axis is queued as an axis step (SxMove.cpp), a line or arc
// start of a group over bound axes as a group step (built by the
// interpolation engine), and delay and output steps are added by their
// commands. Lm_Run starts the executor Lm_RunCmdItems, which the motion tick
// runs for every channel before any axis is stepped: a step that ends lets the
// next one start in the same cycle. Steps carry a sequence number, the
// channel's step id and two step parameters; the header of the step whose
// state changed last is kept for the client (LastItemHdr).
//
// Group steps reach the interpolation groups only through the hooks of
// InterpHooks.h (start, activity, stop, release). A group step that its group
// refuses to start is dropped (what it holds is freed) and counts as done.
//
// Ownership: a queued step owns what it carries (an axis step its segment's
// sections, a line step its segment's sections and its line item, an arc step
// its arc item); once a step has started, these belong to the axis or the
// group. Finished steps stay on the list until the queue is cleared, the
// channel ended or begun again.
//
// Threads: the executor runs in the motion tick under the application lock;
// every command that edits a channel holds the same lock (on the requesting
// thread, or on the MainTaskThread's background pass for the step commands).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/FwList.h"
#include "firmware/motion/SxMove.h"

inline constexpr int LM_CHANNELS = 8;
inline constexpr std::int32_t LM_QUEUE_MAX = 1000;  // a channel is full at this many steps
inline constexpr std::uint8_t LM_MAX_GROUP = 31;

// Channel states (bits 6-9 of nLmFlags).
inline constexpr std::uint32_t LM_STATE_IDLE = 0;
inline constexpr std::uint32_t LM_STATE_BEGUN = 1;
inline constexpr std::uint32_t LM_STATE_RUNNING = 2;
inline constexpr std::uint32_t LM_STATE_STOPPING = 3;
inline constexpr std::uint32_t LM_STATE_STOP_AFTER_STEP = 4;
inline constexpr std::uint32_t LMF_INDEX_MASK = 0x3Fu;
inline constexpr std::uint32_t LMF_STATE_MASK = 0x3C0u;
inline constexpr int LMF_STATE_SHIFT = 6;
inline constexpr std::uint32_t LMF_RUN_CLEARED = 0xC00u;  // bits 10-11, cleared by Lm_Run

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

// The area of an output address that needs no request to the host side.
inline constexpr std::uint32_t LM_DO_AREA_LOCAL = 2;
// Parameters of the deceleration of a stopping channel's running step.
inline constexpr double LM_STOP_CONST_ACC_RATIO = 0.34;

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

struct TLmDelayItem {
  TLmCmdItem Hdr;
  std::int32_t nDelayMs;
  std::uint32_t nStartMs;
};
static_assert(sizeof(TLmDelayItem) == 32, "TLmDelayItem layout");

struct TLmPutDoItem {
  TLmCmdItem Hdr;
  std::uint32_t nKeptWord;  // from the command, stored and not read
  std::uint32_t nOutAddr;   // LogBitAddr of the output
  std::uint8_t nValue;
  std::uint8_t aZero[3];
  std::int32_t nPulseMs;    // 0: no pulse
  std::uint32_t nStartMs;
};
static_assert(sizeof(TLmPutDoItem) == 44 && offsetof(TLmPutDoItem, nPulseMs) == 36, "TLmPutDoItem layout");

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
  float fLmSpeedRatio;       // applied to axis and line steps when they start
};

extern TLmChannel g_lmChannel[LM_CHANNELS];

// The output request to the host side, one slot for all channels. Nothing in
// this system acknowledges it.
extern std::uint8_t g_lmDoReqPending;
extern std::uint8_t g_lmDoReqFlag;
extern std::uint32_t g_lmDoReqAddr;
extern std::uint32_t g_lmDoReqValue;
extern std::uint8_t g_lmDoReqAck;

// Zeroes the output request block (the first step of the emulation's start-up).
void Lm_ClearDoRequest();
// Every channel zeroed (its steps freed), index bits set, speed ratio 1.0.
void Lm_ResetAll();

// ---- Commands -----------------------------------------------------------------------
// Channel numbers must be below 8, else ERR_INVALID_LM_CHANNEL.

// Lm_End, then binds the mapped axes of the masks (their logical position
// set to the command position) and enters state 1.
bool Lm_Begin(std::uint8_t nChannel, std::uint32_t nMaskLo, std::uint32_t nMaskHi, std::int32_t* pnErr = nullptr);
// State 0, every mapped axis of the masks unbound, the queue freed.
bool Lm_End(std::uint8_t nChannel, std::int32_t* pnErr = nullptr);
// State 2; ERR_LM_NOT_BEGUN on an idle channel.
bool Lm_Run(std::uint8_t nChannel, std::int32_t* pnErr = nullptr);
// Stops after the running step (bAfterStep), decelerates the running step
// over nDecelMs, or pauses.
bool Lm_Stop(std::uint8_t nChannel, bool bAfterStep, std::int32_t nDecelMs, std::int32_t* pnErr = nullptr);
// Frees every step and keeps the channel state.
bool Lm_ClearQueue(std::uint8_t nChannel, std::int32_t* pnErr = nullptr);
// The speed ratio of later steps; ERR_INVALID_ARG for a ratio that is 0,
// negative or not a finite number (the ratio divides cycle counts).
bool Lm_SetSpeedRatio(std::uint8_t nChannel, float fRatio, std::int32_t* pnErr = nullptr);
bool Lm_SetStepId(std::uint8_t nChannel, std::int32_t nId, std::int32_t* pnErr = nullptr);
std::int32_t Lm_GetStepId(std::uint8_t nChannel, std::int32_t* pnErr = nullptr);
bool Lm_SetStepParam(std::uint8_t nChannel, std::int32_t n1, std::int32_t n2, std::int32_t* pnErr = nullptr);
bool Lm_GetStepParam(std::uint8_t nChannel, std::int32_t* pn1, std::int32_t* pn2, std::int32_t* pnErr = nullptr);
// The channel state (bits 6-9); LM_STATE_IDLE for a channel of 8 or above.
std::uint32_t Lm_GetRunState(std::uint8_t nChannel);
// Steps still queued (state 0).
std::int32_t Lm_GetRemStepCount(std::uint8_t nChannel);
// From LastItemHdr.
bool Lm_GetRunStepInfo(std::uint8_t nChannel, std::uint32_t* pnSeq, std::int32_t* pnStepId, std::int32_t* pnState,
                       std::int32_t* pnErr = nullptr);
bool Lm_GetRunStepParam(std::uint8_t nChannel, std::int32_t* pn1, std::int32_t* pn2, std::int32_t* pnErr = nullptr);

// ---- Steps ------------------------------------------------------------------------------

bool Lm_IsQueueFull(std::uint8_t nChannel);
// A zeroed step of the kind's size; null with ERR_ALLOC_FAILED when the
// allocation fails (ERR_INVALID_LM_CHANNEL / ERR_INVALID_ARG for bad arguments).
TLmCmdItem* Lm_NewCmdItem(std::uint8_t nChannel, std::uint8_t nType, std::int32_t* pnErr = nullptr);
// Numbers, stamps and appends the step; ERR_LM_QUEUE_FULL when full (the
// caller keeps the step).
bool Lm_AddCmdItem(std::uint8_t nChannel, TLmCmdItem* pItem, std::int32_t* pnErr = nullptr);
// Frees a step; a step still queued (or dropped before it started) also
// frees what it owns.
void Lm_FreeCmdItem(TLmCmdItem* pItem);
// Frees every step; the mapped axes of the masks take their command position
// as logical position.
bool Lm_ClearItems(std::uint8_t nChannel);
// First node whose step is not done, null when none.
TFwListNode* Lm_FirstOpenItem(std::uint8_t nChannel);
// The last step of the leading run of started steps; null when the first
// step is still queued.
TLmCmdItem* Lm_LastStartedItem(std::uint8_t nChannel);
// Unlinks and frees every step whose state is LM_ITEM_DONE or above.
void Lm_PurgeDoneItems(std::uint8_t nChannel);
// Plans a queued axis step again from the axis's command position.
bool Lm_ReplanAxisItem(std::uint8_t nChannel, TLmAxisMoveItem* pItem, std::int32_t* pnErr = nullptr);
// The per-cycle executor of a channel.
void Lm_RunCmdItems(std::uint8_t nChannel);
// Scales the first sections of a segment by the ratio (0 < r, finite).
void Lm_ApplySpeedRatio(std::uint8_t nChannel, TMotSeg* pSeg, float fRatio);
