// Handlers of the list-motion commands.
#include "firmware/cmd/LmCmd.h"

#include "firmware/cmd/CmdPayload.h"
#include "firmware/ecat/FwErrors.h"
#include "firmware/motion/ListMotion.h"

namespace {

using cmdpl::Get;
using cmdpl::Put;

constexpr std::size_t kChannelOnly = 1;

std::uint8_t Channel(const PciCmd* pItem) { return Get<std::uint8_t>(pItem, 0); }

// The first dispatch checks the length and lists the item; the background
// pass runs fn, which answers the code, under the application lock.
template <class F>
void OnPass(PciCmd* pItem, bool bFirst, std::size_t nNeed, F fn) {
  if (bFirst) {
    if (!cmdpl::HasPayload(pItem, nNeed)) {
      cmdpl::Answer(pItem, false, ERR_INVALID_PARAM);
      return;
    }
    DspCmd_Queue(pItem);
    return;
  }
  if (Channel(pItem) >= LM_CHANNELS) {
    cmdpl::Answer(pItem, true, ERR_INVALID_GROUP);
    return;
  }
  cmdpl::Answer(pItem, true, fn());
}

// Builds, fills and appends a step; frees it when the append is refused.
template <class TStep, class F>
std::int32_t AddStep(std::uint8_t nChannel, std::uint8_t nType, F fill) {
  std::int32_t nErr = FW_OK;
  TLmCmdItem* pItem = Lm_NewCmdItem(nChannel, nType, &nErr);
  if (pItem == nullptr) return nErr;
  fill(*reinterpret_cast<TStep*>(pItem));
  if (!Lm_AddCmdItem(nChannel, pItem, &nErr)) Lm_FreeCmdItem(pItem);
  return nErr;
}

}  // namespace

void DspCmd_LmBegin(PciCmd* pItem, bool bFirst) {
  OnPass(pItem, bFirst, 12, [pItem] {
    std::int32_t nErr = FW_OK;
    Lm_Begin(Channel(pItem), Get<std::uint32_t>(pItem, 4), Get<std::uint32_t>(pItem, 8), &nErr);
    return nErr;
  });
}

void DspCmd_LmEnd(PciCmd* pItem, bool bFirst) {
  OnPass(pItem, bFirst, kChannelOnly, [pItem] {
    std::int32_t nErr = FW_OK;
    Lm_End(Channel(pItem), &nErr);
    return nErr;
  });
}

void DspCmd_LmRun(PciCmd* pItem, bool bFirst) {
  OnPass(pItem, bFirst, kChannelOnly, [pItem] {
    std::int32_t nErr = FW_OK;
    Lm_Run(Channel(pItem), &nErr);
    return nErr;
  });
}

void DspCmd_LmStop(PciCmd* pItem, bool bFirst) {
  OnPass(pItem, bFirst, 8, [pItem] {
    std::int32_t nErr = FW_OK;
    Lm_Stop(Channel(pItem), Get<std::uint8_t>(pItem, 2) != 0, Get<std::int32_t>(pItem, 4), &nErr);
    return nErr;
  });
}

void DspCmd_LmClearQueue(PciCmd* pItem, bool bFirst) {
  OnPass(pItem, bFirst, kChannelOnly, [pItem] {
    std::int32_t nErr = FW_OK;
    Lm_ClearQueue(Channel(pItem), &nErr);
    return nErr;
  });
}

void DspCmd_LmSpeedRatio(PciCmd* pItem, bool bFirst) {
  OnPass(pItem, bFirst, 8, [pItem] {
    std::int32_t nErr = FW_OK;
    Lm_SetSpeedRatio(Channel(pItem), Get<float>(pItem, 4), &nErr);
    return nErr;
  });
}

void DspCmd_LmStepId(PciCmd* pItem, bool bFirst) {
  OnPass(pItem, bFirst, 4, [pItem] {
    std::int32_t nErr = FW_OK;
    if (Get<std::uint16_t>(pItem, 2) != 0) {
      Put<std::int32_t>(pItem, 4, Lm_GetStepId(Channel(pItem), &nErr));
    } else if (!cmdpl::HasPayload(pItem, 8)) {
      nErr = ERR_INVALID_PARAM;
    } else {
      Lm_SetStepId(Channel(pItem), Get<std::int32_t>(pItem, 4), &nErr);
    }
    return nErr;
  });
}

void DspCmd_LmStepParam(PciCmd* pItem, bool bFirst) {
  OnPass(pItem, bFirst, 4, [pItem] {
    std::int32_t nErr = FW_OK;
    if (Get<std::uint16_t>(pItem, 2) != 0) {
      std::int32_t n1 = 0;
      std::int32_t n2 = 0;
      Lm_GetStepParam(Channel(pItem), &n1, &n2, &nErr);
      Put(pItem, 4, n1);
      Put(pItem, 8, n2);
    } else if (!cmdpl::HasPayload(pItem, 12)) {
      nErr = ERR_INVALID_PARAM;
    } else {
      Lm_SetStepParam(Channel(pItem), Get<std::int32_t>(pItem, 4), Get<std::int32_t>(pItem, 8), &nErr);
    }
    return nErr;
  });
}

void DspCmd_LmRunState(PciCmd* pItem, bool bFirst) {
  OnPass(pItem, bFirst, kChannelOnly, [pItem] {
    Put(pItem, 4, static_cast<std::int32_t>(Lm_GetRunState(Channel(pItem))));
    return FW_OK;
  });
}

void DspCmd_LmRemStepCount(PciCmd* pItem, bool bFirst) {
  OnPass(pItem, bFirst, kChannelOnly, [pItem] {
    Put(pItem, 4, Lm_GetRemStepCount(Channel(pItem)));
    return FW_OK;
  });
}

void DspCmd_LmRunStepInfo(PciCmd* pItem, bool bFirst) {
  OnPass(pItem, bFirst, kChannelOnly, [pItem] {
    std::int32_t nErr = FW_OK;
    std::uint32_t nSeq = 0;
    std::int32_t nId = 0;
    std::int32_t nState = 0;
    Lm_GetRunStepInfo(Channel(pItem), &nSeq, &nId, &nState, &nErr);
    Put(pItem, 4, static_cast<std::int32_t>(nSeq));
    Put(pItem, 8, nId);
    Put(pItem, 12, nState);
    return nErr;
  });
}

void DspCmd_LmRunStepParam(PciCmd* pItem, bool bFirst) {
  OnPass(pItem, bFirst, kChannelOnly, [pItem] {
    std::int32_t nErr = FW_OK;
    std::int32_t n1 = 0;
    std::int32_t n2 = 0;
    Lm_GetRunStepParam(Channel(pItem), &n1, &n2, &nErr);
    Put(pItem, 4, n1);
    Put(pItem, 8, n2);
    return nErr;
  });
}

void DspCmd_LmAddDelay(PciCmd* pItem, bool bFirst) {
  OnPass(pItem, bFirst, 8, [pItem] {
    const auto nMs = Get<std::int32_t>(pItem, 4);
    // A negative delay would wait for the tick to wrap (49 days).
    if (nMs < 0) return ERR_INVALID_ARG;
    return AddStep<TLmDelayItem>(Channel(pItem), LM_ITEM_DELAY, [nMs](TLmDelayItem& s) { s.nDelayMs = nMs; });
  });
}

void DspCmd_LmAddOutput(PciCmd* pItem, bool bFirst) {
  OnPass(pItem, bFirst, 17, [pItem] {
    const auto nPulse = Get<std::int32_t>(pItem, 12);
    if (nPulse < 0) return ERR_INVALID_ARG;
    return AddStep<TLmPutDoItem>(Channel(pItem), LM_ITEM_PUT_DO, [pItem, nPulse](TLmPutDoItem& s) {
      s.nKeptWord = Get<std::uint32_t>(pItem, 4);
      s.nOutAddr = Get<std::uint32_t>(pItem, 8);
      s.nPulseMs = nPulse;
      s.nValue = Get<std::uint8_t>(pItem, 16);
    });
  });
}
