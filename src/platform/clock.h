// Millisecond tick, performance counter and local time.
#pragma once

#include <cstdint>

namespace plat {

// CLOCK_MONOTONIC in milliseconds, truncated to 32 bits (wraps like the Windows tick).
std::uint32_t TickCountMs();

// The performance counter: CLOCK_MONOTONIC counted at a fixed nominal
// frequency of 10 MHz (one count is 100 ns).
constexpr std::int64_t kPerfFrequency = 10'000'000;
std::int64_t PerfCounter();
inline std::int64_t PerfFrequency() { return kPerfFrequency; }

// counts * numerator / denominator without intermediate overflow (truncates
// toward zero, like the 64-bit integer arithmetic it stands for).
std::int64_t MulDiv64(std::int64_t counts, std::int64_t numerator, std::int64_t denominator);

// Broken-down local time (CLOCK_REALTIME and localtime_r).
struct LocalTime {
  int year;         // full year, e.g. 2026
  int month;        // 1..12
  int day;          // 1..31
  int hour;         // 0..23
  int minute;       // 0..59
  int second;       // 0..60
  int millisecond;  // 0..999
  int dayOfWeek;    // 0 = Sunday
};
LocalTime GetLocalTime();

// The multimedia timer's resolution calls: no-ops that succeed (return 0).
int TimeBeginPeriod(unsigned periodMs);
int TimeEndPeriod(unsigned periodMs);
struct TimerCaps {
  unsigned periodMin;
  unsigned periodMax;
};
int TimeGetDevCaps(TimerCaps* caps);

// Sleep(n).
void SleepMs(std::uint32_t ms);

}  // namespace plat
