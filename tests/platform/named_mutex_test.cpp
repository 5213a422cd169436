// The named mutex: recursive, process-shared, timed, and recovered when its
// holder dies.
#include "platform/named_mutex.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "child.h"
#include "platform/name_policy.h"
#include "platform/shared_memory.h"
#include "support/test_env.h"

namespace {

using platformtest::Child;
using Clock = std::chrono::steady_clock;

constexpr int kChildTimeoutMs = 20'000;
constexpr std::uint32_t kShortWaitMs = 200;
// Generous bounds: a loaded machine may wake a timed wait late, never early.
constexpr auto kWaitSlack = std::chrono::milliseconds(5'000);

class NamedMutexTest : public ::testing::Test {
 protected:
  void TearDown() override { shm_unlink(m_name.c_str()); }
  tavitest::IsolatedEnv m_env;
  std::string m_name = plat::ShmObjectName("TAVISTANDALONEECATMASTER_SHARED_MUTEX");
};

// Locks the mutex by name in a child, reports ready, then waits for go.
// With dieHolding the child is killed by the parent while it holds the lock.
bool StartHolder(Child* child, const std::string& name) {
  return child->Start([&name](const Child::Link& link) {
    plat::NamedMutex m;
    if (m.Open(name) != 0) return 1;
    if (!plat::IsAcquired(m.Lock(plat::kWaitInfinite))) return 2;
    link.Ready();
    link.WaitGo();
    m.Unlock();
    return 0;
  });
}

TEST_F(NamedMutexTest, LivesAloneInItsOwnObjectOfMutexSize) {
  plat::NamedMutex m;
  ASSERT_EQ(m.Open(m_name), 0);
  const int fd = shm_open(m_name.c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(lseek(fd, 0, SEEK_END), static_cast<off_t>(sizeof(pthread_mutex_t)));
  close(fd);
  m.Close();
  EXPECT_LT(shm_open(m_name.c_str(), O_RDONLY, 0), 0) << "the last holder removes the object";
}

TEST_F(NamedMutexTest, NotOpenFailsCleanly) {
  plat::NamedMutex m;
  EXPECT_EQ(m.Lock(10), plat::WaitResult::Failed);
  m.Unlock();  // harmless
  EXPECT_LT(m.Open("no-leading-slash"), 0);
  EXPECT_FALSE(m.IsOpen());
}

TEST_F(NamedMutexTest, RecursiveForTheHolderExclusiveForOthers) {
  plat::NamedMutex a;
  plat::NamedMutex b;  // a second handle on the same name, used by another thread
  ASSERT_EQ(a.Open(m_name), 0);
  ASSERT_EQ(b.Open(m_name), 0);
  ASSERT_EQ(a.Lock(plat::kWaitInfinite), plat::WaitResult::Acquired);
  ASSERT_EQ(a.Lock(0), plat::WaitResult::Acquired) << "the holder may lock again";
  ASSERT_EQ(a.Lock(100), plat::WaitResult::Acquired);

  auto tryOther = [&b](std::uint32_t timeout) {
    plat::WaitResult r = plat::WaitResult::Failed;
    std::thread t([&] {
      r = b.Lock(timeout);
      if (plat::IsAcquired(r)) b.Unlock();
    });
    t.join();
    return r;
  };
  a.Unlock();
  a.Unlock();
  EXPECT_EQ(tryOther(0), plat::WaitResult::TimedOut) << "still held once";
  a.Unlock();
  EXPECT_EQ(tryOther(0), plat::WaitResult::Acquired) << "free after as many unlocks as locks";
}

TEST_F(NamedMutexTest, TimedWaitAgainstAnotherProcessTimesOutThenSucceeds) {
  Child holder;
  ASSERT_TRUE(StartHolder(&holder, m_name));
  ASSERT_TRUE(holder.WaitReady(kChildTimeoutMs));

  plat::NamedMutex m;
  ASSERT_EQ(m.Open(m_name), 0);
  const auto t0 = Clock::now();
  EXPECT_EQ(m.Lock(kShortWaitMs), plat::WaitResult::TimedOut);
  const auto waited = Clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(kShortWaitMs - 5));
  EXPECT_LT(waited, std::chrono::milliseconds(kShortWaitMs) + kWaitSlack);
  EXPECT_EQ(m.Lock(0), plat::WaitResult::TimedOut);

  holder.Go();  // the holder unlocks and ends normally
  EXPECT_EQ(m.Lock(kChildTimeoutMs), plat::WaitResult::Acquired);
  EXPECT_EQ(holder.WaitExit(kChildTimeoutMs), 0);
  m.Unlock();
}

// The Windows abandoned mutex: the holder dies, the waiter gets the lock with
// the abandoned result within its time-out, and the mutex works on afterwards.
TEST_F(NamedMutexTest, HolderKilledWhileHoldingIsRecoveredAsAbandoned) {
  plat::NamedMutex m;
  ASSERT_EQ(m.Open(m_name), 0);  // opened before the child, so the object outlives it
  Child holder;
  ASSERT_TRUE(StartHolder(&holder, m_name));
  ASSERT_TRUE(holder.WaitReady(kChildTimeoutMs));

  std::atomic<int> result{-1};
  std::thread waiter([&] { result = static_cast<int>(m.Lock(kChildTimeoutMs)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it block first
  holder.Kill();
  waiter.join();
  EXPECT_EQ(result.load(), static_cast<int>(plat::WaitResult::Abandoned));
  // The waiter thread ended while holding it: that is an abandonment too.
  EXPECT_EQ(m.Lock(kChildTimeoutMs), plat::WaitResult::Abandoned);
  m.Unlock();
  EXPECT_EQ(m.Lock(0), plat::WaitResult::Acquired) << "consistent again after recovery";
  m.Unlock();

  Child next;  // and another process can use it normally
  ASSERT_TRUE(StartHolder(&next, m_name));
  ASSERT_TRUE(next.WaitReady(kChildTimeoutMs));
  next.Go();
  EXPECT_EQ(next.WaitExit(kChildTimeoutMs), 0);
}

// Leaves the mutex unusable the way a careless peer does: one peer dies
// holding it, the next takes it over (owner died) and unlocks it without
// making it consistent. That peer uses the bare pthread calls, as a client
// library of its own might. With tryAfter it then tries the lock once more,
// which in the C library leaves the lock word set for good: every later wait
// sees a held mutex instead of the unusable one.
void BreakMutex(const std::string& name, bool tryAfter) {
  Child dying;
  ASSERT_TRUE(StartHolder(&dying, name));
  ASSERT_TRUE(dying.WaitReady(kChildTimeoutMs));
  dying.Kill();
  Child careless;
  ASSERT_TRUE(careless.Start([&name, tryAfter](const Child::Link&) {
    const int fd = shm_open(name.c_str(), O_RDWR, 0);
    if (fd < 0) return 1;
    void* view = mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) return 2;
    auto* m = static_cast<pthread_mutex_t*>(view);
    if (pthread_mutex_lock(m) != EOWNERDEAD) return 3;
    pthread_mutex_unlock(m);  // without pthread_mutex_consistent
    if (!tryAfter) return pthread_mutex_lock(m) == ENOTRECOVERABLE ? 0 : 4;
    return pthread_mutex_trylock(m) == ENOTRECOVERABLE ? 0 : 5;
  }));
  ASSERT_EQ(careless.WaitExit(kChildTimeoutMs), 0) << "the peer could not break the mutex";
}

// Every kind of wait finds the broken mutex, repairs it and gets it.
TEST_F(NamedMutexTest, AnUnrepairedTakeOverIsRepairedByTheNextWaiter) {
  plat::NamedMutex m;
  ASSERT_EQ(m.Open(m_name), 0);  // keeps the object alive between the peers
  struct Case {
    std::uint32_t timeout;
    bool tryAfter;
  } cases[] = {{0, false}, {0, true}, {kShortWaitMs, false}, {kShortWaitMs, true},
               {plat::kWaitInfinite, false}, {plat::kWaitInfinite, true}};
  for (const Case& c : cases) {
    const std::string what = "time-out " + std::to_string(c.timeout) + (c.tryAfter ? ", tried after" : "");
    BreakMutex(m_name, c.tryAfter);
    if (HasFatalFailure()) return;
    EXPECT_EQ(m.Lock(c.timeout), plat::WaitResult::Abandoned) << what;
    m.Unlock();
    EXPECT_EQ(m.Lock(0), plat::WaitResult::Acquired) << "usable again after " << what;
    EXPECT_EQ(m.Lock(0), plat::WaitResult::Acquired) << "and still recursive";
    m.Unlock();
    m.Unlock();
  }
  Child next;  // another process uses it normally afterwards
  ASSERT_TRUE(StartHolder(&next, m_name));
  ASSERT_TRUE(next.WaitReady(kChildTimeoutMs));
  EXPECT_EQ(m.Lock(0), plat::WaitResult::TimedOut) << "held by the other process";
  next.Go();
  EXPECT_EQ(next.WaitExit(kChildTimeoutMs), 0);
  EXPECT_EQ(m.Lock(kChildTimeoutMs), plat::WaitResult::Acquired);
  m.Unlock();
}

// Several processes meet the broken mutex at once: the repairers take turns,
// and from then on it serialises them again (no lost counter update).
TEST_F(NamedMutexTest, SeveralProcessesMeetingItAtOnceRepairItAndLoseNothing) {
  constexpr int kWorkers = 3;
  constexpr int kRounds = 2'000;
  const std::string shmName = plat::ShmObjectName("repair_counter");
  plat::SharedMemory shm;
  ASSERT_EQ(shm.Open(shmName, sizeof(long)), 0);
  plat::NamedMutex keep;
  ASSERT_EQ(keep.Open(m_name), 0);
  BreakMutex(m_name, true);
  if (HasFatalFailure()) return;
  auto work = [&](const Child::Link& link) {
    plat::NamedMutex m;
    if (m.Open(m_name) != 0) return 1;
    link.Ready();
    if (!link.WaitGo()) return 2;
    volatile long* counter = static_cast<volatile long*>(shm.Data());
    for (int i = 0; i < kRounds; ++i) {
      if (!plat::IsAcquired(m.Lock(kChildTimeoutMs))) return 3;
      const long v = *counter;
      if ((i & 63) == 0) std::this_thread::yield();
      *counter = v + 1;
      m.Unlock();
    }
    return 0;
  };
  Child workers[kWorkers];
  for (Child& w : workers) ASSERT_TRUE(w.Start(work));
  for (Child& w : workers) ASSERT_TRUE(w.WaitReady(kChildTimeoutMs));
  for (Child& w : workers) w.Go();
  for (Child& w : workers) EXPECT_EQ(w.WaitExit(60'000), 0);
  EXPECT_EQ(*static_cast<long*>(shm.Data()), static_cast<long>(kWorkers) * kRounds);
  shm_unlink(shmName.c_str());
}

// Two processes increment a counter in shared memory with a non-atomic
// read-modify-write under the mutex: no update may be lost.
TEST_F(NamedMutexTest, SerialisesTwoProcessesOverSharedMemory) {
  constexpr int kRounds = 20'000;
  const std::string shmName = plat::ShmObjectName("counter");
  plat::SharedMemory shm;
  ASSERT_EQ(shm.Open(shmName, sizeof(long)), 0);
  plat::NamedMutex m;
  ASSERT_EQ(m.Open(m_name), 0);

  auto work = [&m, &shm](int rounds) {
    volatile long* counter = static_cast<volatile long*>(shm.Data());
    for (int i = 0; i < rounds; ++i) {
      if (!plat::IsAcquired(m.Lock(kChildTimeoutMs))) return 1;
      const long v = *counter;
      if ((i & 63) == 0) std::this_thread::yield();
      *counter = v + 1;
      m.Unlock();
    }
    return 0;
  };
  Child other;
  ASSERT_TRUE(other.Start([&](const Child::Link&) { return work(kRounds); }));
  EXPECT_EQ(work(kRounds), 0);
  EXPECT_EQ(other.WaitExit(60'000), 0);
  EXPECT_EQ(*static_cast<long*>(shm.Data()), 2L * kRounds);
  shm_unlink(shmName.c_str());
}

TEST_F(NamedMutexTest, CloseWhileHoldingReleasesTheLock) {
  plat::NamedMutex keep;
  ASSERT_EQ(keep.Open(m_name), 0);
  {
    plat::NamedMutex held;
    ASSERT_EQ(held.Open(m_name), 0);
    ASSERT_TRUE(plat::IsAcquired(held.Lock(plat::kWaitInfinite)));
    ASSERT_TRUE(plat::IsAcquired(held.Lock(plat::kWaitInfinite)));
    held.Close();
  }
  plat::WaitResult r = plat::WaitResult::Failed;
  std::thread t([&] {
    r = keep.Lock(kShortWaitMs);
    if (plat::IsAcquired(r)) keep.Unlock();
  });
  t.join();
  EXPECT_EQ(r, plat::WaitResult::Acquired);
}

}  // namespace
