// The local stream connection (the named pipe): a real Unix stream socket
// listener in a temporary runtime folder, and every wait bounded.
#include "platform/local_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.h"

namespace {

using Clock = std::chrono::steady_clock;

// A wait that must end at its time-out may end late on a loaded machine, never early.
constexpr auto kLateSlack = std::chrono::milliseconds(5'000);
constexpr std::uint32_t kShortMs = 200;

long long MsSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// A listening Unix stream socket at a path; accepted connections are the test's.
class Listener {
 public:
  Listener(const std::string& path, int backlog) : m_path(path) {
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    m_ok = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
           ::listen(m_fd, backlog) == 0;
  }
  ~Listener() {
    for (int c : m_accepted) ::close(c);
    if (m_fd >= 0) ::close(m_fd);
    ::unlink(m_path.c_str());
  }
  bool Ok() const { return m_ok; }
  int Accept() {
    const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) m_accepted.push_back(c);
    return c;
  }
  void CloseListener() {
    ::close(m_fd);
    m_fd = -1;
  }

 private:
  std::string m_path;
  int m_fd = -1;
  bool m_ok = false;
  std::vector<int> m_accepted;
};

class LocalSocketTest : public ::testing::Test {
 protected:
  std::string SocketPath(const char* name) const { return plat::LocalSocketPath(name); }
  tavitest::IsolatedEnv m_env;
};

TEST_F(LocalSocketTest, PathIsTheRuntimeFolderWithThePrefix) {
  EXPECT_EQ(SocketPath("TaviECAT_LogViewer"), m_env.RuntimeDir() + "/" + m_env.Prefix() + "TaviECAT_LogViewer");
  EXPECT_EQ(SocketPath(""), "");
  // Without a private runtime folder there is no path: no fallback into a
  // folder that others can write.
  ::setenv("XDG_RUNTIME_DIR", "relative/run", 1);
  EXPECT_EQ(SocketPath("TaviECAT_LogViewer"), "");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(SocketPath("TaviECAT_LogViewer"), "");
}

TEST_F(LocalSocketTest, FailedConnectsAreReportedAtOnce) {
  const std::string dead = SocketPath("dead");
  Listener stale(dead, 4);
  ASSERT_TRUE(stale.Ok());
  stale.CloseListener();  // the socket file stays, nobody listens on it
  const std::string plainFile = m_env.Dir().File("plain");
  ASSERT_TRUE(tavitest::WriteFile(plainFile, "x"));
  struct Case {
    const char* name;
    std::string path;
    int error;
  } cases[] = {
      {"nobody there", SocketPath("missing"), -ENOENT},
      {"a plain file", plainFile, -ECONNREFUSED},
      {"listener closed", dead, -ECONNREFUSED},
      {"empty path", "", -EINVAL},
      {"embedded NUL", std::string("a\0b", 3), -EINVAL},
      {"too long for an address", "/" + std::string(200, 'p'), -ENAMETOOLONG},
  };
  for (const auto& c : cases) {
    const auto t0 = Clock::now();
    EXPECT_EQ(plat::LocalSocketConnect(c.path, 10'000), c.error) << c.name;
    EXPECT_LT(MsSince(t0), 5'000) << c.name << ": a refusal must not wait for the time-out";
  }
  char b = 0;
  EXPECT_FALSE(plat::LocalSocketSend(-1, "x", 1, kShortMs));
  EXPECT_EQ(plat::LocalSocketReceive(-1, &b, 1, kShortMs), -EINVAL);
  plat::LocalSocketClose(-1);  // harmless
}

TEST_F(LocalSocketTest, BytesCrossBothWaysExactly) {
  Listener listener(SocketPath("viewer"), 4);
  ASSERT_TRUE(listener.Ok());
  const int fd = plat::LocalSocketConnect(SocketPath("viewer"), 5'000);
  ASSERT_GE(fd, 0);
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);

  const std::string line("[12:00:00:000] text\n\0", 21);  // a line sent with its terminator
  ASSERT_TRUE(plat::LocalSocketSend(fd, line.data(), line.size(), 5'000));
  std::string got(line.size(), '?');
  std::size_t have = 0;
  while (have < got.size()) {
    const ssize_t n = ::recv(peer, got.data() + have, got.size() - have, 0);
    ASSERT_GT(n, 0);
    have += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(got, line);

  ASSERT_EQ(::send(peer, "AB", 2, MSG_NOSIGNAL), 2);
  char ack[4] = {};
  EXPECT_EQ(plat::LocalSocketReceive(fd, ack, 1, 5'000), 1);
  EXPECT_EQ(ack[0], 'A');
  EXPECT_EQ(plat::LocalSocketReceive(fd, ack, sizeof(ack), 5'000), 1);
  EXPECT_EQ(ack[0], 'B');
  EXPECT_TRUE(plat::LocalSocketSend(fd, nullptr, 0, kShortMs)) << "nothing to send is done at once";
  plat::LocalSocketClose(fd);
}

// A peer that neither answers nor reads holds the caller only for the time-out.
TEST_F(LocalSocketTest, ASilentPeerCostsNoMoreThanTheTimeOut) {
  Listener listener(SocketPath("silent"), 4);
  ASSERT_TRUE(listener.Ok());
  const int fd = plat::LocalSocketConnect(SocketPath("silent"), 5'000);
  ASSERT_GE(fd, 0);
  ASSERT_GE(listener.Accept(), 0);

  char b = 0;
  auto t0 = Clock::now();
  EXPECT_EQ(plat::LocalSocketReceive(fd, &b, 1, kShortMs), -ETIMEDOUT);
  EXPECT_GE(MsSince(t0), static_cast<long long>(kShortMs));
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(kShortMs) + kLateSlack);

  const std::vector<char> flood(64u << 20, 'f');  // far more than the socket buffers hold
  t0 = Clock::now();
  EXPECT_FALSE(plat::LocalSocketSend(fd, flood.data(), flood.size(), kShortMs));
  EXPECT_GE(MsSince(t0), static_cast<long long>(kShortMs));
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(kShortMs) + kLateSlack);
  plat::LocalSocketClose(fd);
}

// The peer went away: receiving sees the end of the stream and sending fails;
// without MSG_NOSIGNAL the send would end this test process with SIGPIPE.
TEST_F(LocalSocketTest, APeerThatLeftIsAnEndOfStreamAndAFailedSend) {
  Listener listener(SocketPath("leaving"), 4);
  ASSERT_TRUE(listener.Ok());
  const int fd = plat::LocalSocketConnect(SocketPath("leaving"), 5'000);
  ASSERT_GE(fd, 0);
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  ::shutdown(peer, SHUT_RDWR);

  char b = 0;
  EXPECT_EQ(plat::LocalSocketReceive(fd, &b, 1, 5'000), 0);
  EXPECT_FALSE(plat::LocalSocketSend(fd, "line", 5, 5'000));
  EXPECT_FALSE(plat::LocalSocketSend(fd, "again", 6, 5'000));
  plat::LocalSocketClose(fd);
}

// A listener whose queue is full does not accept a connection yet: connecting
// waits for room within its time-out, and never hands back a socket that is
// not connected.
TEST_F(LocalSocketTest, AFullQueueIsWaitedForWithinTheTimeOut) {
  constexpr int kMaxPending = 16;
  Listener listener(SocketPath("busy"), 0);  // the smallest queue the kernel allows
  ASSERT_TRUE(listener.Ok());
  // Fill the queue: connects succeed while it has room, then one times out.
  std::vector<int> pending;
  int rc = 0;
  auto t0 = Clock::now();
  while (static_cast<int>(pending.size()) < kMaxPending) {
    t0 = Clock::now();
    rc = plat::LocalSocketConnect(SocketPath("busy"), kShortMs);
    if (rc < 0) break;
    pending.push_back(rc);
  }
  ASSERT_FALSE(pending.empty());
  ASSERT_EQ(rc, -ETIMEDOUT) << "a full queue is a time-out, never an unconnected socket";
  EXPECT_GE(MsSince(t0), static_cast<long long>(kShortMs));
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(kShortMs) + kLateSlack);

  int late = -1;
  t0 = Clock::now();
  std::thread connector([&] { late = plat::LocalSocketConnect(SocketPath("busy"), 20'000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_GE(listener.Accept(), 0);  // makes room for one
  connector.join();
  ASSERT_GE(late, 0) << "connected once the queue had room";
  EXPECT_LT(MsSince(t0), 20'000);
  for (std::size_t i = 1; i < pending.size(); ++i) ASSERT_GE(listener.Accept(), 0);
  const int acceptedLate = listener.Accept();
  ASSERT_GE(acceptedLate, 0);
  ASSERT_TRUE(plat::LocalSocketSend(late, "ok", 2, 5'000));
  char got[2] = {};
  EXPECT_EQ(::recv(acceptedLate, got, 2, MSG_WAITALL), 2);
  EXPECT_EQ(std::string(got, 2), "ok");
  for (int fd : pending) plat::LocalSocketClose(fd);
  plat::LocalSocketClose(late);
}

}  // namespace
