// List motion: the channel records and the queueing of axis steps. Nothing
// binds an axis to a channel yet (Lm_Begin joins here), and the executor does
// nothing.
#include "firmware/motion/ListMotion.h"

#include <cstring>

#include "firmware/ecat/FwErrors.h"

TLmChannel g_lmChannel[LM_CHANNELS];

namespace {

constexpr std::uint16_t kItemSizes[] = {232, 240, 40, 32, 44};

}  // namespace

void Lm_ResetAll() {
  for (int c = 0; c < LM_CHANNELS; ++c) {
    TLmChannel& ch = g_lmChannel[c];
    std::memset(&ch, 0, sizeof(ch));
    ch.nLmFlags = static_cast<std::uint32_t>(c) & LMF_INDEX_MASK;
    ch.fLmSpeedRatio = 1.0f;
    List_Init(&ch.ItemList);
  }
}

void Lm_RunCmdItems(std::uint8_t /*nChannel*/) {}

std::uint32_t Lm_GetRunState(std::uint8_t nChannel) {
  if (nChannel >= LM_CHANNELS) return LM_STATE_IDLE;
  return (g_lmChannel[nChannel].nLmFlags & LMF_STATE_MASK) >> LMF_STATE_SHIFT;
}

bool Lm_IsQueueFull(std::uint8_t nChannel) {
  if (nChannel >= LM_CHANNELS) return true;
  return List_GetCount(&g_lmChannel[nChannel].ItemList) >= LM_QUEUE_MAX;
}

TLmCmdItem* Lm_NewCmdItem(std::uint8_t nChannel, std::uint8_t nType, std::int32_t* pnErr) {
  if (pnErr != nullptr) *pnErr = FW_OK;
  if (nChannel >= LM_CHANNELS) {
    if (pnErr != nullptr) *pnErr = ERR_INVALID_LM_CHANNEL;
    return nullptr;
  }
  if (nType >= sizeof(kItemSizes) / sizeof(kItemSizes[0])) {
    if (pnErr != nullptr) *pnErr = ERR_INVALID_ARG;
    return nullptr;
  }
  auto* pItem = static_cast<TLmCmdItem*>(FwAlloc(kItemSizes[nType]));
  if (pItem == nullptr) {
    if (pnErr != nullptr) *pnErr = ERR_ALLOC_FAILED;
    return nullptr;
  }
  pItem->nItemSize = kItemSizes[nType];
  pItem->nItemType = nType;
  pItem->nItemState = LM_ITEM_QUEUED;
  return pItem;
}

bool Lm_AddCmdItem(std::uint8_t nChannel, TLmCmdItem* pItem, std::int32_t* pnErr) {
  if (pnErr != nullptr) *pnErr = FW_OK;
  if (nChannel >= LM_CHANNELS || pItem == nullptr) {
    if (pnErr != nullptr) *pnErr = (pItem == nullptr) ? ERR_NULL_OBJECT : ERR_INVALID_LM_CHANNEL;
    return false;
  }
  TLmChannel& ch = g_lmChannel[nChannel];
  if (Lm_IsQueueFull(nChannel)) {
    if (pnErr != nullptr) *pnErr = ERR_LM_QUEUE_FULL;
    return false;
  }
  ch.nItemSeq = (ch.nItemSeq == 0xFFFFFFFFu) ? 1u : ch.nItemSeq + 1u;
  pItem->nItemSeq = ch.nItemSeq;
  pItem->nStepId = ch.nStepId;
  pItem->nStepParam1 = ch.nStepParam1;
  pItem->nStepParam2 = ch.nStepParam2;
  return List_Append(&ch.ItemList, pItem);
}

void Lm_FreeCmdItem(TLmCmdItem* pItem) {
  if (pItem == nullptr) return;
  if (pItem->nItemState == LM_ITEM_QUEUED && pItem->nItemType == LM_ITEM_AXIS_MOVE) {
    ProfSectList_Clear(&reinterpret_cast<TLmAxisMoveItem*>(pItem)->MotSeg.ProfSects);
  }
  FwFree(pItem);
}
