// The 1 ms periodic timer: absolute deadlines, clean stop.
#include "platform/periodic_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kPeriodUs = 1000;

// Keeps every core busy while it lives, so the timer is tested under load.
class CpuLoad {
 public:
  explicit CpuLoad(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) {
      m_threads.emplace_back([this] {
        volatile unsigned long x = 0;
        while (!m_stop.load(std::memory_order_relaxed)) x = x + 1;
      });
    }
  }
  ~CpuLoad() {
    m_stop = true;
    for (auto& t : m_threads) t.join();
  }

 private:
  std::atomic<bool> m_stop{false};
  std::vector<std::thread> m_threads;
};

unsigned LoadThreads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 4 : n;
}

// After N periods the deadlines have advanced by exactly N periods: the number
// of periods passed (called plus skipped) follows the wall clock, not the sum
// of the wake-up delays.
std::int64_t MonotonicNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// After N periods the deadlines have advanced by exactly N periods: the number
// of periods passed (called plus skipped) follows the wall clock, not the sum
// of the wake-up delays. Each wake answers the first deadline that came due
// after the previous wake, i.e. the start time plus the periods counted until
// then.
TEST(PeriodicTimerTest, PeriodsFollowTheClockWithoutDrift) {
  constexpr std::uint64_t kPeriods = 500;
  constexpr std::int64_t kPeriodNs = kPeriodUs * 1000;
  std::atomic<std::uint64_t> calls{0};
  std::atomic<int> offGrid{0};
  std::atomic<std::int64_t> minLatenessNs{INT64_MAX};
  std::int64_t firstDeadline = 0;
  std::uint64_t periodsBefore = 0;  // periods counted up to the previous wake
  plat::PeriodicTimer timer;
  const auto t0 = Clock::now();
  ASSERT_TRUE(timer.Start(kPeriodUs, [&] {
    const std::int64_t deadline = timer.CurrentDeadlineNs();
    if (calls == 0) firstDeadline = deadline;
    if (deadline != firstDeadline + static_cast<std::int64_t>(periodsBefore) * kPeriodNs) ++offGrid;
    periodsBefore = timer.CallbackCount() + 1 + timer.MissedPeriods();
    const std::int64_t nowNs = MonotonicNowNs();  // CLOCK_MONOTONIC
    if (nowNs - deadline < minLatenessNs) minLatenessNs = nowNs - deadline;
    ++calls;
  }));
  EXPECT_TRUE(timer.IsRunning());
  while (timer.CallbackCount() + timer.MissedPeriods() < kPeriods) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  timer.Kill();
  const double elapsedMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const std::uint64_t periods = timer.CallbackCount() + timer.MissedPeriods();
  EXPECT_EQ(calls.load(), timer.CallbackCount());
  EXPECT_GE(periods, kPeriods);
  EXPECT_EQ(offGrid.load(), 0) << "a wake answered another deadline than the first one due";
  // The periods counted cannot run ahead of the clock, and lag it at most by
  // the time it took this thread to notice and stop (generous on a loaded box).
  EXPECT_LE(static_cast<double>(periods), elapsedMs + 1.0);
  EXPECT_GE(static_cast<double>(periods), elapsedMs - 250.0);
  EXPECT_GE(minLatenessNs.load(), 0) << "a callback ran before its deadline";
  EXPECT_FALSE(timer.IsRunning());
}

TEST(PeriodicTimerTest, NoCallbackAfterKillReturnsEvenUnderLoad) {
  CpuLoad load(LoadThreads());
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> killed{false};
    std::atomic<int> lateCalls{0};
    std::atomic<int> calls{0};
    plat::PeriodicTimer timer;
    ASSERT_TRUE(timer.Start(kPeriodUs, [&] {
      ++calls;
      // Spend part of the period inside the callback so Kill often lands in it.
      const auto until = Clock::now() + std::chrono::microseconds(300);
      while (Clock::now() < until) {
      }
      if (killed.load()) ++lateCalls;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + round % 5));
    std::thread killer([&] {
      timer.Kill();
      killed = true;
    });
    killer.join();
    const int callsAtKill = calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(lateCalls.load(), 0) << "round " << round;
    EXPECT_EQ(calls.load(), callsAtKill) << "round " << round;
    EXPECT_FALSE(timer.IsRunning());
  }
}

TEST(PeriodicTimerTest, KillWakesALongPeriodAtOnce) {
  plat::PeriodicTimer timer;
  std::atomic<int> calls{0};
  ASSERT_TRUE(timer.Start(60'000'000, [&] { ++calls; }));  // one minute
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto t0 = Clock::now();
  timer.Kill();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10)) << "Kill must not wait for the deadline";
  EXPECT_EQ(calls.load(), 0);
}

TEST(PeriodicTimerTest, StartRulesAndRestart) {
  plat::PeriodicTimer timer;
  EXPECT_FALSE(timer.Start(0, [] {})) << "a zero period";
  EXPECT_FALSE(timer.Start(kPeriodUs, nullptr)) << "no callback";
  timer.Kill();  // safe when stopped
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  ASSERT_TRUE(timer.Start(kPeriodUs, [&] { ++first; }));
  EXPECT_FALSE(timer.Start(kPeriodUs, [&] { ++second; })) << "already running";
  while (first.load() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  timer.Kill();
  timer.Kill();
  const int firstCalls = first.load();
  ASSERT_TRUE(timer.Start(kPeriodUs, [&] { ++second; })) << "a killed timer starts again";
  while (second.load() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  timer.Kill();
  EXPECT_EQ(first.load(), firstCalls);
  EXPECT_LE(timer.CallbackCount(), static_cast<std::uint64_t>(second.load()));
}

// A callback that overruns several periods gets one call per wake; the periods
// it overran are counted as missed, not replayed in a burst. The next wake is
// measured against the first deadline it missed, so its lateness shows the
// whole overrun rather than at most one period.
TEST(PeriodicTimerTest, OverrunPeriodsAreSkippedNotReplayed) {
  constexpr int kOverruns = 10;
  constexpr auto kOverrun = std::chrono::microseconds(3500);
  constexpr std::int64_t kPeriodNs = kPeriodUs * 1000;
  plat::PeriodicTimer timer;
  std::atomic<int> calls{0};
  std::vector<std::int64_t> deadlines;
  std::vector<std::int64_t> lateness;
  deadlines.reserve(64);
  lateness.reserve(64);
  ASSERT_TRUE(timer.Start(kPeriodUs, [&] {
    deadlines.push_back(timer.CurrentDeadlineNs());
    lateness.push_back(MonotonicNowNs() - timer.CurrentDeadlineNs());
    if (++calls <= kOverruns) std::this_thread::sleep_for(kOverrun);
  }));
  while (calls.load() < kOverruns + 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  timer.Kill();
  EXPECT_GE(timer.MissedPeriods(), 20u) << "ten calls of 3.5 periods each skip at least two each";
  // Wake i - 2 overran, so at least three deadlines came due before wake i - 1
  // and wake i answers one at least three periods after wake i - 1's. Wake i
  // itself comes after the overrun of wake i - 1, late by more than two periods.
  for (std::size_t i = 2; i <= static_cast<std::size_t>(kOverruns) && i < deadlines.size(); ++i) {
    const std::int64_t step = deadlines[i] - deadlines[i - 1];
    EXPECT_GE(step, 3 * kPeriodNs) << "call " << i << " was replayed";
    EXPECT_EQ(step % kPeriodNs, 0) << "deadlines stay on the grid";
    EXPECT_GE(lateness[i], 2 * kPeriodNs) << "call " << i << " measured against a later deadline";
  }
}

TEST(PeriodicTimerTest, KillFromItsOwnCallbackDoesNotHang) {
  plat::PeriodicTimer timer;
  std::atomic<int> calls{0};
  ASSERT_TRUE(timer.Start(kPeriodUs, [&] {
    if (++calls == 3) timer.Kill();
  }));
  while (calls.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls.load(), 3) << "it stops after the callback that killed it";
  timer.Kill();  // collects the thread
  EXPECT_FALSE(timer.IsRunning());
}

// The earliest possible kill: the first callback of a timer whose first
// deadline has passed by the time its thread runs. The callback must know its
// own thread then too (joining itself would end the process).
TEST(PeriodicTimerTest, KillFromTheFirstCallbackKnowsItsOwnThread) {
  constexpr std::uint32_t kShortestPeriodUs = 1;
  for (int round = 0; round < 20; ++round) {
    plat::PeriodicTimer timer;
    std::atomic<int> calls{0};
    ASSERT_TRUE(timer.Start(kShortestPeriodUs, [&] {
      if (++calls == 1) timer.Kill();
    }));
    while (calls.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    timer.Kill();
    EXPECT_EQ(calls.load(), 1) << "round " << round;
    EXPECT_FALSE(timer.IsRunning());
  }
}

}  // namespace
