// Runs the body of a test inside a network namespace of its own.
//
// The test forks; the child enters a fresh network namespace (as root directly,
// otherwise inside a new user namespace), brings up its loopback and one veth
// pair whose ends carry the daemon's address and the eight device addresses,
// and then runs the body. Nothing is touched outside that namespace and no
// packet can leave it. Failures of EXPECT/ASSERT macros in the body are passed
// back to the parent test and reported there with their file and line. The
// namespace and its links end with the child; shared-memory objects with the
// test's object prefix that outlive it are removed and reported as a failure.
#pragma once

#include <functional>
#include <string>

namespace tavitest {

// The addresses inside the namespace: the daemon's end of the link and the base
// of the devices' addresses (device n is 192.0.2.(100 + n)).
constexpr const char* kNetnsDaemonIp = "192.0.2.1";
constexpr const char* kNetnsMasterIp = "192.0.2.100";
constexpr int kNetnsDeviceCount = 8;
std::string NetnsDeviceIp(int devId);

struct NetnsOutcome {
  bool skipped = false;   // namespaces are impossible here
  std::string skipReason;
};

// Runs body in a forked child inside a new network namespace; waits at most
// timeoutSec for it. Failures inside the body are reported in the calling test.
// Under CI (CI=true) a namespace that cannot be set up is a failure, not a skip.
NetnsOutcome RunInNetworkNamespace(const std::function<void()>& body, int timeoutSec = 150);

}  // namespace tavitest

// Runs the body in a network namespace, or skips the test with the reason when
// namespaces cannot be made on this machine.
#define TAVI_IN_NETNS(...)                                                                       \
  do {                                                                                           \
    const ::tavitest::NetnsOutcome tavi_netns_ = ::tavitest::RunInNetworkNamespace(__VA_ARGS__); \
    if (tavi_netns_.skipped) GTEST_SKIP() << tavi_netns_.skipReason;                             \
  } while (0)
