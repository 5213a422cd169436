// The adapter list, checked on the host and inside a network namespace that
// the test builds itself (so the interfaces and addresses are known).
#include "platform/adapters.h"

#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "child.h"

extern char** environ;

namespace {

using platformtest::Child;

constexpr int kChildTimeoutMs = 60'000;
constexpr int kSkipped = 77;

TEST(AdaptersTest, HostListHasNoLoopback) {
  for (const plat::AdapterInfo& a : plat::ListAdapters()) {
    EXPECT_NE(a.name, "lo");
    EXPECT_NE(a.ipv4.rfind("127.", 0), 0u) << a.name << " " << a.ipv4;
  }
  for (const std::string& ip : plat::ListAdapterAddresses()) {
    EXPECT_FALSE(ip.empty());
    EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
  }
}

bool RunIp(std::vector<std::string> args) {
  std::vector<char*> argv;
  std::string prog = "ip";
  argv.push_back(prog.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(path, X_OK) != 0) continue;
    pid_t pid = 0;
    if (posix_spawn(&pid, path, nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return false;
}

// In a fresh namespace: loopback up and a veth pair (the peer, d1, is made
// first and comes first in interface order). d1 has a known MAC, two
// IPv4 addresses and a labelled alias; d2 has no address. The child prints
// what the list holds, one adapter per line, to a pipe for the parent.
int ListInNamespace(int out) {
  if (unshare(CLONE_NEWNET) != 0) return kSkipped;
  if (!RunIp({"link", "set", "lo", "up"}) || !RunIp({"link", "add", "d2", "type", "veth", "peer", "name", "d1"})) {
    return kSkipped;
  }
  const bool ok = RunIp({"link", "set", "d1", "address", "02:11:22:33:44:55"}) &&
                  RunIp({"addr", "add", "10.9.8.7/24", "dev", "d1"}) &&
                  RunIp({"addr", "add", "10.9.8.8/24", "dev", "d1", "label", "d1:alias"}) &&
                  RunIp({"addr", "add", "10.9.9.1/24", "dev", "d1"}) &&
                  RunIp({"link", "set", "d1", "up"}) && RunIp({"link", "set", "d2", "up"});
  if (!ok) return 2;
  std::string text;
  for (const plat::AdapterInfo& a : plat::ListAdapters()) {
    char mac[32];
    std::snprintf(mac, sizeof(mac), "%02x:%02x:%02x:%02x:%02x:%02x", a.mac[0], a.mac[1], a.mac[2], a.mac[3],
                  a.mac[4], a.mac[5]);
    text += a.name + " " + (a.ipv4.empty() ? "-" : a.ipv4) + " " + (a.hasMac ? mac : "nomac") + "\n";
  }
  text += "addresses";
  for (const std::string& ip : plat::ListAdapterAddresses()) text += " " + ip;
  text += "\n";
  return write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 3;
}

TEST(AdaptersTest, FirstIPv4AndMacPerInterfaceInOrderWithoutLoopback) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Child child;
  ASSERT_TRUE(child.Start([&fds](const Child::Link&) { return ListInNamespace(fds[1]); }));
  close(fds[1]);
  const int rc = child.WaitExit(kChildTimeoutMs);
  std::string text;
  char buf[1024];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  if (rc == kSkipped) GTEST_SKIP() << "network namespaces or veth links are not available here";
  ASSERT_EQ(rc, 0);
  const std::string d2Mac = text.substr(text.find("d2 ") + 5, 17);
  EXPECT_EQ(text,
            "d1 10.9.8.7 02:11:22:33:44:55\n"
            "d2 - " + d2Mac + "\n"
            "addresses 10.9.8.7\n");
}

}  // namespace
