// List motion: channels, steps and the per-cycle executor.
#include "firmware/motion/ListMotion.h"

#include <cmath>
#include <cstring>

#include "common/Utils.h"
#include "firmware/ecat/FwErrors.h"
#include "firmware/ecat/ServoAxis.h"
#include "firmware/motion/InterpHooks.h"
#include "firmware/motion/MotGuard.h"
#include "firmware/motion/MotAxis.h"
#include "firmware/motion/MovePlan.h"

// Runs queued steps (axis moves, lines, arcs, delays, output writes) on independent channels.
// Lm_Begin binds axes to a channel, Lm_AddCmdItem appends steps and Lm_Run opens the gate;
// Lm_RunCmdItems then hands the first open step to its executor, which looks at the step's present
// state and returns the next one. The channel state in nLmFlags decides whether the list advances,
// pauses or winds down. Finished steps stay linked until a purge or a clear, and ownership of
// profile sections and interpolation items depends on whether a step has started.
TLmChannel g_lmChannel[LM_CHANNELS];
// One request slot serves all channels. WriteOutput posts here and polls g_lmDoReqAck, which the
// code here only clears; the acknowledging side has to set it.
std::uint8_t g_lmDoReqPending = 0;
std::uint8_t g_lmDoReqFlag = 0;
std::uint32_t g_lmDoReqAddr = 0;
std::uint32_t g_lmDoReqValue = 0;
std::uint8_t g_lmDoReqAck = 0;

namespace {

// The area of an output address: bits 14-15 of its LogBitAddr.
constexpr std::uint32_t kAreaMask = 0xC000u;
// For address 0x4005 the mask leaves 0x4000, and the shift by 14 makes that area 1.
constexpr int kAreaShift = 14;

// The header byte that marks a dropped step still owning what it carries.
constexpr std::size_t kOwnsObjects = 0;

// Lm_NewCmdItem indexes this table with the step type, so its order must follow the LM_ITEM_
// codes. A new step kind needs an entry here and a case in ExecItem.
constexpr std::uint16_t kItemSizes[] = {sizeof(TLmAxisMoveItem), sizeof(TLmLineItem), sizeof(TLmArcItem),
                                        sizeof(TLmDelayItem), sizeof(TLmPutDoItem)};
constexpr int kRatioSects = 3;  // the speed ratio scales the first three sections
constexpr double kMsPerS = 1000.0;

void SetErr(std::int32_t* pnErr, std::int32_t nCode) {
  if (pnErr != nullptr) *pnErr = nCode;
}

// Writes FW_OK before the test, so a command that passes reports success unless something later
// overwrites the code.
bool CheckChannel(std::uint8_t nChannel, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  if (nChannel < LM_CHANNELS) return true;
  SetErr(pnErr, ERR_INVALID_LM_CHANNEL);
  return false;
}

std::uint32_t State(const TLmChannel& ch) { return (ch.nLmFlags & LMF_STATE_MASK) >> LMF_STATE_SHIFT; }

// Replaces the state bits alone; the channel index lives in the same word, and ChannelIndex reads
// it back from there.
void SetState(TLmChannel& ch, std::uint32_t nState) {
  ch.nLmFlags = (ch.nLmFlags & ~LMF_STATE_MASK) | ((nState << LMF_STATE_SHIFT) & LMF_STATE_MASK);
}

bool IsStopping(const TLmChannel& ch) {
  const std::uint32_t s = State(ch);
  return s == LM_STATE_STOPPING || s == LM_STATE_STOP_AFTER_STEP;
}

// Calls fn for every mapped axis of the channel's masks.
template <class F>
void ForMappedAxes(const TLmChannel& ch, F fn) {
  for (std::uint16_t a = 0; a < MOT_MAX_AXES; ++a) {
    // Axis 35 is bit 35 % 32 = 3 of nAxisMaskHi.
    const std::uint32_t nMask = a < 32 ? ch.nAxisMaskLo : ch.nAxisMaskHi;
    if ((nMask & (1u << (a % 32))) != 0 && Servo_IsAxisMapped(a)) fn(g_motAxis[a]);
  }
}

// ---- Executors ---------------------------------------------------------------------------

// Frees what a step that never started owns (its sections and its
// interpolation item); the step itself stays.
void FreeOwned(TLmCmdItem& h) {
  // Item pointers are set to null once freed, so a second pass cannot free them twice. Delay and
  // output steps own nothing outside their own memory and need no branch.
  if (h.nItemType == LM_ITEM_AXIS_MOVE) {
    ProfSectList_Clear(&reinterpret_cast<TLmAxisMoveItem&>(h).MotSeg.ProfSects);
  } else if (h.nItemType == LM_ITEM_LINE) {
    auto& s = reinterpret_cast<TLmLineItem&>(h);
    ProfSectList_Clear(&s.MotSeg.ProfSects);
    if (s.pLineItem != nullptr) MotHook_IxFreeItem(s.pLineItem);
    s.pLineItem = nullptr;
  } else if (h.nItemType == LM_ITEM_ARC) {
    auto& s = reinterpret_cast<TLmArcItem&>(h);
    if (s.pArcItem != nullptr) MotHook_IxFreeItem(s.pArcItem);
    s.pArcItem = nullptr;
  }
}

// A step that cannot run (its axis is gone, its group refuses it) is
// dropped: it counts as done, so the channel goes on. The executor runs in
// the cycle, which frees nothing: what the step still owns stays with it,
// marked, and goes when the step is freed (a clear, an end or a begin).
std::uint8_t DropItem(TLmCmdItem& h) {
  // Only a step still queued is marked. One that has started no longer counts as the owner of its
  // sections or item, and marking it would make Lm_FreeCmdItem free what is in use elsewhere.
  if (h.nItemState == LM_ITEM_QUEUED) h.aReserved[kOwnsObjects] = 1;
  return LM_ITEM_DONE;
}

std::uint8_t ChannelIndex(const TLmChannel& ch) { return static_cast<std::uint8_t>(ch.nLmFlags & LMF_INDEX_MASK); }

// Called each cycle while the step is open: the first call installs the segment, later calls watch
// the axis until it is idle. An empty step moves nothing and is done at once.
std::uint8_t ExecAxis(TLmChannel& ch, TLmAxisMoveItem& s) {
  const std::uint8_t a = s.nAxis;
  if (s.bEmptyStep != 0 || a >= MOT_MAX_AXES || !Servo_IsAxisMapped(a)) return DropItem(s.Hdr);
  TMotAxis& x = g_motAxis[a];
  if (s.Hdr.nItemState == LM_ITEM_QUEUED) {
    // The ratio scales the segment in place, so it must be applied exactly once, at the start. A
    // ratio set later does not touch a step that is already running.
    if (!IsEqualRel(ch.fLmSpeedRatio, 1.0)) Lm_ApplySpeedRatio(ChannelIndex(ch), &s.MotSeg, ch.fLmSpeedRatio);
    Sx_InstallMotSeg(&x, &s.MotSeg);
    x.nMotType = MOT_TYPE_PROFILE;
    return LM_ITEM_RUNNING;
  }
  if (Sx_GetMotState(a) != MOT_STATE_IDLE) return LM_ITEM_RUNNING;
  // An idle axis may have reached its target or been braked. While the channel is stopping the
  // step becomes STOPPED, which Lm_FirstOpenItem still counts as open, so Lm_ReplanAxisItem can
  // requeue it. If it is not requeued, the next run finds the axis idle and turns the step to
  // DONE.
  return IsStopping(ch) ? LM_ITEM_STOPPED : LM_ITEM_DONE;
}

std::uint8_t ExecLine(TLmChannel& ch, TLmLineItem& s) {
  if (s.nGroup > LM_MAX_GROUP) return DropItem(s.Hdr);
  if (s.Hdr.nItemState == LM_ITEM_QUEUED) {
    if (!IsEqualRel(ch.fLmSpeedRatio, 1.0)) Lm_ApplySpeedRatio(ChannelIndex(ch), &s.MotSeg, ch.fLmSpeedRatio);
    // On success the group owns pLineItem, although the pointer stays in the step; the RUNNING
    // state is what keeps Lm_FreeCmdItem from freeing it. On refusal the step keeps the item and
    // is dropped.
    if (!MotHook_IxStartListItem(s.nGroup, s.pLineItem, &s.MotSeg, nullptr)) return DropItem(s.Hdr);
    return LM_ITEM_RUNNING;
  }
  // A line braked midway also ends as DONE; the channel then pauses through the IsStopping test in
  // Lm_RunCmdItems.
  return MotHook_IxIsActive(s.nGroup) ? LM_ITEM_RUNNING : LM_ITEM_DONE;
}

std::uint8_t ExecArc(TLmArcItem& s) {
  if (s.nGroup > LM_MAX_GROUP) return DropItem(s.Hdr);
  if (s.Hdr.nItemState == LM_ITEM_QUEUED) {
    // No segment goes along, and the channel's speed ratio is not applied to arcs.
    if (!MotHook_IxStartListItem(s.nGroup, s.pArcItem, nullptr, nullptr)) return DropItem(s.Hdr);
    return LM_ITEM_RUNNING;
  }
  return MotHook_IxIsActive(s.nGroup) ? LM_ITEM_RUNNING : LM_ITEM_DONE;
}

std::uint8_t ExecDelay(TLmDelayItem& s) {
  if (s.Hdr.nItemState == LM_ITEM_QUEUED) {
    // A zero or negative delay finishes in the same cycle, so the following step can start without
    // losing one. The test also keeps a negative value from becoming a huge unsigned time-out
    // below.
    if (s.nDelayMs <= 0) return LM_ITEM_DONE;
    s.nStartMs = GetTickMs();
    return LM_ITEM_RUNNING;
  }
  if (s.Hdr.nItemState == LM_ITEM_RUNNING) {
    // The start tick is not moved by a pause, so time spent paused counts towards the delay.
    return IsTimeOut(s.nStartMs, static_cast<std::uint32_t>(s.nDelayMs)) ? LM_ITEM_DONE : LM_ITEM_RUNNING;
  }
  return s.Hdr.nItemState;
}

// Writes the output and, outside the local area, keeps a request to the host
// side posted until it is acknowledged. True once the write is complete.
bool WriteOutput(std::uint32_t nAddr, bool bValue) {
  // Called again each cycle until it returns true, so the bit is rewritten while the request
  // waits. A non-local write takes at least two calls: one posts the request, a later one sees the
  // acknowledgement.
  SetOutputBit(nAddr, bValue);
  if (((nAddr & kAreaMask) >> kAreaShift) == LM_DO_AREA_LOCAL) return true;
  if (g_lmDoReqPending == 0) {
    g_lmDoReqFlag = 1;
    g_lmDoReqAddr = nAddr;
    g_lmDoReqValue = bValue ? 1u : 0u;
    // Set last, after the address and value that it announces.
    g_lmDoReqPending = 1;
    return false;
  }
  if (g_lmDoReqAck == 0) return false;
  g_lmDoReqFlag = 0;
  g_lmDoReqPending = 0;
  g_lmDoReqAck = 0;
  return true;
}

std::uint8_t ExecPutDo(TLmPutDoItem& s) {
  if (s.Hdr.nItemState == LM_ITEM_QUEUED) {
    // Staying QUEUED while the request is open makes the next cycle call WriteOutput again and
    // holds back the steps behind this one.
    if (!WriteOutput(s.nOutAddr, s.nValue != 0)) return LM_ITEM_QUEUED;
    if (s.nPulseMs == 0) return LM_ITEM_DONE;
    s.nStartMs = GetTickMs();
    return LM_ITEM_RUNNING;
  }
  if (s.Hdr.nItemState != LM_ITEM_RUNNING) return s.Hdr.nItemState;
  // The pulse is timed from the completed first write. With nValue 1 and nPulseMs 50 the output
  // goes on, and once 50 ms have run out the opposite value is written; the step stays RUNNING
  // until that second write completes too.
  if (!IsTimeOut(s.nStartMs, static_cast<std::uint32_t>(s.nPulseMs))) return LM_ITEM_RUNNING;
  return WriteOutput(s.nOutAddr, s.nValue == 0) ? LM_ITEM_DONE : LM_ITEM_RUNNING;
}

std::uint8_t ExecItem(TLmChannel& ch, TLmCmdItem& h) {
  switch (h.nItemType) {
    case LM_ITEM_AXIS_MOVE: return ExecAxis(ch, reinterpret_cast<TLmAxisMoveItem&>(h));
    case LM_ITEM_LINE: return ExecLine(ch, reinterpret_cast<TLmLineItem&>(h));
    case LM_ITEM_ARC: return ExecArc(reinterpret_cast<TLmArcItem&>(h));
    case LM_ITEM_DELAY: return ExecDelay(reinterpret_cast<TLmDelayItem&>(h));
    case LM_ITEM_PUT_DO: return ExecPutDo(reinterpret_cast<TLmPutDoItem&>(h));
    // An unknown type counts as done, so it cannot block the channel.
    default: return LM_ITEM_DONE;
  }
}

// ---- Stopping a running step ---------------------------------------------------------------

// The driving axis's pattern for a deceleration over nMs.
void SetStopPattern(TMotAxis& x, std::int32_t nMs) {
  // Changes the pattern of the axis's current segment in place. CanDecelerate must have passed
  // first: it guarantees the segment pointer and a positive nMs for the division.
  TSpdPatt& p = x.pCurMotSeg->SpdPatt;
  p.nPattFlags = (p.nPattFlags & ~SPF_PROF_MODE_MASK) | PROF_MODE_SCURVE;
  p.fEndSpd = 0.0;
  // The rate that takes the present speed to zero in nMs: at 200 units/s and 500 ms it is 200 /
  // 0.5 = 400 units/s².
  p.fDec = std::fabs(x.fCmdVel) / (static_cast<double>(nMs) / kMsPerS);
  p.fConstAccRatio = LM_STOP_CONST_ACC_RATIO;
}

// False when there is no driving axis, no segment, no positive time or practically no speed.
// Lm_Stop then falls back to a plain pause.
bool CanDecelerate(const TMotAxis* pAxis, std::int32_t nMs) {
  return pAxis != nullptr && pAxis->pCurMotSeg != nullptr && nMs > 0 && std::fabs(pAxis->fCmdVel) >= MOT_EPS;
}

bool DecelAxisItem(TLmAxisMoveItem& s, std::int32_t nMs, std::int32_t* pnErr) {
  if (s.nAxis >= MOT_MAX_AXES) {
    SetErr(pnErr, ERR_INVALID_AXIS);
    return false;
  }
  TMotAxis& x = g_motAxis[s.nAxis];
  if (!CanDecelerate(&x, nMs)) return false;
  TMotSeg* pSeg = x.pCurMotSeg;
  // The stop pattern is needed only during Sx_StopAxis. pSeg is taken beforehand, so the restore
  // reaches the segment that was changed, whatever pCurMotSeg points to afterwards.
  const TSpdPatt saved = pSeg->SpdPatt;
  SetStopPattern(x, nMs);
  Sx_StopAxis(s.nAxis, false, 1);
  pSeg->SpdPatt = saved;
  return (x.nMotFlags & MAF_STOPPING) != 0;
}

bool DecelGroupItem(std::uint8_t nGroup, std::int32_t nMs) {
  TMotAxis* pAxis = MotHook_IxGetDrivingAxis(nGroup);
  if (!CanDecelerate(pAxis, nMs)) return false;
  SetStopPattern(*pAxis, nMs);
  MotHook_IxStop(nGroup, false, nullptr);
  // Success is read from the driving axis's stopping flag, not from the hook's result, because the
  // caller needs to know that a deceleration is really under way.
  return (pAxis->nMotFlags & MAF_STOPPING) != 0;
}

bool DecelItem(TLmCmdItem& h, std::int32_t nMs) {
  switch (h.nItemType) {
    case LM_ITEM_AXIS_MOVE: return DecelAxisItem(reinterpret_cast<TLmAxisMoveItem&>(h), nMs, nullptr);
    case LM_ITEM_LINE: return DecelGroupItem(reinterpret_cast<TLmLineItem&>(h).nGroup, nMs);
    case LM_ITEM_ARC: return DecelGroupItem(reinterpret_cast<TLmArcItem&>(h).nGroup, nMs);
    default: return false;
  }
}

// ---- The speed ratio --------------------------------------------------------------------------

double MeanVelocity(const TProfSect& s, double T, std::int32_t n, double r) {
  // Mean speed of the part that scaling cuts off, in the old profile: the last (1 - r) of an
  // acceleration, the first (1 - r) of a deceleration. Accelerating from 0 at 100 units/s² for 1 s
  // with r = 0.5, the cut half runs from 50 to 100 units/s, and 100 * 0.75 gives 75. Other section
  // types return 0, so no distance moves out of them.
  if (s.nSectType == SECT_T_ACC) return s.fStartSpd + s.fStartAcc * T * n * (0.5 * r + 0.5);
  if (s.nSectType == SECT_T_DEC) return s.fStartSpd + s.fStartAcc * T * n * 0.5 * (1.0 - r);
  return 0.0;
}

std::int32_t ScaledCycles(std::int32_t n, float f) { return Mot_TruncToInt32(static_cast<double>(static_cast<float>(n) * f)); }

}  // namespace

// ---- Life cycle --------------------------------------------------------------------------------

void Lm_ClearDoRequest() {
  g_lmDoReqPending = 0;
  g_lmDoReqFlag = 0;
  g_lmDoReqAddr = 0;
  g_lmDoReqValue = 0;
  g_lmDoReqAck = 0;
}

void Lm_ResetAll() {
  for (int c = 0; c < LM_CHANNELS; ++c) {
    TLmChannel& ch = g_lmChannel[c];
    // A repeated reset must not lose the steps of the one before.
    for (TFwListNode* p = ch.ItemList.pHead; p != nullptr; p = p->pNext) {
      Lm_FreeCmdItem(static_cast<TLmCmdItem*>(p->pData));
    }
    List_Clear(&ch.ItemList, 1);
    std::memset(&ch, 0, sizeof(ch));
    ch.nLmFlags = static_cast<std::uint32_t>(c) & LMF_INDEX_MASK;
    ch.fLmSpeedRatio = 1.0f;
    List_Init(&ch.ItemList);
  }
}

// ---- Commands ----------------------------------------------------------------------------------

bool Lm_End(std::uint8_t nChannel, std::int32_t* pnErr) {
  if (!CheckChannel(nChannel, pnErr)) return false;
  TLmChannel& ch = g_lmChannel[nChannel];
  // Leaving the running state first makes Lm_RunCmdItems skip the channel while its steps are
  // freed. The masks are cleared last, because both the axis release and Lm_ClearItems find the
  // axes through them.
  SetState(ch, LM_STATE_IDLE);
  ForMappedAxes(ch, [](TMotAxis& x) { x.nLmChannel = MOT_NO_CHANNEL; });
  Lm_ClearItems(nChannel);
  ch.nAxisMaskLo = 0;
  ch.nAxisMaskHi = 0;
  return true;
}

bool Lm_Begin(std::uint8_t nChannel, std::uint32_t nMaskLo, std::uint32_t nMaskHi, std::int32_t* pnErr) {
  // Ending first releases the axes of an earlier begin while the old masks are still there. The
  // speed ratio is not reset and carries over into the new list.
  if (!Lm_End(nChannel, pnErr)) return false;
  TLmChannel& ch = g_lmChannel[nChannel];
  std::memset(&ch.LastItemHdr, 0, sizeof(ch.LastItemHdr));
  ch.nItemSeq = 0;
  ch.nStepParam1 = 0;
  ch.nStepParam2 = 0;
  ch.nStepId = 0;
  ch.nAxisMaskLo = nMaskLo;
  ch.nAxisMaskHi = nMaskHi;
  ForMappedAxes(ch, [nChannel](TMotAxis& x) {
    x.nLmChannel = nChannel;
    // Queued moves are planned ahead of the real motion, so the logical position starts from where
    // the axis is commanded now.
    x.fLogicalPos = x.fCmdPos;
  });
  SetState(ch, LM_STATE_BEGUN);
  return true;
}

bool Lm_Run(std::uint8_t nChannel, std::int32_t* pnErr) {
  if (!CheckChannel(nChannel, pnErr)) return false;
  TLmChannel& ch = g_lmChannel[nChannel];
  // A channel must have been begun; from any other state this starts or resumes at the first open
  // step.
  if (State(ch) == LM_STATE_IDLE) {
    SetErr(pnErr, ERR_LM_NOT_BEGUN);
    return false;
  }
  ch.nLmFlags &= ~LMF_RUN_CLEARED;
  SetState(ch, LM_STATE_RUNNING);
  return true;
}

bool Lm_Stop(std::uint8_t nChannel, bool bAfterStep, std::int32_t nDecelMs, std::int32_t* pnErr) {
  if (!CheckChannel(nChannel, pnErr)) return false;
  TLmChannel& ch = g_lmChannel[nChannel];
  if (bAfterStep) {
    SetState(ch, LM_STATE_STOP_AFTER_STEP);
    return true;
  }
  TFwListNode* pNode = Lm_FirstOpenItem(nChannel);
  auto* pItem = pNode != nullptr ? static_cast<TLmCmdItem*>(pNode->pData) : nullptr;
  // Only axis moves, lines and arcs can be braked; the comparison relies on their type codes
  // coming before those of delays and outputs.
  const bool bMoving = pItem != nullptr && pItem->nItemState == LM_ITEM_RUNNING &&
                       pItem->nItemType <= LM_ITEM_ARC;
  if (nDecelMs > 0 && bMoving) {
    // Set before braking, so that ExecAxis takes the idle axis for a stopped step and not a
    // finished one. If no deceleration starts, the channel goes straight to the pause state.
    SetState(ch, LM_STATE_STOPPING);
    if (!DecelItem(*pItem, nDecelMs)) SetState(ch, LM_STATE_BEGUN);
    return true;
  }
  SetState(ch, LM_STATE_BEGUN);  // a pause: the running step resumes on Lm_Run
  return true;
}

bool Lm_ClearQueue(std::uint8_t nChannel, std::int32_t* pnErr) {
  if (!CheckChannel(nChannel, pnErr)) return false;
  TLmChannel& ch = g_lmChannel[nChannel];
  const std::uint32_t nState = State(ch);
  // BEGUN keeps the executor off the list while it is emptied; the earlier state then comes back,
  // so a running channel goes on with steps added later. Steps already started are removed too,
  // but their motion gets no stop from here.
  SetState(ch, LM_STATE_BEGUN);
  Lm_ClearItems(nChannel);
  SetState(ch, nState);
  return true;
}

bool Lm_SetSpeedRatio(std::uint8_t nChannel, float fRatio, std::int32_t* pnErr) {
  if (!CheckChannel(nChannel, pnErr)) return false;
  // Zero, negative or non-finite ratios are refused because Lm_ApplySpeedRatio divides by the
  // ratio.
  if (!std::isfinite(fRatio) || fRatio <= 0.0f) {
    SetErr(pnErr, ERR_INVALID_ARG);
    return false;
  }
  g_lmChannel[nChannel].fLmSpeedRatio = fRatio;
  return true;
}

bool Lm_SetStepId(std::uint8_t nChannel, std::int32_t nId, std::int32_t* pnErr) {
  if (!CheckChannel(nChannel, pnErr)) return false;
  g_lmChannel[nChannel].nStepId = nId;
  return true;
}

std::int32_t Lm_GetStepId(std::uint8_t nChannel, std::int32_t* pnErr) {
  return CheckChannel(nChannel, pnErr) ? g_lmChannel[nChannel].nStepId : 0;
}

bool Lm_SetStepParam(std::uint8_t nChannel, std::int32_t n1, std::int32_t n2, std::int32_t* pnErr) {
  if (!CheckChannel(nChannel, pnErr)) return false;
  g_lmChannel[nChannel].nStepParam1 = n1;
  g_lmChannel[nChannel].nStepParam2 = n2;
  return true;
}

bool Lm_GetStepParam(std::uint8_t nChannel, std::int32_t* pn1, std::int32_t* pn2, std::int32_t* pnErr) {
  if (!CheckChannel(nChannel, pnErr)) return false;
  if (pn1 != nullptr) *pn1 = g_lmChannel[nChannel].nStepParam1;
  if (pn2 != nullptr) *pn2 = g_lmChannel[nChannel].nStepParam2;
  return true;
}

std::uint32_t Lm_GetRunState(std::uint8_t nChannel) {
  return nChannel < LM_CHANNELS ? State(g_lmChannel[nChannel]) : LM_STATE_IDLE;
}

std::int32_t Lm_GetRemStepCount(std::uint8_t nChannel) {
  if (nChannel >= LM_CHANNELS) return 0;
  std::int32_t n = 0;
  for (const TFwListNode* p = g_lmChannel[nChannel].ItemList.pHead; p != nullptr; p = p->pNext) {
    // Running steps are not counted, but an output step still waiting for its acknowledgement is,
    // since it stays QUEUED.
    if (static_cast<const TLmCmdItem*>(p->pData)->nItemState == LM_ITEM_QUEUED) ++n;
  }
  return n;
}

bool Lm_GetRunStepInfo(std::uint8_t nChannel, std::uint32_t* pnSeq, std::int32_t* pnStepId, std::int32_t* pnState,
                       std::int32_t* pnErr) {
  if (!CheckChannel(nChannel, pnErr)) return false;
  // Reads the header copy made at the last state change, so the answer outlives a purge of the
  // step itself. After Lm_Begin it is all zero until a step changes state.
  const TLmCmdItem& h = g_lmChannel[nChannel].LastItemHdr;
  if (pnSeq != nullptr) *pnSeq = h.nItemSeq;
  if (pnStepId != nullptr) *pnStepId = h.nStepId;
  if (pnState != nullptr) *pnState = h.nItemState;
  return true;
}

bool Lm_GetRunStepParam(std::uint8_t nChannel, std::int32_t* pn1, std::int32_t* pn2, std::int32_t* pnErr) {
  if (!CheckChannel(nChannel, pnErr)) return false;
  const TLmCmdItem& h = g_lmChannel[nChannel].LastItemHdr;
  if (pn1 != nullptr) *pn1 = h.nStepParam1;
  if (pn2 != nullptr) *pn2 = h.nStepParam2;
  return true;
}

// ---- Steps -----------------------------------------------------------------------------------

bool Lm_IsQueueFull(std::uint8_t nChannel) {
  // An invalid channel reports full, so nothing gets queued on it. Finished steps take up room
  // until Lm_PurgeDoneItems or a clear removes them.
  if (nChannel >= LM_CHANNELS) return true;
  return List_GetCount(&g_lmChannel[nChannel].ItemList) >= LM_QUEUE_MAX;
}

// The new step is not linked yet: the caller owns it until Lm_AddCmdItem returns true, and must
// free it if that fails.
TLmCmdItem* Lm_NewCmdItem(std::uint8_t nChannel, std::uint8_t nType, std::int32_t* pnErr) {
  if (!CheckChannel(nChannel, pnErr)) return nullptr;
  if (nType >= sizeof(kItemSizes) / sizeof(kItemSizes[0])) {
    SetErr(pnErr, ERR_INVALID_ARG);
    return nullptr;
  }
  auto* pItem = static_cast<TLmCmdItem*>(FwAlloc(kItemSizes[nType]));
  if (pItem == nullptr) {
    SetErr(pnErr, ERR_ALLOC_FAILED);
    return nullptr;
  }
  pItem->nItemSize = kItemSizes[nType];
  pItem->nItemType = nType;
  pItem->nItemState = LM_ITEM_QUEUED;
  return pItem;
}

bool Lm_AddCmdItem(std::uint8_t nChannel, TLmCmdItem* pItem, std::int32_t* pnErr) {
  if (!CheckChannel(nChannel, pnErr)) return false;
  if (pItem == nullptr) {
    SetErr(pnErr, ERR_NULL_OBJECT);
    return false;
  }
  TLmChannel& ch = g_lmChannel[nChannel];
  if (Lm_IsQueueFull(nChannel)) {
    SetErr(pnErr, ERR_LM_QUEUE_FULL);
    return false;
  }
  // Wraps from 0xFFFFFFFF to 1, so 0 is not given to a step and stays distinct as the value
  // Lm_Begin starts from.
  ch.nItemSeq = (ch.nItemSeq == 0xFFFFFFFFu) ? 1u : ch.nItemSeq + 1u;
  pItem->nItemSeq = ch.nItemSeq;
  // The ID and parameters are copied at queueing time, so later Lm_SetStepId or Lm_SetStepParam
  // calls affect only steps added after them.
  pItem->nStepId = ch.nStepId;
  pItem->nStepParam1 = ch.nStepParam1;
  pItem->nStepParam2 = ch.nStepParam2;
  if (List_Append(&ch.ItemList, pItem)) return true;
  SetErr(pnErr, ERR_ALLOC_FAILED);
  return false;
}

void Lm_FreeCmdItem(TLmCmdItem* pItem) {
  if (pItem == nullptr) return;
  // QUEUED means never started, and the mark means dropped before starting; in both cases the step
  // still owns its sections or item. For other steps only the step's own memory is released.
  if (pItem->nItemState == LM_ITEM_QUEUED || pItem->aReserved[kOwnsObjects] != 0) FreeOwned(*pItem);
  FwFree(pItem);
}

bool Lm_ClearItems(std::uint8_t nChannel) {
  if (nChannel >= LM_CHANNELS) return false;
  TLmChannel& ch = g_lmChannel[nChannel];
  for (TFwListNode* p = ch.ItemList.pHead; p != nullptr; p = p->pNext) {
    Lm_FreeCmdItem(static_cast<TLmCmdItem*>(p->pData));
  }
  List_Clear(&ch.ItemList, 1);
  List_Init(&ch.ItemList);
  // The discarded steps had moved the planned position ahead, so it returns to the commanded one;
  // otherwise the next move would be planned from a point never reached.
  ForMappedAxes(ch, [](TMotAxis& x) { x.fLogicalPos = x.fCmdPos; });
  return true;
}

TFwListNode* Lm_FirstOpenItem(std::uint8_t nChannel) {
  if (nChannel >= LM_CHANNELS) return nullptr;
  for (TFwListNode* p = g_lmChannel[nChannel].ItemList.pHead; p != nullptr; p = p->pNext) {
    if (static_cast<const TLmCmdItem*>(p->pData)->nItemState != LM_ITEM_DONE) return p;
  }
  return nullptr;
}

TLmCmdItem* Lm_LastStartedItem(std::uint8_t nChannel) {
  if (nChannel >= LM_CHANNELS) return nullptr;
  TLmCmdItem* pLast = nullptr;
  for (TFwListNode* p = g_lmChannel[nChannel].ItemList.pHead; p != nullptr; p = p->pNext) {
    auto* pItem = static_cast<TLmCmdItem*>(p->pData);
    // Steps start in list order, so the first queued one ends the search. Null means that none has
    // started.
    if (pItem->nItemState == LM_ITEM_QUEUED) break;
    pLast = pItem;
  }
  return pLast;
}

void Lm_PurgeDoneItems(std::uint8_t nChannel) {
  if (nChannel >= LM_CHANNELS) return;
  TFwList& list = g_lmChannel[nChannel].ItemList;
  TFwListNode* p = list.pHead;
  while (p != nullptr) {
    // Read before the node is freed below.
    TFwListNode* pNext = p->pNext;
    auto* pItem = static_cast<TLmCmdItem*>(p->pData);
    // Takes DONE and any state code above it. This frees memory, including what dropped steps
    // still own, so it does not belong in the cycle.
    if (pItem->nItemState >= LM_ITEM_DONE) {
      List_UnlinkAndFree(&list, p, 1);
      Lm_FreeCmdItem(pItem);
    }
    p = pNext;
  }
}

bool Lm_ReplanAxisItem(std::uint8_t nChannel, TLmAxisMoveItem* pItem, std::int32_t* pnErr) {
  if (!CheckChannel(nChannel, pnErr)) return false;
  if (pItem == nullptr) {
    SetErr(pnErr, ERR_NULL_OBJECT);
    return false;
  }
  if (pItem->nAxis >= MOT_MAX_AXES || !Servo_IsAxisMapped(pItem->nAxis)) {
    SetErr(pnErr, ERR_INVALID_AXIS);
    return false;
  }
  TMotAxis& x = g_motAxis[pItem->nAxis];
  // The axis may have stopped short of the target, so planning starts from the present commanded
  // position at zero speed, with the old target kept. The pattern is copied so that the zero start
  // speed goes into the plan's input first.
  x.fLogicalPos = x.fCmdPos;
  TSpdPatt patt = pItem->MotSeg.SpdPatt;
  patt.fStartSpd = 0.0;
  const double fTarget = pItem->MotSeg.fTargetPos;
  const double fTravel = Sx_SetMoveTarget(&x, &pItem->MotSeg, &patt, fTarget, true);
  if (std::fabs(fTravel) < MOT_EPS) {
    pItem->bEmptyStep = 1;
  } else {
    pItem->bEmptyStep = 0;
    ProfSectList_Clear(&pItem->MotSeg.ProfSects);
    Sx_PlanProfile(&x, &pItem->MotSeg, &patt, fTravel);
  }
  // Set last, so the executor sees the step as startable only once its new plan is complete.
  // ExecAxis then applies the channel's speed ratio to the fresh sections.
  pItem->Hdr.nItemState = LM_ITEM_QUEUED;
  return true;
}

void Lm_RunCmdItems(std::uint8_t nChannel) {
  if (nChannel >= LM_CHANNELS) return;
  TLmChannel& ch = g_lmChannel[nChannel];
  const std::uint32_t nState = State(ch);
  if (nState == LM_STATE_IDLE || nState == LM_STATE_BEGUN || ch.ItemList.nCount == 0) return;
  // A step that finishes at once lets the next one start in the same cycle: a zero delay followed
  // by an axis move costs no cycle.
  for (TFwListNode* p = Lm_FirstOpenItem(nChannel); p != nullptr; p = p->pNext) {
    auto* pItem = static_cast<TLmCmdItem*>(p->pData);
    const std::uint8_t nOld = pItem->nItemState;
    const std::uint8_t nNew = ExecItem(ch, *pItem);
    pItem->nItemState = nNew;
    if (nNew != nOld) ch.LastItemHdr = *pItem;
    if (nNew == LM_ITEM_STOPPED) {
      SetState(ch, LM_STATE_BEGUN);
      return;
    }
    if (nNew != LM_ITEM_DONE) return;  // running, or an output still waiting
    // Reached when a step is done during a stop, which is how a stop after the step, or a braked
    // line or arc, becomes a pause before the next step.
    if (IsStopping(ch)) {
      SetState(ch, LM_STATE_BEGUN);
      return;
    }
  }
}

// Slows or speeds up a planned profile while keeping its total distance. Example with r = 0.5 and
// T = 0.001: ramps of 100 cycles and 5 units around 200 cycles at 100 units/s (20 units). The
// constant part becomes 400 cycles at 50 units/s, each ramp shrinks to 50 cycles and 1.25 units,
// and the constant part takes over 3.75 units from each, ending with 27.5. The sum stays 30.
void Lm_ApplySpeedRatio(std::uint8_t /*nChannel*/, TMotSeg* pSeg, float fRatio) {
  if (pSeg == nullptr || !std::isfinite(fRatio) || fRatio <= 0.0f) return;
  TProfSect* aSect[kRatioSects] = {};
  int n = 0;
  for (; n < kRatioSects; ++n) {
    aSect[n] = ProfSectList_SectAt(&pSeg->ProfSects, n);
    if (aSect[n] == nullptr) break;
  }
  int kc = -1;
  for (int i = 0; i < n; ++i) {
    if (aSect[i]->nSectType == SECT_CONST) kc = i;
  }
  // With no constant section there is nowhere to move the distance, so the segment stays unscaled.
  if (kc < 0) return;
  const double r = static_cast<double>(fRatio);
  const double T = Mot_CyclePeriod();
  TProfSect& c = *aSect[kc];
  // Scaled before the ramps, because the loop divides the moved distance by this new speed to get
  // the extra cycles.
  c.fStartSpd *= r;
  c.nCycles = Mot_TruncToInt32(static_cast<double>(static_cast<float>(c.nCycles) / fRatio));
  for (int i = 0; i < n; ++i) {
    if (i == kc) continue;
    TProfSect& s = *aSect[i];
    const std::int32_t nc = s.nCycles;
    // Uses the ramp's old start speed and cycle count, so it must come before both are scaled.
    // Each ramp of the example gives 0.5 * 100 * 75 = 3750, which times T is 3.75 units.
    const double fShift = (1.0 - r) * nc * MeanVelocity(s, T, nc, r);
    s.fStartSpd *= r;
    s.nCycles = ScaledCycles(nc, fRatio);
    s.fDist -= fShift * T;
    // 3750 / 50 adds 75 cycles to the constant section; the 0.5 is there to round to the nearest
    // cycle.
    c.nCycles = Mot_TruncToInt32(c.nCycles + fShift / c.fStartSpd + 0.5);
    c.fDist += fShift * T;
    // The segment keeps its own copy of the final deceleration distance, which has to follow the
    // shortened ramp.
    if (i == n - 1 && s.nSectType == SECT_T_DEC) pSeg->fFinalDecDist = s.fDist;
  }
}
