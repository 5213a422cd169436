// The interpolation engine's hooks into the motion engine.
#include "firmware/motion/InterpHooks.h"

#include <atomic>

#include "firmware/ecat/FwErrors.h"
#include "firmware/motion/AxisGuard.h"

namespace {
// Forwards calls from the motion code to functions registered at run time. Mot_SetInterpHooks
// fills the slots below, and each MotHook_ function loads its slot once into a local, tests that
// copy and calls through it. A slot that is still null gives a fixed fallback instead of a call.
// The slots are separate atomics, so one pointer is read and written whole, but a set of hooks is
// not switched over as a unit.
std::atomic<void (*)()> s_pfnResetAll{nullptr};
std::atomic<void (*)(std::uint16_t)> s_pfnSampleGroup{nullptr};
std::atomic<TMotAxis* (*)(std::uint16_t)> s_pfnGetDrivingAxis{nullptr};
std::atomic<bool (*)(std::uint16_t, bool, std::int32_t*)> s_pfnStop{nullptr};
std::atomic<void (*)(std::uint16_t, std::uint16_t, bool, std::int32_t)> s_pfnStopOnAxisError{nullptr};
std::atomic<bool (*)(std::uint16_t, void*, const TMotSeg*, std::int32_t*)> s_pfnStartListItem{nullptr};
std::atomic<bool (*)(std::uint16_t)> s_pfnIsActive{nullptr};
std::atomic<void (*)(void*)> s_pfnFreeItem{nullptr};
std::atomic<bool (*)(std::uint16_t, const TSpdPatt*, std::int32_t*)> s_pfnLineOverrideSpeed{nullptr};
std::atomic<bool (*)(std::uint16_t, TMotIxSdView*)> s_pfnGetGroupSd{nullptr};
using TGetLineMembers = int (*)(std::uint16_t, std::uint8_t (&)[MOT_IX_MAX_MEMBERS],
                                double (&)[MOT_IX_MAX_MEMBERS]);
std::atomic<TGetLineMembers> s_pfnGetLineMembers{nullptr};

// A null pointer leaves the slot as it is, so hooks can be installed in several partial calls, and
// an installed hook can be replaced but not taken out again.
template <typename F>
void StoreIfSet(std::atomic<F>& slot, F pfn) {
  if (pfn != nullptr) slot.store(pfn);
}

void SetErr(std::int32_t* pnErr, std::int32_t nCode) {
  if (pnErr != nullptr) *pnErr = nCode;
}
}  // namespace

void Mot_SetInterpHooks(const TMotInterpHooks& hooks) {
  if (hooks.pfnResetAll != nullptr) s_pfnResetAll.store(hooks.pfnResetAll);
  if (hooks.pfnSampleGroup != nullptr) s_pfnSampleGroup.store(hooks.pfnSampleGroup);
  if (hooks.pfnGetDrivingAxis != nullptr) s_pfnGetDrivingAxis.store(hooks.pfnGetDrivingAxis);
  if (hooks.pfnStop != nullptr) s_pfnStop.store(hooks.pfnStop);
  StoreIfSet(s_pfnStopOnAxisError, hooks.pfnStopOnAxisError);
  StoreIfSet(s_pfnStartListItem, hooks.pfnStartListItem);
  StoreIfSet(s_pfnIsActive, hooks.pfnIsActive);
  StoreIfSet(s_pfnFreeItem, hooks.pfnFreeItem);
  StoreIfSet(s_pfnLineOverrideSpeed, hooks.pfnLineOverrideSpeed);
  StoreIfSet(s_pfnGetGroupSd, hooks.pfnGetGroupSd);
  StoreIfSet(s_pfnGetLineMembers, hooks.pfnGetLineMembers);
}

void MotHook_IxResetAll() {
  // The local copy matters: testing the atomic and loading it again for the call could see two
  // different values if a store came in between.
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

// Without a hook the error still has to stop something, so the stop goes to the one axis with the
// same code and the same immediate flag; the group number is then unused.
void MotHook_IxStopOnAxisError(std::uint16_t nGroup, std::uint16_t nAxis, bool bImmediate, std::int32_t nCode) {
  auto* pfn = s_pfnStopOnAxisError.load();
  if (pfn != nullptr) {
    pfn(nGroup, nAxis, bImmediate, nCode);
  } else {
    Sx_StopWithError(nAxis, bImmediate, nCode);
  }
}

bool MotHook_IxStartListItem(std::uint16_t nGroup, void* pItem, const TMotSeg* pSeg, std::int32_t* pnErr) {
  auto* pfn = s_pfnStartListItem.load();
  if (pfn != nullptr) return pfn(nGroup, pItem, pSeg, pnErr);
  SetErr(pnErr, ERR_INVALID_IX_GROUP);
  return false;
}

bool MotHook_IxIsActive(std::uint16_t nGroup) {
  auto* pfn = s_pfnIsActive.load();
  return pfn != nullptr && pfn(nGroup);
}

void MotHook_IxFreeItem(void* pItem) {
  auto* pfn = s_pfnFreeItem.load();
  if (pfn != nullptr) pfn(pItem);
}

bool MotHook_IxLineOverrideSpeed(std::uint16_t nGroup, const TSpdPatt* pPatt, std::int32_t* pnErr) {
  auto* pfn = s_pfnLineOverrideSpeed.load();
  if (pfn != nullptr) return pfn(nGroup, pPatt, pnErr);
  SetErr(pnErr, ERR_INVALID_IX_GROUP);
  return false;
}

bool MotHook_IxGetGroupSd(std::uint16_t nGroup, TMotIxSdView* pView) {
  // Without a hook the view stays unwritten, so its pointers mean something only after a true
  // result.
  auto* pfn = s_pfnGetGroupSd.load();
  return pfn != nullptr && pfn(nGroup, pView);
}

int MotHook_IxGetLineMembers(std::uint16_t nGroup, std::uint8_t (&aAxes)[MOT_IX_MAX_MEMBERS],
                             double (&aStartPos)[MOT_IX_MAX_MEMBERS]) {
  auto* pfn = s_pfnGetLineMembers.load();
  // With no hook both arrays stay untouched; a caller must read no entries beyond the returned
  // count.
  return pfn != nullptr ? pfn(nGroup, aAxes, aStartPos) : 0;
}
