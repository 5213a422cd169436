// The instance socket next to the single-instance lock: its path, its file
// (mode 0600, a stale one of ours replaced, a stranger's file left alone), a
// request from a second start, and both ends refusing a peer of another user.
#include "platform/instance_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "child.h"
#include "platform/local_socket.h"
#include "support/test_env.h"

namespace {

using platformtest::Child;

constexpr std::uint32_t kWaitMs = 5000;
constexpr uid_t kOtherUid = 65534;  // "nobody"
constexpr int kChildTimeoutMs = 10'000;

// Accepts until a connection comes (or the time is up).
int AcceptWithin(int listenFd, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const int fd = plat::InstanceSocketAccept(listenFd);
    if (fd != -EAGAIN || std::chrono::steady_clock::now() >= deadline) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

mode_t FileMode(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(InstanceSocket, PathLiesNextToTheLock) {
  struct TCase {
    const char* lock;
    const char* socket;
  };
  const TCase cases[] = {
      {"/dev/shm/t1_DIZUZOZEVUDAZEVOZUVEDEVUVIDA_DAEMON.lock", "/dev/shm/t1_DIZUZOZEVUDAZEVOZUVEDEVUVIDA_DAEMON.sock"},
      {"/run/user/1000/X.lock", "/run/user/1000/X.sock"},
      {"/tmp/X-1000.lock", "/tmp/X-1000.sock"},
      {"/tmp/X.lck", ""},
      {".lock", ""},
      {"", ""},
  };
  for (const TCase& c : cases) EXPECT_EQ(plat::InstanceSocketPath(c.lock), c.socket) << c.lock;
}

TEST(InstanceSocket, RequestArrivesAndTheFileIsPrivateAndRemovedAtStop) {
  tavitest::TempDir dir;
  const std::string path = dir.File("d.sock");
  const int listener = plat::InstanceSocketListen(path);
  ASSERT_GE(listener, 0) << std::strerror(-listener);
  EXPECT_EQ(FileMode(path), 0600u);
  EXPECT_EQ(plat::InstanceSocketAccept(listener), -EAGAIN);  // nobody waits yet

  std::thread second([&] { EXPECT_EQ(plat::InstanceSocketSend(path, "show\n", kWaitMs), 0); });
  const int fd = AcceptWithin(listener, kWaitMs);
  ASSERT_GE(fd, 0);
  char buf[16] = {};
  EXPECT_EQ(plat::LocalSocketReceive(fd, buf, sizeof buf, kWaitMs), 5);
  EXPECT_STREQ(buf, "show\n");
  plat::LocalSocketClose(fd);
  second.join();

  plat::InstanceSocketStop(listener, path);
  EXPECT_EQ(FileMode(path), 0u);
  // Nobody listens: a second start learns so at once.
  EXPECT_EQ(plat::InstanceSocketSend(path, "show\n", kWaitMs), -ENOENT);
}

TEST(InstanceSocket, AStaleSocketOfOursIsReplacedAndAnyOtherFileIsLeftAlone) {
  tavitest::TempDir dir;
  const std::string stale = dir.File("stale.sock");
  // A holder that died left its socket file behind.
  const int dead = plat::InstanceSocketListen(stale);
  ASSERT_GE(dead, 0);
  ::close(dead);
  const int listener = plat::InstanceSocketListen(stale);
  ASSERT_GE(listener, 0) << std::strerror(-listener);
  plat::InstanceSocketStop(listener, stale);

  const std::string plain = dir.File("plain.sock");
  ASSERT_TRUE(tavitest::WriteFile(plain, "not a socket"));
  EXPECT_EQ(plat::InstanceSocketListen(plain), -EADDRINUSE);
  EXPECT_EQ(tavitest::ReadFile(plain), "not a socket");
  EXPECT_EQ(plat::InstanceSocketListen(dir.File(std::string(200, 'x'))), -ENAMETOOLONG);
}

// The peer checks need a second user; only root can become one.
class InstanceSocketOtherUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    // A folder every user may enter and write, as /dev/shm is.
    ASSERT_EQ(::chmod(m_dir.Path().c_str(), 01777), 0);
  }
  tavitest::TempDir m_dir;
};

TEST_F(InstanceSocketOtherUser, TheListenerRefusesAConnectionOfAnotherUser) {
  const std::string path = m_dir.File("d.sock");
  const int listener = plat::InstanceSocketListen(path);
  ASSERT_GE(listener, 0);
  // Opened wide here, so that only the peer check stands in the way.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  Child other;
  ASSERT_TRUE(other.Start([&path](const Child::Link&) {
    if (::setuid(kOtherUid) != 0) return 2;
    return plat::InstanceSocketSend(path, "show\n", kWaitMs) == 0 ? 0 : 3;
  }));
  EXPECT_EQ(AcceptWithin(listener, kWaitMs), -EPERM);
  other.WaitExit(kChildTimeoutMs);
  plat::InstanceSocketStop(listener, path);
}

TEST_F(InstanceSocketOtherUser, ASecondStartSendsNothingToAListenerOfAnotherUser) {
  // Another user got to the name first (the folder is shared).
  const std::string path = m_dir.File("squat.sock");
  Child squatter;
  ASSERT_TRUE(squatter.Start([&path](const Child::Link& link) {
    if (::setuid(kOtherUid) != 0) return 2;
    const int listener = plat::InstanceSocketListen(path);
    if (listener < 0 || ::chmod(path.c_str(), 0666) != 0) return 3;
    link.Ready();
    int fd = -EAGAIN;
    for (int i = 0; i < 5000 && fd == -EAGAIN; ++i) {
      fd = plat::InstanceSocketAccept(listener);  // refuses root's connection
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    link.WaitGo();
    return 0;
  }));
  ASSERT_TRUE(squatter.WaitReady(kChildTimeoutMs));
  EXPECT_EQ(plat::InstanceSocketSend(path, "show\n", kWaitMs), -EPERM);
  // Our own listener cannot take the name from the stranger.
  EXPECT_EQ(plat::InstanceSocketListen(path), -EADDRINUSE);
  squatter.Go();
  squatter.WaitExit(kChildTimeoutMs);
}

}  // namespace
