// Position-time streaming: binding, points, the executor and the purge.
#include "firmware/motion/PtStream.h"

#include <cmath>
#include <cstring>

#include "firmware/ecat/FwErrors.h"
#include "firmware/ecat/ServoAxis.h"
#include "firmware/motion/MotAxis.h"
#include "firmware/motion/SpdPatt.h"

// Turns queued points into per-axis steps, with each channel's state held in one slot of this
// array. Ptm_AddItemPT packs kind, mode, state and sequence into a point's word; Ptm_RunItems then
// walks the list and lets ExecPT install one step per bound axis. Completion comes back by
// polling: a running point is done once no bound, mapped axis still has the type MOT_TYPE_PT. The
// executor only marks points done, and Ptm_PurgeDoneItems unlinks them later. PtmLock is not
// recursive, so a method that holds it must not call another one that takes it.
TPtmChannel g_ptmChannel[PTM_CHANNELS];

namespace {

using Guard = std::lock_guard<std::mutex>;

constexpr double kPtTimeUnitS = 1e-5;  // nPtTime counts 10 us

void SetErr(std::int32_t* pnErr, std::int32_t nCode) {
  if (pnErr != nullptr) *pnErr = nCode;
}

// Writes FW_OK before the range test, so callers set a code only on failure and a success path
// needs no further write.
bool CheckChannel(std::uint8_t nChannel, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  if (nChannel < PTM_CHANNELS) return true;
  SetErr(pnErr, ERR_INVALID_PTM_CHANNEL);
  return false;
}

std::uint8_t AxisCount(const TPtmChannel& ch) {
  return static_cast<std::uint8_t>((ch.nPtmFlags & PTMF_AXES_MASK) >> PTMF_AXES_SHIFT);
}

std::uint8_t ItemState(const TPtmItem* p) {
  return static_cast<std::uint8_t>((p->nPtWord & PT_STATE_MASK) >> PT_STATE_SHIFT);
}

// Replaces bits 4-7 alone, so kind, mode and sequence survive: 0x308 (third point, absolute,
// queued) becomes 0x318 when running.
void SetItemState(TPtmItem* p, std::uint8_t nState) {
  p->nPtWord = (p->nPtWord & ~PT_STATE_MASK) | (std::uint32_t{nState} << PT_STATE_SHIFT);
}

// An axis that fails this test is neither started nor waited for, so it cannot hold up the other
// axes of a point.
bool IsBoundMapped(std::uint8_t nAxis) { return nAxis < MOT_MAX_AXES && Servo_IsAxisMapped(nAxis); }

// Frees every point; call with the channel lock held.
void ClearLocked(TPtmChannel& ch) { List_Clear(&ch.ItemList, 0); }

// Done points stay at the front until the purge, so the search has to step over them. A node
// without data is returned too; Ptm_RunItems skips it.
TFwListNode* FirstOpenNode(const TPtmChannel& ch) {
  for (TFwListNode* p = ch.ItemList.pHead; p != nullptr; p = p->pNext) {
    const auto* pItem = static_cast<const TPtmItem*>(p->pData);
    if (pItem == nullptr || ItemState(pItem) != PT_STATE_DONE) return p;
  }
  return nullptr;
}

// Starts a position-time step of c cycles towards p on the axis.
void StartAxisStep(TMotAxis& x, double p, bool bAbsolute, std::int32_t c) {
  TMotSeg seg{};
  ProfSectList_Init(&seg.ProfSects);
  seg.nSegKind = SEG_KIND_PT;
  seg.fMoveParam = p;
  seg.nSegFlags = SEGF_INACTIVE | (bAbsolute ? SEGF_ABSOLUTE : 0u);
  TPtStep step{};
  step.nPtSteps = c;
  step.nPtDone = 0;
  // The step is spread evenly over c cycles, and c must be above 0, which ExecPT ensures. With
  // fCmdPos 4, an absolute target of 10 and c = 3 give 2 per cycle; a relative 6 gives the same.
  step.fPtIncrement = (bAbsolute ? (p - x.fCmdPos) : p) / static_cast<double>(c);
  MotSeg_SetPtStep(&seg, step);
  Sx_InstallMotSeg(&x, &seg);
  Sx_ActivateMotSeg(&x);
  // ExecPT polls this type to learn whether the axis is still on its step.
  x.nMotType = MOT_TYPE_PT;
}

// Returns the point's next state, which the caller stores. A point is started in one call and can
// be found finished only in a later one, unless its duration rounds to no cycles.
std::uint8_t ExecPT(TPtmChannel& ch, TPtmItem* pItem) {
  const std::uint8_t nState = ItemState(pItem);
  const std::uint8_t n = AxisCount(ch);
  if (nState == PT_STATE_RUNNING) {
    for (std::uint8_t i = 0; i < n; ++i) {
      const std::uint8_t a = ch.aPtmAxes[i];
      // One axis still stepping keeps the whole point running, so the next point starts on all
      // axes together.
      if (IsBoundMapped(a) && g_motAxis[a].nMotType == MOT_TYPE_PT) return PT_STATE_RUNNING;
    }
    return PT_STATE_DONE;
  }
  if (nState != PT_STATE_QUEUED) return nState;
  // A time of 500 is 0.005 s, which makes 5 cycles at a 1 ms period.
  const std::int32_t c = Mot_CyclesOf(static_cast<double>(pItem->nPtTime) * kPtTimeUnitS, Mot_CyclePeriod());
  // A point shorter than half a cycle moves nothing; it counts as started and done.
  ch.nStartedCnt += 1;
  if (c <= 0) return PT_STATE_DONE;
  const bool bAbsolute = (pItem->nPtWord & PT_ABSOLUTE) != 0;
  const double* pPos = PtmItem_Positions(pItem);
  for (std::uint8_t i = 0; i < n; ++i) {
    const std::uint8_t a = ch.aPtmAxes[i];
    if (IsBoundMapped(a)) StartAxisStep(g_motAxis[a], pPos[i], bAbsolute, c);
  }
  return PT_STATE_RUNNING;
}

}  // namespace

void Ptm_ResetAll() {
  for (int c = 0; c < PTM_CHANNELS; ++c) {
    TPtmChannel& ch = g_ptmChannel[c];
    Guard lock(ch.PtmLock);
    ClearLocked(ch);
    ch.nPtmFlags = static_cast<std::uint32_t>(c) & PTMF_INDEX_MASK;
    std::memset(ch.aPtmAxes, 0, sizeof(ch.aPtmAxes));
    ch.nQueuedCnt = 0;
    ch.nStartedCnt = 0;
    ch.nCurSeq = 0;
    ch.nCurState = 0;
    List_Init(&ch.ItemList);
  }
}

bool Ptm_End(std::uint8_t nChannel, std::int32_t* pnErr) {
  if (!CheckChannel(nChannel, pnErr)) return false;
  TPtmChannel& ch = g_ptmChannel[nChannel];
  {
    Guard lock(ch.PtmLock);
    ch.nPtmFlags &= ~PTMF_OPEN;
    for (std::uint8_t i = 0; i < AxisCount(ch); ++i) {
      const std::uint8_t a = ch.aPtmAxes[i];
      // Skips an axis that another channel has bound since; ending its motion here would stop that
      // channel's step.
      if (!IsBoundMapped(a) || g_motAxis[a].nPtmChannel != nChannel) continue;
      g_motAxis[a].nPtmChannel = MOT_NO_CHANNEL;
      Sx_MotionDone(&g_motAxis[a]);
    }
  }
  // Called after the block above has released PtmLock, because Ptm_ClearItems takes the same
  // mutex.
  Ptm_ClearItems(nChannel);
  return true;
}

bool Ptm_Begin(std::uint8_t nChannel, std::uint32_t nMaskLo, std::uint32_t nMaskHi, std::int32_t* pnErr) {
  if (!CheckChannel(nChannel, pnErr)) return false;
  // Runs before the lock is taken, since Ptm_End locks the channel itself. It also releases the
  // axes of an earlier binding before aPtmAxes is overwritten.
  Ptm_End(nChannel);
  TPtmChannel& ch = g_ptmChannel[nChannel];
  Guard lock(ch.PtmLock);
  std::uint32_t n = 0;
  for (int a = 0; a < MOT_MAX_AXES && n < PTM_MAX_AXES; ++a) {
    // Axis 35, for example, is bit 3 of nMaskHi.
    const std::uint32_t nMask = (a < 32) ? nMaskLo : nMaskHi;
    if ((nMask & (1u << (a % 32))) == 0) continue;
    ch.aPtmAxes[n++] = static_cast<std::uint8_t>(a);
    g_motAxis[a].nPtmChannel = nChannel;
  }
  // Only the index bits are carried over, so a hold left from earlier use is dropped.
  ch.nPtmFlags = (ch.nPtmFlags & PTMF_INDEX_MASK) | PTMF_OPEN | (n << PTMF_AXES_SHIFT);
  ch.nQueuedCnt = 0;
  ch.nStartedCnt = 0;
  ch.nCurSeq = 0;
  ch.nCurState = 0;
  return true;
}

bool Ptm_SetHold(std::uint8_t nChannel, std::uint8_t nHold, std::int32_t* pnErr) {
  if (!CheckChannel(nChannel, pnErr)) return false;
  TPtmChannel& ch = g_ptmChannel[nChannel];
  Guard lock(ch.PtmLock);
  if ((ch.nPtmFlags & PTMF_OPEN) == 0) {
    SetErr(pnErr, ERR_PTM_NOT_OPEN);
    return false;
  }
  // Only bit 0 counts: a value of 2 releases the hold.
  ch.nPtmFlags = (nHold & 1) != 0 ? (ch.nPtmFlags | PTMF_HOLD) : (ch.nPtmFlags & ~PTMF_HOLD);
  return true;
}

std::uint8_t Ptm_GetAxisCount(std::uint8_t nChannel) {
  if (nChannel >= PTM_CHANNELS) return 0;
  TPtmChannel& ch = g_ptmChannel[nChannel];
  Guard lock(ch.PtmLock);
  return AxisCount(ch);
}

bool Ptm_AddItemPT(std::uint8_t nChannel, std::int32_t nTime, const double* pPos, std::size_t nPos, bool bAbsolute,
                   std::int32_t* pnErr) {
  if (!CheckChannel(nChannel, pnErr)) return false;
  // A negative duration is no point in time: it is refused, not jumped to.
  bool bValid = nTime >= 0 && (nPos == 0 || pPos != nullptr);
  for (std::size_t i = 0; bValid && i < nPos; ++i) bValid = std::isfinite(pPos[i]);
  TPtmChannel& ch = g_ptmChannel[nChannel];
  Guard lock(ch.PtmLock);
  // The count is compared under the lock because the binding may change on another thread. The
  // executor later reads one position per bound axis, so a shorter point would be read past its
  // end.
  if (!bValid || nPos != AxisCount(ch)) {
    SetErr(pnErr, ERR_INVALID_ARG);
    return false;
  }
  // Done points count towards the limit until they are purged.
  if (List_GetCount(&ch.ItemList) >= PTM_QUEUE_MAX) {
    SetErr(pnErr, ERR_PTM_QUEUE_FULL);
    return false;
  }
  auto* pItem = static_cast<TPtmItem*>(FwAlloc(sizeof(TPtmItem) + sizeof(double) * nPos));
  if (pItem == nullptr) {
    SetErr(pnErr, ERR_ALLOC_FAILED);
    return false;
  }
  ch.nQueuedCnt += 1;
  // Counting up first makes the sequence start at 1. The word has room for its low 24 bits only.
  pItem->nPtWord = (bAbsolute ? PT_ABSOLUTE : 0u) | (ch.nQueuedCnt << PT_SEQ_SHIFT);
  pItem->nPtTime = nTime;
  if (nPos > 0) std::memcpy(PtmItem_Positions(pItem), pPos, sizeof(double) * nPos);
  if (!List_Append(&ch.ItemList, pItem)) {
    // Takes the count back so that no sequence number is lost and the remaining count stays right.
    ch.nQueuedCnt -= 1;
    FwFree(pItem);
    SetErr(pnErr, ERR_ALLOC_FAILED);
    return false;
  }
  return true;
}

std::int32_t Ptm_GetItemCount(std::uint8_t nChannel) {
  if (nChannel >= PTM_CHANNELS) return 0;
  TPtmChannel& ch = g_ptmChannel[nChannel];
  Guard lock(ch.PtmLock);
  return List_GetCount(&ch.ItemList);
}

bool Ptm_IsQueueFull(std::uint8_t nChannel) { return Ptm_GetItemCount(nChannel) >= PTM_QUEUE_MAX; }

bool Ptm_ClearItems(std::uint8_t nChannel) {
  if (nChannel >= PTM_CHANNELS) return false;
  TPtmChannel& ch = g_ptmChannel[nChannel];
  Guard lock(ch.PtmLock);
  ClearLocked(ch);
  return true;
}

std::int32_t Ptm_GetRunStatus(std::uint8_t nChannel, std::int32_t* pnStarted, std::int32_t* pnRemaining,
                              std::int32_t* pnErr) {
  if (!CheckChannel(nChannel, pnErr)) return PTM_STATUS_CLOSED;
  TPtmChannel& ch = g_ptmChannel[nChannel];
  Guard lock(ch.PtmLock);
  // Subtracting in 64 bits lets the result go negative instead of wrapping; the output is then
  // clamped to 0.
  const std::int64_t nRemaining = std::int64_t{ch.nQueuedCnt} - ch.nStartedCnt;
  if (pnStarted != nullptr) *pnStarted = static_cast<std::int32_t>(ch.nStartedCnt);
  if (pnRemaining != nullptr) *pnRemaining = nRemaining > 0 ? static_cast<std::int32_t>(nRemaining) : 0;
  if ((ch.nPtmFlags & PTMF_OPEN) == 0) return PTM_STATUS_CLOSED;
  if ((ch.nPtmFlags & PTMF_HOLD) != 0) return PTM_STATUS_HOLD;
  if (ch.nQueuedCnt == 0) return PTM_STATUS_EMPTY;
  // A point counts as started while it still moves, so the counts alone are not enough: with 3
  // queued and 3 started, the status stays running until the last one is done.
  if (nRemaining <= 0 && ch.nCurState == PT_STATE_DONE) return PTM_STATUS_FINISHED;
  return PTM_STATUS_RUNNING;
}

bool Ptm_GetRunStepInfo(std::uint8_t nChannel, std::int32_t* pnSeq, std::int32_t* pnState, std::int32_t* pnErr) {
  if (!CheckChannel(nChannel, pnErr)) return false;
  TPtmChannel& ch = g_ptmChannel[nChannel];
  Guard lock(ch.PtmLock);
  if (pnSeq != nullptr) *pnSeq = static_cast<std::int32_t>(ch.nCurSeq);
  // Hold replaces the state in the answer only; nCurState keeps its value for when the hold ends.
  if (pnState != nullptr) *pnState = (ch.nPtmFlags & PTMF_HOLD) != 0 ? PT_STATE_HOLD : ch.nCurState;
  return true;
}

void Ptm_RunItems(std::uint8_t nChannel) {
  if (nChannel >= PTM_CHANNELS) return;
  TPtmChannel& ch = g_ptmChannel[nChannel];
  if ((ch.nPtmFlags & (PTMF_OPEN | PTMF_HOLD)) != PTMF_OPEN) return;
  Guard lock(ch.PtmLock);
  for (TFwListNode* pNode = FirstOpenNode(ch); pNode != nullptr; pNode = pNode->pNext) {
    auto* pItem = static_cast<TPtmItem*>(pNode->pData);
    if (pItem == nullptr) continue;
    const std::uint8_t nOld = ItemState(pItem);
    // Points of another kind are not executed: they stay queued.
    const std::uint8_t nNew = (pItem->nPtWord & PT_KIND_MASK) == 0 ? ExecPT(ch, pItem) : PT_STATE_QUEUED;
    SetItemState(pItem, nNew);
    // Sequence and state are recorded on a change only, so they keep describing the last point
    // that changed while later calls find nothing new.
    if (nNew != nOld) {
      ch.nCurState = nNew;
      ch.nCurSeq = pItem->nPtWord >> PT_SEQ_SHIFT;
    }
    // A done point lets the loop go on, so its successor starts in the same cycle. Any other state
    // stops it, which keeps the points in order.
    if (nNew != PT_STATE_DONE) break;
  }
}

void Ptm_PurgeDoneItems(std::uint8_t nChannel) {
  if (nChannel >= PTM_CHANNELS) return;
  TPtmChannel& ch = g_ptmChannel[nChannel];
  Guard lock(ch.PtmLock);
  TFwListNode* pNode = ch.ItemList.pHead;
  while (pNode != nullptr) {
    // Read before the node is freed, as pNode is invalid afterwards.
    TFwListNode* pNext = pNode->pNext;
    const auto* pItem = static_cast<const TPtmItem*>(pNode->pData);
    if (pItem == nullptr || ItemState(pItem) > PT_STATE_HOLD) List_UnlinkAndFree(&ch.ItemList, pNode, 0);
    pNode = pNext;
  }
}

std::uint32_t Ptm_GetChannelFlags(std::uint8_t nChannel) {
  if (nChannel >= PTM_CHANNELS) return 0;
  return g_ptmChannel[nChannel].nPtmFlags;
}
