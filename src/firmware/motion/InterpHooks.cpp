// The interpolation engine's hooks into the motion engine.
#include "firmware/motion/InterpHooks.h"

#include <atomic>

#include "firmware/ecat/FwErrors.h"

namespace {
std::atomic<void (*)()> s_pfnResetAll{nullptr};
std::atomic<void (*)(std::uint16_t)> s_pfnSampleGroup{nullptr};
std::atomic<TMotAxis* (*)(std::uint16_t)> s_pfnGetDrivingAxis{nullptr};
std::atomic<bool (*)(std::uint16_t, bool, std::int32_t*)> s_pfnStop{nullptr};
std::atomic<bool (*)(std::uint16_t, std::uint8_t, void*, const TMotSeg*)> s_pfnStartQueuedItem{nullptr};
std::atomic<bool (*)(std::uint16_t)> s_pfnIsGroupActive{nullptr};
std::atomic<void (*)(std::uint8_t, void*)> s_pfnFreeQueuedItem{nullptr};
std::atomic<bool (*)(std::uint16_t, bool, double)> s_pfnChangeLineSpeed{nullptr};
std::atomic<bool (*)(std::uint16_t, TMotIxSdView*)> s_pfnGetSdView{nullptr};
std::atomic<bool (*)(std::uint16_t, std::uint16_t, double*)> s_pfnLineAxisStart{nullptr};
std::atomic<bool (*)(std::uint16_t, double*)> s_pfnLinePathTravelled{nullptr};
}  // namespace

void Mot_SetInterpHooks(const TMotInterpHooks& hooks) {
  if (hooks.pfnResetAll != nullptr) s_pfnResetAll.store(hooks.pfnResetAll);
  if (hooks.pfnSampleGroup != nullptr) s_pfnSampleGroup.store(hooks.pfnSampleGroup);
  if (hooks.pfnGetDrivingAxis != nullptr) s_pfnGetDrivingAxis.store(hooks.pfnGetDrivingAxis);
  if (hooks.pfnStop != nullptr) s_pfnStop.store(hooks.pfnStop);
  if (hooks.pfnStartQueuedItem != nullptr) s_pfnStartQueuedItem.store(hooks.pfnStartQueuedItem);
  if (hooks.pfnIsGroupActive != nullptr) s_pfnIsGroupActive.store(hooks.pfnIsGroupActive);
  if (hooks.pfnFreeQueuedItem != nullptr) s_pfnFreeQueuedItem.store(hooks.pfnFreeQueuedItem);
  if (hooks.pfnChangeLineSpeed != nullptr) s_pfnChangeLineSpeed.store(hooks.pfnChangeLineSpeed);
  if (hooks.pfnGetSdView != nullptr) s_pfnGetSdView.store(hooks.pfnGetSdView);
  if (hooks.pfnLineAxisStart != nullptr) s_pfnLineAxisStart.store(hooks.pfnLineAxisStart);
  if (hooks.pfnLinePathTravelled != nullptr) s_pfnLinePathTravelled.store(hooks.pfnLinePathTravelled);
}

void MotHook_IxResetAll() {
  auto* pfn = s_pfnResetAll.load();
  if (pfn != nullptr) pfn();
}

void MotHook_IxSampleGroup(std::uint16_t nGroup) {
  auto* pfn = s_pfnSampleGroup.load();
  if (pfn != nullptr) pfn(nGroup);
}

TMotAxis* MotHook_IxGetDrivingAxis(std::uint16_t nGroup) {
  auto* pfn = s_pfnGetDrivingAxis.load();
  return pfn != nullptr ? pfn(nGroup) : nullptr;
}

bool MotHook_IxStop(std::uint16_t nGroup, bool bImmediate, std::int32_t* pnErr) {
  auto* pfn = s_pfnStop.load();
  if (pfn != nullptr) return pfn(nGroup, bImmediate, pnErr);
  if (pnErr != nullptr) *pnErr = ERR_INVALID_IX_GROUP;
  return false;
}

bool MotHook_IxHasQueuedItems() {
  return s_pfnStartQueuedItem.load() != nullptr && s_pfnIsGroupActive.load() != nullptr &&
         s_pfnFreeQueuedItem.load() != nullptr;
}

bool MotHook_IxStartQueuedItem(std::uint16_t nGroup, std::uint8_t nKind, void* pItem, const TMotSeg* pSeg) {
  auto* pfn = s_pfnStartQueuedItem.load();
  return pfn != nullptr && pfn(nGroup, nKind, pItem, pSeg);
}

bool MotHook_IxIsGroupActive(std::uint16_t nGroup) {
  auto* pfn = s_pfnIsGroupActive.load();
  return pfn != nullptr && pfn(nGroup);
}

void MotHook_IxFreeQueuedItem(std::uint8_t nKind, void* pItem) {
  auto* pfn = s_pfnFreeQueuedItem.load();
  if (pfn != nullptr) pfn(nKind, pItem);
}

bool MotHook_IxChangeLineSpeed(std::uint16_t nGroup, bool bOwn, double fWorkSpd) {
  auto* pfn = s_pfnChangeLineSpeed.load();
  return pfn != nullptr && pfn(nGroup, bOwn, fWorkSpd);
}

bool MotHook_IxGetSdView(std::uint16_t nGroup, TMotIxSdView* pView) {
  auto* pfn = s_pfnGetSdView.load();
  return pfn != nullptr && pView != nullptr && pfn(nGroup, pView);
}

bool MotHook_IxLineAxisStart(std::uint16_t nGroup, std::uint16_t nAxis, double* pfStart) {
  auto* pfn = s_pfnLineAxisStart.load();
  return pfn != nullptr && pfStart != nullptr && pfn(nGroup, nAxis, pfStart);
}

bool MotHook_IxLinePathTravelled(std::uint16_t nGroup, double* pfLength) {
  auto* pfn = s_pfnLinePathTravelled.load();
  return pfn != nullptr && pfLength != nullptr && pfn(nGroup, pfLength);
}
