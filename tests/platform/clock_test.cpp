// The millisecond tick, the 10 MHz performance counter and local time.
#include "platform/clock.h"

#include <time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(ClockTest, MulDiv64IsExactWithoutIntermediateOverflow) {
  // The first row traced: 15,000,000 counts * 1000 / 10,000,000 = 1500. The rows with kMax and
  // kMin need a product wider than 64 bits, and tell a result that fits (kMax again) from one that
  // has to saturate.
  struct Case {
    std::int64_t counts, num, den, expected;
  } cases[] = {
      {15'000'000, 1000, plat::kPerfFrequency, 1500},   // 1.5 s in ms
      {15'000'000, 1, plat::kPerfFrequency, 1},         // whole seconds truncate
      {1'000'000, 1'000'000, plat::kPerfFrequency, 100'000},  // the 100 ms window
      // ~29 years of counts times 10^6 overflows 64 bits; the result does not.
      {9'000'000'000'000'000'000, 1'000'000, plat::kPerfFrequency, 900'000'000'000'000'000},
      {kMax, 1'000'000, 1'000'000, kMax},
      {-15, 1, 10, -1},  // toward zero, not toward minus infinity
      {15, -1, 10, -1},
      {-15, -1, 10, 1},
      {7, 3, 0, 0},       // no division by zero
      {kMax, 2, 1, kMax}, // saturates instead of wrapping
      {kMin, 2, 1, kMin},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plat::MulDiv64(c.counts, c.num, c.den), c.expected)
        << c.counts << " * " << c.num << " / " << c.den;
  }
}

std::int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

TEST(ClockTest, TickAndCounterAreTheMonotonicClockInTheirUnits) {
  EXPECT_EQ(plat::PerfFrequency(), 10'000'000);
  // Both values are read between two readings of the same clock, so they must lie between them.
  // One count is 100 ns, hence the division by 100: 1,234,567 ns is count 12,345. Rounding down on
  // both sides keeps the order.
  const std::int64_t before = MonotonicNs();
  const std::int64_t perf = plat::PerfCounter();
  const std::uint32_t tick = plat::TickCountMs();
  const std::int64_t after = MonotonicNs();
  EXPECT_GE(perf, before / 100);
  EXPECT_LE(perf, after / 100);
  // The tick is the low 32 bits of the milliseconds, so compare modulo 2^32.
  const std::uint32_t lo = static_cast<std::uint32_t>(before / 1'000'000);
  const std::uint32_t hi = static_cast<std::uint32_t>(after / 1'000'000);
  // Distances from lo survive a wrap where plain comparison would not: with lo = 0xFFFFFFFE, tick
  // = 1 and hi = 2 the check is 3 <= 4, although tick is smaller than lo.
  EXPECT_LE(static_cast<std::uint32_t>(tick - lo), static_cast<std::uint32_t>(hi - lo));
}

TEST(ClockTest, IntervalsMeasuredWithTheCounterMatchASleep) {
  const std::int64_t p0 = plat::PerfCounter();
  const std::uint32_t t0 = plat::TickCountMs();
  plat::SleepMs(50);
  const std::int64_t ms = plat::MulDiv64(plat::PerfCounter() - p0, 1000, plat::PerfFrequency());
  const std::uint32_t tickMs = plat::TickCountMs() - t0;  // wrap-safe difference
  EXPECT_GE(ms, 50);
  // The upper bounds are wide because a sleep may end late on a busy machine; only the lower
  // bounds are tight.
  EXPECT_LT(ms, 10'000);
  EXPECT_GE(tickMs, 49u);
  EXPECT_LT(tickMs, 10'000u);
}

TEST(ClockTest, LocalTimeMatchesTheCLibrary) {
  // The two clocks are read one after the other, so a second may pass in between, for example
  // 12:59:59 and then 13:00:00, where minute and hour differ too. Equal seconds show that both
  // readings belong together; otherwise the loop tries again, up to five times.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const time_t now = time(nullptr);
    const plat::LocalTime t = plat::GetLocalTime();
    tm ref{};
    localtime_r(&now, &ref);
    if (t.second != ref.tm_sec) {  // crossed a second boundary; retry away from it
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      continue;
    }
    // The C library counts years from 1900 and months from 0, so March 2024 is held as 124 and 2.
    EXPECT_EQ(t.year, ref.tm_year + 1900);
    EXPECT_EQ(t.month, ref.tm_mon + 1);
    EXPECT_EQ(t.day, ref.tm_mday);
    EXPECT_EQ(t.hour, ref.tm_hour);
    EXPECT_EQ(t.minute, ref.tm_min);
    EXPECT_EQ(t.dayOfWeek, ref.tm_wday);
    EXPECT_GE(t.millisecond, 0);
    EXPECT_LE(t.millisecond, 999);
    return;
  }
  ADD_FAILURE() << "local time never matched within one second";
}

TEST(ClockTest, MultimediaResolutionCallsSucceed) {
  EXPECT_EQ(plat::TimeBeginPeriod(1), 0);
  EXPECT_EQ(plat::TimeEndPeriod(1), 0);
  // Starting from zero, a periodMin of 1 shows that the call filled the structure.
  plat::TimerCaps caps{0, 0};
  EXPECT_EQ(plat::TimeGetDevCaps(&caps), 0);
  EXPECT_EQ(caps.periodMin, 1u);
  EXPECT_GE(caps.periodMax, caps.periodMin);
  EXPECT_NE(plat::TimeGetDevCaps(nullptr), 0);
}

}  // namespace
