// Handlers of the list-motion commands.
#include "firmware/cmd/LmCmd.h"

#include "firmware/cmd/CmdSupport.h"
#include "firmware/ecat/FwErrors.h"
#include "firmware/motion/ListMotion.h"

namespace {

// Decodes list-motion requests, calls the matching list-motion operation and answers the item with
// its code. RunLocked serves the commands that finish at once: it checks length and channel, runs
// the handler's lambda under the application lock and then finishes the item. The two step
// commands go through AddOnPass, which lists the item on the first dispatch and builds the step
// through AddStep on the second. The lambdas read the payload themselves, so the length a handler
// passes must cover the fields its lambda reads without a further test.
constexpr std::size_t kChannelOnly = 1;

// The channel of a request of at least nNeed bytes, or false when the item
// has been answered (short: ERR_INVALID_ARG; channel 8 or above: ERR_INVALID_GROUP).
bool TakeChannel(PciCmd* pItem, std::size_t nNeed, std::uint8_t* pnChannel) {
  // The caller must return at once on false; a second Cmd_Finish would answer the same item twice.
  if (!Cmd_Has(pItem, nNeed) || !Cmd_Get(pItem, 0, pnChannel)) {
    Cmd_Finish(pItem, false, ERR_INVALID_ARG);
    return false;
  }
  if (*pnChannel >= LM_CHANNELS) {
    Cmd_Finish(pItem, true, ERR_INVALID_GROUP);
    return false;
  }
  return true;
}

// Runs fn (which answers the code) under the application lock on the
// requesting thread.
template <class F>
void RunLocked(PciCmd* pItem, std::size_t nNeed, F fn) {
  std::uint8_t c = 0;
  if (!TakeChannel(pItem, nNeed, &c)) return;
  // FW_OK stands unless fn writes another code, so a lambda that ignores the pointer, such as the
  // run state's, answers success.
  std::int32_t nErr = FW_OK;
  {
    // The inner block ends the lock before Cmd_Finish, so the item is answered with the lock
    // released.
    TFwAppLock lock;
    fn(c, &nErr);
  }
  Cmd_Finish(pItem, true, nErr);
}

// The step commands: listed on the first dispatch, the step added on the
// background pass (application lock held by the engine).
template <class F>
void AddOnPass(PciCmd* pItem, bool bFirst, std::size_t nNeed, F fn) {
  if (bFirst) {
    // Only the length is tested here. The channel is checked on the pass, so a request for channel
    // 9 is queued first and refused later.
    if (!Cmd_Has(pItem, nNeed)) {
      Cmd_Finish(pItem, false, ERR_INVALID_ARG);
      return;
    }
    DspCmd_Queue(pItem);
    return;
  }
  std::uint8_t c = 0;
  if (!TakeChannel(pItem, nNeed, &c)) return;
  Cmd_Finish(pItem, true, fn(c));
}

// Builds, fills and appends a step; frees it when the append is refused.
template <class TStep, class F>
std::int32_t AddStep(std::uint8_t nChannel, std::uint8_t nType, F fill) {
  std::int32_t nErr = FW_OK;
  // nType and TStep must name the same kind of step: the cast below views the new item as a TStep
  // without checking.
  TLmCmdItem* pItem = Lm_NewCmdItem(nChannel, nType, &nErr);
  if (pItem == nullptr) return nErr;
  fill(*reinterpret_cast<TStep*>(pItem));
  // Once appended, the step belongs to the channel and must not be touched here. On a refusal it
  // is still ours to free, and nErr carries the reason.
  if (!Lm_AddCmdItem(nChannel, pItem, &nErr)) Lm_FreeCmdItem(pItem);
  return nErr;
}

}  // namespace

void DspCmd_LmBegin(PciCmd* pItem, bool /*bFirst*/) {
  RunLocked(pItem, 12, [pItem](std::uint8_t c, std::int32_t* pnErr) {
    Lm_Begin(c, Cmd_Field<std::uint32_t>(pItem, 4), Cmd_Field<std::uint32_t>(pItem, 8), pnErr);
  });
}

void DspCmd_LmEnd(PciCmd* pItem, bool /*bFirst*/) {
  RunLocked(pItem, kChannelOnly, [](std::uint8_t c, std::int32_t* pnErr) { Lm_End(c, pnErr); });
}

void DspCmd_LmRun(PciCmd* pItem, bool /*bFirst*/) {
  RunLocked(pItem, kChannelOnly, [](std::uint8_t c, std::int32_t* pnErr) { Lm_Run(c, pnErr); });
}

void DspCmd_LmStop(PciCmd* pItem, bool /*bFirst*/) {
  RunLocked(pItem, 8, [pItem](std::uint8_t c, std::int32_t* pnErr) {
    Lm_Stop(c, Cmd_Field<std::uint8_t>(pItem, 2) != 0, Cmd_Field<std::int32_t>(pItem, 4), pnErr);
  });
}

void DspCmd_LmClearQueue(PciCmd* pItem, bool /*bFirst*/) {
  RunLocked(pItem, kChannelOnly, [](std::uint8_t c, std::int32_t* pnErr) { Lm_ClearQueue(c, pnErr); });
}

void DspCmd_LmSpeedRatio(PciCmd* pItem, bool /*bFirst*/) {
  RunLocked(pItem, 8, [pItem](std::uint8_t c, std::int32_t* pnErr) {
    Lm_SetSpeedRatio(c, Cmd_Field<float>(pItem, 4), pnErr);
  });
}

void DspCmd_LmStepId(PciCmd* pItem, bool /*bFirst*/) {
  RunLocked(pItem, 4, [pItem](std::uint8_t c, std::int32_t* pnErr) {
    // A get needs only the 4 bytes up to the end of the selector, so the value's length is tested
    // in the set branch alone: a 4-byte get passes, a 4-byte set is refused.
    if (Cmd_Field<std::uint16_t>(pItem, 2) != 0) {
      Cmd_PutAnswer(pItem, 4, Lm_GetStepId(c, pnErr));
    } else if (!Cmd_Has(pItem, 8)) {
      *pnErr = ERR_INVALID_ARG;
    } else {
      Lm_SetStepId(c, Cmd_Field<std::int32_t>(pItem, 4), pnErr);
    }
  });
}

void DspCmd_LmStepParam(PciCmd* pItem, bool /*bFirst*/) {
  RunLocked(pItem, 4, [pItem](std::uint8_t c, std::int32_t* pnErr) {
    if (Cmd_Field<std::uint16_t>(pItem, 2) != 0) {
      std::int32_t n1 = 0;
      std::int32_t n2 = 0;
      Lm_GetStepParam(c, &n1, &n2, pnErr);
      Cmd_PutAnswer(pItem, 4, n1);
      Cmd_PutAnswer(pItem, 8, n2);
    } else if (!Cmd_Has(pItem, 12)) {
      *pnErr = ERR_INVALID_ARG;
    } else {
      Lm_SetStepParam(c, Cmd_Field<std::int32_t>(pItem, 4), Cmd_Field<std::int32_t>(pItem, 8), pnErr);
    }
  });
}

void DspCmd_LmRunState(PciCmd* pItem, bool /*bFirst*/) {
  RunLocked(pItem, kChannelOnly, [pItem](std::uint8_t c, std::int32_t*) {
    Cmd_PutAnswer(pItem, 4, static_cast<std::int32_t>(Lm_GetRunState(c)));
  });
}

void DspCmd_LmRemStepCount(PciCmd* pItem, bool /*bFirst*/) {
  RunLocked(pItem, kChannelOnly, [pItem](std::uint8_t c, std::int32_t*) {
    Cmd_PutAnswer(pItem, 4, Lm_GetRemStepCount(c));
  });
}

void DspCmd_LmRunStepInfo(PciCmd* pItem, bool /*bFirst*/) {
  RunLocked(pItem, kChannelOnly, [pItem](std::uint8_t c, std::int32_t* pnErr) {
    std::uint32_t nSeq = 0;
    std::int32_t nId = 0;
    std::int32_t nState = 0;
    Lm_GetRunStepInfo(c, &nSeq, &nId, &nState, pnErr);
    // The cast keeps the bits: sequence 4294967295 goes out as -1, the same four bytes.
    Cmd_PutAnswer(pItem, 4, static_cast<std::int32_t>(nSeq));
    Cmd_PutAnswer(pItem, 8, nId);
    Cmd_PutAnswer(pItem, 12, nState);
  });
}

void DspCmd_LmRunStepParam(PciCmd* pItem, bool /*bFirst*/) {
  RunLocked(pItem, kChannelOnly, [pItem](std::uint8_t c, std::int32_t* pnErr) {
    std::int32_t n1 = 0;
    std::int32_t n2 = 0;
    Lm_GetRunStepParam(c, &n1, &n2, pnErr);
    Cmd_PutAnswer(pItem, 4, n1);
    Cmd_PutAnswer(pItem, 8, n2);
  });
}

void DspCmd_LmAddDelay(PciCmd* pItem, bool bFirst) {
  AddOnPass(pItem, bFirst, 8, [pItem](std::uint8_t c) {
    const auto nMs = Cmd_Field<std::int32_t>(pItem, 4);
    // A negative delay would wait for the millisecond tick to wrap (49 days).
    if (nMs < 0) return ERR_INVALID_ARG;
    return AddStep<TLmDelayItem>(c, LM_ITEM_DELAY, [nMs](TLmDelayItem& s) { s.nDelayMs = nMs; });
  });
}

void DspCmd_LmAddOutput(PciCmd* pItem, bool bFirst) {
  // The value byte at +16 makes 17 the shortest request.
  AddOnPass(pItem, bFirst, 17, [pItem](std::uint8_t c) {
    const auto nPulse = Cmd_Field<std::int32_t>(pItem, 12);
    // Refused before AddStep allocates, so there is no step to free.
    if (nPulse < 0) return ERR_INVALID_ARG;
    return AddStep<TLmPutDoItem>(c, LM_ITEM_PUT_DO, [pItem, nPulse](TLmPutDoItem& s) {
      s.nKeptWord = Cmd_Field<std::uint32_t>(pItem, 4);
      s.nOutAddr = Cmd_Field<std::uint32_t>(pItem, 8);
      s.nPulseMs = nPulse;
      s.nValue = Cmd_Field<std::uint8_t>(pItem, 16);
    });
  });
}
