// The process images: offset encoding, bounded access, the unit and slave-area
// queries, and the cyclic copies between the emulation and the device record,
// also while a client reconfigures the network under the real 1 ms timer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "firmware/cmd/FirmwareEmul.h"
#include "firmware/ecat/Cia402.h"
#include "firmware/ecat/FwErrors.h"
#include "firmware/test_net_support.h"
#include "platform/periodic_timer.h"

using namespace nettest;

namespace {

TEST(PdoOffsets, InputOffsetsAreBiasedByTenThousand) {
  const struct {
    std::uint16_t stored;
    std::uint16_t decoded;
  } kCases[] = {{10000, 0}, {10023, 23}, {9999, 0}, {0, 0}, {12047, 2047}, {65535, 55535}};
  for (const auto& c : kCases) {
    EXPECT_EQ(Pdo_InUnitOffsetDecode(c.stored), c.decoded) << c.stored;
  }
  EXPECT_EQ(Pdo_InUnitOffsetEncode(23), 10023);
  EXPECT_EQ(Pdo_InUnitOffsetDecode(Pdo_InUnitOffsetEncode(2047)), 2047);
  EXPECT_EQ(Pdo_OutUnitOffsetToImage(1234), 1234);
  EXPECT_EQ(Pdo_OutImageOffsetToUnit(1234), 1234);
}

TEST(PdoImageAccess, CopiesStayInsideTheImage) {
  struct TCase {
    std::uint16_t offset;
    std::uint16_t length;
    bool ok;
  };
  const TCase kCases[] = {{2040, 8, true}, {2040, 9, false}, {2048, 0, true}, {2048, 1, false},
                          {0, 2048, true}, {0, 2049, false}, {65535, 2, false}, {1, 0, true}};
  std::vector<std::uint8_t> src(4096, 0xA5);
  std::vector<std::uint8_t> dst(4096, 0);
  for (const TCase& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.length);
    std::memset(g_outPdoImage, 0, sizeof(g_outPdoImage));
    std::memset(g_inPdoImage, 0, sizeof(g_inPdoImage));
    EXPECT_EQ(Pdo_WriteOutImage(c.offset, c.length, src.data()), c.ok);
    EXPECT_EQ(Pdo_WriteInImage(c.offset, c.length, src.data()), c.ok);
    std::size_t written = 0;
    for (std::uint8_t b : g_outPdoImage) written += b != 0;
    EXPECT_EQ(written, c.ok ? c.length : 0u);
    EXPECT_EQ(Pdo_ReadOutImage(c.offset, c.length, dst.data()), c.ok);
    EXPECT_EQ(Pdo_ReadInImage(c.offset, c.length, dst.data()), c.ok);
  }
  EXPECT_EQ(Pdo_OutImageAddr(0), g_outPdoImage);
  EXPECT_EQ(Pdo_InImageAddr(2047), g_inPdoImage + 2047);
  EXPECT_EQ(Pdo_OutImageAddr(2048), nullptr);
  EXPECT_EQ(Pdo_InImageAddr(60000), nullptr);
}

TEST(FwTick, ElapsedWrapsAround) {
  FwTick_Set(0x10);
  EXPECT_EQ(FwTick_Elapsed(0xFFFFFFF0u), 0x20u);
  EXPECT_EQ(FwTick_Elapsed(0x10), 0u);
  EXPECT_EQ(FwTick_Elapsed(0x4), 0xCu);
  EXPECT_EQ(FwTick_Add(5), 0x15u);
  EXPECT_EQ(FwTick_Get(), 0x15u);
  FwTick_Set(0);
}

class PdoUnits : public NetFixture {
 protected:
  void SetUnits(std::initializer_list<TPdoUnit> outs, std::initializer_list<TPdoUnit> ins) {
    TSysConfig cfg = g_sysConfig;
    cfg.OutUnitCount = static_cast<std::uint8_t>(outs.size());
    cfg.InUnitCount = static_cast<std::uint8_t>(ins.size());
    ASSERT_EQ(EcatNet_ApplySysConfig(cfg), FW_OK);
    std::copy(outs.begin(), outs.end(), g_outUnits);
    std::copy(ins.begin(), ins.end(), g_inUnits);
  }
};

// The cycle's end as the daemon runs it: the status records are staged at
// the end of the tick, then published with the input image.
bool StageAndPublish() {
  PdoImage_StageMotionRecords();
  return PdoImage_PublishInToDevice();
}

constexpr TPdoUnit Unit(std::uint8_t type, std::uint16_t offset, std::uint16_t size) {
  return TPdoUnit{type, {0, 0, 0}, offset, size};
}

TEST_F(PdoUnits, QueriesFollowTableOrder) {
  SetUnits({Unit(1, 100, 20), Unit(4, 40, 10), Unit(4, 300, 8), Unit(2, 0, 4)},
           {Unit(1, 10200, 16), Unit(4, 10050, 92), Unit(4, 10500, 30), Unit(1, 10016, 8)});
  EXPECT_EQ(Pdo_GetOutImageSize(), 308u);
  EXPECT_EQ(Pdo_GetMotionOutOffset(), 300);  // the last motion unit
  EXPECT_EQ(Pdo_GetMotionInOffsetRaw(), 10050);  // the first motion unit
  EXPECT_EQ(Pdo_GetMotionInOffset(), 50);
  EXPECT_EQ(Pdo_GetMotionInSize(), 92);
  EXPECT_EQ(Pdo_GetInImageEnd(), 24u);  // the last unit, whatever its type
  Pdo_SetMotionOutSize(12);
  EXPECT_EQ(g_outUnits[1].Size, 12);
  EXPECT_EQ(g_outUnits[2].Size, 12);
  EXPECT_EQ(g_outUnits[0].Size, 20);
  Pdo_SetMotionInSize(40);
  EXPECT_EQ(g_inUnits[1].Size, 40);
  EXPECT_EQ(g_inUnits[2].Size, 30);

  SetUnits({}, {});
  EXPECT_EQ(Pdo_GetOutImageSize(), 0u);
  EXPECT_EQ(Pdo_GetMotionOutOffset(), 0);
  EXPECT_EQ(Pdo_GetInImageEnd(), 0u);
  EXPECT_EQ(Pdo_GetMotionInOffsetRaw(), 0);
  EXPECT_EQ(Pdo_GetMotionInSize(), 0);
}

TEST_F(PdoUnits, SlaveAreasAreTheFirstValidOfTheirDirection) {
  TSlaveConfig s{};
  s.PdoArea[0] = TPdoArea{77, 4, 0, 0, 0, PDO_DIR_OUT, 0, {}};       // not valid
  s.PdoArea[1] = TPdoArea{10040, 8, 0, 0, 0, PDO_DIR_IN, 1, {}};
  s.PdoArea[2] = TPdoArea{120, 6, 0, 0, 0, PDO_DIR_OUT, 1, {}};
  s.PdoArea[3] = TPdoArea{130, 6, 0, 0, 0, PDO_DIR_OUT, 1, {}};
  PutSlave(2, s);
  EXPECT_EQ(Pdo_GetSlaveRxAreaOffset(2), 120);
  EXPECT_EQ(Pdo_GetSlaveRxImageOffset(2), 120);
  EXPECT_EQ(Pdo_GetSlaveTxAreaOffset(2), 10040);
  EXPECT_EQ(Pdo_GetSlaveTxImageOffset(2), 40);
  PutSlave(3, TSlaveConfig{});
  EXPECT_EQ(Pdo_GetSlaveRxAreaOffset(3), -1);
  EXPECT_EQ(Pdo_GetSlaveRxImageOffset(3), 0xFFFF);
  EXPECT_EQ(Pdo_GetSlaveTxAreaOffset(3), -1);
  EXPECT_GE(Pdo_GetSlaveTxImageOffset(3), EMU_PDO_IMAGE_SIZE);  // beyond the image
  EXPECT_EQ(Pdo_GetSlaveRxAreaOffset(4), -1);
  EXPECT_EQ(Pdo_GetSlaveTxAreaOffset(0xFFFF), -1);
}

TEST_F(PdoUnits, DefaultNetworkCopiesNothingOutAndPublishesTheMotionBlockAtZero) {
  for (int i = 0; i < PDO_IMAGE_SIZE; ++i) DevOutImage()[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::memset(DevInImage(), 0xEE, PDO_IMAGE_SIZE);
  std::memset(g_inPdoImage, 0x33, sizeof(g_inPdoImage));
  const std::vector<std::uint8_t> outBefore(g_outPdoImage, g_outPdoImage + PDO_IMAGE_SIZE);

  EXPECT_TRUE(PdoImage_CopyOutFromDevice());
  EXPECT_EQ(std::memcmp(g_outPdoImage, outBefore.data(), PDO_IMAGE_SIZE), 0) << "the motion unit is not copied";

  EXPECT_TRUE(StageAndPublish());
  EXPECT_EQ(ReadLe<std::uint32_t>(DevInImage()), 0u);  // no emergency stop
  for (int a = 0; a < 3; ++a) {
    const std::uint8_t* rec = DevInImage() + 4 + 24 * a;
    EXPECT_EQ(ReadLe<std::uint16_t>(rec) & 0xFF, 0) << "type 0 record of axis " << a;
  }
  // The header and three 24-byte records, nothing of g_inPdoImage, nothing beyond.
  EXPECT_EQ(DevInImage()[4 + 3 * 24], 0xEE);
  EXPECT_EQ(DevInImage()[PDO_IMAGE_SIZE - 1], 0xEE);
}

TEST_F(PdoUnits, PlainUnitsAreCopiedAsConfigured) {
  SetUnits({Unit(1, 100, 20), Unit(4, 0, 36), Unit(2, 2040, 8), Unit(3, 2041, 8)},
           {Unit(1, 10000, 16), Unit(1, 10016, 8)});
  for (int i = 0; i < PDO_IMAGE_SIZE; ++i) DevOutImage()[i] = static_cast<std::uint8_t>(i + 1);
  for (int i = 0; i < PDO_IMAGE_SIZE; ++i) g_inPdoImage[i] = static_cast<std::uint8_t>(0x80 + i);
  std::memset(DevInImage(), 0, PDO_IMAGE_SIZE);

  EXPECT_TRUE(PdoImage_CopyOutFromDevice());
  for (int i = 0; i < PDO_IMAGE_SIZE; ++i) {
    const bool copied = (i >= 100 && i < 120) || (i >= 2040 && i < 2048);
    ASSERT_EQ(g_outPdoImage[i], copied ? DevOutImage()[i] : 0) << "byte " << i;
  }

  EXPECT_TRUE(StageAndPublish());  // no motion input unit: no block
  for (int i = 0; i < PDO_IMAGE_SIZE; ++i) ASSERT_EQ(DevInImage()[i], i < 24 ? g_inPdoImage[i] : 0) << "byte " << i;

  // The last plain unit in table order decides how far the copy reaches.
  SetUnits({}, {Unit(1, 10016, 8), Unit(1, 10000, 16)});
  std::memset(DevInImage(), 0, PDO_IMAGE_SIZE);
  EXPECT_TRUE(StageAndPublish());
  for (int i = 0; i < 40; ++i) ASSERT_EQ(DevInImage()[i], i < 16 ? g_inPdoImage[i] : 0) << "byte " << i;

  // Units reaching beyond the image are not copied at all.
  SetUnits({}, {Unit(1, 10000, 16), Unit(1, 12040, 9)});
  std::memset(DevInImage(), 0, PDO_IMAGE_SIZE);
  EXPECT_TRUE(StageAndPublish());
  for (int i = 0; i < PDO_IMAGE_SIZE; ++i) ASSERT_EQ(DevInImage()[i], 0) << "byte " << i;
}

TEST_F(PdoUnits, WithoutAMotionUnitNoBlockIsWrittenAndPositionsStand) {
  SetUnits({}, {Unit(1, 10000, 4)});
  // The axes stay mapped (the map is rebuilt only at the end of a configuration).
  g_servoAxes[0].nCurRawPos = 55;
  std::memset(DevInImage(), 0xEE, PDO_IMAGE_SIZE);
  EXPECT_TRUE(StageAndPublish());
  EXPECT_EQ(DevInImage()[4], 0xEE);
  EXPECT_EQ(g_servoAxes[0].nCurRawPos, 55);
  EXPECT_EQ(g_servoAxes[0].nPrevRawPos, 0);
}

// A motion block that does not fit the 2048-byte image: the records that fit
// are written, the rest left out, and every active axis's position is still
// refreshed.
TEST_F(PdoUnits, MotionRecordsBeyondTheImageAreLeftOut) {
  // One drive per axis 0..63, every one with the probe edges mapped (42-byte records).
  constexpr std::uint16_t kSlaves = 64;
  ASSERT_EQ(EcatNet_ApplySysConfig(SysConfig(kSlaves, 0, 1)), FW_OK);
  g_inUnits[0] = Unit(PDO_UNIT_MOTION, 10000 + 100, 2000);
  for (std::uint16_t s = 0; s < kSlaves; ++s) {
    PutSlave(s, DriveSlave(static_cast<std::uint16_t>(s + 1), 0x66F, static_cast<std::uint16_t>(8 * s), 8,
                           static_cast<std::uint16_t>(8 * s), 8, {{2, {0x1600}}, {3, {0x1A00}}}));
    AddRx(s, MapObj(0x1600, {Entry(0x607A, 32)}));
    AddTx(s, MapObj(0x1A00, {Entry(0x60BB, 32)}));
  }
  Servo_BuildAxisMap();
  ASSERT_EQ(MotAxis_BuildActiveAxisList(), 64u);
  for (std::uint16_t a = 0; a < 64; ++a) {
    ASSERT_TRUE(Servo_SetTargetPosition(a, 1000 + a));
  }
  std::memset(DevInImage(), 0xEE, PDO_IMAGE_SIZE);
  EXPECT_TRUE(StageAndPublish());
  // 100 + 4 + 46 x 42 = 2036 bytes fit; the 47th record would end at 2078.
  for (int r = 0; r < 46; ++r) ASSERT_EQ(DevInImage()[104 + 42 * r], 3) << "record " << r;
  EXPECT_EQ(DevInImage()[104 + 42 * 46], 0xEE);
  EXPECT_EQ(ReadLe<std::uint32_t>(DevInImage() + 100), MOTIN_RECORDS_CUT | 46u << 16)
      << "the header says that the records were cut and how many are present";
  for (std::uint16_t a = 0; a < 64; ++a) {
    // No position feedback mapped: the raw position follows the target.
    ASSERT_EQ(g_servoAxes[a].nCurRawPos, 1000 + a) << "axis " << a;
  }
}

// The real 1 ms timer runs the cyclic copies while a client thread replaces
// the configuration over and over; the copies must never read a table that
// is being freed (AddressSanitizer reports any use after free).
TEST_F(PdoUnits, CyclicCopiesSurviveReconfigurationUnderTheRealTimer) {
  std::atomic<std::uint64_t> cycles{0};
  plat::PeriodicTimer timer;
  ASSERT_TRUE(timer.Start(1000, [&] {
    PdoImage_CopyOutFromDevice();
    StageAndPublish();
    cycles.fetch_add(1);
  }));
  std::atomic<bool> stop{false};
  std::thread client([&] {
    for (std::uint16_t round = 0; !stop.load(); ++round) {
      const std::uint16_t n = static_cast<std::uint16_t>(1 + round % 40);
      TSysConfig cfg = SysConfig(n, static_cast<std::uint8_t>(1 + round % 16), static_cast<std::uint8_t>(1 + round % 16));
      if (EcatNet_ApplySysConfig(cfg) != FW_OK) return;
      {
        std::lock_guard<std::recursive_mutex> lock(g_netCfgLock);
        for (int u = 0; u < cfg.OutUnitCount; ++u) g_outUnits[u] = Unit(1, static_cast<std::uint16_t>(64 * u), 64);
        for (int u = 0; u < cfg.InUnitCount; ++u) {
          g_inUnits[u] = Unit(u == 0 ? PDO_UNIT_MOTION : 1, static_cast<std::uint16_t>(10000 + 64 * u), 64);
        }
      }
      ResizeSlaveArray(static_cast<std::uint16_t>(n + 3));
      Servo_BuildAxisMap();
      MotAxis_BuildActiveAxisList();
    }
  });
  ASSERT_TRUE(dspcmdtest::WaitUntil([&] { return cycles.load() >= 300; }, 30000));
  stop.store(true);
  client.join();
  timer.Kill();
  EXPECT_GE(cycles.load(), 300u);
}

}  // namespace
