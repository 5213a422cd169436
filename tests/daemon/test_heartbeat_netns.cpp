// End to end in RUNTIME, inside a network namespace made by the test: the
// daemon's address 192.0.2.1 and the devices' addresses 192.0.2.100..107 sit on
// the two ends of a veth pair. The daemon runs its own MainTaskThread and
// SharedMemoryThread; a fake master device connects to the master server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "daemon/ClientShm.h"
#include "daemon/TaviBoxEcatDaemon.h"
#include "netns_daemon.h"
#include "netns_env.h"
#include "platform/adapters.h"
#include "record/MasterDevice.h"
#include "support/fake_master.h"
#include "support/test_env.h"

namespace {

using tavitest::FakeMasterDevice;
using hbtest::TestDaemon;
using tavitest::WaitFor;

constexpr int kPortL = 55000, kPortM = 54000, kInPort = 56000, kOutPort = 56001;

hbtest::DaemonSetup NetnsSetup() {
  hbtest::DaemonSetup s;
  s.daemonIp = tavitest::kNetnsDaemonIp;
  s.masterIp = tavitest::kNetnsMasterIp;
  s.portL = kPortL;
  s.portM = kPortM;
  s.inPort = kInPort;
  s.outPort = kOutPort;
  return s;
}

// The client's view of a flag of device id (its shared-memory block).
std::uint32_t BlockFlags(int id) {
  CShmWriteLock lock;  // as a client reads its block
  TShmDeviceBlock* blk = GetShmBlock(id);
  return blk ? DspFlags_Load(blk->DspImage) : 0;
}

// As the client does after it has seen a loss: clears DSPF_LOST in its block,
// until the record has handed over every loss it held.
void ClearBlockLost(int id) {
  bool clear = false;
  for (int round = 0; round < 50 && !clear; ++round) {
    ASSERT_TRUE(plat::IsAcquired(GetShmMutex()->Lock(SHM_MUTEX_WAIT_MS)));
    DspFlags_Clear(GetShmBlock(id)->DspImage, DSPF_LOST);
    GetShmMutex()->Unlock();
    WaitFor([] { return false; }, 20);
    clear = (BlockFlags(id) & DSPF_LOST) == 0 &&
            (DspFlags_Load(g_masterDevices[id].aDspImage[g_curDspIdx]) & DSPF_LOST) == 0;
  }
  ASSERT_TRUE(clear);
}

std::vector<double> IntervalsMs(const std::vector<FakeMasterDevice::Datagram>& ds) {
  std::vector<double> out;
  for (std::size_t i = 1; i < ds.size(); ++i) out.push_back((ds[i].kernelNs - ds[i - 1].kernelNs) / 1e6);
  return out;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

TEST(HeartbeatNetns, DeviceIsProbedBoundPacedLostAndBoundAgain) {
  tavitest::IsolatedEnv env;
  TAVI_IN_NETNS([] {
    const std::vector<std::string> adapters = plat::ListAdapterAddresses();
    ASSERT_NE(std::find(adapters.begin(), adapters.end(), tavitest::kNetnsDaemonIp), adapters.end())
        << "DAEMON_IP is a local adapter's address, as the servers' start requires";
    TestDaemon daemon(NetnsSetup());
    daemon.InitInstance();
    ASSERT_TRUE(daemon.StartServers());
    ASSERT_TRUE(GetShmBlock(3) != nullptr);

    // An absent id gets a probe once a second at its address.
    FakeMasterDevice dev(3, tavitest::NetnsDeviceIp(3));
    ASSERT_TRUE(dev.OpenUdp(kOutPort));
    ASSERT_TRUE(WaitFor([&] { return dev.Datagrams().size() >= 3; }, 15000));
    std::vector<FakeMasterDevice::Datagram> probes = dev.Datagrams();
    for (const auto& p : probes) {
      ASSERT_EQ(p.bytes.size(), 14u);
      EXPECT_EQ(p.bytes[0], 3);
      EXPECT_EQ(p.bytes[1], 0x10);
      EXPECT_EQ(p.from, tavitest::kNetnsDaemonIp);
    }
    for (double gap : IntervalsMs(probes)) EXPECT_GE(gap, 900.0) << "probes are a second apart";

    // It connects and answers the heartbeat: the MainTaskThread binds it and
    // the client sees it active and linked.
    ASSERT_TRUE(dev.Connect(tavitest::kNetnsDaemonIp, kPortM));
    ASSERT_TRUE(WaitFor([] { return IsDeviceActive(3); }, 15000));
    ASSERT_TRUE(WaitFor([] { return (BlockFlags(3) & (DSPF_ACTIVE | DSPF_LINK_MASK)) == (DSPF_ACTIVE | 1); }, 5000));
    EXPECT_GE(dev.HeartbeatsSeen(), 1);
    ClearBlockLost(3);  // the client has seen the start-up loss

    // Active now: output datagrams at most every 2 ms instead of probes.
    dev.ClearDatagrams();
    WaitFor([] { return false; }, 1000);
    const std::vector<FakeMasterDevice::Datagram> outs = dev.Datagrams();
    ASSERT_GE(outs.size(), 100u) << "an active device gets its outputs";
    EXPECT_LE(outs.size(), 700u);
    EXPECT_GE(Median(IntervalsMs(outs)), 1.5) << "paced to one datagram per 2 ms";

    // The device falls silent: lost, its connection closed, the client told.
    dev.SetHeartbeat(FakeMasterDevice::Heartbeat::Silent);
    ASSERT_TRUE(WaitFor([&] { return dev.ClosedByDaemon(); }, 20000));
    ASSERT_TRUE(WaitFor([] { return !IsDeviceActive(3); }, 5000));
    EXPECT_EQ(g_masterDevices[3].nDisconnectCount.load(), 1u);
    EXPECT_TRUE(WaitFor([] { return (BlockFlags(3) & DSPF_LOST) != 0; }, 5000));
    EXPECT_EQ(BlockFlags(3) & DSPF_ACTIVE, 0u);
    EXPECT_GE(daemon.Log().Count("[DevId : 3] Master Device Disconnected"), 1);

    // The master server listens again: the device comes back and is bound.
    FakeMasterDevice back(3, tavitest::NetnsDeviceIp(3));
    ASSERT_TRUE(back.Connect(tavitest::kNetnsDaemonIp, kPortM));
    EXPECT_TRUE(WaitFor([] { return IsDeviceActive(3); }, 15000));
    EXPECT_EQ(g_masterDevices[3].nDisconnectCount.load(), 1u);
  });
}

TEST(HeartbeatNetns, StoppedMasterServerLeavesNoDeviceActive) {
  tavitest::IsolatedEnv env;
  TAVI_IN_NETNS([] {
    TestDaemon daemon(NetnsSetup());
    daemon.InitInstance();
    ASSERT_TRUE(daemon.StartServers());
    FakeMasterDevice dev(6, tavitest::NetnsDeviceIp(6));
    ASSERT_TRUE(dev.Connect(tavitest::kNetnsDaemonIp, kPortM));
    ASSERT_TRUE(WaitFor([] { return IsDeviceActive(6); }, 15000));
    ClearBlockLost(6);
    theApp.m_servers.StopMasterServer();
    EXPECT_TRUE(WaitFor([] { return !IsDeviceActive(6); }, 5000));
    EXPECT_TRUE(WaitFor([] { return (BlockFlags(6) & DSPF_ACTIVE) == 0; }, 5000));
    EXPECT_EQ(BlockFlags(6) & DSPF_LOST, 0u) << "a stop is no loss";
    EXPECT_EQ(g_masterDevices[6].nDisconnectCount.load(), 0u);
  });
}

}  // namespace
