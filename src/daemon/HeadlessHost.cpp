// The host without a main window (see HeadlessHost.h).
#include "daemon/HeadlessHost.h"

#include <atomic>

#include "common/Utils.h"
#include "platform/clock.h"

namespace {

// Stays set after a run ends, so RunModal returns at once, without a tick, until ClearExitRequest
// is called.
std::atomic<bool> g_bExitRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

}  // namespace

void CHeadlessHost::RequestExit() { g_bExitRequested.store(true); }

void CHeadlessHost::ClearExitRequest() { g_bExitRequested.store(false); }

int CHeadlessHost::RunModal() {
  std::uint32_t lastTick = GetTickMs();
  while (!g_bExitRequested.load()) {
    if (!m_starter.Started() && IsTimeOut(lastTick, kStartTickMs)) {
      // Taken before Tick, so the time Tick itself needs counts towards the next period.
      lastTick = GetTickMs();
      m_starter.Tick(theApp.m_servers, theApp.GetRunMode(), ServerStart_AdapterAddresses());
    }
    // An exit request waits out this sleep, plus any Tick under way.
    plat::SleepMs(kExitPollMs);
  }
  return 0;
}
