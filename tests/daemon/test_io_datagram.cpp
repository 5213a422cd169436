// Process-data datagrams: output segmentation, device addresses, and input
// datagrams that real UDP sockets on 127.0.0.x send to the daemon's real UDP
// socket (the device's address is MASTER_IP 127.0.0.1 plus its id).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "daemon/ClientShm.h"
#include "daemon/IoDatagram.h"
#include "daemon/TaviBoxEcatDaemon.h"
#include "netns_daemon.h"
#include "record/DiLatchList.h"
#include "record/MasterDevice.h"
#include "support/fake_master.h"
#include "support/test_env.h"

namespace {

using tavitest::FakeMasterDevice;
using tavitest::PatternByte;
using tavitest::PatternDatagram;
using hbtest::TestDaemon;

// ---------------------------------------------------------------------------
// Output segmentation against the rule as the devices expect it:
// s = T0 / 1471 + 1, T = T0 + 2s, n = T / 1473 + 1, last length R = T mod 1472,
// and a single segment of T0 + 2 bytes when T <= 1472.
struct ExpectedSegments {
  int n;
  std::size_t lastLen;
};
ExpectedSegments DeviceRule(std::size_t t0) {
  const std::size_t s = t0 / 1471 + 1;
  const std::size_t t = t0 + 2 * s;
  if (t <= 1472) return {1, t0 + 2};
  return {static_cast<int>(t / 1473 + 1), t % 1472};
}

TEST(IoOutputSegments, EveryOutputLengthFollowsTheDeviceRuleAndCoversTheStream) {
  for (std::size_t len = 0; len <= kIoImageSize; ++len) {
    const std::size_t t0 = len + kIoRequestBlockSize;
    std::vector<std::uint8_t> stream(t0);
    for (std::size_t i = 0; i < t0; ++i) stream[i] = PatternByte(i, 3);
    const ExpectedSegments want = DeviceRule(t0);
    ASSERT_EQ(IoOutputSegmentCount(t0), want.n) << "L = " << len;
    std::vector<std::uint8_t> joined;
    for (int k = 0; k < want.n; ++k) {
      TIoDatagram dg{};
      const std::size_t n = IoBuildOutputSegment(5, stream.data(), t0, k, dg);
      ASSERT_EQ(dg.devId, 5);
      ASSERT_EQ(IoTotSegNum(dg.segment), want.n);
      ASSERT_EQ(IoCurSegIdx(dg.segment), k);
      ASSERT_EQ(n, k == want.n - 1 ? want.lastLen : kIoDatagramMax) << "L = " << len << " k = " << k;
      joined.insert(joined.end(), dg.body, dg.body + (n - kIoHeaderSize));
    }
    ASSERT_EQ(joined, stream) << "L = " << len;
    TIoDatagram beyond{};
    ASSERT_EQ(IoBuildOutputSegment(5, stream.data(), t0, want.n, beyond), 0u);
  }
}

TEST(IoOutputSegments, NamedCases) {
  struct Case {
    std::size_t len;
    int n;
    std::size_t first, last;
  } cases[] = {
      {0, 1, 14, 14},        // request block only
      {1458, 1, 1472, 1472}, // the longest stream that fits one datagram
      {1459, 2, 1472, 3},
      {2048, 2, 1472, 592},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> stream(c.len + 12);
    TIoDatagram dg{};
    EXPECT_EQ(IoOutputSegmentCount(stream.size()), c.n) << c.len;
    EXPECT_EQ(IoBuildOutputSegment(0, stream.data(), stream.size(), 0, dg), c.first) << c.len;
    EXPECT_EQ(IoBuildOutputSegment(0, stream.data(), stream.size(), c.n - 1, dg), c.last) << c.len;
  }
}

TEST(IoDeviceAddress, IdIsAddedToTheLastOctetWithoutWrapOrNameLookUp) {
  struct Case {
    const char* base;
    int id;
    const char* want;  // null: refused
  } cases[] = {
      {"192.0.2.100", 0, "192.0.2.100"}, {"192.0.2.100", 7, "192.0.2.107"},
      {"127.0.0.1", 3, "127.0.0.4"},     {"10.0.0.248", 7, "10.0.0.255"},
      {"10.0.0.250", 5, "10.0.0.255"},   {"10.0.0.250", 6, nullptr},
      {"10.0.0.255", 1, nullptr},        {"localhost", 0, nullptr},
      {"192.0.2.100", 8, nullptr},       {"192.0.2.100", -1, nullptr},
      {"", 0, nullptr},                  {"192.0.2", 0, nullptr},
  };
  for (const Case& c : cases) {
    std::string out = "unchanged";
    const bool ok = IoDeviceAddress(c.base, c.id, &out);
    EXPECT_EQ(ok, c.want != nullptr) << c.base << " + " << c.id;
    if (c.want != nullptr) {
      EXPECT_EQ(out, c.want) << c.base << " + " << c.id;
    }
  }
}

TEST(IoOutputLength, EndOfTheLastOutputUnitOrRefusalOfABadTable) {
  auto image = std::make_unique<TDspImage>();
  struct Case {
    int count;
    std::uint16_t offset, size;
    int want;
  } cases[] = {
      {0, 500, 500, 0},      // no units: the request block alone
      {1, 100, 20, 120},     // one unit
      {16, 2000, 48, 2048},  // the last of a full table
      {3, 2040, 16, 2056},   // longer than the image: SendIoDatagram sends nothing
      {17, 0, 4, -1},        // a count beyond the 16-entry table
      {255, 0, 4, -1},
  };
  for (const Case& c : cases) {
    std::memset(image.get(), 0, sizeof(TDspImage));
    image->OutUnitCount = static_cast<std::uint8_t>(c.count);
    if (c.count >= 1 && c.count <= DSP_MAX_PDO_UNITS) {
      image->aOutUnits[c.count - 1].Offset = c.offset;
      image->aOutUnits[c.count - 1].Size = c.size;
    }
    EXPECT_EQ(IoOutputLength(*image), c.want) << "count " << c.count;
  }
}

// ---------------------------------------------------------------------------
// Input datagrams through the daemon's real UDP socket.

std::string DeviceIp(int id) { return "127.0.0." + std::to_string(1 + id); }

class IoInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_daemon = std::make_unique<TestDaemon>(hbtest::DaemonSetup{});
    // With the shared memory, as the daemon runs: the watch thread stores
    // every datagram under its mutex, which Settle takes to see it.
    ASSERT_TRUE(m_daemon->OpenSharedMemory());
    ASSERT_TRUE(m_daemon->StartServers());
  }
  void TearDown() override { m_daemon.reset(); }

  bool Send(const std::vector<std::uint8_t>& d, const std::string& from) {
    return FakeMasterDevice::SendDatagram(d, from, "127.0.0.1", m_daemon->Setup().inPort);
  }
  // Every datagram sent before has been handled once a marker datagram for
  // device 7 has landed: the UDP watch thread takes them in order.
  // The marker is sent again while it has not landed (a loaded machine may
  // drop a datagram from a full receive buffer).
  void Settle() {
    ++m_marker;
    std::vector<std::uint8_t> d = PatternDatagram(7, 1, 0, 150, 0);
    d[2 + kInImage] = m_marker;
    bool landed = false;
    for (int round = 0; round < 50 && !landed; ++round) {
      ASSERT_TRUE(Send(d, DeviceIp(7)));
      // Under the shared-memory mutex, as the datagram was stored: whatever
      // the watch thread stored before is then seen whole.
      landed = tavitest::WaitFor(
          [&] {
            CShmWriteLock lock;
            return g_masterDevices[7].aInImage[0][0] == m_marker;
          },
          200);
    }
    ASSERT_TRUE(landed);
  }

  tavitest::IsolatedEnv m_env;
  std::unique_ptr<TestDaemon> m_daemon;
  std::uint8_t m_marker = 0;
};

// ---------------------------------------------------------------------------
// Output datagrams through the daemon's real UDP socket.

TEST_F(IoInputTest, SendIoDatagramSendsTheStreamOrNothingAndSaysWhy) {
  constexpr int kId = 4;
  TMasterDevice& dev = g_masterDevices[kId];
  TDspImage& img = dev.aDspImage[g_curDspIdx];
  FakeMasterDevice fake(kId, DeviceIp(kId));
  ASSERT_TRUE(fake.OpenUdp(m_daemon->Setup().outPort));
  for (int i = 0; i < PDO_IMAGE_SIZE; ++i) dev.aOutImage[0][i] = PatternByte(static_cast<std::size_t>(i), 9);
  dev.IoRequest = TIoRequestBlock{1, 1, {0, 0}, 0x00020007u, 1};
  auto setLastUnit = [&](int count, std::uint16_t offset, std::uint16_t size) {
    CShmWriteLock lock;  // as the mirroring writes the table: the copies read it
    std::memset(img.aOutUnits, 0, sizeof img.aOutUnits);
    img.OutUnitCount = static_cast<std::uint8_t>(count);
    if (count >= 1 && count <= DSP_MAX_PDO_UNITS) img.aOutUnits[count - 1] = TPdoUnit{0, {0, 0, 0}, offset, size};
  };
  struct Case {
    const char* name;
    int id, count;
    std::uint16_t offset, size;
    const char* address;
    int want;
    std::uint32_t storedLength;  // the record's output length afterwards
  } cases[] = {
      {"stream beyond the image", kId, 2, 2040, 16, nullptr, IOERR_BAD_LENGTH, 2056},
      {"unit table beyond 16 entries", kId, 17, 0, 0, nullptr, IOERR_BAD_LENGTH, 2056},
      {"last octet past 255", kId, 1, 0, 100, "127.0.0.256", IOERR_BAD_ADDRESS, 100},
      {"a host name", kId, 1, 0, 60, "localhost", IOERR_BAD_ADDRESS, 60},
      {"device id 8", 8, 1, 0, 60, nullptr, IOERR_BAD_DEVICE, 60},
      {"one unit", kId, 1, 0, 100, nullptr, IOERR_NONE, 100},
  };
  for (const Case& c : cases) {
    setLastUnit(c.count, c.offset, c.size);
    const std::string address = c.address ? c.address : DeviceIp(kId);
    EXPECT_EQ(SendIoDatagram(c.id, address), c.want) << c.name;
    EXPECT_EQ(dev.anOutLength[0].load(), c.storedLength) << c.name;
  }
  EXPECT_EQ(m_daemon->Log().Count("Invalid Master Device Address [DevId : 4, 127.0.0.256]"), 1);
  // Only the last case went out: the request block, then the first 100 bytes
  // of the output image, in one segment.
  ASSERT_TRUE(tavitest::WaitFor([&] { return !fake.Datagrams().empty(); }, 5000));
  tavitest::WaitFor([] { return false; }, 100);
  const auto got = fake.Datagrams();
  ASSERT_EQ(got.size(), 1u);
  const std::vector<std::uint8_t>& d = got[0].bytes;
  ASSERT_EQ(d.size(), 2u + 12u + 100u);
  EXPECT_EQ(d[0], kId);
  EXPECT_EQ(d[1], 0x10);
  EXPECT_EQ(std::memcmp(&d[2], &dev.IoRequest, 12), 0) << "the request block with the client's acknowledge";
  for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(d[14 + i], PatternByte(i, 9)) << i;
  // While the UDP socket is closed nothing is sent and nothing is stored.
  theApp.m_servers.StopMasterServer();
  setLastUnit(1, 0, 300);
  EXPECT_EQ(SendIoDatagram(kId, DeviceIp(kId)), IOERR_SOCKET_CLOSED);
  EXPECT_EQ(dev.anOutLength[0].load(), 100u);
}

TEST_F(IoInputTest, SegmentsAreStoredIntoTheRecordAsMapped) {
  TMasterDevice& dev = g_masterDevices[2];
  // Segment 0 of a two-segment input, full length.
  ASSERT_TRUE(Send(PatternDatagram(2, 2, 0, kIoBodyMax, 11), DeviceIp(2)));
  Settle();
  for (std::size_t i = 0; i < 84; ++i) ASSERT_EQ(dev.StatusImage.aData[i], PatternByte(i, 11)) << i;
  for (std::size_t i = 0; i < 48; ++i) ASSERT_EQ(dev.StatsImage.aData[i], PatternByte(84 + i, 11)) << i;
  EXPECT_EQ(std::memcmp(&dev.IoRequest.nBitAddr, PatternDatagram(2, 2, 0, kIoBodyMax, 11).data() + 2 + 136, 8), 0);
  EXPECT_EQ(dev.IoRequest.nRequest, PatternByte(132, 11));
  for (std::size_t i = 0; i < 1326; ++i) ASSERT_EQ(dev.aInImage[0][i], PatternByte(144 + i, 11)) << i;
  // Segment 1: the image from byte 1326; a body longer than the rest of the
  // image is cut at byte 2048.
  ASSERT_TRUE(Send(PatternDatagram(2, 2, 1, kIoBodyMax, 12), DeviceIp(2)));
  Settle();
  for (std::size_t i = 1326; i < kIoImageSize; ++i) ASSERT_EQ(dev.aInImage[0][i], PatternByte(i - 1326, 12)) << i;
  EXPECT_EQ(dev.aInImage[0][0], PatternByte(144, 11)) << "segment 1 left the start alone";
  // A short single segment of 200 bytes: 54 input bytes, the rest kept.
  ASSERT_TRUE(Send(PatternDatagram(2, 1, 0, 198, 13), DeviceIp(2)));
  Settle();
  for (std::size_t i = 0; i < 54; ++i) ASSERT_EQ(dev.aInImage[0][i], PatternByte(144 + i, 13)) << i;
  EXPECT_EQ(dev.aInImage[0][54], PatternByte(144 + 54, 11));
  EXPECT_EQ(dev.aInImage[0][2047], PatternByte(2047 - 1326, 12));
}

TEST_F(IoInputTest, BadDatagramsAreDroppedAndTheRecordKeepsItsImages) {
  TMasterDevice& dev = g_masterDevices[1];
  ASSERT_TRUE(Send(PatternDatagram(1, 1, 0, 300, 21), DeviceIp(1)));
  Settle();
  const std::vector<std::uint8_t> before(dev.aInImage[0], dev.aInImage[0] + kIoImageSize);
  const std::vector<std::uint8_t> status(dev.StatusImage.aData, dev.StatusImage.aData + 84);
  struct Case {
    std::vector<std::uint8_t> datagram;
    std::string from;
    const char* line;  // the log line that says why, or null
  };
  std::vector<Case> cases = {
      {PatternDatagram(8, 1, 0, 300, 22), DeviceIp(1), "Invalid Master Device Id Received : 8 "},
      {PatternDatagram(255, 1, 0, 300, 22), DeviceIp(1), "Invalid Master Device Id Received : 255 "},
      {PatternDatagram(1, 3, 0, 300, 22), DeviceIp(1),
       "Invalid Udp Datagram Reveived : nTotSegNum = 3, nCurSegIdx = 0 "},
      {PatternDatagram(1, 2, 2, 300, 22), DeviceIp(1),
       "Invalid Udp Datagram Reveived : nTotSegNum = 2, nCurSegIdx = 2 "},
      {PatternDatagram(1, 1, 0, 143, 22), DeviceIp(1), nullptr},  // 145 bytes: too short for the blocks
      {{1}, DeviceIp(1), nullptr},                                 // no segment byte
      // Any host but the device: another device's address, another loopback host.
      {PatternDatagram(1, 1, 0, 300, 22), DeviceIp(2), "Udp Datagram Dropped : Master Device 1"},
      {PatternDatagram(1, 1, 0, 300, 22), "127.0.0.77", nullptr},
  };
  for (const Case& c : cases) {
    const int linesBefore = c.line ? m_daemon->Log().Count(c.line) : 0;
    ASSERT_TRUE(Send(c.datagram, c.from));
    Settle();
    EXPECT_EQ(std::vector<std::uint8_t>(dev.aInImage[0], dev.aInImage[0] + kIoImageSize), before)
        << "datagram of " << c.datagram.size() << " bytes from " << c.from;
    EXPECT_EQ(std::vector<std::uint8_t>(dev.StatusImage.aData, dev.StatusImage.aData + 84), status);
    if (c.line) {
      EXPECT_EQ(m_daemon->Log().Count(c.line), linesBefore + 1) << c.line;
    }
  }
  EXPECT_GE(IoRejectedSenderCount(), 2u);
}

TEST_F(IoInputTest, AFloodFromAWrongHostChangesNothingAndIsLoggedSparingly) {
  TMasterDevice& dev = g_masterDevices[6];
  const std::uint32_t rejected = IoRejectedSenderCount();
  constexpr int kFlood = 200;
  for (int i = 0; i < kFlood; ++i) ASSERT_TRUE(Send(PatternDatagram(6, 1, 0, 300, 70), "127.0.0.99"));
  Settle();
  EXPECT_NE(dev.aInImage[0][0], PatternByte(144, 70));
  // Each one that arrived was counted (a loaded machine may drop some).
  EXPECT_GT(IoRejectedSenderCount() - rejected, 0u);
  EXPECT_LE(IoRejectedSenderCount() - rejected, static_cast<std::uint32_t>(kFlood));
  const int lines = m_daemon->Log().Count("Udp Datagram Dropped : Master Device 6");
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 3) << "one line a second at most";
}

TEST_F(IoInputTest, AFloodOfBadDatagramsIsLoggedAtMostTenLinesOfEachKindASecond) {
  struct Flood {
    const char* name;
    std::vector<std::uint8_t> datagram;
    const char* line;
  } floods[] = {
      {"bad id", PatternDatagram(9, 1, 0, 300, 75), "Invalid Master Device Id Received : 9 "},
      {"bad segment byte", PatternDatagram(3, 4, 0, 300, 76),
       "Invalid Udp Datagram Reveived : nTotSegNum = 4, nCurSegIdx = 0 "},
  };
  constexpr int kFlood = 300;
  for (const Flood& f : floods) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kFlood; ++i) ASSERT_TRUE(Send(f.datagram, DeviceIp(3)));
    Settle();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    const int lines = m_daemon->Log().Count(f.line);
    EXPECT_GE(lines, 1) << f.name;
    EXPECT_LE(lines, 10 * (static_cast<int>(seconds.count()) + 1)) << f.name;
  }
  EXPECT_NE(g_masterDevices[3].aInImage[0][0], PatternByte(144, 76));
}

TEST_F(IoInputTest, BoundConnectionsPeerMaySendForItsDevice) {
  // A device whose address is not MASTER_IP plus its id is still heard from
  // the address its bound master connection comes from.
  FakeMasterDevice fake(4, "127.0.0.90");
  ASSERT_TRUE(fake.Connect("127.0.0.1", m_daemon->Setup().portM));
  ASSERT_GE(m_daemon->WaitForConnection(fake), 0);
  m_daemon->RunHeartbeatPass();
  ASSERT_TRUE(IsDeviceActive(4));
  ASSERT_TRUE(Send(PatternDatagram(4, 1, 0, 400, 31), "127.0.0.90"));
  Settle();
  EXPECT_EQ(g_masterDevices[4].aInImage[0][0], PatternByte(144, 31));
  // The same address may not speak for another device.
  ASSERT_TRUE(Send(PatternDatagram(5, 1, 0, 400, 32), "127.0.0.90"));
  Settle();
  EXPECT_NE(g_masterDevices[5].aInImage[0][0], PatternByte(144, 32));
  // Once the connection is gone, its address no longer speaks for the device.
  fake.Disconnect();
  m_daemon->RunHeartbeatPass();
  ASSERT_FALSE(IsDeviceActive(4));
  ASSERT_TRUE(Send(PatternDatagram(4, 1, 0, 400, 33), "127.0.0.90"));
  Settle();
  EXPECT_EQ(g_masterDevices[4].aInImage[0][0], PatternByte(144, 31));
}

TEST_F(IoInputTest, InputReachesTheClientBlockAndTheClientsAcknowledgeComesBack) {
  ASSERT_TRUE(m_daemon->OpenSharedMemory());
  TShmDeviceBlock* blk = GetShmBlock(3);
  ASSERT_NE(blk, nullptr);
  {
    ASSERT_TRUE(plat::IsAcquired(GetShmMutex()->Lock(SHM_MUTEX_WAIT_MS)));
    blk->IoRequest.nAck = 1;  // the client's acknowledge
    GetShmMutex()->Unlock();
  }
  std::vector<std::uint8_t> d = PatternDatagram(3, 1, 0, kIoBodyMax, 41);
  d[2 + kInRequest] = 1;  // request: set a bit
  ASSERT_TRUE(Send(d, DeviceIp(3)));
  Settle();
  TMasterDevice& dev = g_masterDevices[3];
  ASSERT_TRUE(plat::IsAcquired(GetShmMutex()->Lock(SHM_MUTEX_WAIT_MS)));
  EXPECT_EQ(std::memcmp(blk->aInImage, dev.aInImage[0], kIoImageSize), 0);
  EXPECT_EQ(blk->aInImage[0], PatternByte(144, 41));
  EXPECT_EQ(std::memcmp(blk->StatusImage.aData, dev.StatusImage.aData, sizeof dev.StatusImage), 0);
  EXPECT_EQ(std::memcmp(blk->StatsImage.aData, dev.StatsImage.aData, sizeof dev.StatsImage), 0);
  EXPECT_EQ(blk->IoRequest.nRequest, 1);
  EXPECT_EQ(blk->IoRequest.nBitAddr, dev.IoRequest.nBitAddr);
  EXPECT_EQ(blk->IoRequest.nValue, dev.IoRequest.nValue);
  EXPECT_EQ(blk->IoRequest.nAck, 1) << "the acknowledge byte is the client's";
  EXPECT_EQ(dev.IoRequest.nAck, 1) << "and travels back in the record";
  GetShmMutex()->Unlock();
}

TEST_F(IoInputTest, SimulationIgnoresDatagrams) {
  theApp.SetRunMode(RUN_MODE_SIMULATION);
  ASSERT_TRUE(Send(PatternDatagram(6, 1, 0, 300, 51), DeviceIp(6)));
  tavitest::WaitFor([] { return false; }, 300);
  EXPECT_NE(g_masterDevices[6].aInImage[0][0], PatternByte(144, 51));
  theApp.SetRunMode(RUN_MODE_RUNTIME);
}

TEST_F(IoInputTest, DatagramRateCountsTheLastCompleteWindow) {
  TMasterDevice& dev = g_masterDevices[0];
  // The first datagram opens a window; the next ones are counted in it; one
  // sent after the window closes it and publishes the count.
  constexpr int kBurst = 20;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Send(PatternDatagram(0, 1, 0, 150, 1), DeviceIp(0)));
  for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(Send(PatternDatagram(0, 1, 0, 150, 2), DeviceIp(0)));
  Settle();
  const auto burst = std::chrono::steady_clock::now() - start;
  tavitest::WaitFor([] { return false; }, 150);
  ASSERT_TRUE(Send(PatternDatagram(0, 1, 0, 150, 3), DeviceIp(0)));
  Settle();
  const std::uint32_t rate = dev.anDatagramRate[0].load();
  if (burst < std::chrono::milliseconds(60)) {
    EXPECT_EQ(rate, static_cast<std::uint32_t>(kBurst));
  } else {
    EXPECT_GE(rate, 1u);  // a loaded machine spread the burst over windows
    EXPECT_LE(rate, static_cast<std::uint32_t>(kBurst));
  }
  EXPECT_LE(theApp.m_nIoProcUs.load(), static_cast<std::int32_t>(g_maxIoProcUs.load()));
}

TEST_F(IoInputTest, LatchListFollowsTheInputDatagrams) {
  TMasterDevice& dev = g_masterDevices[5];
  constexpr std::uint32_t kByte = 10, kBit = 3;
  const std::uint32_t code = kByte | (kBit << 16);
  {
    std::lock_guard<std::recursive_mutex> guard(dev.aLatchList[0].csLock);
    TDiLatchEntry* e = LatchList_FindOrAdd(&dev.aLatchList[0], 0, code);
    ASSERT_NE(e, nullptr);
    e->Filter = 2;
  }
  // on, on, on (latched), off, on, on, off, on, on, on (latched again).
  const int script[] = {1, 1, 1, 0, 1, 1, 0, 1, 1, 1};
  const std::uint16_t wantCount[] = {0, 0, 1, 1, 1, 1, 1, 1, 1, 2};
  for (std::size_t i = 0; i < std::size(script); ++i) {
    std::vector<std::uint8_t> d = PatternDatagram(5, 1, 0, 150 + 16, 60);
    d[2 + kInImage + kByte] = static_cast<std::uint8_t>(script[i] << kBit);
    ASSERT_TRUE(Send(d, DeviceIp(5)));
    Settle();
    std::lock_guard<std::recursive_mutex> guard(dev.aLatchList[0].csLock);
    const TDiLatchEntry* e = LatchList_FindEntry(&dev.aLatchList[0], 0, code);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->OnCount, wantCount[i]) << "after datagram " << i;
  }
}

}  // namespace
