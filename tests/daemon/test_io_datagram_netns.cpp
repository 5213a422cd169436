// Process data end to end in RUNTIME, inside a network namespace made by the
// test (daemon 192.0.2.1, devices 192.0.2.100..107 on a veth pair): two bound
// fake devices receive their segmented output streams and send input
// datagrams; the client's shared-memory blocks and the latch list follow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "daemon/ClientShm.h"
#include "daemon/IoDatagram.h"
#include "daemon/TaviBoxEcatDaemon.h"
#include "netns_daemon.h"
#include "netns_env.h"
#include "record/DiLatchList.h"
#include "record/MasterDevice.h"
#include "support/fake_master.h"
#include "support/test_env.h"

namespace {

using tavitest::FakeMasterDevice;
using tavitest::PatternByte;
using tavitest::PatternDatagram;
using hbtest::TestDaemon;
using tavitest::WaitFor;

constexpr int kPortM = 54000, kInPort = 56000, kOutPort = 56001;

hbtest::DaemonSetup NetnsSetup() {
  hbtest::DaemonSetup s;
  s.daemonIp = tavitest::kNetnsDaemonIp;
  s.masterIp = tavitest::kNetnsMasterIp;
  s.portL = 55000;
  s.portM = kPortM;
  s.inPort = kInPort;
  s.outPort = kOutPort;
  return s;
}

// As the mirroring of the configuration commands does: one output unit that
// covers the whole image; and, as the client does, a pattern in its outputs.
void ConfigureOutputs(int id, std::uint8_t seed) {
  plat::NamedMutex* m = GetShmMutex();
  ASSERT_TRUE(plat::IsAcquired(m->Lock(SHM_MUTEX_WAIT_MS)));
  TDspImage& img = g_masterDevices[id].aDspImage[g_curDspIdx];
  img.aOutUnits[0].Offset = 0;
  img.aOutUnits[0].Size = PDO_IMAGE_SIZE;
  img.OutUnitCount = 1;
  TShmDeviceBlock* blk = GetShmBlock(id);
  for (int i = 0; i < PDO_IMAGE_SIZE; ++i) blk->aOutImage[i] = PatternByte(static_cast<std::size_t>(i), seed);
  m->Unlock();
}

// Checks one output datagram of a 2048-byte output image against the pattern.
void CheckOutputSegment(const std::vector<std::uint8_t>& d, int id, std::uint8_t seed) {
  ASSERT_GE(d.size(), 2u);
  ASSERT_EQ(d[0], id);
  const int k = d[1] & 0x0F;
  ASSERT_EQ(d[1] >> 4, 2) << "2048 bytes need two segments";
  ASSERT_EQ(d.size(), k == 0 ? 1472u : 592u);
  const std::size_t from = k == 0 ? 0 : 1470;  // stream offset of the body
  for (std::size_t i = 0; i + 2 < d.size(); ++i) {
    const std::size_t pos = from + i;
    if (pos < kIoRequestBlockSize) continue;  // the request block
    ASSERT_EQ(d[2 + i], PatternByte(pos - kIoRequestBlockSize, seed)) << "segment " << k << " byte " << i;
  }
}

TEST(IoDatagramNetns, OutputStreamsAndInputDatagramsFlowBetweenDaemonAndDevices) {
  tavitest::IsolatedEnv env;
  TAVI_IN_NETNS([] {
    TestDaemon daemon(NetnsSetup());
    daemon.InitInstance();
    ASSERT_TRUE(daemon.StartServers());
    const int ids[] = {5, 6};
    std::map<int, std::unique_ptr<FakeMasterDevice>> devs;
    for (int id : ids) {
      devs[id] = std::make_unique<FakeMasterDevice>(id, tavitest::NetnsDeviceIp(id));
      ASSERT_TRUE(devs[id]->OpenUdp(kOutPort));
      ASSERT_TRUE(devs[id]->Connect(tavitest::kNetnsDaemonIp, kPortM));
      // One at a time: the next listener opens once this one was accepted.
      ASSERT_GE(daemon.WaitForConnection(*devs[id]), 0);
    }
    ASSERT_TRUE(WaitFor([&] { return IsDeviceActive(5) && IsDeviceActive(6); }, 15000));

    // Outputs: both devices get both segments of their streams, in turn.
    for (int id : ids) ConfigureOutputs(id, static_cast<std::uint8_t>(id));
    WaitFor([] { return false; }, 100);
    for (int id : ids) devs[id]->ClearDatagrams();
    ASSERT_TRUE(
        WaitFor([&] { return devs[5]->Datagrams().size() >= 200 && devs[6]->Datagrams().size() >= 200; }, 15000));
    for (int id : ids) {
      const auto ds = devs[id]->Datagrams();
      int last = -1;
      for (const auto& d : ds) {
        CheckOutputSegment(d.bytes, id, static_cast<std::uint8_t>(id));
        ASSERT_NE(d.bytes[1] & 0x0F, last) << "segments alternate";
        last = d.bytes[1] & 0x0F;
        ASSERT_EQ(d.from, tavitest::kNetnsDaemonIp);
      }
      EXPECT_EQ(g_masterDevices[id].anOutLength[g_curDspIdx].load(), 2048u);
    }

    // Inputs from the device's own address reach the client's block.
    ASSERT_TRUE(devs[5]->SendInput(PatternDatagram(5, 2, 0, kIoBodyMax, 81), tavitest::kNetnsDaemonIp, kInPort));
    ASSERT_TRUE(devs[5]->SendInput(PatternDatagram(5, 2, 1, 722, 82), tavitest::kNetnsDaemonIp, kInPort));
    TShmDeviceBlock* blk5 = GetShmBlock(5);
    ASSERT_TRUE(WaitFor([&] { return blk5->aInImage[2047] == PatternByte(721, 82); }, 5000));
    {
      ASSERT_TRUE(plat::IsAcquired(GetShmMutex()->Lock(SHM_MUTEX_WAIT_MS)));
      for (std::size_t i = 0; i < 84; ++i) EXPECT_EQ(blk5->StatusImage.aData[i], PatternByte(i, 81)) << i;
      for (std::size_t i = 0; i < 48; ++i) EXPECT_EQ(blk5->StatsImage.aData[i], PatternByte(84 + i, 81)) << i;
      for (std::size_t i = 0; i < 1326; ++i) ASSERT_EQ(blk5->aInImage[i], PatternByte(144 + i, 81)) << i;
      for (std::size_t i = 1326; i < 2048; ++i) ASSERT_EQ(blk5->aInImage[i], PatternByte(i - 1326, 82)) << i;
      GetShmMutex()->Unlock();
    }

    // The same from any other address (here device 6's) changes nothing.
    ASSERT_TRUE(devs[5]->SendInput(PatternDatagram(5, 1, 0, kIoBodyMax, 83), tavitest::kNetnsDaemonIp, kInPort,
                                   tavitest::NetnsDeviceIp(6)));
    ASSERT_TRUE(devs[6]->SendInput(PatternDatagram(6, 1, 0, 200, 84), tavitest::kNetnsDaemonIp, kInPort));
    ASSERT_TRUE(WaitFor([] { return GetShmBlock(6)->aInImage[0] == PatternByte(144, 84); }, 5000));
    EXPECT_EQ(blk5->aInImage[0], PatternByte(144, 81));
    EXPECT_EQ(blk5->StatusImage.aData[0], PatternByte(0, 81));
    EXPECT_GE(daemon.Log().Count("Udp Datagram Dropped : Master Device 5"), 1);

    // The latch list follows a scripted sequence of input datagrams.
    TDiLatchList& list = g_masterDevices[6].aLatchList[g_curDspIdx];
    const std::uint32_t code = 20u | (6u << 16);  // byte 20, bit 6
    {
      std::lock_guard<std::recursive_mutex> guard(list.csLock);
      TDiLatchEntry* e = LatchList_FindOrAdd(&list, 0, code);
      ASSERT_NE(e, nullptr);
      e->Filter = 1;
    }
    const int script[] = {1, 0, 1, 1, 1, 0, 0, 1, 1};
    const std::uint16_t want[] = {0, 0, 0, 1, 1, 1, 1, 1, 2};
    const std::string dev7 = tavitest::NetnsDeviceIp(7);
    for (std::size_t i = 0; i < std::size(script); ++i) {
      std::vector<std::uint8_t> d = PatternDatagram(6, 1, 0, 200, 90);
      d[2 + kInImage + 20] = static_cast<std::uint8_t>(script[i] << 6);
      ASSERT_TRUE(devs[6]->SendInput(d, tavitest::kNetnsDaemonIp, kInPort));
      // The watch thread takes datagrams in order: once a later one for
      // device 7 has landed, this one has been handled completely.
      const std::uint8_t seed = static_cast<std::uint8_t>(100 + i);
      ASSERT_TRUE(FakeMasterDevice::SendDatagram(PatternDatagram(7, 1, 0, 150, seed), dev7,
                                                 tavitest::kNetnsDaemonIp, kInPort));
      ASSERT_TRUE(WaitFor([&] { return g_masterDevices[7].aInImage[0][0] == PatternByte(144, seed); }, 5000)) << i;
      std::lock_guard<std::recursive_mutex> guard(list.csLock);
      EXPECT_EQ(LatchList_FindEntry(&list, 0, code)->OnCount, want[i]) << "after datagram " << i;
    }
  });
}

// An input datagram of device id whose request block asks for one output bit.
std::vector<std::uint8_t> RequestDatagram(int id, std::uint8_t request, std::uint32_t bitAddr, std::uint32_t value) {
  std::vector<std::uint8_t> d = PatternDatagram(id, 1, 0, 200, 95);
  std::uint8_t* blk = &d[2 + kInRequest];
  std::memset(blk, 0, kIoRequestBlockSize);
  blk[0] = request;
  std::memcpy(blk + 4, &bitAddr, 4);
  std::memcpy(blk + 8, &value, 4);
  return d;
}

// Waits for a first output segment (request block and output image from byte
// 0), arriving from now on, that satisfies pred.
bool WaitForOutput(FakeMasterDevice& dev, const std::function<bool(const std::vector<std::uint8_t>&)>& pred) {
  dev.ClearDatagrams();
  return WaitFor(
      [&] {
        for (const auto& d : dev.Datagrams()) {
          const bool first = d.bytes.size() >= 2 + kIoRequestBlockSize + 8 && (d.bytes[1] & 0x0F) == 0;
          if (first && pred(d.bytes)) return true;
        }
        return false;
      },
      5000);
}

TEST(IoDatagramNetns, SingleBitRequestTravelsFromTheDeviceThroughTheClientAndBack) {
  tavitest::IsolatedEnv env;
  TAVI_IN_NETNS([] {
    TestDaemon daemon(NetnsSetup());
    daemon.InitInstance();
    ASSERT_TRUE(daemon.StartServers());
    constexpr int kId = 2;
    FakeMasterDevice dev(kId, tavitest::NetnsDeviceIp(kId));
    ASSERT_TRUE(dev.OpenUdp(kOutPort));
    ASSERT_TRUE(dev.Connect(tavitest::kNetnsDaemonIp, kPortM));
    ASSERT_TRUE(WaitFor([] { return IsDeviceActive(kId); }, 15000));
    ConfigureOutputs(kId, 40);
    TShmDeviceBlock* blk = GetShmBlock(kId);
    plat::NamedMutex* m = GetShmMutex();
    ASSERT_TRUE(plat::IsAcquired(m->Lock(SHM_MUTEX_WAIT_MS)));
    blk->aOutImage[7] = 0;
    m->Unlock();
    constexpr std::size_t kOut = 2 + kIoRequestBlockSize;  // output image byte 0 in an output datagram
    const std::uint32_t bit = 7u | (2u << 16);             // byte 7, bit 2

    // The device asks for the bit: the client's block gets the request, the
    // SharedMemoryThread sets the bit in the client's outputs, and it goes out.
    ASSERT_TRUE(dev.SendInput(RequestDatagram(kId, 1, bit, 1), tavitest::kNetnsDaemonIp, kInPort));
    EXPECT_TRUE(WaitForOutput(dev, [&](const auto& d) { return d[kOut + 7] == 0x04; }));
    ASSERT_TRUE(plat::IsAcquired(m->Lock(SHM_MUTEX_WAIT_MS)));
    EXPECT_EQ(blk->IoRequest.nRequest, 1);
    EXPECT_EQ(blk->IoRequest.nBitAddr, bit);
    EXPECT_EQ(blk->IoRequest.nValue, 1u);
    EXPECT_EQ(blk->aOutImage[7], 0x04);
    blk->IoRequest.nAck = 1;  // the client acknowledges
    m->Unlock();

    // The acknowledge travels back with the outputs once the next input has
    // brought it into the record.
    ASSERT_TRUE(dev.SendInput(RequestDatagram(kId, 1, bit, 1), tavitest::kNetnsDaemonIp, kInPort));
    EXPECT_TRUE(WaitForOutput(dev, [&](const auto& d) { return d[2] == 1 && d[3] == 1; }));

    // Value 0 clears the bit; with the request withdrawn the client's own
    // value of the byte goes out untouched.
    ASSERT_TRUE(dev.SendInput(RequestDatagram(kId, 1, bit, 0), tavitest::kNetnsDaemonIp, kInPort));
    EXPECT_TRUE(WaitForOutput(dev, [&](const auto& d) { return d[kOut + 7] == 0x00; }));
    ASSERT_TRUE(dev.SendInput(RequestDatagram(kId, 0, bit, 0), tavitest::kNetnsDaemonIp, kInPort));
    ASSERT_TRUE(WaitFor(
        [&] {
          CShmWriteLock lock;  // the block is read as the client reads it
          return blk->IoRequest.nRequest == 0;
        },
        5000));
    ASSERT_TRUE(plat::IsAcquired(m->Lock(SHM_MUTEX_WAIT_MS)));
    blk->aOutImage[7] = 0xF0;
    m->Unlock();
    EXPECT_TRUE(WaitForOutput(dev, [&](const auto& d) { return d[kOut + 7] == 0xF0 && d[2] == 0; }));
  });
}

}  // namespace
