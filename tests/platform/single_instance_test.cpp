// The single-instance lock: one holder per name, free again when it dies.
#include "platform/single_instance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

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

TEST(SingleInstanceTest, LockPathFollowsRuntimeDirWithFallback) {
  tavitest::IsolatedEnv env;
  EXPECT_EQ(plat::SingleInstanceLock::LockPath(kDaemonName),
            env.RuntimeDir() + "/" + env.Prefix() + kDaemonName + ".lock");
  for (const char* bad : {"", "relative/run"}) {
    setenv("XDG_RUNTIME_DIR", bad, 1);
    EXPECT_EQ(plat::SingleInstanceLock::LockPath(kDaemonName),
              "/tmp/" + env.Prefix() + kDaemonName + "-" + std::to_string(getuid()) + ".lock")
        << "XDG_RUNTIME_DIR='" << bad << "'";
  }
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(plat::SingleInstanceLock::LockPath(kDaemonName).rfind("/tmp/", 0), 0u);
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
  const std::string path = plat::SingleInstanceLock::LockPath(kDaemonName);
  {
    plat::SingleInstanceLock lock;
    ASSERT_TRUE(lock.Acquire(kDaemonName));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  unlink(path.c_str());
  const std::string target = env.Dir().File("victim");
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  plat::SingleInstanceLock lock;
  EXPECT_FALSE(lock.Acquire(kDaemonName));
  EXPECT_NE(access(target.c_str(), F_OK), 0) << "nothing was created through the link";
}

}  // namespace
