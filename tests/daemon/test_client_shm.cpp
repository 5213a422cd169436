// The client shared memory against the real mapping and mutex (per-test
// object prefix): the start-up image, region ownership, the lost hand-over,
// clients that hold or die holding the mutex, hostile counts, and shut-down.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon/ClientShm.h"
#include "daemon/TaviBoxEcatDaemon.h"
#include "platform/name_policy.h"
#include "record/MasterDevice.h"
#include "support/test_client.h"
#include "support/test_env.h"

namespace {

// The external layout of the client shared memory.
namespace layout = tavitest::shm;

using tavitest::ShmClient;
using tavitest::RunInChild;

class ClientShmTest : public ::testing::Test {
 protected:
  void SetUp() override { MasterDevices_Construct(); }
  void TearDown() override {
    m_shm.Close();
    App_Destroy();
    MasterDevices_Destroy();
  }
  TDspImage& Rec(int n) { return g_masterDevices[n].aDspImage[g_curDspIdx]; }

  tavitest::IsolatedEnv m_env;
  CClientShm m_shm;
};

// Each check of the child process reports where it failed.
#define PEER_CHECK(cond, ...)                                        \
  do {                                                               \
    if (!(cond)) {                                                   \
      std::fprintf(stderr, "peer check failed: %s: ", #cond);        \
      std::fprintf(stderr, __VA_ARGS__);                             \
      std::fprintf(stderr, "\n");                                    \
      ++nBad;                                                        \
    }                                                                \
  } while (0)

TEST_F(ClientShmTest, SecondProcessFindsTheStartUpImageInAllEightBlocks) {
  ASSERT_EQ(m_shm.Open(g_masterDevices), SHM_OK);
  const int rc = RunInChild([] {
    ShmClient peer;
    bool bCreated = true;
    if (!peer.Open(&bCreated) || bCreated) return 2;
    if (!peer.Lock()) return 3;
    int nBad = 0;
    for (int b = 0; b < 8; ++b) {
      PEER_CHECK(peer.U16(b, layout::kMarker) == 0x7C36, "block %d", b);
      PEER_CHECK(peer.U16(b, layout::kInSize) == 2048, "block %d", b);
      PEER_CHECK(peer.U16(b, layout::kOutSize) == 2048, "block %d", b);
      // LOST, REFRESH_AL, bit 9 and ATTACHED; not ACTIVE, no link, not bit 6.
      PEER_CHECK(peer.U32(b, layout::kFlags) == 0x42A0u, "block %d flags %#x", b, peer.U32(b, layout::kFlags));
      for (int k = 0; k < 1000; ++k) {
        PEER_CHECK(peer.U32(b, layout::kSlaves + 44u * k) == 0x1000u, "block %d slave %d", b, k);
      }
      for (int a = 0; a < 64; ++a) {
        PEER_CHECK(peer.U32(b, layout::kAxes + 24u * a) == 0x1F000000u, "block %d axis %d", b, a);
      }
      for (int e = 0; e < 16; ++e) {
        PEER_CHECK(peer.U32(b, layout::kClientEntries + 84u * e + 4) == (e < 8 ? 50000u : 100000u),
                   "block %d entry %d", b, e);
      }
    }
    peer.Unlock();
    return nBad == 0 ? 0 : 10;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(ClientShmTest, MappingOfAClientThatStartedFirstIsKeptAndItsImagesOverwritten) {
  ShmClient client;
  bool bCreated = false;
  ASSERT_TRUE(client.Open(&bCreated));
  ASSERT_TRUE(bCreated);
  for (int b = 0; b < 8; ++b) std::memset(client.At(b, 0), 0x5A, layout::kBlockSize);

  ASSERT_EQ(m_shm.Open(g_masterDevices), SHM_OK);
  ASSERT_TRUE(client.Lock());
  for (int b = 0; b < 8; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(std::memcmp(client.At(b, 0), &Rec(b), sizeof(TDspImage)), 0);
    EXPECT_NE(client.U32(b, layout::kFlags) & DSPF_ATTACHED, 0u);
    const std::vector<std::uint8_t> kept(2048, 0x5A);
    EXPECT_EQ(std::memcmp(client.At(b, layout::kInImage), kept.data(), 2048), 0);
    EXPECT_EQ(std::memcmp(client.At(b, layout::kOutImage), kept.data(), 2048), 0);
  }
  client.Unlock();
}

TEST_F(ClientShmTest, MappingOfAnotherSizeIsRefusedAndLeftAlone) {
  for (std::size_t nSize : {layout::kMappingSize - 1, layout::kMappingSize + 4096, std::size_t{4096}}) {
    SCOPED_TRACE(nSize);
    plat::SharedMemory other;
    ASSERT_EQ(other.Open(plat::ShmObjectName(SHM_MAPPING_NAME), nSize), 0);
    std::memset(other.Data(), 0x3C, nSize);
    EXPECT_EQ(m_shm.Open(g_masterDevices), SHM_ERR_MAPPING);
    EXPECT_FALSE(m_shm.IsOpen());
    EXPECT_EQ(m_shm.Block(0), nullptr);
    EXPECT_EQ(m_shm.Sync(0, 0), SHM_ERR_NO_VIEW);
    const auto* p = static_cast<const std::uint8_t*>(other.Data());
    EXPECT_EQ(p[0], 0x3C);
    EXPECT_EQ(p[nSize - 1], 0x3C);
  }
}

// A client process writes every byte of block 0 (its own regions and the
// daemon's); the record holds other bytes everywhere. One copy later each
// region holds its owner's bytes on both sides.
class RegionOwnershipTest : public ClientShmTest, public ::testing::WithParamInterface<int> {};

constexpr std::uint8_t kRecByte = 0x0F;
constexpr std::uint8_t kShmByte = 0xF0;
constexpr std::uint32_t kRecWord = 0x0F0F0F0Fu;
constexpr std::uint32_t kShmWord = 0xF0F0F0F0u;

void FillRecord(TMasterDevice& dev) {
  std::memset(&dev.aDspImage[0], kRecByte, sizeof(TDspImage));
  dev.aDspImage[0].SlaveCount = 3;
  std::memset(dev.aInImage[0], 0x21, 2048);
  std::memset(dev.aOutImage[0], 0x61, 2048);
  std::memset(&dev.StatusImage, 0x31, sizeof dev.StatusImage);
  std::memset(&dev.StatsImage, 0x41, sizeof dev.StatsImage);
  dev.IoRequest = {1, 0x51, {0, 0}, (1u << 16) | 10u, 1u};  // set bit 1 of output byte 10
}

void ExpectRegion(const TDspRegion& r, const std::uint8_t* pRec, const std::uint8_t* pShm) {
  SCOPED_TRACE(testing::Message() << r.szName << " at " << r.nOffset);
  const std::uint8_t recWant = r.owner == TRegionOwner::Client ? kShmByte : kRecByte;
  const std::uint8_t shmWant = r.owner == TRegionOwner::Daemon ? kRecByte : kShmByte;
  // The configuration words hold SlaveCount 3 in both (daemon-owned).
  for (std::uint32_t i = r.nOffset; i < r.nOffset + r.nSize; ++i) {
    if (i == 8 || i == 9) continue;
    ASSERT_EQ(pRec[i], recWant) << "record byte " << i;
    ASSERT_EQ(pShm[i], shmWant) << "block byte " << i;
  }
}

void ExpectSlaves(const TDspImage& rec, const TDspImage& shm) {
  for (int k = 0; k < 1000; ++k) {
    SCOPED_TRACE(k);
    const TSlaveStatusEntry& r = rec.aSlaves[k];
    const TSlaveStatusEntry& s = shm.aSlaves[k];
    if (k >= 3) {  // beyond SlaveCount neither side is touched
      ASSERT_EQ(r.nStatus, kRecWord);
      ASSERT_EQ(s.nStatus, kShmWord);
      continue;
    }
    // record: bits 14-15 from the client; block: bits 0-2, 4-11, 16-31 from the record.
    EXPECT_EQ(r.nStatus, 0x0F0FCF0Fu);
    EXPECT_EQ(s.nStatus, 0x0F0FFF07u);  // bits 3, 12, 13 stay as the client had them
    EXPECT_EQ(r.nClientWord1, kShmWord);
    EXPECT_EQ(r.nNameWord, kShmWord);
    for (int u = 0; u < 8; ++u) EXPECT_EQ(r.aUnitWords[u], 0x70F0F0F0u) << u;  // bit 31 stays
    for (int u = 0; u < 8; ++u) EXPECT_EQ(s.aUnitWords[u], kShmWord) << u;
  }
}

TEST_P(RegionOwnershipTest, EachRegionEndsWithItsOwnersBytes) {
  const int nMode = GetParam();
  ASSERT_EQ(m_shm.Open(g_masterDevices), SHM_OK);
  TMasterDevice& dev = g_masterDevices[0];
  FillRecord(dev);
  ASSERT_EQ(RunInChild([] {
              ShmClient peer;
              if (!peer.Open() || !peer.Lock()) return 2;
              std::memset(peer.At(0, 0), kShmByte, layout::kBlockSize);
              peer.Unlock();
              return 0;
            }),
            0);

  ASSERT_EQ(m_shm.Sync(0, nMode), SHM_OK);

  const TShmDeviceBlock& blk = *m_shm.Block(0);
  const auto* pRec = reinterpret_cast<const std::uint8_t*>(&dev.aDspImage[0]);
  const auto* pShm = reinterpret_cast<const std::uint8_t*>(&blk.DspImage);
  for (const TDspRegion& r : kDspRegions) {
    if (r.owner != TRegionOwner::PerField) ExpectRegion(r, pRec, pShm);
  }
  ExpectSlaves(dev.aDspImage[0], blk.DspImage);
  // Flags: bits 4, 6, 8, 9 from the client; 0-3, 7, 14-31 from the record;
  // 10-13 stay on each side; the client's lost bit stays (the record has none).
  EXPECT_EQ(dev.aDspImage[0].nFlags, 0x0F0F0C5Fu);
  EXPECT_EQ(blk.DspImage.nFlags, 0x0F0F307Fu);

  const std::vector<std::uint8_t> shmBytes(2048, kShmByte);
  if (nMode == 1) {  // SIMULATION: inputs and status to the client, outputs and the request exchanged
    EXPECT_EQ(blk.aInImage[0], 0x21);
    EXPECT_EQ(blk.aInImage[2047], 0x21);
    EXPECT_EQ(blk.StatusImage.aData[1107], 0x31);
    EXPECT_EQ(blk.StatsImage.aData[1839], 0x41);
    EXPECT_EQ(blk.IoRequest.nRequest, 1);
    EXPECT_EQ(blk.IoRequest.nBitAddr, (1u << 16) | 10u);
    EXPECT_EQ(blk.IoRequest.nValue, 1u);
    EXPECT_EQ(blk.IoRequest.nAck, kShmByte);
    EXPECT_EQ(dev.IoRequest.nAck, kShmByte);
    EXPECT_EQ(blk.aOutImage[10], kShmByte | 0x02);
    EXPECT_EQ(std::memcmp(dev.aOutImage[0], blk.aOutImage, 2048), 0);
  } else {  // RUNTIME: those travel with the datagrams, not here
    EXPECT_EQ(std::memcmp(blk.aInImage, shmBytes.data(), 2048), 0);
    EXPECT_EQ(std::memcmp(blk.aOutImage, shmBytes.data(), 2048), 0);
    EXPECT_EQ(blk.StatusImage.aData[0], kShmByte);
    EXPECT_EQ(blk.StatsImage.aData[0], kShmByte);
    EXPECT_EQ(blk.IoRequest.nRequest, kShmByte);
    EXPECT_EQ(dev.IoRequest.nAck, 0x51);
    EXPECT_EQ(dev.aOutImage[0][0], 0x61);
  }
}

std::string RunModeName(const ::testing::TestParamInfo<int>& p) { return p.param == 1 ? "Simulation" : "Runtime"; }
INSTANTIATE_TEST_SUITE_P(RunModes, RegionOwnershipTest, ::testing::Values(0, 1), RunModeName);

// Each loss of the device reaches the client once; losses that come while the
// client has not cleared the previous one merge with it.
TEST_F(ClientShmTest, LostEventIsHandedToTheClientOnce) {
  enum Action { kNone, kClientClears, kDeviceLost, kDeviceLostTwice };
  struct Step {
    Action action;
    bool bShmLost;
    bool bRecLost;
  };
  const Step steps[] = {
      {kNone, true, true},          // the start-up copy carries the record's bit; not yet handed over
      {kClientClears, true, false}, // the client cleared the copy: the record's loss is handed over
      {kNone, true, false},
      {kClientClears, false, false},
      {kDeviceLostTwice, true, false},  // two losses, one set bit
      {kNone, true, false},
      {kDeviceLost, true, true},        // waits until the client has cleared the bit
      {kClientClears, true, false},
      {kClientClears, false, false},
      {kNone, false, false},
  };
  ShmClient client;
  ASSERT_TRUE(client.Open());
  ASSERT_EQ(m_shm.Open(g_masterDevices), SHM_OK);
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    if (s.action == kClientClears) {
      ASSERT_TRUE(client.Lock());
      client.SetU32(4, layout::kFlags, client.U32(4, layout::kFlags) & ~DSPF_LOST);
      client.Unlock();
    }
    if (s.action == kDeviceLost || s.action == kDeviceLostTwice) DspFlags_Set(Rec(4), DSPF_LOST);
    if (s.action == kDeviceLostTwice) DspFlags_Set(Rec(4), DSPF_LOST);
    ASSERT_EQ(m_shm.Sync(4, 0), SHM_OK);
    EXPECT_EQ((client.U32(4, layout::kFlags) & DSPF_LOST) != 0, s.bShmLost);
    EXPECT_EQ((DspFlags_Load(Rec(4)) & DSPF_LOST) != 0, s.bRecLost);
  }
}

TEST_F(ClientShmTest, ClientThatDiedHoldingTheMutexDoesNotStopTheCopies) {
  ASSERT_EQ(m_shm.Open(g_masterDevices), SHM_OK);
  ASSERT_EQ(RunInChild([] {
              ShmClient peer;
              if (!peer.Open() || !peer.Lock()) return 2;
              return 0;  // ends with the mutex held
            }),
            0);
  for (std::uint32_t nCycle : {1234u, 5678u}) {
    Rec(1).CycleTimeUs = nCycle;
    ASSERT_EQ(m_shm.Sync(1, 0), SHM_OK);
    EXPECT_EQ(m_shm.Block(1)->DspImage.CycleTimeUs, nCycle);
  }
}

TEST_F(ClientShmTest, CopyIsSkippedWhileALiveClientHoldsTheMutex) {
  ShmClient client;
  ASSERT_TRUE(client.Open());
  ASSERT_EQ(m_shm.Open(g_masterDevices), SHM_OK);
  std::mutex m;
  std::condition_variable cv;
  bool bHeld = false;
  bool bRelease = false;
  std::thread holder([&] {
    ASSERT_TRUE(client.Lock());
    {
      std::lock_guard<std::mutex> g(m);
      bHeld = true;
    }
    cv.notify_all();
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return bRelease; });
    client.Unlock();
  });
  {
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return bHeld; });
  }
  Rec(2).CycleTimeUs = 777;
  EXPECT_EQ(m_shm.Sync(2, 0), SHM_ERR_BUSY);
  EXPECT_EQ(m_shm.Block(2)->DspImage.CycleTimeUs, 0u);
  {
    std::lock_guard<std::mutex> g(m);
    bRelease = true;
  }
  cv.notify_all();
  holder.join();
  EXPECT_EQ(m_shm.Sync(2, 0), SHM_OK);
  EXPECT_EQ(m_shm.Block(2)->DspImage.CycleTimeUs, 777u);
}

// Counts and offsets that come from clients never reach outside their tables:
// the other seven blocks, and the record's own tables, stay as they were.
TEST_F(ClientShmTest, HostileCountsAndOffsetsStayInsideDeviceZero) {
  struct Case {
    const char* szName;
    int nMode;
    std::uint16_t nSlaveCount;
    std::uint32_t nBitAddr;
  };
  const Case cases[] = {
      {"slave count 65535", 0, 65535, 0},
      {"slave count 65535, simulation", 1, 65535, 0},
      {"slave count 1001", 0, 1001, 0},
      {"bit request at byte 2048", 1, 0, (7u << 16) | 2048u},
      {"bit request at byte 16383", 1, 0, (7u << 16) | 16383u},
  };
  ShmClient client;
  ASSERT_TRUE(client.Open());
  ASSERT_EQ(m_shm.Open(g_masterDevices), SHM_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    ASSERT_TRUE(client.Lock());
    for (int b = 0; b < 8; ++b) std::memset(client.At(b, 0), 0x00, layout::kBlockSize);
    std::memset(client.At(0, layout::kSlaves), 0xEE, 44000);
    client.Unlock();
    const std::vector<std::uint8_t> others(client.At(1, 0), client.At(8, 0));
    const std::vector<std::uint8_t> block0Tail(client.At(0, layout::kStatus), client.At(1, 0));
    TMasterDevice& dev = g_masterDevices[0];
    for (TSlaveStatusEntry& s : dev.aDspImage[0].aSlaves) std::memset(&s, 0xFF, sizeof s);
    std::memset(dev.aDspImage[0].aAuxTable0, 0x77, sizeof dev.aDspImage[0].aAuxTable0);
    dev.aDspImage[0].SlaveCount = c.nSlaveCount;
    dev.IoRequest = {static_cast<std::uint8_t>(c.nBitAddr != 0 ? 1 : 0), 0, {0, 0}, c.nBitAddr, 1};

    ASSERT_EQ(m_shm.Sync(0, c.nMode), SHM_OK);

    EXPECT_TRUE(std::equal(others.begin(), others.end(), client.At(1, 0))) << "blocks 1 to 7 changed";
    if (c.nMode == 0) {
      EXPECT_TRUE(std::equal(block0Tail.begin(), block0Tail.end(), client.At(0, layout::kStatus)));
    }
    for (std::uint8_t v : std::vector<std::uint8_t>(client.At(0, layout::kOutImage), client.At(0, layout::kStatus))) {
      ASSERT_EQ(v, 0) << "output image changed";
    }
    std::uint8_t aux[2048];
    std::memset(aux, 0x77, sizeof aux);
    EXPECT_EQ(std::memcmp(dev.aDspImage[0].aAuxTable0, aux, sizeof aux), 0) << "record's table after the slaves";
    EXPECT_EQ(dev.aDspImage[1].aSlaves[0].nStatus, 0x1000u) << "the record's other half";
  }
}

TEST_F(ClientShmTest, CloseClearsTheAttachedBitInEveryRecordAndBlock) {
  ShmClient client;
  ASSERT_TRUE(client.Open());
  ASSERT_EQ(m_shm.Open(g_masterDevices), SHM_OK);
  ASSERT_TRUE(m_shm.StartThread([] { return 0; }, "127.0.0.1"));
  for (int b = 0; b < 8; ++b) ASSERT_NE(client.U32(b, layout::kFlags) & DSPF_ATTACHED, 0u) << b;
  EXPECT_TRUE(m_shm.Close());
  EXPECT_FALSE(m_shm.IsOpen());
  EXPECT_FALSE(m_shm.IsThreadRunning());
  for (int b = 0; b < 8; ++b) {
    EXPECT_EQ(client.U32(b, layout::kFlags) & DSPF_ATTACHED, 0u) << b;
    EXPECT_EQ(DspFlags_Load(Rec(b)) & DSPF_ATTACHED, 0u) << b;
    EXPECT_NE(client.U32(b, layout::kFlags) & DSPF_LOST, 0u) << "other bits stay " << b;
  }
}

// A client that keeps the mutex through the whole shut-down: every copy of
// the SharedMemoryThread then waits its 1000 ms, yet the thread sees the stop
// between two devices and ends within the shut-down's wait, so the view is
// unmapped; the attached bits, which cannot wait for the mutex for ever, are
// cleared in every block all the same.
TEST_F(ClientShmTest, CloseWhileAClientKeepsTheMutexDetachesEveryBlockAndUnmaps) {
  ShmClient client;
  ASSERT_TRUE(client.Open());
  ASSERT_EQ(m_shm.Open(g_masterDevices), SHM_OK);
  ASSERT_TRUE(m_shm.StartThread([] { return 0; }, "127.0.0.1"));
  std::mutex m;
  std::condition_variable cv;
  bool bHeld = false;
  bool bRelease = false;
  std::thread holder([&] {
    const bool bLocked = client.Lock();
    {
      std::lock_guard<std::mutex> g(m);
      bHeld = true;
    }
    cv.notify_all();
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return bRelease; });
    if (bLocked) client.Unlock();
  });
  {
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return bHeld; });
  }
  // Half a pass of eight waiting copies later: the stop then comes in the
  // middle of a pass, whose remaining copies would outlast the 2000 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  const bool bClosed = m_shm.Close();
  {
    std::lock_guard<std::mutex> g(m);
    bRelease = true;
  }
  cv.notify_all();
  holder.join();

  EXPECT_TRUE(bClosed) << "the SharedMemoryThread outlived the shut-down's wait";
  EXPECT_FALSE(m_shm.HasThread());
  EXPECT_FALSE(m_shm.IsMapped());
  for (int b = 0; b < 8; ++b) {
    EXPECT_EQ(client.U32(b, layout::kFlags) & DSPF_ATTACHED, 0u) << b;
    EXPECT_EQ(DspFlags_Load(Rec(b)) & DSPF_ATTACHED, 0u) << b;
  }
}

// Detached but kept mapped (for a thread of the daemon that runs on): nothing
// is served any more, a block fetched earlier stays writable, and a later
// Close unmaps.
TEST_F(ClientShmTest, CloseKeepingViewStopsServingButKeepsTheMapping) {
  ShmClient client;
  ASSERT_TRUE(client.Open());
  ASSERT_EQ(m_shm.Open(g_masterDevices), SHM_OK);
  ASSERT_TRUE(m_shm.StartThread([] { return 0; }, "127.0.0.1"));
  TShmDeviceBlock* pEarly = m_shm.Block(5);
  ASSERT_NE(pEarly, nullptr);

  EXPECT_TRUE(m_shm.CloseKeepingView());
  EXPECT_FALSE(m_shm.IsOpen());
  EXPECT_FALSE(m_shm.HasThread());
  EXPECT_TRUE(m_shm.IsMapped());
  EXPECT_EQ(m_shm.Block(5), nullptr);
  EXPECT_EQ(m_shm.Sync(5, 0), SHM_ERR_NO_VIEW);
  EXPECT_EQ(m_shm.Open(g_masterDevices), SHM_ERR_MAPPING) << "a kept view is not served again";
  for (int b = 0; b < 8; ++b) EXPECT_EQ(client.U32(b, layout::kFlags) & DSPF_ATTACHED, 0u) << b;
  pEarly->DspImage.aSlaveRxErrors[7] = 0x4242;
  EXPECT_EQ(client.U16(5, 62608 + 2 * 7), 0x4242);

  EXPECT_TRUE(m_shm.Close());
  EXPECT_FALSE(m_shm.IsMapped());
  EXPECT_EQ(m_shm.Open(g_masterDevices), SHM_OK);
}

using tavitest::WaitFor;

// How long a test waits for the thread (a loaded machine may delay it).
constexpr int kWaitMs = 10000;

TEST_F(ClientShmTest, ThreadKeepsBlocksInStepAndPacesOutputsOfActiveDevices) {
  App_Construct();  // the datagrams go out through the application's (closed) UDP socket
  ShmClient client;
  ASSERT_TRUE(client.Open());
  ASSERT_EQ(m_shm.Open(g_masterDevices), SHM_OK);
  DspFlags_Set(Rec(2), DSPF_ACTIVE);
  g_masterDevices[2].IoRequest.nBitAddr = (4u << 16) | 100u;
  g_masterDevices[2].IoRequest.nValue = 1;
  ASSERT_TRUE(client.Lock());
  for (int b : {2, 3}) {
    std::memset(client.At(b, layout::kOutImage), 0x01, 2048);
    client.At(b, layout::kIoRequest)[0] = 1;  // request pending: the bit is applied before each output copy
  }
  client.SetU32(5, layout::kAxes, 0xABCDEF01u);
  client.Unlock();
  Rec(6).CycleTimeUs = 4321;
  ASSERT_TRUE(m_shm.StartThread([] { return 0; }, "127.0.0.1"));

  // The records are read under the mutex, through the daemon's own handle of
  // it, as the SharedMemoryThread writes them.
  auto underMutex = [&](auto read) {
    const bool bLocked = plat::IsAcquired(m_shm.Mutex().Lock(SHM_MUTEX_WAIT_MS));
    const bool b = read();
    if (bLocked) m_shm.Mutex().Unlock();
    return b;
  };
  EXPECT_TRUE(WaitFor([&] { return underMutex([&] { return Rec(5).aAxes[0].nStatus == 0xABCDEF01u; }); }, kWaitMs));
  EXPECT_TRUE(WaitFor([&] { return client.ReadU32Locked(6, 0) == 4321u; }, kWaitMs));
  EXPECT_TRUE(WaitFor([&] { return g_lastIoSendMs[2].load() != 0; }, kWaitMs));
  EXPECT_TRUE(WaitFor(
      [&] {
        return underMutex([] {
          return g_masterDevices[2].aOutImage[0][100] == 0x11 && g_masterDevices[2].aOutImage[0][2047] == 0x01;
        });
      },
      kWaitMs));
  EXPECT_EQ(client.At(2, layout::kOutImage)[100], 0x11);
  EXPECT_TRUE(m_shm.Close());
  // The inactive device got neither an output copy nor a datagram.
  EXPECT_EQ(g_lastIoSendMs[3].load(), 0u);
  EXPECT_EQ(g_masterDevices[3].aOutImage[0][0], 0);
}

TEST(ClientShmAddress, DeviceAddressesAddTheIdToTheLastOctetWithoutWrapping) {
  struct Case {
    const char* szText;
    bool bOk;
    int nAdd;
    const char* szWant;
  };
  const Case cases[] = {
      {"192.168.1.100", true, 6, "192.168.1.106"}, {"127.0.0.1", true, 0, "127.0.0.1"},
      {"10.0.0.250", true, 6, "10.0.0.256"},       {"0.0.0.0", true, 7, "0.0.0.7"},
      {"", false, 1, "0.0.0.1"},                    {"abc", false, 1, "0.0.0.1"},
      {"1.2.3", false, 0, "0.0.0.0"},               {"1.2.3.4.5", false, 0, "0.0.0.0"},
      {"256.1.1.1", false, 0, "0.0.0.0"},           {"1.2.3.4 ", false, 0, "0.0.0.0"},
      {"-1.2.3.4", false, 0, "0.0.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szText);
    int oct[4] = {9, 9, 9, 9};
    EXPECT_EQ(CClientShm::ParseMasterIp(c.szText, oct), c.bOk);
    EXPECT_EQ(CClientShm::FormatDeviceAddress(oct, c.nAdd), c.szWant);
  }
}

}  // namespace
