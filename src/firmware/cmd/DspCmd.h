// The command engine of the emulated firmware.
//
// One device command is one PciCmd item. DspCmd_Dispatch hands it by CmdId to
// a handler, which either finishes it at once on the requesting thread or puts
// it on the pending-command list; DspCmd_ProcessPending finishes listed items
// pass by pass on the MainTaskThread and applies each item's time-out. The
// result and the answer data come back in the item.
//
// Threads and locks:
//  - DspCmd_ExecuteSync runs on a library connection's watch thread, without
//    the application lock. Several connections may execute at once.
//  - DspCmd_ProcessPending runs once per SIMULATION pass of the MainTaskThread,
//    under the application lock. Every later dispatch, time-out and free of a
//    listed item happens there, one item after the other.
//  - The pending list has a lock of its own, held for each append, removal and
//    read of an entry and never while a handler runs. Only the MainTaskThread
//    removes entries.
//  - CmdSts is the one word two threads share: it is only read and written
//    through the DspCmd_* functions below, atomically. The thread that finishes
//    an item publishes result and answer before CMDSTS_DONE; the requester
//    publishes CMDSTS_TAKEN after it has copied the answer out.
//
// Ownership: an item has exactly one owner at a time. A client item that was
// never listed is freed by DspCmd_ExecuteSync; a listed one by the
// MainTaskThread in the first pass that finds it finished and taken. Internal
// items are created listed and taken; they are freed in the pass that finishes
// them unless CMDF_KEEP keeps them listed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "record/DaemonCmdHeader.h"

inline constexpr std::size_t PCICMD_HEAD_SIZE = 48;      // header + bookkeeping
inline constexpr std::size_t PCICMD_PAYLOAD_SIZE = 492;  // request data in, answer data out
inline constexpr std::uint16_t DSPCMD_MAX_CMDID = 2002;  // highest valid CmdId

// How long a requester waits beyond its item's time-out for the MainTaskThread
// to finish it (for example while the run mode is RUNTIME, when no pass runs)
// before it answers ERR_CMD_TIMEOUT on its own.
inline constexpr std::uint32_t DSPCMD_WAIT_MARGIN_MS = 1000;
// The requester's poll period while it waits.
inline constexpr std::uint32_t DSPCMD_POLL_MS = 1;

// The command item, 540 bytes. The first 16 bytes are the header exactly as it
// travels on the library wire; the payload is the command's data as the
// client library sends it (every payload layout of the handlers is relative
// to Payload, i.e. item offset 48).
struct PciCmd {
  DaemonCmdHeader Head;      // +0
  std::uint8_t Reserved[16]; // +16, zero in client items
  std::uint32_t StartMs;     // +32, GetTickMs when the engine took the item
  std::uint32_t StepMs;      // +36, GetTickMs when the current step began
  std::uint32_t Reserved2;   // +40
  std::uint32_t CmdSts;      // +44, engine status word (CMDSTS_*), atomic
  std::uint8_t Payload[PCICMD_PAYLOAD_SIZE];  // +48
};

static_assert(sizeof(PciCmd) == 540);
static_assert(offsetof(PciCmd, Head) == 0);
static_assert(offsetof(PciCmd, Reserved) == 16);
static_assert(offsetof(PciCmd, StartMs) == 32);
static_assert(offsetof(PciCmd, StepMs) == 36);
static_assert(offsetof(PciCmd, Reserved2) == 40);
static_assert(offsetof(PciCmd, CmdSts) == 44);
static_assert(offsetof(PciCmd, Payload) == PCICMD_HEAD_SIZE);

// CmdSts bits.
inline constexpr std::uint32_t CMDSTS_STEP_MASK = 0xFF;      // step of a multi-step handler
inline constexpr std::uint32_t CMDSTS_SUBSTEP_MASK = 0xF00;  // cleared with every step change
inline constexpr std::uint32_t CMDSTS_DONE = 0x1000;         // finished: result and answer valid
inline constexpr std::uint32_t CMDSTS_TAKEN = 0x2000;        // the requester has taken the result
inline constexpr std::uint32_t CMDSTS_LISTED = 0x4000;       // on the pending-command list

// A handler: called by DspCmd_Dispatch only while the item is not finished.
// bFirst is true for the dispatch of DspCmd_ExecuteSync (requesting thread, no
// application lock) and false for the background passes (MainTaskThread,
// application lock held). A handler either
//  1. refuses:     DspCmd_SetResult(item, true, false, code);
//  2. finishes:    does the work, writes the answer into Payload (and DataLen
//                  where the command says so), DspCmd_SetResult(item, true, passed, code);
//  3. defers:      on the first dispatch checks and calls DspCmd_Queue as its
//                  last act on the item; later dispatches do the work, one step
//                  per pass, and finish with DspCmd_SetResult(item, true, ...).
using DspCmdHandler = void (*)(PciCmd* pItem, bool bFirst);

// --- The way in for a client command -----------------------------------------

// Builds a client item from a device-command request: zeroes the item, copies
// the header and min(head.DataLen, nArrived, 492) data bytes from pData, and
// sets DataLen to the number copied. Returns that number; a value below
// head.DataLen means the request was cut. pData may be null when nArrived is 0.
std::size_t PciCmd_FromRequest(PciCmd* pItem, const DaemonCmdHeader& head, const void* pData,
                               std::size_t nArrived);

// The answer data length of a finished item, never above the 492 payload bytes.
std::size_t PciCmd_AnswerLen(const PciCmd& item);

// Runs one client command to its end and writes the finished item back into
// *pItem (all 540 bytes). Called by the device-command relay on the library
// connection's watch thread in SIMULATION, for answered and one-way commands:
//
//   PciCmd item;
//   PciCmd_FromRequest(&item, head, pData, nDataBytesInFrame);
//   DspCmd_ExecuteSync(&item);
//   // answer header: item.Head; answer data: item.Payload, PciCmd_AnswerLen(item) bytes
//
//  - CmdId above 2002: finished with ERR_INVALID_CMDID, not dispatched.
//  - Otherwise the first dispatch runs here; a listed item is then awaited,
//    polling every DSPCMD_POLL_MS, until the MainTaskThread finishes it.
//  - The wait is bounded: when the item is still unfinished TimeoutMs +
//    DSPCMD_WAIT_MARGIN_MS after StartMs, the answer is the request itself
//    with ERR_CMD_TIMEOUT and CMDF_DONE, and the listed item is left to the
//    MainTaskThread, which times it out and frees it at its next pass.
//  - A working copy that cannot be allocated answers ERR_ALLOC_FAILED.
// The answer always carries CMDF_SYNC and never CMDF_KEEP; CMDF_ONEWAY and
// CMDF_NOMIRROR pass through; DataLen is at most 492.
void DspCmd_ExecuteSync(PciCmd* pItem);

// --- The way in for background work ------------------------------------------

// One background pass over the pending list (MainTaskThread, application lock
// held, SIMULATION only). Services every listed item once, in list order, and
// frees the finished, taken items without CMDF_KEEP.
void DspCmd_ProcessPending();

// --- Engine operations for handlers ------------------------------------------

// One dispatch to the item's handler. False for a null item or a CmdId above
// 2002; true otherwise (a finished item returns at once; an id without a
// handler is only marked CMDSTS_DONE, result 0, data untouched).
bool DspCmd_Dispatch(PciCmd* pItem, bool bFirst);

// Lists the item (CMDSTS_LISTED, then appended to the tail). Returns the item;
// null when no list node could be allocated, in which case the item is
// finished with ERR_ALLOC_FAILED instead.
PciCmd* DspCmd_Queue(PciCmd* pItem);

// Result = code; CMDF_DONE = bDone; CMDF_PASSED = bPassed; CMDSTS_DONE = bDone,
// written last (release).
void DspCmd_SetResult(PciCmd* pItem, bool bDone, bool bPassed, std::int32_t nCode);

// Step handling of multi-step handlers: step = nStep (or step + 1), sub-step =
// 0, StepMs = GetTickMs().
void DspCmd_GotoStep(PciCmd* pItem, std::uint8_t nStep);
void DspCmd_NextStep(PciCmd* pItem);

// Atomic reads of CmdSts.
std::uint32_t DspCmd_GetSts(const PciCmd* pItem);
std::uint8_t DspCmd_GetStep(const PciCmd* pItem);
bool DspCmd_IsDone(const PciCmd* pItem);

// Time-out test or one further dispatch of a listed, unfinished item.
void DspCmd_ServicePending(PciCmd* pItem);

// Removes the item from the pending list and frees it (MainTaskThread only).
// An item that is not on the list is left alone.
void DspCmd_Remove(PciCmd* pItem);

// The pending list empty (emulation start-up, before any command runs). Items
// still listed that no requester waits for are freed.
void DspCmd_InitPendingList();

// Number of listed items.
int DspCmd_PendingCount();

// --- Internal commands --------------------------------------------------------

// Builds an internal item from a header and DataLen payload bytes (payload may
// be null only when DataLen is 0; DataLen at most 492) and lists it, listed and
// taken. Null when refused or out of memory.
PciCmd* DspCmd_CreateInternal(const DaemonCmdHeader* pHead, const void* pPayload);

// Header of an internal command: object index << 16, CMDF_KEEP when bKeep,
// CmdIdx from the internal sequence counter (post-increment, wraps at 65536).
PciCmd* DspCmd_PostInternal(std::uint16_t nObjIdx, std::uint16_t nCmdId, std::uint16_t nLen,
                            const void* pPayload, bool bKeep, std::uint16_t nTimeoutMs);

// Posts the internal alarm reset (CmdId 132) of an axis: object index = the
// axis's slave, payload = the axis number (2 bytes), no keep, 3000 ms. False
// for an axis without a slave (64 or above, or not mapped) and when the item
// cannot be built.
bool DspCmd_PostAlarmReset(std::uint16_t nAxis);
inline constexpr std::uint16_t DSPCMD_ALARM_RESET_CMDID = 132;
inline constexpr std::uint16_t DSPCMD_ALARM_RESET_TIMEOUT_MS = 3000;

// First listed item whose object index, CmdIdx and CmdId all match, or null
// (MainTaskThread only: the item may be freed by the next pass).
PciCmd* DspCmd_FindPending(std::uint16_t nObjIdx, std::uint16_t nCmdIdx, std::uint16_t nCmdId);

// Hook run for a finished client item just before the engine frees it.
bool DspCmd_OnTaken(PciCmd* pItem);
// A second hook of the same kind; nothing calls it. Returns true.
bool DspCmd_CheckHook(PciCmd* pItem);

// --- The command-id map -------------------------------------------------------

// The handler of an id, or null (no handler, or id above 2002).
DspCmdHandler DspCmd_GetHandler(std::uint16_t nCmdId);

// Replaces the handler of an id (null empties the slot) and returns the one it
// replaced. Ids above 2002 and 500 to 599 take no handler: false, nothing
// changes. Only while no command runs (start-up, tests).
bool DspCmd_SetHandler(std::uint16_t nCmdId, DspCmdHandler pfnHandler,
                       DspCmdHandler* pPrevious = nullptr);

// --- Handlers of the engine itself --------------------------------------------

// Command 0: defers; the first background pass answers uint32 12345678 at +0
// with result 0.
void DspCmd_Test(PciCmd* pItem, bool bFirst);
inline constexpr std::uint32_t DSPCMD_TEST_ANSWER = 12345678;
