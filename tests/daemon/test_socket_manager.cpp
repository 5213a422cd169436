// CSocketManager's request/answer exchange against a scripted master device
// on a real loopback connection, and its log lines.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <thread>
#include <vector>

#include "capturing_log.h"
#include "daemon/SocketManager.h"
#include "support/debug_capture.h"
#include "support/test_client.h"
#include "support/test_env.h"

namespace {

using namespace tavitest;

// A master connection: the daemon's object listens, the device connects.
class MasterConnection : public ::testing::Test {
 protected:
  // Order matters here: mode, event handler and log are in place before the watch thread starts,
  // so the accept is already seen by them. The final wait lets that thread end before a test calls
  // Transact from its own thread.
  void SetUp() override {
    port = FreeTcpPort();
    sock.SetServerMode(true);
    // With reading in the thread left on, which is the default, Transact would return
    // ctmERR_READ_IN_THREAD instead of exchanging anything.
    sock.SetReadInThread(false);
    sock.SetEventHandler([this](int e, CSocketManager*) {
      std::lock_guard<std::mutex> lock(eventLock);
      events.push_back(e);
      return 1;
    });
    sock.SetLogListBox(&log);
    ASSERT_TRUE(sock.OpenSocket("127.0.0.1", std::to_string(port).c_str(), SOCK_FAMILY_INET, SOCK_TYPE_STREAM, 0));
    ASSERT_TRUE(sock.StartWatchThread());
    ASSERT_TRUE(device.Connect(port));
    ASSERT_TRUE(WaitFor([&] { return !sock.IsListening() && !sock.IsThreadRunning(); }))
        << "a master object only accepts; its thread ends right after";
    EXPECT_EQ(Events(), std::vector<int>{SOCK_EVT_ACCEPTED});
    // Drops the accept event, so a test that checks Events() sees just what its own exchanges
    // raised.
    std::lock_guard<std::mutex> lock(eventLock);
    events.clear();
  }
  void TearDown() override {
    // The flag must be set before the join, or the responder would loop forever. Tests that never
    // call Respond have no joinable thread.
    stop = true;
    if (responder.joinable()) responder.join();
  }
  // Runs the device: answers every request by what the request says.
  void Respond(std::function<void(const Bytes& request)> answer) {
    // The answer function is captured by copy because the parameter is gone once Respond returns.
    // The short ReadFrame wait brings the loop back to the stop flag even when no request comes.
    // Call this once per test: assigning over a running std::thread terminates the process.
    responder = std::thread([this, answer] {
      while (!stop) {
        if (const std::optional<Bytes> request = device.ReadFrame(50)) answer(*request);
      }
    });
  }
  std::vector<int> Events() {
    std::lock_guard<std::mutex> lock(eventLock);
    return events;
  }

  int port = 0;
  CSocketManager sock;
  TcpClient device;
  daemontest::CapturingLog log;
  std::thread responder;
  std::atomic<bool> stop{false};
  std::mutex eventLock;
  // Guarded by eventLock, since the handler can run on another thread than the test's.
  std::vector<int> events;
};

// The checksum is the byte before the closing 0x03. Flipping all its bits can never give the same
// value: the bytes of "corrupt" add up to 783, so 0x0F becomes 0xF0. The frame needs at least two
// bytes.
Bytes BadChecksum(Bytes f) {
  f[f.size() - 2] ^= 0xFF;
  return f;
}

// The payload itself holds 0x03, the frame's end byte, even in last place, so a receiver that
// stopped at the first 0x03 would cut it short.
const Bytes kEtxAnswer = {0x00, 0x00, 0x00, 0x00, 0xE8, 0x03, 0x03, 0x03, 0x02, 0xE8, 0x03};

// All cases share one connection and run in order, so each failed exchange must also leave the
// stream usable for the next one. "silent" matches no branch below and gets no answer.
TEST_F(MasterConnection, TransactOutcomesByTheDevicesAnswer) {
  Respond([this](const Bytes& req) {
    const std::string r(req.begin(), req.end());
    if (r == "whole") device.Send(Frame(Text("answer")));
    if (r == "bytes") device.SendInChunks(Frame(kEtxAnswer), 1);
    if (r == "noise") device.Send(Cat({Text("zz\x03\x03"), Frame(Text("after noise"))}));
    if (r == "badsum") device.Send(BadChecksum(Frame(Text("corrupt"))));
    // Twice the size of the caller's 100-byte answer buffer.
    if (r == "big") device.Send(Frame(Bytes(200, 0x42)));
    if (r == "late") {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      device.Send(Frame(Text("late answer")));
    }
    if (r == "after-late") device.Send(Frame(Text("the right answer")));
  });
  struct Case {
    const char* request;
    int timeoutMs;
    int code;
    Bytes answer;
  };
  const Case cases[] = {
      {"whole", 2000, 0, Text("answer")},
      {"bytes", 2000, 0, kEtxAnswer},
      {"noise", 2000, 0, Text("after noise")},
      {"badsum", 2000, ctmERR_RECV_FRAME, {}},
      {"big", 2000, ctmERR_RECV_FRAME, {}},
      {"silent", 200, ctmERR_RECV_FRAME, {}},
      {"late", 200, ctmERR_RECV_FRAME, {}},
      {"after-late", 2000, 0, Text("the right answer")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // "late" gave up after 200 ms while its answer leaves at about 400 ms. This pause lets that
    // answer arrive first, so the exchange passes only if the stale frame is discarded.
    if (std::string(c.request) == "after-late") std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const Bytes req = Text(c.request);
    std::uint8_t answer[100];
    int len = -1;
    EXPECT_EQ(sock.Transact(req.data(), static_cast<int>(req.size()), answer, sizeof answer, &len, c.timeoutMs),
              c.code);
    // A failed call may leave len at -1 or set it to 0; both compare as an empty answer.
    EXPECT_EQ(Bytes(answer, answer + std::max(len, 0)), c.answer);
  }
  EXPECT_EQ(log.Count("Checksum Error : Invalid Control Message"), 1);
  // Bad frames and timeouts are not a lost connection, so they raise no event.
  EXPECT_TRUE(Events().empty());
}

TEST_F(MasterConnection, LostDeviceFailsTheExchangeAndReportsTheLoss) {
  device.Close();
  const Bytes req = Text("HEARTBEAT");
  std::uint8_t answer[64];
  int len = 0;
  EXPECT_EQ(sock.Transact(req.data(), static_cast<int>(req.size()), answer, sizeof answer, &len, 2000),
            ctmERR_RECV_FRAME);
  // The return code is the same as for a timeout; the event is what tells a lost device apart.
  EXPECT_EQ(Events(), std::vector<int>{SOCK_EVT_CONNECTION_LOST});
}

TEST_F(MasterConnection, SendFrameSendsEveryByteAndRefusesOversizePayloads) {
  const Bytes largest(kFrameMaxPayload, 0x03);
  ASSERT_TRUE(sock.SendFrame(largest.data(), static_cast<int>(largest.size())));
  // Takes exactly the full frame off the stream, so any byte seen by the last check would come
  // from a refused call.
  EXPECT_EQ(device.Receive(2000, kFrameMaxBytes), Frame(largest));
  const Bytes tooBig(kFrameMaxPayload + 1, 0x01);
  EXPECT_FALSE(sock.SendFrame(tooBig.data(), static_cast<int>(tooBig.size())));
  EXPECT_FALSE(sock.SendFrame(largest.data(), -1));
  EXPECT_TRUE(device.Receive(200).empty()) << "nothing of a refused frame goes out";
}

// Four threads make 80 exchanges over one connection. Each answer echoes its request, so an answer
// handed to the wrong thread shows up as a mismatch.
TEST_F(MasterConnection, ConcurrentExchangesEachGetTheirOwnAnswer) {
  Respond([this](const Bytes& req) {
    thread_local std::mt19937 rng(3);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    // Pauses of 0 to 1999 microseconds and chunks of 1 to 8 bytes spread the answers out, giving
    // overlapping exchanges a chance to mix.
    device.SendInChunks(Frame(Cat({Text("ans:"), req})), 1 + rng() % 8);
  });
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const Bytes req = Text("thread " + std::to_string(t) + " round " + std::to_string(i));
        std::uint8_t answer[128];
        int len = 0;
        const int code = sock.Transact(req.data(), static_cast<int>(req.size()), answer, sizeof answer, &len, 5000);
        // The code is tested first, so len is used only after a successful exchange.
        if (code != 0 || Bytes(answer, answer + len) != Cat({Text("ans:"), req})) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// No socket is opened: the refusal depends on the read mode alone.
TEST(SocketManager, ExchangeOnASocketReadByItsWatchThreadIsRefused) {
  CSocketManager sock;  // read-in-thread is the default
  std::uint8_t buf[8] = {};
  int len = 0;
  EXPECT_EQ(sock.Transact(buf, 1, buf, sizeof buf, &len, 100), ctmERR_READ_IN_THREAD);
  EXPECT_EQ(sock.ReadBytes(buf, 1, 100), ctmERR_READ_IN_THREAD);
  EXPECT_FALSE(sock.ReceiveFrame(buf, sizeof buf, &len, 100));
}

TEST(SocketManager, RxBufferRefusesOverflowAndReportsABadIndex) {
  CSocketManager sock;
  const Bytes fill(kFrameMaxBytes - 2, 0x11);
  EXPECT_TRUE(sock.AppendRx(fill.data(), static_cast<int>(fill.size())));
  const Bytes three(3, 0x22);
  EXPECT_FALSE(sock.AppendRx(three.data(), 3)) << "would exceed the buffer";
  // Two bytes were free and three were offered; the append is refused whole, not cut to fit.
  EXPECT_EQ(sock.RxAvailable(), kFrameMaxBytes - 2);
  std::uint8_t out[10];
  EXPECT_EQ(sock.ReadRx(out, 10), 10);
  // Reading consumes: the 10 bytes taken leave kFrameMaxBytes - 2 - 10.
  EXPECT_EQ(sock.RxAvailable(), kFrameMaxBytes - 12);
  sock.ResetRx();
  EXPECT_EQ(sock.RxAvailable(), 0);
  EXPECT_EQ(sock.ReadRx(out, 10), 0);
}

TEST(SocketManager, AppendLogPrefixesTheLocalTimeAndNeverNeedsAWindow) {
  CSocketManager sock;
  daemontest::CapturingLog log;
  sock.SetLogListBox(&log);
  sock.AppendLog("[127.0.0.1:50000] Library Connected\r\n");
  ASSERT_EQ(log.Lines().size(), 1u);
  // The pattern must match the whole line, so it also proves that the trailing "\r\n" was removed.
  const std::regex form(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}:\d{3}\] \[127\.0\.0\.1:50000\] Library Connected$)");
  EXPECT_TRUE(std::regex_match(log.Lines()[0], form)) << log.Lines()[0];

  std::vector<std::string> captured;
  {
    DebugCapture debug;
    sock.SetLogListBox(nullptr);
    sock.AppendLog("headless line");
    // Copied out while the capture is still alive, for the checks after the block.
    captured = debug.Lines();
  }
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_NE(captured[0].find("] headless line"), std::string::npos) << "without a list the line goes to the debug output";
}

}  // namespace
