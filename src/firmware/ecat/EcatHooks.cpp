// The motion engine's hooks into the drive layer and the process images.
#include "firmware/ecat/EcatHooks.h"

#include <atomic>
#include <cstring>

namespace {
// A slot stays null until a function is stored in it. The wrappers below load a slot once into a
// local and both test and call that copy, so a reinstall on another thread between the test and
// the call cannot change what is called.
std::atomic<std::uint32_t (*)(std::uint16_t)> s_pfnGetMioProp{nullptr};
std::atomic<std::uint32_t (*)()> s_pfnMotionHeaderBits{nullptr};
std::atomic<std::uint32_t (*)(std::uint16_t (&)[ECAT_HOOK_MAX_AXES])> s_pfnGetActiveAxes{nullptr};
std::atomic<void (*)(std::uint16_t, double)> s_pfnSetMotionPosition{nullptr};
std::atomic<void (*)(std::uint16_t, double)> s_pfnSetMotionPositionComp{nullptr};
std::atomic<double (*)(std::uint16_t)> s_pfnGetMotionCmdPos{nullptr};
std::atomic<bool (*)(std::uint16_t, double*)> s_pfnShapeTarget{nullptr};
std::atomic<bool (*)(std::uint16_t)> s_pfnHoldAxis{nullptr};
std::atomic<void (*)(std::uint16_t, bool)> s_pfnReleaseHold{nullptr};
std::atomic<void (*)(std::uint16_t, bool)> s_pfnForceInPosCheck{nullptr};
std::atomic<bool (*)(std::uint16_t, TAxisStatusView*)> s_pfnGetAxisStatusView{nullptr};
std::atomic<void (*)(std::uint16_t, std::uint32_t)> s_pfnClearAlarmFlags{nullptr};

template <class F>
void StoreIfSet(std::atomic<F>& slot, F pfn) {
  // A null member leaves the slot alone, so a second installation with a null member keeps the
  // function installed earlier and does not bring back the default.
  if (pfn != nullptr) slot.store(pfn);
}
}  // namespace

void Ecat_SetMotionHooks(const TEcatMotionHooks& hooks) {
  StoreIfSet(s_pfnGetMioProp, hooks.pfnGetMioProp);
  StoreIfSet(s_pfnMotionHeaderBits, hooks.pfnMotionHeaderBits);
  StoreIfSet(s_pfnGetActiveAxes, hooks.pfnGetActiveAxes);
  StoreIfSet(s_pfnSetMotionPosition, hooks.pfnSetMotionPosition);
  StoreIfSet(s_pfnSetMotionPositionComp, hooks.pfnSetMotionPositionComp);
  StoreIfSet(s_pfnGetMotionCmdPos, hooks.pfnGetMotionCmdPos);
  StoreIfSet(s_pfnShapeTarget, hooks.pfnShapeTarget);
  StoreIfSet(s_pfnHoldAxis, hooks.pfnHoldAxis);
  StoreIfSet(s_pfnReleaseHold, hooks.pfnReleaseHold);
  StoreIfSet(s_pfnForceInPosCheck, hooks.pfnForceInPosCheck);
  StoreIfSet(s_pfnGetAxisStatusView, hooks.pfnGetAxisStatusView);
}

std::uint32_t EcatHook_GetMioProp(std::uint16_t nAxis) {
  auto* pfn = s_pfnGetMioProp.load();
  // The default 0 puts source 0 in both limit fields of the property word, so the limit readers
  // use bits 0 and 1 of the digital inputs.
  return pfn != nullptr ? pfn(nAxis) : 0;
}

std::uint32_t EcatHook_MotionHeaderBits() {
  auto* pfn = s_pfnMotionHeaderBits.load();
  return pfn != nullptr ? pfn() : 0;
}

std::uint32_t EcatHook_GetActiveAxes(std::uint16_t (&aAxes)[ECAT_HOOK_MAX_AXES]) {
  auto* pfn = s_pfnGetActiveAxes.load();
  // Without a hook aAxes is not written at all; the caller may read no more entries than the
  // returned count.
  return pfn != nullptr ? pfn(aAxes) : 0;
}

void EcatHook_SetMotionPosition(std::uint16_t nAxis, double fPos) {
  auto* pfn = s_pfnSetMotionPosition.load();
  if (pfn != nullptr) pfn(nAxis, fPos);
}

void EcatHook_SetMotionPositionComp(std::uint16_t nAxis, double fPos) {
  auto* pfn = s_pfnSetMotionPositionComp.load();
  if (pfn != nullptr) pfn(nAxis, fPos);
}

double EcatHook_GetMotionCmdPos(std::uint16_t nAxis) {
  auto* pfn = s_pfnGetMotionCmdPos.load();
  // 0.0 is also a possible position, so the result does not tell a caller whether a hook is
  // installed.
  return pfn != nullptr ? pfn(nAxis) : 0.0;
}

bool EcatHook_ShapeTarget(std::uint16_t nAxis, double* pfPulses) {
  auto* pfn = s_pfnShapeTarget.load();
  // The && skips the call when no hook is set, which leaves *pfPulses as the caller passed it.
  return pfn != nullptr && pfn(nAxis, pfPulses);
}

bool EcatHook_HoldAxis(std::uint16_t nAxis) {
  auto* pfn = s_pfnHoldAxis.load();
  return pfn != nullptr && pfn(nAxis);
}

// bWasHeld must be the answer of the matching EcatHook_HoldAxis. With nested holds the outer one
// got false and the inner one true, so the inner release leaves the flag up and the outer release
// clears it.
void EcatHook_ReleaseHold(std::uint16_t nAxis, bool bWasHeld) {
  auto* pfn = s_pfnReleaseHold.load();
  if (pfn != nullptr) pfn(nAxis, bWasHeld);
}

void EcatHook_ForceInPosCheck(std::uint16_t nAxis, bool bOn) {
  auto* pfn = s_pfnForceInPosCheck.load();
  if (pfn != nullptr) pfn(nAxis, bOn);
}

bool EcatHook_GetAxisStatusView(std::uint16_t nAxis, TAxisStatusView* pView) {
  // Cleared before the hook is looked up, so the view holds zeros and not stack contents when no
  // hook is set. pView must not be null.
  std::memset(pView, 0, sizeof(*pView));
  auto* pfn = s_pfnGetAxisStatusView.load();
  return pfn != nullptr && pfn(nAxis, pView);
}

void EcatHook_ClearAlarmFlags(std::uint16_t nAxis, std::uint32_t nMask) {
  auto* pfn = s_pfnClearAlarmFlags.load();
  if (pfn != nullptr) pfn(nAxis, nMask);
}
