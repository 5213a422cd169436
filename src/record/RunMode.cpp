// The run-mode source of the application object.
#include "record/RunMode.h"

#include <atomic>

namespace {
std::atomic<int (*)()> s_pfnRunMode{nullptr};
}  // namespace

void Record_SetRunModeSource(int (*pfnRunMode)()) { s_pfnRunMode.store(pfnRunMode); }

int Record_GetRunMode() {
  int (*pfn)() = s_pfnRunMode.load();
  return pfn != nullptr ? pfn() : RUN_MODE_RUNTIME;
}
