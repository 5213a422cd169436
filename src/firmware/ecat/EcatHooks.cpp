// The motion engine's hooks into the drive layer and the process images.
#include "firmware/ecat/EcatHooks.h"

#include <atomic>
#include <cstring>

namespace {
std::atomic<std::uint32_t (*)(std::uint16_t)> s_pfnGetMioProp{nullptr};
std::atomic<std::uint32_t (*)()> s_pfnMotionHeaderBits{nullptr};
std::atomic<std::uint32_t (*)(std::uint16_t (&)[ECAT_HOOK_MAX_AXES])> s_pfnGetActiveAxes{nullptr};
std::atomic<void (*)(std::uint16_t, double)> s_pfnSetMotionPosition{nullptr};
std::atomic<bool (*)(std::uint16_t, TAxisStatusView*)> s_pfnGetAxisStatusView{nullptr};
}  // namespace

void Ecat_SetMotionHooks(const TEcatMotionHooks& hooks) {
  if (hooks.pfnGetMioProp != nullptr) s_pfnGetMioProp.store(hooks.pfnGetMioProp);
  if (hooks.pfnMotionHeaderBits != nullptr) s_pfnMotionHeaderBits.store(hooks.pfnMotionHeaderBits);
  if (hooks.pfnGetActiveAxes != nullptr) s_pfnGetActiveAxes.store(hooks.pfnGetActiveAxes);
  if (hooks.pfnSetMotionPosition != nullptr) s_pfnSetMotionPosition.store(hooks.pfnSetMotionPosition);
  if (hooks.pfnGetAxisStatusView != nullptr) s_pfnGetAxisStatusView.store(hooks.pfnGetAxisStatusView);
}

std::uint32_t EcatHook_GetMioProp(std::uint16_t nAxis) {
  auto* pfn = s_pfnGetMioProp.load();
  return pfn != nullptr ? pfn(nAxis) : 0;
}

std::uint32_t EcatHook_MotionHeaderBits() {
  auto* pfn = s_pfnMotionHeaderBits.load();
  return pfn != nullptr ? pfn() : 0;
}

std::uint32_t EcatHook_GetActiveAxes(std::uint16_t (&aAxes)[ECAT_HOOK_MAX_AXES]) {
  auto* pfn = s_pfnGetActiveAxes.load();
  return pfn != nullptr ? pfn(aAxes) : 0;
}

void EcatHook_SetMotionPosition(std::uint16_t nAxis, double fPos) {
  auto* pfn = s_pfnSetMotionPosition.load();
  if (pfn != nullptr) pfn(nAxis, fPos);
}

bool EcatHook_GetAxisStatusView(std::uint16_t nAxis, TAxisStatusView* pView) {
  std::memset(pView, 0, sizeof(*pView));
  auto* pfn = s_pfnGetAxisStatusView.load();
  return pfn != nullptr && pfn(nAxis, pView);
}
