// Worker threads: priorities and a timed wait for the end.
#include "platform/thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "platform/debug_output.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(ThreadTest, TimedWaitFailsWhileRunningAndJoinsOnceEnded) {
  // The worker spins until this is set, so the test decides when it ends and the timed wait below
  // is certain to run out.
  std::atomic<bool> release{false};
  std::atomic<bool> ran{false};
  plat::Thread t;
  EXPECT_TRUE(t.WaitForEnd(0)) << "a thread never started has nothing to wait for";
  ASSERT_TRUE(t.Start([&] {
    ran = true;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }));
  EXPECT_TRUE(t.IsStarted());
  EXPECT_FALSE(t.Start([] {})) << "already started";
  const auto t0 = Clock::now();
  EXPECT_FALSE(t.WaitForEnd(100));
  // Allows 5 ms less than the 100 ms asked for, as slack for timer rounding.
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(95));
  EXPECT_FALSE(t.HasEnded());
  release = true;
  // A wait that timed out leaves the thread joinable, so a later one can still succeed. The 30
  // seconds are a ceiling, not a delay.
  EXPECT_TRUE(t.WaitForEnd(30'000));
  EXPECT_TRUE(ran.load());
  EXPECT_FALSE(t.IsStarted()) << "joined";
  EXPECT_TRUE(t.WaitForEnd(0));
  ASSERT_TRUE(t.Start([] {})) << "a joined thread object starts again";
  EXPECT_TRUE(t.WaitForEnd(0xFFFFFFFFu));
}

// A thread that outlives its object is detached, never destroyed joinable
// (which would end the process); it keeps running and finishes on its own.
TEST(ThreadTest, ObjectDestroyedWhileThreadRunsDetachesIt) {
  // Shared pointers copied into the lambda, because the thread outlives its object and might
  // outlive this test; references to locals could dangle.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    plat::Thread t;
    ASSERT_TRUE(t.Start([release, finished] {
      while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      *finished = true;
    }));
    EXPECT_FALSE(t.WaitForEnd(10));
  }
  *release = true;
  // A detached thread cannot be joined, so its end is polled for, with a deadline to keep a
  // failure from hanging the run.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!finished->load() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(finished->load());
}

TEST(ThreadTest, WaitingOnItselfReturnsAtOnce) {
  plat::Thread t;
  // Starts at -1 to tell "the body did not run" from 0, a wait that returned false. A thread
  // joining itself could not finish, so the wait has to give up despite the huge timeout.
  std::atomic<int> result{-1};
  ASSERT_TRUE(t.Start([&] { result = t.WaitForEnd(0xFFFFFFFFu) ? 1 : 0; }));
  EXPECT_TRUE(t.WaitForEnd(30'000));
  EXPECT_EQ(result.load(), 0);
}

struct Observed {
  int policy = -1;
  int fifoPriority = 0;
  int nice = 0;
  bool raised = false;
};

// Starts the thread at Normal and lets it raise itself, so the return value of
// SetCurrentThreadPriority can be compared with what the kernel reports.
Observed RunAt(plat::ThreadPriority priority) {
  Observed seen;
  plat::Thread t;
  t.Start(
      [&] {
        seen.raised = plat::SetCurrentThreadPriority(priority);
        sched_param sp{};
        pthread_getschedparam(pthread_self(), &seen.policy, &sp);
        seen.fifoPriority = sp.sched_priority;
        // On Linux the nice value belongs to the thread, so it is looked up by thread id.
        seen.nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
      },
      plat::ThreadPriority::Normal);
  // The lambda writes into the local result by reference; the join must come before the return,
  // and it also makes the plain fields readable here.
  t.WaitForEnd(0xFFFFFFFFu);
  return seen;
}

// Highest is real-time where allowed, else a lower nice value, else normal
// with one log line; whatever this machine allows, the result is truthful.
TEST(ThreadTest, HighestPriorityIsTheBestThatIsAllowed) {
  std::string log;
  plat::SetDebugSink([](std::string_view text, void* ctx) { static_cast<std::string*>(ctx)->append(text); }, &log);
  const Observed high = RunAt(plat::ThreadPriority::Highest);
  const Observed again = RunAt(plat::ThreadPriority::Highest);
  // Detaches the sink before the log string it points to goes out of scope.
  plat::SetDebugSink(nullptr, nullptr);
  // The branch follows what the thread observed, since the rights of the machine decide which
  // outcome is possible.
  if (high.policy == SCHED_FIFO) {
    EXPECT_TRUE(high.raised);
    EXPECT_GT(high.fifoPriority, 0);
  } else if (high.nice < 0) {
    EXPECT_TRUE(high.raised);
  } else {
    EXPECT_FALSE(high.raised);
    EXPECT_FALSE(again.raised);
    EXPECT_NE(log.find("normal priority"), std::string::npos);
    // The first and last match being at the same position means the text occurs once, although two
    // threads were refused.
    EXPECT_EQ(log.find("normal priority"), log.rfind("normal priority")) << "logged once only";
  }
  const Observed normal = RunAt(plat::ThreadPriority::Normal);
  EXPECT_EQ(normal.policy, SCHED_OTHER);
  EXPECT_EQ(normal.nice, 0);
}

TEST(ThreadTest, StartAtHighestAppliesPriorityBeforeTheBody) {
  int policy = -1;
  plat::Thread t;
  ASSERT_TRUE(t.Start(
      [&] {
        sched_param sp{};
        pthread_getschedparam(pthread_self(), &policy, &sp);
      },
      plat::ThreadPriority::Highest));
  ASSERT_TRUE(t.WaitForEnd(30'000));
  // Compares with a probe instead of a fixed policy, because what is granted depends on the
  // machine.
  const Observed probe = RunAt(plat::ThreadPriority::Highest);
  EXPECT_EQ(policy, probe.policy) << "the same priority as a thread that raises itself";
}

}  // namespace
