// The interpolation engine's hooks into the motion engine.
#include "firmware/motion/InterpHooks.h"

#include <atomic>

#include "firmware/ecat/FwErrors.h"
#include "firmware/motion/AxisGuard.h"

namespace {
std::atomic<void (*)()> s_pfnResetAll{nullptr};
std::atomic<void (*)(std::uint16_t)> s_pfnSampleGroup{nullptr};
std::atomic<TMotAxis* (*)(std::uint16_t)> s_pfnGetDrivingAxis{nullptr};
std::atomic<bool (*)(std::uint16_t, bool, std::int32_t*)> s_pfnStop{nullptr};
std::atomic<void (*)(std::uint16_t, std::uint16_t, bool, std::int32_t)> s_pfnStopOnAxisError{nullptr};
}  // namespace

void Mot_SetInterpHooks(const TMotInterpHooks& hooks) {
  if (hooks.pfnResetAll != nullptr) s_pfnResetAll.store(hooks.pfnResetAll);
  if (hooks.pfnSampleGroup != nullptr) s_pfnSampleGroup.store(hooks.pfnSampleGroup);
  if (hooks.pfnGetDrivingAxis != nullptr) s_pfnGetDrivingAxis.store(hooks.pfnGetDrivingAxis);
  if (hooks.pfnStop != nullptr) s_pfnStop.store(hooks.pfnStop);
  if (hooks.pfnStopOnAxisError != nullptr) s_pfnStopOnAxisError.store(hooks.pfnStopOnAxisError);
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

void MotHook_IxStopOnAxisError(std::uint16_t nGroup, std::uint16_t nAxis, bool bImmediate, std::int32_t nCode) {
  auto* pfn = s_pfnStopOnAxisError.load();
  if (pfn != nullptr) {
    pfn(nGroup, nAxis, bImmediate, nCode);
  } else {
    Sx_StopWithError(nAxis, bImmediate, nCode);
  }
}
