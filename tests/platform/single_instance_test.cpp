// The single-instance lock: one holder per name, free again when it dies.
#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "child.h"
#include "platform/name_policy.h"
#include "support/test_env.h"

namespace {

using platformtest::Child;

constexpr const char* kDaemonName = "DIZUZOZEVUDAZEVOZUVEDEVUVIDA_DAEMON";
constexpr int kChildTimeoutMs = 10'000;

// Child exit codes: the lock was had, or refused.
constexpr int kGotLock = 10;
constexpr int kRefused = 11;

int TryInChild(const std::string& name) {
  Child c;
  if (!c.Start([&name](const Child::Link&) {
        plat::SingleInstanceLock lock;
        return lock.Acquire(name) ? kGotLock : kRefused;
      })) {
    return -1;
  }
  return c.WaitExit(kChildTimeoutMs);
}

// The lock is scoped like the shared-memory objects it guards: the same
// folder and prefix, whatever XDG_RUNTIME_DIR says.
TEST(SingleInstanceTest, LockLivesNextToTheSharedObjectsWhateverTheRuntimeDir) {
  tavitest::IsolatedEnv env;
  const std::string expected = "/dev/shm/" + env.Prefix() + kDaemonName + ".lock";
  EXPECT_EQ(plat::InstanceLockPath(kDaemonName), expected);
  EXPECT_EQ("/dev/shm" + plat::ShmObjectName(kDaemonName) + ".lock", expected) << "same prefix as the objects";

  plat::SingleInstanceLock mine;
  ASSERT_TRUE(mine.Acquire(kDaemonName));
  for (const char* runtime : {"", "relative/run", "/elsewhere"}) {
    setenv("XDG_RUNTIME_DIR", runtime, 1);
    EXPECT_EQ(plat::InstanceLockPath(kDaemonName), expected) << "XDG_RUNTIME_DIR='" << runtime << "'";
    EXPECT_EQ(TryInChild(kDaemonName), kRefused) << "XDG_RUNTIME_DIR='" << runtime << "'";
  }
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(TryInChild(kDaemonName), kRefused) << "no runtime folder at all";
}

// A released lock leaves no file behind, and locking again works at once.
TEST(SingleInstanceTest, ReleaseRemovesTheLockFile) {
  tavitest::IsolatedEnv env;
  const std::string path = plat::InstanceLockPath(kDaemonName);
  for (int round = 0; round < 3; ++round) {
    plat::SingleInstanceLock lock;
    ASSERT_TRUE(lock.Acquire(kDaemonName)) << "round " << round;
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    EXPECT_EQ(TryInChild(kDaemonName), kRefused);
    lock.Release();
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "round " << round;
  }
}

TEST(SingleInstanceTest, SecondProcessIsRefusedUntilTheFirstIsKilled) {
  tavitest::IsolatedEnv env;
  Child first;
  ASSERT_TRUE(first.Start([](const Child::Link& link) {
    plat::SingleInstanceLock lock;
    if (!lock.Acquire(kDaemonName)) return 1;
    link.Ready();
    link.WaitGo();
    return 0;
  }));
  ASSERT_TRUE(first.WaitReady(kChildTimeoutMs));
  EXPECT_EQ(TryInChild(kDaemonName), kRefused);
  plat::SingleInstanceLock mine;
  EXPECT_FALSE(mine.Acquire(kDaemonName));
  EXPECT_FALSE(mine.IsHeld());

  first.Kill();  // SIGKILL: no clean-up code runs, the kernel drops the lock
  EXPECT_TRUE(mine.Acquire(kDaemonName));
  EXPECT_TRUE(mine.IsHeld());
  EXPECT_TRUE(mine.Acquire(kDaemonName)) << "acquiring again while held is a no-op";
  EXPECT_EQ(TryInChild(kDaemonName), kRefused);
  mine.Release();
  EXPECT_FALSE(mine.IsHeld());
  EXPECT_EQ(TryInChild(kDaemonName), kGotLock);
}

TEST(SingleInstanceTest, PrefixesAndNamesKeepInstancesApart) {
  tavitest::IsolatedEnv env;
  plat::SingleInstanceLock a;
  ASSERT_TRUE(a.Acquire(kDaemonName));
  EXPECT_EQ(TryInChild("OTHER_NAME"), kGotLock);
  setenv("TAVI_OBJECT_PREFIX", (env.Prefix() + "x").c_str(), 1);
  EXPECT_EQ(TryInChild(kDaemonName), kGotLock) << "another prefix is another instance";
}

TEST(SingleInstanceTest, LockFileIsPrivateAndSymlinksAreNotFollowed) {
  tavitest::IsolatedEnv env;
  const std::string path = plat::InstanceLockPath(kDaemonName);
  {
    plat::SingleInstanceLock lock;
    ASSERT_TRUE(lock.Acquire(kDaemonName));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  const std::string target = env.Dir().File("victim");
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  plat::SingleInstanceLock lock;
  EXPECT_FALSE(lock.Acquire(kDaemonName));
  EXPECT_NE(access(target.c_str(), F_OK), 0) << "nothing was created through the link";
  unlink(path.c_str());
}

// Holders that keep releasing (and so removing the file) while others open it:
// never two holders at once. Each holder proves it is alone by creating a
// marker file with O_EXCL while it holds the lock.
TEST(SingleInstanceTest, ReleasingHoldersNeverLetTwoInAtOnce) {
  constexpr int kWorkers = 4;
  constexpr int kRounds = 150;
  constexpr int kTwoHolders = 3;
  tavitest::IsolatedEnv env;
  const std::string marker = env.Dir().File("holder");
  std::vector<std::unique_ptr<Child>> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.push_back(std::make_unique<Child>());
    ASSERT_TRUE(workers.back()->Start([&marker](const Child::Link&) {
      for (int held = 0; held < kRounds;) {
        plat::SingleInstanceLock lock;
        if (!lock.Acquire(kDaemonName)) continue;
        const int fd = open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        if (fd < 0) return kTwoHolders;
        close(fd);
        unlink(marker.c_str());
        ++held;
      }
      return 0;
    }));
  }
  for (auto& w : workers) EXPECT_EQ(w->WaitExit(60'000), 0);
}

}  // namespace
