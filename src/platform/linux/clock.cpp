/*
 * Reads the system clocks and converts the readings to millisecond ticks, 100 ns counts and
 * calendar fields. Tick and performance counts share the monotonic clock, so setting the wall
 * clock does not move them; only the local time follows it. The timer period calls report success
 * and change nothing.
 */
#include "platform/clock.h"

#include <time.h>

#include <chrono>
#include <limits>
#include <thread>

namespace plat {
namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr std::int64_t kNsPerMs = 1'000'000;
constexpr std::int64_t kNsPerPerfCount = kNsPerSecond / kPerfFrequency;  // 100 ns
constexpr unsigned kTimerPeriodMinMs = 1;
constexpr unsigned kTimerPeriodMaxMs = 1'000'000;
constexpr int kTimerErrNoCanDo = 97;  // the multimedia timer's "cannot do" result

// 128-bit product and quotient: no 64-bit intermediate can overflow.
__extension__ using Wide = __int128;

timespec Now(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return ts;
}

}  // namespace

// The cast keeps the low 32 bits, so the count wraps to 0 after 4294967296 ms, about 49.7 days.
// Unsigned subtraction of two readings stays right across one wrap.
std::uint32_t TickCountMs() {
  const timespec ts = Now(CLOCK_MONOTONIC);
  const std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                           static_cast<std::uint64_t>(ts.tv_nsec / kNsPerMs);
  return static_cast<std::uint32_t>(ms);
}

std::int64_t PerfCounter() {
  const timespec ts = Now(CLOCK_MONOTONIC);
  // 2 s and 350 ns give 20000000 + 3 = 20000003 counts; the remaining 50 ns are dropped.
  return static_cast<std::int64_t>(ts.tv_sec) * kPerfFrequency + ts.tv_nsec / kNsPerPerfCount;
}

std::int64_t MulDiv64(std::int64_t counts, std::int64_t numerator, std::int64_t denominator) {
  if (denominator == 0) return 0;
  // The division truncates toward zero: -7 * 1 / 2 gives -3. Quotients beyond 64 bits are clamped
  // below instead of wrapping.
  const Wide wide = static_cast<Wide>(counts) * numerator / denominator;
  if (wide > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (wide < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(wide);
}

LocalTime GetLocalTime() {
  const timespec ts = Now(CLOCK_REALTIME);
  const time_t secs = ts.tv_sec;
  tm parts{};
  localtime_r(&secs, &parts);
  LocalTime t{};
  t.year = parts.tm_year + 1900;
  t.month = parts.tm_mon + 1;
  t.day = parts.tm_mday;
  t.hour = parts.tm_hour;
  t.minute = parts.tm_min;
  t.second = parts.tm_sec;
  // Taken from the same reading as the seconds, so the two cannot disagree at a second boundary.
  t.millisecond = static_cast<int>(ts.tv_nsec / kNsPerMs);
  t.dayOfWeek = parts.tm_wday;
  return t;
}

int TimeBeginPeriod(unsigned /*periodMs*/) { return 0; }
int TimeEndPeriod(unsigned /*periodMs*/) { return 0; }

int TimeGetDevCaps(TimerCaps* caps) {
  if (caps == nullptr) return kTimerErrNoCanDo;
  caps->periodMin = kTimerPeriodMinMs;
  caps->periodMax = kTimerPeriodMaxMs;
  return 0;
}

void SleepMs(std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace plat
