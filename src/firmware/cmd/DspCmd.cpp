// The command engine: dispatch, the pending-command list, time-outs and the
// hand-over of finished items between the requester and the MainTaskThread.
#include "firmware/cmd/DspCmd.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "common/FwList.h"
#include "common/Utils.h"
#include "firmware/ecat/FwErrors.h"
#include "firmware/ecat/ServoAxis.h"
#include "platform/clock.h"

namespace {

// The pending-command list: item pointers in the order handlers listed them.
// Guarded by g_pendingLock for every append, removal and read of an entry;
// only the MainTaskThread removes.
std::mutex g_pendingLock;
TFwList g_pendingCmds{};

// CmdIdx counter of internal commands (post-increment, wraps at 65536).
std::atomic<std::uint16_t> g_dspCmdSeq{0};

using StsRef = std::atomic_ref<std::uint32_t>;
static_assert(StsRef::is_always_lock_free);
static_assert(StsRef::required_alignment <= alignof(PciCmd));
static_assert(offsetof(PciCmd, CmdSts) % StsRef::required_alignment == 0);

StsRef Sts(const PciCmd* pItem) {
  // Items are never const objects; const only marks read-only callers.
  return StsRef(const_cast<std::uint32_t&>(pItem->CmdSts));
}

void SetCtrlFlag(PciCmd* pItem, std::uint32_t flag, bool on) {
  if (on) {
    pItem->Head.CtrlWord |= flag;
  } else {
    pItem->Head.CtrlWord &= ~flag;
  }
}

std::uint16_t ClampDataLen(std::uint16_t len) {
  return static_cast<std::uint16_t>(std::min<std::size_t>(len, PCICMD_PAYLOAD_SIZE));
}

// The answer when the engine cannot run the command: the request itself,
// finished with the code.
void AnswerRequestItself(PciCmd* pItem, std::int32_t nCode) {
  pItem->Head.Result = nCode;
  pItem->Head.CtrlWord |= CMDF_DONE;
  pItem->Head.CtrlWord &= ~CMDF_PASSED;
  pItem->CmdSts = CMDSTS_DONE;
}

void WriteU32Le(std::uint8_t* p, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// Waits until the listed (or finished) item is done. True when it is; false
// when the bounded wait ended first, in which case the item has been marked
// taken and belongs to the MainTaskThread from now on.
bool AwaitDone(PciCmd* pCopy, std::uint32_t startMs, std::uint32_t limitMs) {
  for (;;) {
    if (DspCmd_IsDone(pCopy)) {
      return true;
    }
    if (IsTimeOut(startMs, limitMs)) {
      std::uint32_t sts = Sts(pCopy).load(std::memory_order_acquire);
      while ((sts & CMDSTS_DONE) == 0) {
        if (Sts(pCopy).compare_exchange_weak(sts, sts | CMDSTS_TAKEN, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
          return false;
        }
      }
      return true;
    }
    plat::SleepMs(DSPCMD_POLL_MS);
  }
}

// Copies the finished working copy back and settles who frees it.
void TakeResult(PciCmd* pItem, PciCmd* pCopy) {
  std::memcpy(pItem, pCopy, sizeof(PciCmd));
  pItem->Head.DataLen = ClampDataLen(pItem->Head.DataLen);
  // LISTED is only ever set on this thread (first dispatch), so this read is
  // final; it must happen before the taken mark is published.
  const std::uint32_t sts = Sts(pCopy).load(std::memory_order_acquire);
  if ((sts & CMDSTS_LISTED) == 0) {
    FwFree(pCopy);
    return;
  }
  Sts(pCopy).fetch_or(CMDSTS_TAKEN, std::memory_order_release);
  // From here on the MainTaskThread owns the item.
}

}  // namespace

// ---- Client items ---------------------------------------------------------

std::size_t PciCmd_FromRequest(PciCmd* pItem, const DaemonCmdHeader& head, const void* pData,
                               std::size_t nArrived) {
  if (pItem == nullptr) {
    return 0;
  }
  std::memset(pItem, 0, sizeof(PciCmd));
  pItem->Head = head;
  std::size_t n = std::min<std::size_t>({head.DataLen, nArrived, PCICMD_PAYLOAD_SIZE});
  if (pData == nullptr) {
    n = 0;
  }
  if (n > 0) {
    std::memcpy(pItem->Payload, pData, n);
  }
  pItem->Head.DataLen = static_cast<std::uint16_t>(n);
  return n;
}

std::size_t PciCmd_AnswerLen(const PciCmd& item) {
  return std::min<std::size_t>(item.Head.DataLen, PCICMD_PAYLOAD_SIZE);
}

void DspCmd_ExecuteSync(PciCmd* pItem) {
  if (pItem == nullptr) {
    return;
  }
  pItem->Head.CtrlWord = (pItem->Head.CtrlWord | CMDF_SYNC) & ~CMDF_KEEP;
  pItem->Head.DataLen = ClampDataLen(pItem->Head.DataLen);

  auto* pCopy = static_cast<PciCmd*>(FwAlloc(sizeof(PciCmd)));
  if (pCopy == nullptr) {
    AnswerRequestItself(pItem, ERR_ALLOC_FAILED);
    return;
  }
  std::memcpy(pCopy, pItem, sizeof(PciCmd));
  // The status word is the engine's own: whatever the caller's item held
  // there must not make the copy look listed or finished.
  Sts(pCopy).store(0, std::memory_order_relaxed);

  if (pCopy->Head.CmdId > DSPCMD_MAX_CMDID) {
    DspCmd_SetResult(pCopy, true, false, ERR_INVALID_CMDID);
    TakeResult(pItem, pCopy);
    return;
  }

  DspCmd_SetResult(pCopy, false, false, FW_OK);
  const std::uint32_t startMs = GetTickMs();
  pCopy->StartMs = startMs;
  pCopy->StepMs = startMs;
  const std::uint32_t limitMs = std::uint32_t{pCopy->Head.TimeoutMs} + DSPCMD_WAIT_MARGIN_MS;

  DspCmd_Dispatch(pCopy, true);

  // A handler must finish or list the item on its first dispatch; one that
  // does neither would leave nobody to finish it.
  const std::uint32_t sts = DspCmd_GetSts(pCopy);
  if ((sts & (CMDSTS_DONE | CMDSTS_LISTED)) == 0) {
    DspCmd_SetResult(pCopy, true, false, ERR_CMD_TIMEOUT);
  }

  if (AwaitDone(pCopy, startMs, limitMs)) {
    TakeResult(pItem, pCopy);
    return;
  }
  // Gave up: the request itself is the answer; the MainTaskThread times the
  // item out and frees it at its next pass.
  pItem->StartMs = startMs;
  pItem->StepMs = startMs;
  AnswerRequestItself(pItem, ERR_CMD_TIMEOUT);
}

// ---- Dispatch and status --------------------------------------------------

bool DspCmd_Dispatch(PciCmd* pItem, bool bFirst) {
  if (pItem == nullptr || pItem->Head.CmdId > DSPCMD_MAX_CMDID) {
    return false;
  }
  if (DspCmd_IsDone(pItem)) {
    return true;
  }
  DspCmdHandler pfnHandler = DspCmd_GetHandler(pItem->Head.CmdId);
  if (pfnHandler != nullptr) {
    pfnHandler(pItem, bFirst);
  } else {
    // No handler: finished with result 0 and the client's own data, but
    // without CMDF_DONE, so the answer is not mirrored.
    Sts(pItem).fetch_or(CMDSTS_DONE, std::memory_order_release);
  }
  return true;
}

void DspCmd_SetResult(PciCmd* pItem, bool bDone, bool bPassed, std::int32_t nCode) {
  if (pItem == nullptr) {
    return;
  }
  pItem->Head.Result = nCode;
  SetCtrlFlag(pItem, CMDF_DONE, bDone);
  SetCtrlFlag(pItem, CMDF_PASSED, bPassed);
  if (bDone) {
    Sts(pItem).fetch_or(CMDSTS_DONE, std::memory_order_release);
  } else {
    Sts(pItem).fetch_and(~CMDSTS_DONE, std::memory_order_release);
  }
}

void DspCmd_GotoStep(PciCmd* pItem, std::uint8_t nStep) {
  if (pItem == nullptr) {
    return;
  }
  pItem->StepMs = GetTickMs();
  std::uint32_t sts = Sts(pItem).load(std::memory_order_relaxed);
  std::uint32_t next;
  do {
    next = (sts & ~(CMDSTS_STEP_MASK | CMDSTS_SUBSTEP_MASK)) | nStep;
  } while (!Sts(pItem).compare_exchange_weak(sts, next, std::memory_order_relaxed));
}

void DspCmd_NextStep(PciCmd* pItem) {
  if (pItem == nullptr) {
    return;
  }
  DspCmd_GotoStep(pItem, static_cast<std::uint8_t>(DspCmd_GetStep(pItem) + 1));
}

std::uint32_t DspCmd_GetSts(const PciCmd* pItem) {
  return pItem == nullptr ? 0 : Sts(pItem).load(std::memory_order_acquire);
}

std::uint8_t DspCmd_GetStep(const PciCmd* pItem) {
  return static_cast<std::uint8_t>(DspCmd_GetSts(pItem) & CMDSTS_STEP_MASK);
}

bool DspCmd_IsDone(const PciCmd* pItem) {
  return (DspCmd_GetSts(pItem) & CMDSTS_DONE) != 0;
}

// ---- The pending list -----------------------------------------------------

PciCmd* DspCmd_Queue(PciCmd* pItem) {
  if (pItem == nullptr) {
    return nullptr;
  }
  // Marked before it becomes visible to the MainTaskThread; listing twice
  // would free it twice.
  const std::uint32_t before = Sts(pItem).fetch_or(CMDSTS_LISTED, std::memory_order_acq_rel);
  if ((before & CMDSTS_LISTED) != 0) {
    return pItem;
  }
  bool bAppended;
  {
    std::lock_guard<std::mutex> lock(g_pendingLock);
    bAppended = List_Append(&g_pendingCmds, pItem);
  }
  if (!bAppended) {
    Sts(pItem).fetch_and(~CMDSTS_LISTED, std::memory_order_acq_rel);
    DspCmd_SetResult(pItem, true, false, ERR_ALLOC_FAILED);
    return nullptr;
  }
  return pItem;
}

void DspCmd_ServicePending(PciCmd* pItem) {
  if (pItem == nullptr || DspCmd_IsDone(pItem)) {
    return;
  }
  if (IsTimeOut(pItem->StartMs, pItem->Head.TimeoutMs)) {
    ReportErrorHook(CmdHead_GetObjIdx(pItem->Head), ERR_CMD_TIMEOUT, pItem->Head.CmdId);
    DspCmd_SetResult(pItem, true, false, ERR_CMD_TIMEOUT);
    return;
  }
  DspCmd_Dispatch(pItem, false);
}

void DspCmd_ProcessPending() {
  for (std::int32_t i = 0;; ++i) {
    PciCmd* pItem;
    {
      std::lock_guard<std::mutex> lock(g_pendingLock);
      pItem = static_cast<PciCmd*>(List_DataAt(&g_pendingCmds, i));
    }
    if (pItem == nullptr) {
      return;
    }
    DspCmd_ServicePending(pItem);
    const std::uint32_t sts = DspCmd_GetSts(pItem);
    if ((sts & CMDSTS_DONE) == 0 || (sts & CMDSTS_TAKEN) == 0) {
      continue;
    }
    if (CmdHead_HasFlag(pItem->Head, CMDF_SYNC)) {
      DspCmd_OnTaken(pItem);
    }
    if (!CmdHead_HasFlag(pItem->Head, CMDF_KEEP)) {
      // The item that moves into place i is serviced in the next pass.
      DspCmd_Remove(pItem);
    }
  }
}

void DspCmd_Remove(PciCmd* pItem) {
  if (pItem == nullptr) {
    return;
  }
  bool bFound;
  {
    std::lock_guard<std::mutex> lock(g_pendingLock);
    bFound = List_RemoveData(&g_pendingCmds, pItem, 1);
  }
  if (bFound) {
    FwFree(pItem);
  }
}

void DspCmd_InitPendingList() {
  // Runs at start-up, before any command. An item still listed that a
  // requester waits for stays that requester's; the rest are freed.
  std::lock_guard<std::mutex> lock(g_pendingLock);
  for (TFwListNode* pNode = g_pendingCmds.pHead; pNode != nullptr; pNode = pNode->pNext) {
    auto* pItem = static_cast<PciCmd*>(pNode->pData);
    if ((DspCmd_GetSts(pItem) & CMDSTS_TAKEN) != 0) {
      FwFree(pItem);
    }
  }
  List_Clear(&g_pendingCmds, 1);
  List_Init(&g_pendingCmds);
}

int DspCmd_PendingCount() {
  std::lock_guard<std::mutex> lock(g_pendingLock);
  return List_GetCount(&g_pendingCmds);
}

// ---- Internal commands ----------------------------------------------------

PciCmd* DspCmd_CreateInternal(const DaemonCmdHeader* pHead, const void* pPayload) {
  if (pHead == nullptr || pHead->DataLen > PCICMD_PAYLOAD_SIZE) {
    return nullptr;
  }
  if (pHead->DataLen != 0 && pPayload == nullptr) {
    return nullptr;
  }
  // The whole item is allocated (zeroed), so a handler never reads past it.
  auto* pItem = static_cast<PciCmd*>(FwAlloc(sizeof(PciCmd)));
  if (pItem == nullptr) {
    return nullptr;
  }
  pItem->Head = *pHead;
  if (pHead->DataLen != 0) {
    std::memcpy(pItem->Payload, pPayload, pHead->DataLen);
  }
  const std::uint32_t now = GetTickMs();
  pItem->StartMs = now;
  pItem->StepMs = now;
  pItem->CmdSts = CMDSTS_LISTED | CMDSTS_TAKEN;  // no requester: the list owns it
  bool bAppended;
  {
    std::lock_guard<std::mutex> lock(g_pendingLock);
    bAppended = List_Append(&g_pendingCmds, pItem);
  }
  if (!bAppended) {
    FwFree(pItem);
    return nullptr;
  }
  return pItem;
}

PciCmd* DspCmd_PostInternal(std::uint16_t nObjIdx, std::uint16_t nCmdId, std::uint16_t nLen,
                            const void* pPayload, bool bKeep, std::uint16_t nTimeoutMs) {
  DaemonCmdHeader head{};
  head.CtrlWord = (std::uint32_t{nObjIdx} << CMDHEAD_OBJIDX_SHIFT) | (bKeep ? CMDF_KEEP : 0u);
  head.CmdIdx = g_dspCmdSeq.fetch_add(1, std::memory_order_relaxed);
  head.CmdId = nCmdId;
  head.TimeoutMs = nTimeoutMs;
  head.DataLen = nLen;
  head.Result = FW_OK;
  return DspCmd_CreateInternal(&head, pPayload);
}

bool DspCmd_PostAlarmReset(std::uint16_t nAxis) {
  constexpr std::uint16_t kNoSlave = 1023;  // Servo_GetAxisSlave: the axis has no drive
  const std::uint16_t nSlave = Servo_GetAxisSlave(nAxis);
  if (nSlave == kNoSlave) {
    return false;
  }
  const std::uint8_t payload[2] = {static_cast<std::uint8_t>(nAxis), static_cast<std::uint8_t>(nAxis >> 8)};
  return DspCmd_PostInternal(nSlave, DSPCMD_ALARM_RESET_CMDID, sizeof payload, payload, false,
                             DSPCMD_ALARM_RESET_TIMEOUT_MS) != nullptr;
}

PciCmd* DspCmd_FindPending(std::uint16_t nObjIdx, std::uint16_t nCmdIdx, std::uint16_t nCmdId) {
  std::lock_guard<std::mutex> lock(g_pendingLock);
  for (TFwListNode* pNode = g_pendingCmds.pHead; pNode != nullptr; pNode = pNode->pNext) {
    auto* pItem = static_cast<PciCmd*>(pNode->pData);
    if (CmdHead_GetObjIdx(pItem->Head) == nObjIdx && pItem->Head.CmdIdx == nCmdIdx &&
        pItem->Head.CmdId == nCmdId) {
      return pItem;
    }
  }
  return nullptr;
}

bool DspCmd_OnTaken(PciCmd* /*pItem*/) {
  return true;
}

bool DspCmd_CheckHook(PciCmd* /*pItem*/) {
  return true;
}

// ---- Command 0 ------------------------------------------------------------

void DspCmd_Test(PciCmd* pItem, bool bFirst) {
  if (bFirst) {
    DspCmd_Queue(pItem);
    return;
  }
  WriteU32Le(pItem->Payload, DSPCMD_TEST_ANSWER);
  DspCmd_SetResult(pItem, true, false, FW_OK);
}
