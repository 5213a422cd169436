// The device-command relay over the daemon's real servers: command numbering,
// one-way commands, the exchange with a master device bound to the id (the
// frame it receives, its answers, its silence, its malformed answers), the
// failures answered alone, answers mirrored back into the record, SIMULATION
// through the firmware command engine, and hostile requests that must leave
// every record and block unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capturing_log.h"
#include "daemon/LibRequest.h"
#include "firmware/cmd/DspCmd.h"
#include "firmware/cmd/FirmwareEmul.h"
#include "record/DaemonCmdHeader.h"
#include "support/debug_capture.h"
#include "support/fake_master.h"
#include "test_lib_request_peer.h"

namespace {

using tavitest::Bytes;
using tavitest::DspCmd;
using tavitest::DspRequest;
using tavitest::FakeMasterDevice;
using tavitest::ReplyBytes;

constexpr int kBoundDev = 3;

// The master-wire request the device must receive: the library request from
// offset 8 on, with the stamped command number at +8.
Bytes ExpectedWire(const Bytes& request, std::uint16_t cmdIdx) {
  Bytes w(request.begin() + 8, request.end());
  tavitest::Set16(w, 8, cmdIdx);
  return w;
}

// ---- numbering (RUNTIME, no device: one-way commands answer their number) ----

class NumberingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_daemon.Start()); }
  std::int32_t OneWay(tavitest::LibClient& c, std::uint32_t dev, std::uint32_t half) {
    auto r = c.CallReply(DspRequest({.devId = dev, .dspIdx = half, .ctrl = CMDF_ONEWAY, .cmdId = 300, .data = {1}}));
    return r ? r->status : 0;
  }
  relaytest::Daemon m_daemon{relaytest::DaemonOptions{}};
};

TEST_F(NumberingTest, NumbersStartAtOnePerHalfAndWrapFrom65535ToOne) {
  tavitest::LibClient c;
  ASSERT_TRUE(c.Connect(m_daemon.LibPort()));
  EXPECT_EQ(OneWay(c, 6, 0), 1);
  EXPECT_EQ(OneWay(c, 6, 0), 2);
  EXPECT_EQ(OneWay(c, 6, 1), 1) << "each half has its own counter";
  EXPECT_EQ(OneWay(c, 7, 0), 1) << "each device has its own counter";
  {
    CShmWriteLock lock;  // the counter is advanced and copied under it
    g_masterDevices[6].aDspImage[0].CmdIdx = 65534;
  }
  EXPECT_EQ(OneWay(c, 6, 0), 65535);
  EXPECT_EQ(OneWay(c, 6, 0), 1);
  EXPECT_EQ(OneWay(c, 6, 0), 2);
  CShmWriteLock lock;
  EXPECT_EQ(g_masterDevices[6].aDspImage[0].CmdIdx, 2);
}

TEST_F(NumberingTest, ConnectionsSendingAtOnceGetDifferentNumbers) {
  constexpr int kClients = 4, kEach = 150;
  std::vector<std::vector<std::int32_t>> got(kClients);
  std::vector<tavitest::LibClient> clients(kClients);
  for (auto& c : clients) ASSERT_TRUE(c.ConnectServed(m_daemon.LibPort()));
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k) got[i].push_back(OneWay(clients[i], 6, 0));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::int32_t> all;
  for (const auto& g : got) {
    ASSERT_EQ(g.size(), static_cast<std::size_t>(kEach));
    EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
    all.insert(g.begin(), g.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kClients * kEach));
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kClients * kEach);
}

// ---- RUNTIME relay to a master device ----

class RelayTest : public ::testing::Test {
 protected:
  explicit RelayTest(relaytest::DaemonOptions o = {.retry = 2, .rxTimeoutM = 300}) : m_daemon(o) {}
  void SetUp() override {
    ASSERT_TRUE(m_daemon.Start());
    theApp.m_servers.SetLogList(&m_connectionLog);
    ASSERT_TRUE(m_master.Connect(m_daemon.MasterPort()));
    ASSERT_TRUE(m_daemon.BindMaster(kBoundDev));
    ASSERT_TRUE(m_client.Connect(m_daemon.LibPort()));
  }
  std::optional<tavitest::Reply> Call(const Bytes& request) { return m_client.CallReply(request); }
  // Lines of the debug output / of the connection's log that end with the text.
  int DebugLines(const std::string& text) const { return tavitest::CountEndingWith(m_debug.Lines(), text); }
  int ConnectionLines(const std::string& text) const {
    return tavitest::CountEndingWith(m_connectionLog.Lines(), text);
  }

  // Both outlive the daemon that logs into them.
  tavitest::DebugCapture m_debug;
  daemontest::CapturingLog m_connectionLog;
  relaytest::Daemon m_daemon;
  FakeMasterDevice m_master{kBoundDev};
  tavitest::LibClient m_client;
};

TEST_F(RelayTest, DeviceReceivesTheRequestWithOnlyTheNumberReplacedAndItsAnswerReachesTheClient) {
  const Bytes answerData = {9, 8, 7, 6, 5};
  m_master.SetResponder([&](const Bytes& req) { return FakeMasterDevice::Answer(req, 0, 0, answerData); });
  const Bytes req = DspRequest({.devId = kBoundDev,
                                .ctrl = 0x00070001u,
                                .cmdId = 168,
                                .timeoutMs = 777,
                                .data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
                                .cmdIdx = 0x4242,
                                .result = -5});
  const Bytes req2 = DspRequest({.devId = kBoundDev, .cmdId = 169, .data = {}});
  auto r1 = Call(req);
  auto r2 = Call(req2);
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->status, 1);
  EXPECT_EQ(r1->data, answerData);
  EXPECT_EQ(r2->status, 2);
  const auto wire = m_master.Commands();
  ASSERT_EQ(wire.size(), 2u);
  EXPECT_EQ(wire[0], ExpectedWire(req, 1));
  EXPECT_EQ(wire[1], ExpectedWire(req2, 2));
}

TEST_F(RelayTest, NegativeResultIsTheStatusWithTheAnswersData) {
  m_master.SetResponder([](const Bytes& req) {
    return FakeMasterDevice::Answer(req, CMDF_DONE, -21060, {0xAA, 0xBB});
  });
  auto r = Call(DspRequest({.devId = kBoundDev, .cmdId = 161, .data = {0, 0, 0, 0}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, -21060);
  EXPECT_EQ(r->data, (Bytes{0xAA, 0xBB}));
}

TEST_F(RelayTest, FailuresAreAnsweredWithTheirCodeAlone) {
  m_master.SetResponder([](const Bytes& req) { return FakeMasterDevice::Answer(req, 0, 0, {1}); });
  // Device 4 is active but no master connection is bound to it; device 5 is
  // not active; device 3 is bound but inactive in half 1.
  DspFlags_Set(g_masterDevices[4].aDspImage[0], DSPF_ACTIVE);
  // Each failure is logged by its name, to the debug output and to the
  // connection's log.
  struct {
    const char* name;
    Bytes request;
    std::int32_t status;
    const char* line;
  } const cases[] = {
      {"no master connection", DspRequest({.devId = 4, .cmdId = 168, .data = {1, 2}}), -51004,
       "ctmERR_INVALID_MASTER_SOCKET [DevId : 4, CmdIdx : 1, CmdId : 168]"},
      {"inactive device", DspRequest({.devId = 5, .cmdId = 168, .data = {1, 2}}), -8,
       "ecERR_DEV_INACTIVE [DevId : 5, CmdIdx : 1, CmdId : 168]"},
      {"inactive half", DspRequest({.devId = kBoundDev, .dspIdx = 1, .cmdId = 169, .data = {1, 2}}), -8,
       "ecERR_DEV_INACTIVE [DevId : 3, CmdIdx : 1, CmdId : 169]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = m_client.Call(c.request);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, ReplyBytes(c.status));
    EXPECT_EQ(DebugLines(std::string(c.line) + "\n"), 1);
    EXPECT_EQ(ConnectionLines(c.line), 1);
  }
  EXPECT_EQ(DebugLines("Cannot Find Master Device [DevId : 4]\n"), 1);
  EXPECT_EQ(m_master.CommandCount(), 0u);
}

TEST_F(RelayTest, SilentDeviceCostsRetryPlusOneExchangesThenTimeout) {
  const auto start = std::chrono::steady_clock::now();
  auto got = m_client.Call(DspRequest({.devId = kBoundDev, .cmdId = 168, .data = {1, 2, 3}}));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ReplyBytes(-5020));
  // Each exchange waits out its RX_TIMEOUT_M of 300 ms (a lower bound only:
  // a loaded machine can only make it longer).
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 3 * 300 - 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(tavitest::kNoReplyWaitMs));
  const auto wire = m_master.Commands();
  ASSERT_EQ(wire.size(), 3u) << "COMM_RETRY_NUM 2: three exchanges";
  for (const auto& w : wire) EXPECT_EQ(tavitest::Get16(w, 8), 1) << "every attempt carries the same number";
  EXPECT_EQ(DebugLines("Command Send/Response Failed [DevId : 3, CmdIdx : 1, CmdId : 168]\n"), 3);
  EXPECT_EQ(DebugLines("ERR_DSPCMD_ANS_TIMEOUT [DevId : 3, CmdIdx : 1, CmdId : 168]\n"), 1);
  EXPECT_EQ(ConnectionLines("ERR_DSPCMD_ANS_TIMEOUT [DevId : 3, CmdIdx : 1, CmdId : 168]"), 1);
}

TEST_F(RelayTest, AnswersThatDoNotHoldTogetherAreRetried) {
  struct {
    const char* name;
    std::function<Bytes(const Bytes&)> bad;
  } const shapes[] = {
      {"shorter than a header", [](const Bytes& req) { return Bytes(req.begin(), req.begin() + 19); }},
      {"DataLen beyond what arrived",
       [](const Bytes& req) {
         Bytes a = FakeMasterDevice::Answer(req, 0, 0, {1, 2, 3});
         tavitest::Set16(a, 14, 4);
         return a;
       }},
      {"DataLen far beyond any buffer",
       [](const Bytes& req) {
         Bytes a = FakeMasterDevice::Answer(req, CMDF_DONE, 0, {1});
         tavitest::Set16(a, 14, 0xFFFF);
         return a;
       }},
  };
  std::uint16_t n = 0;
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.name);
    // The first attempt gets the bad answer, the second a good one.
    std::atomic<int> attempt{0};
    m_master.SetResponder([&](const Bytes& req) {
      return attempt++ == 0 ? s.bad(req) : FakeMasterDevice::Answer(req, 0, 0, {0x11, 0x22});
    });
    const std::size_t before = m_master.CommandCount();
    auto r = Call(DspRequest({.devId = kBoundDev, .cmdId = 168, .data = {0, 0}}));
    ++n;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, n);
    EXPECT_EQ(r->data, (Bytes{0x11, 0x22}));
    EXPECT_EQ(m_master.CommandCount() - before, 2u);
  }
  // Always bad: the client is told the exchange failed.
  m_master.SetResponder([&](const Bytes& req) { return shapes[1].bad(req); });
  auto got = m_client.Call(DspRequest({.devId = kBoundDev, .cmdId = 168, .data = {0, 0}}));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ReplyBytes(-5020));
}

TEST_F(RelayTest, FinishedAnswersAreMirroredUnlessTheyOptOut) {
  // The device answers a read-back of output unit k (object index k) with
  // these flags: unit 3 opts out, unit 4 is not finished.
  auto flagsFor = [](std::uint16_t k) -> std::uint32_t {
    return k == 3 ? (CMDF_DONE | CMDF_NOMIRROR) : k == 4 ? 0u : CMDF_DONE;
  };
  const Bytes unit = {4, 0, 0, 0, 0x20, 0, 4, 0};
  m_master.SetResponder(
      [&](const Bytes& req) { return FakeMasterDevice::Answer(req, flagsFor(tavitest::Get16(req, 6)), 0, unit); });
  struct {
    const char* name;
    std::uint16_t unit;
    bool mirrored;
  } const cases[] = {
      {"done", 2, true},
      {"done and no mirror", 3, false},
      {"not done", 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call(DspRequest(
        {.devId = kBoundDev, .ctrl = static_cast<std::uint32_t>(c.unit) << 16, .cmdId = 6, .data = Bytes(8, 0)}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, unit);
    // The answer goes out first, then it is mirrored; the connection's next
    // answer comes after that.
    ASSERT_TRUE(m_client.Call(tavitest::AppRequest(kBoundDev, 4)));
    const TPdoUnit& u = g_masterDevices[kBoundDev].aDspImage[0].aOutUnits[c.unit];
    EXPECT_EQ(std::memcmp(&u, unit.data(), 8) == 0, c.mirrored);
  }
  // A finished answer for a unit beyond the table changes nothing.
  const Bytes before = relaytest::SnapshotRecords(false);
  auto r = Call(DspRequest({.devId = kBoundDev, .ctrl = 16u << 16, .cmdId = 6, .data = Bytes(8, 0)}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 4);
  ASSERT_TRUE(m_client.Call(tavitest::AppRequest(kBoundDev, 4)));
  EXPECT_TRUE(before == relaytest::SnapshotRecords(false));
}

TEST_F(RelayTest, OneWayCommandsAreSentWithoutWaitingAndAnsweredWithTheirOwnData) {
  // The device never answers; a one-way command must not wait for it.
  const Bytes req = DspRequest({.devId = kBoundDev, .ctrl = CMDF_ONEWAY, .cmdId = 161, .data = {5, 6, 7}});
  auto got = m_client.Call(req);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ReplyBytes(1, {5, 6, 7}));
  ASSERT_TRUE(m_master.WaitForCommands(1, tavitest::kReplyWaitMs));
  EXPECT_EQ(m_master.Commands().at(0), ExpectedWire(req, 1));

  // Not active: answered the same way, nothing sent.
  DspFlags_Clear(g_masterDevices[kBoundDev].aDspImage[0], DSPF_ACTIVE);
  got = m_client.Call(DspRequest({.devId = kBoundDev, .ctrl = CMDF_ONEWAY, .cmdId = 161, .data = {8}}));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ReplyBytes(2, {8}));
  // Active, but no connection bound: answered, nothing sent.
  DspFlags_Set(g_masterDevices[6].aDspImage[0], DSPF_ACTIVE);
  got = m_client.Call(DspRequest({.devId = 6, .ctrl = CMDF_ONEWAY, .cmdId = 161, .data = {}}));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ReplyBytes(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(tavitest::kNoReplyWaitMs));
  EXPECT_EQ(m_master.CommandCount(), 1u);
  EXPECT_EQ(DebugLines("FF1 Command Send Canceled [DevId : 3, CmdIdx : 2, CmdId : 161], Master Device is not "
                       "connected.\n"),
            1);
  EXPECT_EQ(DebugLines("Cannot Find Master Device [DevId : 6]\n"), 1);
}

class RelayNoRetryTest : public RelayTest {
 protected:
  RelayNoRetryTest() : RelayTest({.retry = 0, .rxTimeoutM = 300}) {}
};

TEST_F(RelayNoRetryTest, WithoutRetriesASilentDeviceCostsOneExchange) {
  auto got = m_client.Call(DspRequest({.devId = kBoundDev, .cmdId = 168, .data = {}}));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ReplyBytes(-5020));
  std::this_thread::sleep_for(std::chrono::milliseconds(tavitest::kNoReplyWaitMs));
  EXPECT_EQ(m_master.CommandCount(), 1u);
}

// ---- hostile requests ----

Bytes WithLength(Bytes request, std::uint16_t dataLen) {
  tavitest::Set16(request, 22, dataLen);
  return request;
}

TEST_F(RelayTest, HostileRequestsGetErrorAnswersAndLeaveEveryRecordAndBlockUnchanged) {
  m_master.SetResponder([](const Bytes& req) { return FakeMasterDevice::Answer(req, CMDF_DONE, 0, {}); });
  tavitest::ShmClient shm;
  ASSERT_TRUE(shm.Open());
  ASSERT_TRUE(relaytest::SettleLostEvents(shm));
  // The device would otherwise overwrite these: a slave-count command would
  // grow the output tables, a set-unit command the unit table.
  const Bytes setUnit = DspRequest({.devId = kBoundDev, .ctrl = 1u << 16, .cmdId = 5, .data = Bytes(8, 0x5A)});
  Bytes dspIdx2 = setUnit;
  tavitest::Set32(dspIdx2, 8, 2);
  Bytes dspIdxMax = setUnit;
  tavitest::Set32(dspIdxMax, 8, 0xFFFFFFFFu);
  Bytes dev8 = setUnit;
  tavitest::Set32(dev8, 0, 8);
  Bytes devMax = setUnit;
  tavitest::Set32(devMax, 0, 0xFFFFFFFFu);
  struct {
    const char* name;
    Bytes request;
  } const cases[] = {
      {"empty payload", {}},
      {"three bytes", {3, 0, 0}},
      {"seven bytes", {3, 0, 0, 0, 5, 0, 0}},
      {"device id 8, application command", tavitest::AppRequest(8, 5)},
      {"device id 0xFFFFFFFF, application command", tavitest::AppRequest(0xFFFFFFFFu, 880, {0, 1})},
      {"device id 8", dev8},
      {"device id 0xFFFFFFFF", devMax},
      {"DspIdx 2", dspIdx2},
      {"DspIdx 0xFFFFFFFF", dspIdxMax},
      {"device command without its header", Bytes(setUnit.begin(), setUnit.begin() + 27)},
      {"DataLen beyond the payload", WithLength(setUnit, 9)},
      {"DataLen 0xFFFF", WithLength(setUnit, 0xFFFF)},
      {"slave count command, DataLen beyond",
       WithLength(DspRequest({.devId = kBoundDev, .cmdId = 23, .data = {9, 0}}), 3)},
      {"latch add without its code", tavitest::AppRequest(kBoundDev, 880, {0})},
      {"latch add in half 7", tavitest::AppRequest(kBoundDev, 880, {7, 1})},
      {"output entry of half 0xFFFFFFFF", tavitest::AppRequest(kBoundDev, 701, {0xFFFFFFFFu, 0, 0, 2})},
  };
  const Bytes records = relaytest::SnapshotRecords();
  std::vector<Bytes> blocks;
  for (int d = 0; d < MAX_MASTER_DEVICES; ++d) blocks.push_back(shm.CopyBlock(d));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = m_client.Call(c.request);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, ReplyBytes(-70));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a few passes of the SharedMemoryThread
  EXPECT_TRUE(records == relaytest::SnapshotRecords());
  for (int d = 0; d < MAX_MASTER_DEVICES; ++d) EXPECT_TRUE(blocks[d] == shm.CopyBlock(d)) << "block " << d;
  for (int d = 0; d < MAX_MASTER_DEVICES; ++d) {
    if (d != kBoundDev) {
      EXPECT_EQ(g_masterDevices[d].DevId.load(), -1) << d;
    }
  }
  EXPECT_EQ(LatchList_Count(&g_masterDevices[kBoundDev].aLatchList[0]), 0);
  EXPECT_EQ(m_master.CommandCount(), 0u) << "no hostile request reached the device";
  // The connection still serves.
  auto r = Call(setUnit);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 1);
  EXPECT_EQ(m_master.CommandCount(), 1u);
}

// ---- SIMULATION: the firmware command engine ----

// Queued commands are finished by the MainTaskThread; on a loaded machine a
// pass may come late, so the commands allow far more than they need.
constexpr std::uint16_t kSimTimeoutMs = 30000;

class SimRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_daemon.Start());
    ASSERT_TRUE(m_client.Connect(m_daemon.LibPort()));
  }
  relaytest::Daemon m_daemon{relaytest::DaemonOptions{.simulation = true}};
  tavitest::LibClient m_client;
};

TEST_F(SimRelayTest, TestCommandIsAnsweredByTheEngineAndNumbered) {
  for (std::int32_t expected : {1, 2}) {
    auto r = m_client.CallReply(DspRequest({.devId = 0, .cmdId = 0, .timeoutMs = kSimTimeoutMs, .data = Bytes(4, 0)}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, expected);
    ASSERT_EQ(r->data.size(), 4u);
    EXPECT_EQ(tavitest::Get32(r->data, 0), 12345678u);
  }
  // Any device id reaches the same emulation.
  auto r = m_client.CallReply(DspRequest({.devId = 7, .cmdId = 0, .timeoutMs = kSimTimeoutMs, .data = Bytes(8, 0xFF)}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 1);
  ASSERT_EQ(r->data.size(), 8u);
  EXPECT_EQ(tavitest::Get32(r->data, 0), 12345678u);
  EXPECT_EQ(tavitest::Get32(r->data, 4), 0xFFFFFFFFu);
}

TEST_F(SimRelayTest, EngineRefusalsOneWayCommandsDataLimitAndNetworkState) {
  struct {
    const char* name;
    Bytes request;
    Bytes answer;
  } const cases[] = {
      {"command id beyond the map", DspRequest({.devId = 0, .cmdId = 2003, .data = {1, 2}}),
       ReplyBytes(-20220, {1, 2})},
      {"command without a handler", DspRequest({.devId = 0, .cmdId = 550, .data = {3}}), ReplyBytes(2, {3})},
      {"one-way", DspRequest({.devId = 0, .ctrl = CMDF_ONEWAY, .cmdId = 0, .timeoutMs = kSimTimeoutMs, .data = {4, 5}}),
       ReplyBytes(3, {4, 5})},
      {"492 data bytes", DspRequest({.devId = 0, .cmdId = 550, .data = Bytes(492, 7)}), ReplyBytes(4, Bytes(492, 7))},
      {"493 data bytes", DspRequest({.devId = 0, .cmdId = 550, .data = Bytes(493, 7)}), ReplyBytes(-70)},
      {"AL state of the emulated network", tavitest::AppRequest(0, 24), ReplyBytes(0, {0x08})},
  };
  g_masterDevices[0].StatusImage.aData[0] = 0x02;  // not what SIMULATION reports
  g_netState = 0x38;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = m_client.Call(c.request);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.answer);
  }
}

}  // namespace
