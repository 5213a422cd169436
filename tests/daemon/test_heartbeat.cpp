// The heartbeat on the real master server: fake master devices connect over
// 127.0.0.x, and the RUNTIME pass of the MainTaskThread (probes, then the
// heartbeat on master sockets 0..9) is run on the test thread, one pass at a
// time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/ClientShm.h"
#include "daemon/CmdMirror.h"
#include "daemon/IoDatagram.h"
#include "daemon/MasterHeartbeat.h"
#include "daemon/TaviBoxEcatDaemon.h"
#include "netns_daemon.h"
#include "record/MasterDevice.h"
#include "support/fake_master.h"
#include "support/test_env.h"

namespace {

using tavitest::FakeMasterDevice;
using hbtest::TestDaemon;
using Heartbeat = FakeMasterDevice::Heartbeat;

std::string DeviceIp(int id) { return "127.0.0." + std::to_string(1 + id); }

TDspImage& Image(int id) { return g_masterDevices[id].aDspImage[g_curDspIdx]; }
std::uint32_t Flags(int id) { return DspFlags_Load(Image(id)); }

bool IsBound(int id) {
  return IsDeviceActive(id) && (Flags(id) & DSPF_LINK_MASK) == DSPF_LINK_UP && g_masterDevices[id].DevId == id;
}
bool IsUnbound(int id) {
  return !IsDeviceActive(id) && (Flags(id) & DSPF_LINK_MASK) == 0 && g_masterDevices[id].DevId == -1;
}

// The argument of slave-state request cmd, or -1 for other payloads.
int SlaveRequestArg(const std::vector<std::uint8_t>& p, std::uint16_t cmd) {
  if (p.size() != 24 || tavitest::Get16(p, 10) != cmd) return -1;
  return static_cast<int>(tavitest::Get32(p, 20));
}
std::vector<int> SlaveRequestArgs(const FakeMasterDevice& dev, std::uint16_t cmd) {
  std::vector<int> args;
  for (const auto& r : dev.Requests()) {
    const int a = SlaveRequestArg(r.payload, cmd);
    if (a >= 0) args.push_back(a);
  }
  return args;
}

class HeartbeatTest : public ::testing::Test {
 protected:
  void Start(int retry = 0) {
    hbtest::DaemonSetup setup;
    setup.retry = retry;
    m_daemon = std::make_unique<TestDaemon>(setup);
    ASSERT_TRUE(m_daemon->StartServers());
    // The records start with DSPF_LOST set until a client has seen it; these
    // tests look at the flag the heartbeat sets.
    for (int id = 0; id < MAX_MASTER_DEVICES; ++id) DspFlags_Clear(Image(id), DSPF_LOST);
  }
  void TearDown() override {
    m_devices.clear();
    m_daemon.reset();
  }

  // A fake device that connects from addr and answers as id; returns the
  // index of its master connection.
  FakeMasterDevice& Connect(int id, const std::string& addr, int* pIndex) {
    m_devices.push_back(std::make_unique<FakeMasterDevice>(id, addr));
    FakeMasterDevice& dev = *m_devices.back();
    EXPECT_TRUE(dev.Connect("127.0.0.1", m_daemon->Setup().portM));
    *pIndex = m_daemon->WaitForConnection(dev);
    EXPECT_GE(*pIndex, 0);
    return dev;
  }
  // The same from the device's own address, followed by one heartbeat pass
  // (which binds it when it answers).
  FakeMasterDevice& ConnectAndPass(int id, int* pIndex) {
    FakeMasterDevice& dev = Connect(id, DeviceIp(id), pIndex);
    m_daemon->RunHeartbeatPass();
    return dev;
  }

  tavitest::IsolatedEnv m_env;
  std::unique_ptr<TestDaemon> m_daemon;
  std::vector<std::unique_ptr<FakeMasterDevice>> m_devices;
};

// ---------------------------------------------------------------------------
// Binding by the answer

struct AnswerCase {
  const char* name;
  Heartbeat mode;
  int answerId;
  bool binds;
};

class HeartbeatAnswerTest : public HeartbeatTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(HeartbeatAnswerTest, OnlyAValidAnswerBindsAndNoneCountsAsAFailure) {
  const AnswerCase& c = GetParam();
  Start(0);  // a single failed try would lose the connection
  int index = -1;
  FakeMasterDevice& dev = Connect(c.answerId, DeviceIp(3), &index);
  dev.SetHeartbeat(c.mode);
  dev.SetAnswerId(c.answerId);
  m_daemon->RunHeartbeatPass();
  ASSERT_EQ(dev.HeartbeatsSeen(), 1);
  if (c.binds) {
    EXPECT_TRUE(IsBound(c.answerId));
    EXPECT_EQ(theApp.m_servers.FindMasterSocketByDevId(c.answerId), index);
    EXPECT_EQ(theApp.m_servers.GetMasterSocketDevId(index), c.answerId);
  } else {
    for (int id = 0; id < MAX_MASTER_DEVICES; ++id) EXPECT_TRUE(IsUnbound(id)) << id;
    EXPECT_EQ(theApp.m_servers.GetMasterSocketDevId(index), -1);
  }
  // Neither kind of answer is a failure: the connection stays, nothing is lost.
  m_daemon->RunHeartbeatPass();
  EXPECT_EQ(dev.HeartbeatsSeen(), 2);
  EXPECT_FALSE(dev.ClosedByDaemon());
  for (int id = 0; id < MAX_MASTER_DEVICES; ++id) {
    EXPECT_EQ(Flags(id) & DSPF_LOST, 0u) << id;
    EXPECT_EQ(g_masterDevices[id].nDisconnectCount.load(), 0u) << id;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HeartbeatAnswerTest,
    ::testing::Values(AnswerCase{"Id3", Heartbeat::Answer, 3, true}, AnswerCase{"Id0", Heartbeat::Answer, 0, true},
                      AnswerCase{"Id7", Heartbeat::Answer, 7, true}, AnswerCase{"Id9", Heartbeat::Answer, 9, false},
                      AnswerCase{"NegativeId", Heartbeat::Answer, 0xFF, false},
                      AnswerCase{"OtherText", Heartbeat::WrongText, 3, false},
                      AnswerCase{"NoIdByte", Heartbeat::Short, 3, false}),
    [](const ::testing::TestParamInfo<AnswerCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Loss after max(COMM_RETRY_NUM, 1) failed tries

class HeartbeatLossTest : public HeartbeatTest, public ::testing::WithParamInterface<int> {};

TEST_P(HeartbeatLossTest, SilentDeviceIsLostAfterItsTriesAndCanReconnect) {
  const int retry = GetParam();
  Start(retry);
  int index = -1;
  FakeMasterDevice& dev = ConnectAndPass(2, &index);
  ASSERT_TRUE(IsBound(2));
  dev.SetHeartbeat(Heartbeat::Silent);
  dev.ClearRequests();
  EXPECT_NE(CheckMasterHeartbeat(index), 0);
  EXPECT_EQ(dev.HeartbeatsSeen(), std::max(retry, 1)) << "tries in a row";
  EXPECT_TRUE(IsUnbound(2));
  EXPECT_NE(Flags(2) & DSPF_LOST, 0u);
  EXPECT_EQ(g_masterDevices[2].nDisconnectCount.load(), 1u);
  EXPECT_EQ(theApp.m_servers.FindMasterSocketByDevId(2), -1);
  EXPECT_EQ(m_daemon->Log().Count("[DevId : 2] Master Device Disconnected"), 1);
  // Each failed try is said with the device id and the connection's address.
  const std::string failed =
      "[DevId : 2, [" + DeviceIp(2) + ":" + std::to_string(dev.LocalPort()) + "] ] HEARTBEAT Message Receive Failed : ";
  EXPECT_EQ(m_daemon->Log().Count(failed), std::max(retry, 1));
  EXPECT_TRUE(tavitest::WaitFor([&] { return dev.ClosedByDaemon(); }, 10000)) << "connection closed";
  // The master server listens again: the device reconnects and is bound anew.
  int again = -1;
  ConnectAndPass(2, &again);
  EXPECT_TRUE(IsBound(2));
  EXPECT_EQ(g_masterDevices[2].nDisconnectCount.load(), 1u);
}

INSTANTIATE_TEST_SUITE_P(RetryCounts, HeartbeatLossTest, ::testing::Values(0, 1, 3),
                         [](const ::testing::TestParamInfo<int>& i) { return "Retry" + std::to_string(i.param); });

TEST_F(HeartbeatTest, ShortAnswerAfterAFailureDoesNotLoseTheDevice) {
  Start(2);
  int index = -1;
  FakeMasterDevice& dev = ConnectAndPass(1, &index);
  ASSERT_TRUE(IsBound(1));
  // A device that answers, but without its id byte, keeps its binding and
  // connection: the answer binds nothing and fails nothing.
  dev.SetHeartbeat(Heartbeat::Short);
  for (int pass = 0; pass < 3; ++pass) m_daemon->RunHeartbeatPass();
  EXPECT_TRUE(IsBound(1));
  EXPECT_FALSE(dev.ClosedByDaemon());
  EXPECT_EQ(g_masterDevices[1].nDisconnectCount.load(), 0u);
}

// ---------------------------------------------------------------------------
// Binding stays true

TEST_F(HeartbeatTest, TwoConnectionsNeverHoldTheSameId) {
  Start(0);
  int first = -1, second = -1;
  FakeMasterDevice& a = ConnectAndPass(4, &first);
  ASSERT_TRUE(IsBound(4));
  FakeMasterDevice& b = Connect(4, "127.0.0.60", &second);
  for (int pass = 0; pass < 3; ++pass) m_daemon->RunHeartbeatPass();
  EXPECT_EQ(theApp.m_servers.FindMasterSocketByDevId(4), first);
  EXPECT_EQ(theApp.m_servers.GetMasterSocketDevId(second), -1);
  EXPECT_EQ(m_daemon->Log().Count("[DevId : 4, [127.0.0.60:"), 1) << "the refusal is said once";
  EXPECT_FALSE(b.ClosedByDaemon());
  // When the holder goes away, its loss is counted and the other one binds.
  a.Disconnect();
  for (int pass = 0; pass < 2 && theApp.m_servers.FindMasterSocketByDevId(4) != second; ++pass) {
    m_daemon->RunHeartbeatPass();
  }
  EXPECT_EQ(theApp.m_servers.FindMasterSocketByDevId(4), second);
  EXPECT_TRUE(IsBound(4));
  EXPECT_EQ(g_masterDevices[4].nDisconnectCount.load(), 1u);
}

TEST_F(HeartbeatTest, ConnectionThatAnswersANewIdGivesUpItsOldOneQuietly) {
  Start(0);
  int index = -1;
  FakeMasterDevice& dev = ConnectAndPass(1, &index);
  ASSERT_TRUE(IsBound(1));
  dev.SetAnswerId(5);
  m_daemon->RunHeartbeatPass();
  EXPECT_TRUE(IsUnbound(1));
  EXPECT_EQ(Flags(1) & DSPF_LOST, 0u);
  EXPECT_EQ(g_masterDevices[1].nDisconnectCount.load(), 0u);
  EXPECT_TRUE(IsBound(5));
  EXPECT_EQ(theApp.m_servers.FindMasterSocketByDevId(5), index);
  EXPECT_EQ(theApp.m_servers.FindMasterSocketByDevId(1), -1);
}

TEST_F(HeartbeatTest, StoppingTheServersUnbindsTheirDevicesQuietly) {
  struct Stop {
    const char* name;
    void (CDaemonServers::*stop)();
  } stops[] = {{"master server", &CDaemonServers::StopMasterServer}, {"all servers", &CDaemonServers::StopAllServers}};
  Start(0);
  for (const Stop& s : stops) {
    ASSERT_TRUE(m_daemon->StartServers());
    int index = -1;
    ConnectAndPass(6, &index);
    ASSERT_TRUE(IsBound(6)) << s.name;
    (theApp.m_servers.*s.stop)();
    m_daemon->RunHeartbeatPass();
    EXPECT_TRUE(IsUnbound(6)) << s.name;
    EXPECT_EQ(Flags(6) & DSPF_LOST, 0u) << s.name;
    EXPECT_EQ(g_masterDevices[6].nDisconnectCount.load(), 0u) << s.name;
    m_devices.clear();
  }
}

TEST_F(HeartbeatTest, ServerStoppedDuringAHeartbeatIsNoLossAndStaysStopped) {
  // The user stops the master server while a heartbeat waits for a silent
  // device: the tries fail because of our own stop, which is no loss, and the
  // failure must not start the server again.
  Start(3);
  int index = -1;
  FakeMasterDevice& dev = ConnectAndPass(2, &index);
  ASSERT_TRUE(IsBound(2));
  dev.SetHeartbeat(Heartbeat::Silent);
  dev.ClearRequests();
  std::thread pass([&] { CheckMasterHeartbeat(index); });
  const bool waiting = tavitest::WaitFor([&] { return dev.HeartbeatsSeen() >= 1; }, 10000);
  theApp.m_servers.StopMasterServer();
  pass.join();
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(IsUnbound(2));
  EXPECT_EQ(Flags(2) & DSPF_LOST, 0u);
  EXPECT_EQ(g_masterDevices[2].nDisconnectCount.load(), 0u);
  EXPECT_EQ(m_daemon->Log().Count("Master Device Disconnected"), 0);
  const CSocketManager* listener = theApp.m_servers.MasterListener();
  EXPECT_FALSE(listener != nullptr && listener->IsOpen()) << "the stopped server stays stopped";
  EXPECT_FALSE(theApp.m_servers.UdpSocket().IsOpen());
  EXPECT_TRUE(tavitest::WaitFor([&] { return dev.ClosedByDaemon(); }, 10000));
  m_daemon->RunHeartbeatPass();
  EXPECT_FALSE(theApp.m_servers.UdpSocket().IsOpen());
  EXPECT_EQ(g_masterDevices[2].nDisconnectCount.load(), 0u);
}

TEST_F(HeartbeatTest, DeviceWithoutAConnectionIsNotLeftActive) {
  // A device marked active while no connection holds it (as the emulated
  // device is after a switch from SIMULATION) is unbound by the next pass.
  Start(0);
  DspFlags_Set(Image(0), DSPF_ACTIVE);
  DspFlags_SetLink(Image(0), DSPF_LINK_UP);
  EXPECT_EQ(ProbeInactiveDevices(), 0);
  EXPECT_FALSE(IsDeviceActive(0));
  EXPECT_EQ(Flags(0) & (DSPF_LOST | DSPF_LINK_MASK), 0u);
}

// ---------------------------------------------------------------------------
// Probes

TEST_F(HeartbeatTest, ProbesGoToEveryInactiveIdAndNeverPastTheLastOctet) {
  struct Case {
    const char* masterIp;
    int probed;  // ids 0..probed-1 get a probe; the rest have no address
  } cases[] = {{"127.0.0.1", 8}, {"127.0.0.250", 6}, {"127.0.0.255", 1}, {"localhost", 0}};
  Start(0);
  for (const Case& c : cases) {
    // MASTER_IP is read afresh from the settings each pass.
    hbtest::DaemonSetup setup = m_daemon->Setup();
    setup.masterIp = c.masterIp;
    tavitest::WriteLibCfg(tavitest::DaemonIniText(setup));
    theApp.m_servers.StopMasterServer();
    ASSERT_TRUE(theApp.m_servers.StartMasterServer()) << c.masterIp;
    ASSERT_EQ(theApp.m_servers.MasterIp(), c.masterIp);
    std::vector<std::unique_ptr<FakeMasterDevice>> devs;
    std::string base = c.masterIp;
    for (int id = 0; id < c.probed; ++id) {
      std::string addr;
      ASSERT_TRUE(IoDeviceAddress(base, id, &addr));
      devs.push_back(std::make_unique<FakeMasterDevice>(id, addr));
      ASSERT_TRUE(devs.back()->OpenUdp(setup.outPort)) << addr;
    }
    const int before = m_daemon->Log().Count("MASTER_IP gives no address");
    for (int pass = 0; pass < 2; ++pass) EXPECT_EQ(ProbeInactiveDevices(), 0);
    for (int id = 0; id < c.probed; ++id) {
      ASSERT_TRUE(tavitest::WaitFor([&] { return devs[id]->Datagrams().size() >= 2; }, 5000)) << c.masterIp << id;
      const auto d = devs[id]->Datagrams().front();
      // A probe is the output stream of a device without output units: the
      // 12-byte request block alone, in one segment.
      ASSERT_EQ(d.bytes.size(), 14u);
      EXPECT_EQ(d.bytes[0], id);
      EXPECT_EQ(d.bytes[1], 0x10);
      EXPECT_EQ(d.from, "127.0.0.1");
    }
    EXPECT_EQ(m_daemon->Log().Count("MASTER_IP gives no address") - before, 8 - c.probed)
        << c.masterIp << ": one line per id without address, not one per pass";
  }
}

// ---------------------------------------------------------------------------
// The slave-state poll

class SlavePollTest : public HeartbeatTest {
 protected:
  void SetSlaveCount(int id, std::uint16_t n) {
    std::memcpy(&g_masterDevices[id].StatusImage.aData[MSTAT_SLAVE_COUNT_OFFSET], &n, 2);
  }
  static std::uint8_t Al(int id, int k) {
    return static_cast<std::uint8_t>((Image(id).aSlaves[k].nStatus & SLVS_AL_MASK) >> SLVS_AL_SHIFT);
  }
};

TEST_F(SlavePollTest, StatesTransitionsAndTheirBitsReachRecordAndClientBlock) {
  Start(0);
  ASSERT_TRUE(m_daemon->OpenSharedMemory());
  SetSlaveCount(3, 10);
  int index = -1;
  FakeMasterDevice& dev = Connect(3, DeviceIp(3), &index);
  const std::vector<std::uint8_t> first = {8, 8, 4, 2, 0x18, 1, 8, 8, 8, 8};
  dev.SetSlaveStates(first, false);  // no change reported: the flag alone makes the poll read
  ASSERT_NE(Flags(3) & DSPF_REFRESH_AL, 0u) << "as after start-up";
  m_daemon->RunHeartbeatPass();
  ASSERT_TRUE(IsBound(3));
  // The first poll reads every group up to the slave count, then clears the flag.
  EXPECT_EQ(SlaveRequestArgs(dev, 2000), std::vector<int>({0}));
  EXPECT_EQ(SlaveRequestArgs(dev, 2001), std::vector<int>({0, 1, 2}));
  EXPECT_EQ(Flags(3) & DSPF_REFRESH_AL, 0u);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(Al(3, k), first[k]) << k;
  for (int k = 10; k < DSP_MAX_SLAVES; ++k) {
    ASSERT_EQ(Image(3).aSlaves[k].nStatus, SLVS_AL_FELL_TO_0) << "slave " << k << " above the count is untouched";
  }
  // Second pass: 8 -> 4, 4 -> 8, 2 -> 0, 0x18 -> 8 (low bits unchanged: no new bit).
  TShmDeviceBlock* blk = GetShmBlock(3);
  ASSERT_NE(blk, nullptr);
  constexpr std::uint32_t kBits = SLVS_AL_FELL_TO_0 | SLVS_REACHED_OP;
  ASSERT_TRUE(plat::IsAcquired(GetShmMutex()->Lock(SHM_MUTEX_WAIT_MS)));
  for (int k : {0, 2, 3, 4}) {
    SlaveStatus_Update(Image(3).aSlaves[k], kBits, 0);
    SlaveStatus_Update(blk->DspImage.aSlaves[k], kBits, 0);
  }
  GetShmMutex()->Unlock();
  std::vector<std::uint8_t> second = first;
  second[0] = 4;
  second[2] = 8;
  second[3] = 0;
  second[4] = 8;
  dev.SetSlaveStates(second);
  dev.ClearRequests();
  m_daemon->RunHeartbeatPass();
  EXPECT_EQ(SlaveRequestArgs(dev, 2001), std::vector<int>({0, 1})) << "only the groups that changed";
  struct Want {
    int k;
    std::uint8_t al;
    std::uint32_t bits;
  } wants[] = {{0, 4, 0}, {2, 8, SLVS_REACHED_OP}, {3, 0, SLVS_AL_FELL_TO_0}, {4, 8, 0}};
  ASSERT_TRUE(plat::IsAcquired(GetShmMutex()->Lock(SHM_MUTEX_WAIT_MS)));
  for (const Want& w : wants) {
    EXPECT_EQ(Al(3, w.k), w.al) << w.k;
    EXPECT_EQ(Image(3).aSlaves[w.k].nStatus & (SLVS_AL_FELL_TO_0 | SLVS_REACHED_OP), w.bits) << w.k;
    EXPECT_EQ(blk->DspImage.aSlaves[w.k].nStatus & (SLVS_AL_FELL_TO_0 | SLVS_REACHED_OP), w.bits) << w.k;
  }
  GetShmMutex()->Unlock();
}

TEST_F(SlavePollTest, SlaveThatLeavesOperationalGetsItsOutputsReinitialised) {
  Start(0);
  SetSlaveCount(2, 3);
  // Slave 1 has one output unit of 4 bytes at output offset 100, set to zeros on init.
  Image(2).aSlaves[1].nStatus |= 8u << SLVS_AL_SHIFT;
  Image(2).aSlaves[1].aUnitWords[0] = 100u | (4u << SLVU_SIZE_SHIFT) | (SLVU_DIR_OUT << SLVU_DIR_SHIFT) | SLVU_VALID;
  RebuildOutPdoDescriptors(&g_masterDevices[2], 0, 3);
  {
    std::lock_guard<std::recursive_mutex> guard(g_outPdoDescLock);
    ASSERT_GE(g_masterDevices[2].anOutPdoCount[0], 2u);
    ASSERT_EQ(g_masterDevices[2].apOutPdoDesc[0][1].nUnitCount, 1);
    g_masterDevices[2].apOutPdoDesc[0][1].aEntries[0].nInitMode = 1;
  }
  std::memset(g_masterDevices[2].aOutImage[0], 0xAA, PDO_IMAGE_SIZE);
  int index = -1;
  FakeMasterDevice& dev = Connect(2, DeviceIp(2), &index);
  dev.SetSlaveStates({8, 8, 8});  // stays operational: nothing is reinitialised
  m_daemon->RunHeartbeatPass();
  ASSERT_TRUE(IsBound(2));
  EXPECT_EQ(g_masterDevices[2].aOutImage[0][100], 0xAA);
  dev.SetSlaveStates({8, 4, 8});  // slave 1 leaves the operational state
  m_daemon->RunHeartbeatPass();
  for (int i = 0; i < PDO_IMAGE_SIZE; ++i) {
    ASSERT_EQ(g_masterDevices[2].aOutImage[0][i], (i >= 100 && i < 104) ? 0 : 0xAA) << i;
  }
}

TEST_F(SlavePollTest, PollStaysInsideTheSlaveTableWhateverCountTheDeviceReports) {
  Start(0);
  SetSlaveCount(5, 1030);  // more than the 1000 entries of the table
  int index = -1;
  FakeMasterDevice& dev = Connect(5, DeviceIp(5), &index);
  dev.SetSlaveStates(std::vector<std::uint8_t>(1030, 8));
  m_daemon->RunHeartbeatPass();
  ASSERT_TRUE(IsBound(5));
  const std::vector<int> blocks = SlaveRequestArgs(dev, 2000);
  const std::vector<int> groups = SlaveRequestArgs(dev, 2001);
  EXPECT_EQ(blocks, std::vector<int>({0, 1, 2, 3, 4, 5, 6, 7}));
  ASSERT_EQ(groups.size(), 250u);
  EXPECT_EQ(*std::max_element(groups.begin(), groups.end()), 249);
  EXPECT_EQ(Al(5, 999), 8);
  const auto& aux = Image(5).aAuxTable0;
  EXPECT_TRUE(std::all_of(&aux[0][0], &aux[0][0] + sizeof aux, [](std::uint8_t b) { return b == 0; }))
      << "nothing was written behind the slave table";
}

TEST_F(SlavePollTest, ShortSlaveStateAnswersAreFailures) {
  Start(0);
  SetSlaveCount(6, 8);
  int index = -1;
  FakeMasterDevice& dev = Connect(6, DeviceIp(6), &index);
  dev.SetSlaveStates(std::vector<std::uint8_t>(8, 2));
  m_daemon->RunHeartbeatPass();  // the first poll reads every group
  ASSERT_TRUE(IsBound(6));
  ASSERT_EQ(Al(6, 7), 2);
  // Change masks cut to 20 bytes carry no mask: no group is read.
  dev.SetSlaveAnswerLength(20);
  dev.SetSlaveStates(std::vector<std::uint8_t>(8, 4));
  dev.ClearRequests();
  m_daemon->RunHeartbeatPass();
  EXPECT_EQ(SlaveRequestArgs(dev, 2000).size(), 1u);
  EXPECT_TRUE(SlaveRequestArgs(dev, 2001).empty());
  EXPECT_EQ(Al(6, 7), 2);
  EXPECT_TRUE(IsBound(6)) << "a failed poll is not a failed heartbeat";
}

TEST_F(HeartbeatTest, QueryDspValueNeedsABoundConnection) {
  Start(0);
  EXPECT_EQ(QueryDspValue(&g_masterDevices[1], 5), ctmERR_INVALID_MASTER_SOCKET);
  int index = -1;
  ConnectAndPass(1, &index);
  ASSERT_TRUE(IsBound(1));
  // The fake device answers no command 2002: the exchange times out and the
  // control mode stays 0.
  EXPECT_EQ(QueryDspValue(&g_masterDevices[1], 5), ctmERR_RECV_FRAME);
  EXPECT_EQ(g_masterDevices[1].nControlMode.load(), 0);
}

}  // namespace
