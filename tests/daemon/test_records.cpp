// Device records: presets of a fresh record, the single-bit request, the
// look-ups by device id and the flags word under concurrent writers.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "daemon/ClientShm.h"
#include "record/MasterDevice.h"

namespace {

class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override { MasterDevices_Construct(); }
  void TearDown() override { MasterDevices_Destroy(); }
};

TEST_F(RecordsTest, FreshRecordsCarryThePresetsInBothHalves) {
  for (int d = 0; d < MAX_MASTER_DEVICES; ++d) {
    const TMasterDevice& dev = g_masterDevices[d];
    SCOPED_TRACE(d);
    EXPECT_EQ(dev.DevId.load(), -1);
    EXPECT_EQ(dev.nDisconnectCount.load(), 0u);
    EXPECT_EQ(dev.nControlMode.load(), 0);
    EXPECT_EQ(dev.apOutPdoDesc[0], nullptr);
    for (int h = 0; h < DSP_HALF_COUNT; ++h) {
      SCOPED_TRACE(h);
      const TDspImage& img = dev.aDspImage[h];
      EXPECT_EQ(img.nInImageSize, 2048);
      EXPECT_EQ(img.nOutImageSize, 2048);
      EXPECT_EQ(img.nModelMarker, 0x7C36);
      EXPECT_EQ(img.CmdIdx, 0);
      EXPECT_EQ(img.SlaveCount, 0);
      // LOST, REFRESH_AL and bit 9 set; ACTIVE, link and bit 6 clear.
      EXPECT_EQ(img.nFlags, 0x20u | 0x80u | 0x200u);
      int nSlavesWithBit12 = 0;
      for (const TSlaveStatusEntry& s : img.aSlaves) nSlavesWithBit12 += s.nStatus == 0x1000u ? 1 : 0;
      EXPECT_EQ(nSlavesWithBit12, 1000);
      for (const TDspAxisEntry& a : img.aAxes) ASSERT_EQ(a.nStatus, 0x1F000000u);
      for (int e = 0; e < 16; ++e) EXPECT_EQ(img.aClientEntries[e].nPreset, e < 8 ? 50000u : 100000u) << e;
      EXPECT_EQ(dev.aLatchList[h].DspIdx, h);
      EXPECT_EQ(dev.aLatchList[h].pImage, &img);
    }
  }
}

// The single-bit request on a 2048-byte image followed by guard bytes: no
// request may write outside the image.
TEST_F(RecordsTest, SingleBitRequestStaysInsideTheOutputImage) {
  struct Case {
    std::uint32_t nByte;
    std::uint32_t nBitNo;
    std::uint32_t nValue;
    std::uint8_t before;
    int nChangedByte;  // -1: nothing may change
    std::uint8_t after;
  };
  const Case cases[] = {
      {0, 0, 1, 0x00, 0, 0x01},      {5, 7, 1, 0x00, 5, 0x80},     {5, 7, 0, 0xFF, 5, 0x7F},
      {2047, 3, 1, 0x00, 2047, 0x08}, {2047, 8, 1, 0x00, -1, 0},   {100, 31, 1, 0x00, -1, 0},
      {100, 33, 1, 0x00, 100, 0x02},  // bit numbers are taken modulo 32
      {2048, 0, 1, 0x00, -1, 0},     {4000, 1, 1, 0x00, -1, 0},    {16383, 7, 1, 0x00, -1, 0},
      {16383, 7, 0, 0xFF, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "byte " << c.nByte << " bit " << c.nBitNo << " value " << c.nValue);
    std::vector<std::uint8_t> buf(PDO_IMAGE_SIZE + 16384, c.before);
    const std::vector<std::uint8_t> orig = buf;
    ApplyIoBitRequest(buf.data(), (c.nBitNo << 16) | c.nByte, c.nValue);
    for (std::size_t i = 0; i < buf.size(); ++i) {
      const std::uint8_t want = static_cast<int>(i) == c.nChangedByte ? c.after : orig[i];
      ASSERT_EQ(buf[i], want) << "at byte " << i;
    }
  }
}

TEST_F(RecordsTest, LookUpsRefuseIdsOutsideTheEightDevices) {
  for (int id : {-1, 8, 255, -100000}) {
    int nErr = 0;
    EXPECT_EQ(GetDspImage(id, &nErr), nullptr) << id;
    EXPECT_EQ(nErr, ERR_NO_DSP_IMAGE) << id;
    EXPECT_FALSE(IsDeviceActive(id)) << id;
    EXPECT_EQ(GetShmBlock(id), nullptr) << id;
  }
  // No shared memory exists yet: no block for a valid id either.
  for (int id = 0; id < MAX_MASTER_DEVICES; ++id) EXPECT_EQ(GetShmBlock(id), nullptr) << id;

  int nErr = 1;
  ASSERT_EQ(GetDspImage(3, &nErr), &g_masterDevices[3].aDspImage[g_curDspIdx]);
  EXPECT_EQ(nErr, 0);
  DspFlags_Set(g_masterDevices[3].aDspImage[0], DSPF_ACTIVE);
  DspFlags_Set(g_masterDevices[6].aDspImage[1], DSPF_ACTIVE);  // the other half does not count
  EXPECT_TRUE(IsDeviceActive(3));
  EXPECT_FALSE(IsDeviceActive(6));
  EXPECT_EQ(CountActiveDevices(), 1);
}

TEST(RecordsLifetime, NoImageBeforeTheRecordsAreBuilt) {
  ASSERT_FALSE(MasterDevices_IsConstructed());
  EXPECT_EQ(GetDspImage(0), nullptr);
  EXPECT_FALSE(IsDeviceActive(0));
  EXPECT_EQ(CountActiveDevices(), 0);
}

// Several threads change their own bits of one flags word at once (as the
// heartbeat, the SharedMemoryThread and the MainTaskThread do): no change of
// one may undo another's.
TEST_F(RecordsTest, FlagChangesFromSeveralThreadsAreNotLost) {
  TDspImage& img = g_masterDevices[0].aDspImage[0];
  const std::uint32_t bits[] = {DSPF_ACTIVE, DSPF_LOST, DSPF_REFRESH_AL, DSPF_ATTACHED, 1u << 20, 1u << 31};
  std::vector<std::thread> threads;
  for (std::uint32_t bit : bits) {
    threads.emplace_back([&img, bit] {
      for (int i = 0; i < 20000; ++i) {
        DspFlags_Set(img, bit);
        DspFlags_Clear(img, bit);
      }
      DspFlags_Set(img, bit);
    });
  }
  threads.emplace_back([&img] {
    for (int i = 0; i < 20000; ++i) DspFlags_SetLink(img, static_cast<std::uint32_t>(i & 1));
    DspFlags_SetLink(img, 1);
  });
  for (std::thread& t : threads) t.join();
  std::uint32_t want = DSPF_CLIENT_BIT9 | DSPF_LINK_UP;
  for (std::uint32_t bit : bits) want |= bit;
  EXPECT_EQ(DspFlags_Load(img), want);
}

TEST_F(RecordsTest, ResetFreesTheInitialisationTablesOfBothHalves) {
  TMasterDevice& dev = g_masterDevices[2];
  for (int h = 0; h < DSP_HALF_COUNT; ++h) {
    dev.anOutPdoCount[h] = 3;
    dev.apOutPdoDesc[h] = new TOutPdoDescriptor[3]();
    dev.apOutPdoDesc[h][1].aEntries[2].pUserValue = new std::uint8_t[16]();
  }
  ResetMasterDevice(&dev);  // the leak checker sees what is not freed
  for (int h = 0; h < DSP_HALF_COUNT; ++h) {
    EXPECT_EQ(dev.apOutPdoDesc[h], nullptr);
    EXPECT_EQ(dev.anOutPdoCount[h], 0u);
  }
}

}  // namespace
