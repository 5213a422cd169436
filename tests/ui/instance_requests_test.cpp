// The running instance's side of a second start: only the exact request
// opens the login, and it opens it from the event loop, once per request.

#include <gtest/gtest.h>

#include <string>

#include "platform/instance_socket.h"
#include "support/test_env.h"
#include "ui/InstanceRequests.h"
#include "ui_support.h"

namespace {

constexpr std::uint32_t kWaitMs = 5000;

TEST(InstanceRequests, OnlyTheExactRequestOpensTheLogin) {
  uitest::EnsureQtApp();
  tavitest::TempDir dir;
  const std::string path = dir.File("i.sock");
  int logins = 0;
  CInstanceRequests requests([&logins]() { ++logins; });
  ASSERT_TRUE(requests.Listen(path));
  ASSERT_TRUE(requests.IsListening());

  struct TCase {
    std::string text;
    // The running total after this case, not its own share: the same request sent twice expects 1
    // and then 2.
    int loginsAfter;
  };
  const TCase cases[] = {
      {"", 0},
      {"TaviBoxEcatDaemon: show", 0},
      {std::string(CInstanceRequests::kShowLoginRequest) + "x", 0},
      {std::string(200, 'A'), 0},
      {CInstanceRequests::kShowLoginRequest, 1},
      {CInstanceRequests::kShowLoginRequest, 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Sending succeeds for the wrong texts too; only the login count tells whether a text was
    // accepted.
    EXPECT_EQ(plat::InstanceSocketSend(path, c.text, kWaitMs), 0);
    // An expected login is waited for. When none is expected there is nothing to wait for, so the
    // event loop runs for a while to let a wrong login show itself.
    if (c.loginsAfter > logins) {
      EXPECT_TRUE(uitest::WaitFor([&] { return logins == c.loginsAfter; }, 30000));
    } else {
      uitest::Pump(300);
    }
    EXPECT_EQ(logins, c.loginsAfter);
  }
  // The third accepted request, so the total goes from 2 to 3.
  EXPECT_TRUE(CInstanceRequests::AskForLogin(path));
  EXPECT_TRUE(uitest::WaitFor([&] { return logins == 3; }, 30000));

  requests.Stop();
  EXPECT_FALSE(requests.IsListening());
  // Once stopped, nobody listens at the path and asking must report failure.
  EXPECT_FALSE(CInstanceRequests::AskForLogin(path));
}

}  // namespace
