// Mirroring of device commands into the device record: the effect of each
// command on the image, the bounds of every index a command carries, the
// output-initialisation tables, and (through the daemon's own servers) the
// configuration that reaches the client's shared memory even when the command
// itself is refused.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/ClientShm.h"
#include "daemon/CmdMirror.h"
#include "daemon/TaviBoxEcatDaemon.h"
#include "record/MasterDevice.h"
#include "test_lib_request_peer.h"

namespace {

using tavitest::Bytes;

constexpr int kDev = 2;

DaemonCmdHeader Head(std::uint16_t cmdId, std::uint16_t objIdx = 0, std::uint16_t dataLen = 0) {
  DaemonCmdHeader h{};
  h.CtrlWord = static_cast<std::uint32_t>(objIdx) << 16;
  h.CmdId = cmdId;
  h.DataLen = dataLen;
  return h;
}

Bytes Le32(std::initializer_list<std::uint32_t> words) {
  Bytes v;
  for (std::uint32_t w : words) tavitest::Put32(v, w);
  return v;
}

// A unit word: offset, size, direction, valid.
constexpr std::uint32_t UnitWord(std::uint32_t offset, std::uint32_t size, std::uint32_t dir, bool valid) {
  return offset | (size << 14) | (dir << 28) | (valid ? 0x40000000u : 0u);
}

class MirrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MasterDevices_Construct();
    m_dev = &g_masterDevices[kDev];
  }
  void TearDown() override { MasterDevices_Destroy(); }
  TDspImage& Img(int x = 0) { return m_dev->aDspImage[x]; }
  void Mirror(std::uint16_t cmdId, std::uint16_t objIdx, const Bytes& data, int x = 0) {
    MirrorDspCommand(m_dev, x, Head(cmdId, objIdx, static_cast<std::uint16_t>(data.size())), data.data(), data.size());
  }
  void Answer(std::uint16_t cmdId, std::uint16_t objIdx, const Bytes& data, int x = 0) {
    MirrorDspAnswer(m_dev, x, Head(cmdId, objIdx, static_cast<std::uint16_t>(data.size())), data.data(), data.size());
  }
  Bytes Snapshot() { return relaytest::SnapshotRecords(); }

  TMasterDevice* m_dev = nullptr;
};

// ---- commands whose data is out of range or too short change nothing ----

struct NoEffectCase {
  const char* name;
  std::uint16_t cmdId;
  std::uint16_t objIdx;
  Bytes data;
};

// Cases print by name.
void PrintTo(const NoEffectCase& c, std::ostream* os) { *os << c.name; }

class MirrorNoEffectTest : public MirrorTest, public ::testing::WithParamInterface<NoEffectCase> {};

TEST_P(MirrorNoEffectTest, LeavesEveryRecordUnchanged) {
  const NoEffectCase& c = GetParam();
  for (int a = 0; a < DSP_MAX_AXES; ++a) Img().aAxes[a].nStatus |= AXS_ENABLED;
  Img().aGroups[4] = TDspGroupEntry{1, 40, {0, 0}, {}};
  for (int i = 0; i < 32; ++i) Img().aGroups[4].aAxes[i] = static_cast<std::uint8_t>(64 + i);
  const Bytes before = Snapshot();
  Mirror(c.cmdId, c.objIdx, c.data);
  MirrorDspCommand(m_dev, 2, Head(160), Bytes{1}.data(), 1);  // no half 2
  MirrorDspCommand(m_dev, -1, Head(160), Bytes{1}.data(), 1);
  MirrorDspCommand(nullptr, 0, Head(160), Bytes{1}.data(), 1);
  EXPECT_TRUE(before == Snapshot());
}

const NoEffectCase kNoEffectCases[] = {
    {"SysConfigShorterThanItsMirroredFields", 3, 0, Bytes(19, 0x55)},
    {"OutUnit16", 5, 16, Bytes(8, 0x55)},
    {"InUnit65535", 7, 65535, Bytes(8, 0x55)},
    {"OutUnitShortData", 5, 1, Bytes(7, 0x55)},
    {"Slave1000", 9, 1000, Bytes(352, 0x55)},
    {"SlaveShortData", 9, 5, Bytes(15, 0x55)},
    {"AuxEntry256", 11, 0, {0, 0, 0x00, 0x01, 1, 2, 3, 4, 5, 6, 7, 8}},
    {"AuxTable4", 11, 0, {4, 0, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
    {"AuxEntryShortData", 11, 0, {2, 0, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
    {"AxisStart64", 161, 0, {64}},
    {"AxisStartNoData", 161, 0, {}},
    {"DriveModeShortData", 690, 0, {1, 0}},
    {"DriveModeToMode8", 690, 0, {1, 0, 8}},
    {"DriveModeSecondByteSet", 690, 0, {1, 1, 7}},
    {"MultiStartShortMask", 201, 0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {"MapAxesGroup32", 220, 0, Le32({32, 3, 0x00030201})},
    {"MapAxesNegativeGroup", 220, 0, Le32({0xFFFFFFFFu, 3, 0x00030201})},
    {"IxStartGroup32", 231, 0, Le32({32})},
    {"IxStartGroupWithOnlyBadAxes", 231, 0, Le32({4})},
    {"NetStateNotOperational", 20, 0, {4}},
    {"UnknownCommand", 900, 7, Bytes(64, 0x55)},
    {"SlaveCountNoData", 23, 0, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, MirrorNoEffectTest, ::testing::ValuesIn(kNoEffectCases),
                         [](const auto& tp) { return std::string(tp.param.name); });

// ---- configuration words and tables ----

TEST_F(MirrorTest, SystemConfigurationSetsTheConfigurationWordsAsSent) {
  Bytes cfg(76, 0);
  tavitest::Set32(cfg, 4, 2500);
  cfg[8] = 3;                       // out units
  cfg[9] = 17;                      // in units, stored as sent
  tavitest::Set16(cfg, 10, 4000);   // slaves, stored as sent
  for (int t = 0; t < 4; ++t) tavitest::Set16(cfg, 12 + 2 * t, static_cast<std::uint16_t>(100 * (t + 1)));
  Mirror(3, 0, cfg);
  EXPECT_EQ(Img().CycleTimeUs, 2500u);
  EXPECT_EQ(Img().OutUnitCount, 3);
  EXPECT_EQ(Img().InUnitCount, 17);
  EXPECT_EQ(Img().SlaveCount, 4000);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(Img().AuxTableSize[t], 100 * (t + 1));
  EXPECT_EQ(Img(1).CycleTimeUs, 0u) << "the other half is untouched";

  Bytes back(76, 0);
  tavitest::Set32(back, 4, 1000);
  Answer(4, 0xFFFF, back);
  EXPECT_EQ(Img().CycleTimeUs, 1000u);
  EXPECT_EQ(Img().SlaveCount, 0);
}

TEST_F(MirrorTest, UnitsSlavesAndAuxiliaryEntriesTakeTheirObjectIndexes) {
  const Bytes unit = {4, 0, 0, 0, 0x34, 0x12, 8, 0};
  Mirror(5, 15, unit);
  Mirror(7, 0, unit, 1);
  EXPECT_EQ(std::memcmp(&Img().aOutUnits[15], unit.data(), 8), 0);
  EXPECT_EQ(std::memcmp(&Img(1).aInUnits[0], unit.data(), 8), 0);
  const Bytes unit2 = {1, 2, 3, 4, 5, 6, 7, 8};
  Answer(6, 2, unit2);
  Answer(8, 3, unit2);
  EXPECT_EQ(std::memcmp(&Img().aOutUnits[2], unit2.data(), 8), 0);
  EXPECT_EQ(std::memcmp(&Img().aInUnits[3], unit2.data(), 8), 0);

  // Slave 999: kind from bits 8-10 of the uint32 at +12, station from +10;
  // the other status bits stay (bit 12 is preset).
  Bytes slave(352, 0);
  tavitest::Set16(slave, 10, 0xBEEF);
  tavitest::Set32(slave, 12, 0xFFFFFDFFu);  // bits 8-10 = 0b101
  Img().aSlaves[999].nStatus |= 0x0000C0F8u;
  const std::uint32_t kept = Img().aSlaves[999].nStatus & ~(SLVS_KIND_MASK | SLVS_STATION_MASK);
  Mirror(9, 999, slave);
  EXPECT_EQ(Img().aSlaves[999].nStatus, kept | 5u | (0xBEEFu << 16));
  tavitest::Set16(slave, 10, 0x0102);
  Answer(10, 999, slave);
  EXPECT_EQ(Img().aSlaves[999].nStatus >> 16, 0x0102u);

  Bytes aux8 = {1, 0, 255, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  Mirror(11, 0, aux8);
  EXPECT_EQ(std::memcmp(Img().aAuxTable1[255], aux8.data() + 4, 8), 0);
  Bytes aux16 = {3, 0, 7, 0};
  for (int i = 0; i < 16; ++i) aux16.push_back(static_cast<std::uint8_t>(0xA0 + i));
  Answer(12, 0, aux16);
  EXPECT_EQ(std::memcmp(Img().aAuxTable3[7], aux16.data() + 4, 16), 0);

  Answer(22, 0, {0x39, 0x05});
  EXPECT_EQ(Img().SlaveCount, 1337);
}

TEST_F(MirrorTest, AnswersOfOtherCommandsAndOtherHalvesChangeNothing) {
  const Bytes before = Snapshot();
  Answer(5, 1, Bytes(8, 0x77));  // a set command's answer is not mirrored
  Answer(3, 0, Bytes(76, 0x77));
  Answer(6, 16, Bytes(8, 0x77));  // unit 16 does not exist
  Answer(10, 1000, Bytes(352, 0x77));
  MirrorDspAnswer(m_dev, 2, Head(6, 1), Bytes(8, 0x77).data(), 8);
  EXPECT_TRUE(before == Snapshot());
}

// ---- axes and groups ----

TEST_F(MirrorTest, AxisStartsMarkBusyAndTheMotionState) {
  Img().AxisStamp = 0xABCD;
  struct {
    std::uint16_t cmdId;
    Bytes data;
    int axis;
  } const starts[] = {{160, {0}, 0},   {161, {9}, 9},   {162, {17}, 17},
                      {300, {33}, 33}, {788, {50}, 50}, {690, {63, 0, 7}, 63}};
  for (const auto& s : starts) {
    SCOPED_TRACE("CmdId " + std::to_string(s.cmdId));
    Img().aAxes[s.axis].nInStatusOffset = static_cast<std::uint16_t>(100 + 8 * s.axis);
    Mirror(s.cmdId, 0, s.data);
    EXPECT_EQ(Img().aAxes[s.axis].nStatus, AXS_PRESET_MASK | (0xABCDu << 8) | AXS_BUSY);
    std::uint16_t state = 0;
    std::memcpy(&state, &m_dev->aInImage[0][100 + 8 * s.axis + 2], 2);
    EXPECT_EQ(state, MOTION_STATE_STARTING);
  }
  // A motion state that is already set stays; a stop clears only busy.
  Img().aAxes[5].nInStatusOffset = 300;
  m_dev->aInImage[0][302] = 3;
  Mirror(161, 0, {5});
  EXPECT_EQ(m_dev->aInImage[0][302], 3);
  Mirror(166, 0, {5});
  EXPECT_EQ(Img().aAxes[5].nStatus, AXS_PRESET_MASK | (0xABCDu << 8));
  Mirror(161, 0, {9});
  Mirror(789, 0, {9});
  EXPECT_EQ(Img().aAxes[9].nStatus & AXS_BUSY, 0u);
}

TEST_F(MirrorTest, MotionStateOutsideTheInputImageIsNotWritten) {
  const std::uint16_t offsets[] = {2044, 2045, 2046, 2047, 0xFFFF};
  for (std::uint16_t off : offsets) {
    SCOPED_TRACE("offset " + std::to_string(off));
    std::memset(m_dev->aInImage, 0, sizeof(m_dev->aInImage));
    Img().aAxes[1].nInStatusOffset = off;
    Mirror(160, 0, {1});
    EXPECT_NE(Img().aAxes[1].nStatus & AXS_BUSY, 0u);
    const bool fits = off + 4u <= 2048u;
    std::uint16_t state = 0;
    if (fits) std::memcpy(&state, &m_dev->aInImage[0][off + 2], 2);
    EXPECT_EQ(state, fits ? MOTION_STATE_STARTING : 0);
    for (int i = 0; i < PDO_IMAGE_SIZE; ++i) {
      if (fits && (i == off + 2 || i == off + 3)) continue;
      ASSERT_EQ(m_dev->aInImage[0][i], 0) << i;
      ASSERT_EQ(m_dev->aInImage[1][i], 0) << "half 1 byte " << i;
    }
  }
}

TEST_F(MirrorTest, MultiAxisCommandsMarkOnlyEnabledMaskedAxes) {
  for (int a : {0, 31, 32, 63}) Img().aAxes[a].nStatus |= AXS_ENABLED;
  // Mask: axes 0, 1, 32, 63 (axis 1 is not enabled; 31 is enabled, not masked).
  const Bytes mask = Le32({0x00000003u, 0x80000001u});
  Mirror(201, 0, mask);
  auto busy = [&](int a) { return (Img().aAxes[a].nStatus & AXS_BUSY) != 0; };
  EXPECT_TRUE(busy(0));
  EXPECT_FALSE(busy(1));
  EXPECT_FALSE(busy(31));
  EXPECT_TRUE(busy(32));
  EXPECT_TRUE(busy(63));
  Mirror(203, 0, Le32({0x00000001u, 0}));
  EXPECT_FALSE(busy(0));
  EXPECT_TRUE(busy(32));
}

TEST_F(MirrorTest, GroupsAreMappedBoundedAndDriveTheirAxes) {
  for (int a : {2, 3, 5}) Img().aAxes[a].nStatus |= AXS_ENABLED;
  Bytes map = Le32({31, 0xFFFFFF04u});  // count = low byte 4
  for (std::uint8_t a : {2, 3, 4, 5}) map.push_back(a);
  Mirror(220, 0, map);
  const TDspGroupEntry& g = Img().aGroups[31];
  EXPECT_EQ(g.nDefined, 1);
  EXPECT_EQ(g.nAxisCount, 4);
  EXPECT_EQ(Bytes(g.aAxes, g.aAxes + 5), (Bytes{2, 3, 4, 5, 0}));

  for (std::uint16_t start : {230, 233, 238, 244, 245}) {
    SCOPED_TRACE("CmdId " + std::to_string(start));
    Mirror(start, 0, Le32({31}));
    for (int a : {2, 3, 5}) EXPECT_NE(Img().aAxes[a].nStatus & AXS_BUSY, 0u) << a;
    EXPECT_EQ(Img().aAxes[4].nStatus & AXS_BUSY, 0u) << "axis 4 is not enabled";
    Mirror(239, 0, Le32({31}));
    for (int a : {2, 3, 5}) EXPECT_EQ(Img().aAxes[a].nStatus & AXS_BUSY, 0u) << a;
  }

  // A count above 32 is stored as sent but copies at most 32 axis numbers,
  // and never more than arrived.
  Bytes big = Le32({0, 200});
  for (int i = 0; i < 40; ++i) big.push_back(static_cast<std::uint8_t>(i));
  Mirror(220, 0, big);
  EXPECT_EQ(Img().aGroups[0].nAxisCount, 200);
  EXPECT_EQ(Img().aGroups[0].aAxes[31], 31);
  EXPECT_EQ(Img().aGroups[1].nDefined, 0) << "the next group is not overwritten";
  Bytes shortMap = Le32({1, 6});
  shortMap.push_back(9);
  Mirror(220, 0, shortMap);
  EXPECT_EQ(Img().aGroups[1].nAxisCount, 6);
  EXPECT_EQ(Img().aGroups[1].aAxes[0], 9);
  EXPECT_EQ(Img().aGroups[1].aAxes[1], 0);
  // Starting group 0 walks 32 of its 200 entries, all valid axes below 64.
  Mirror(231, 0, Le32({0}));
  EXPECT_NE(Img().aAxes[2].nStatus & AXS_BUSY, 0u);
}

// ---- output-initialisation tables ----

class OutPdoTest : public MirrorTest {
 protected:
  void SetUp() override {
    MirrorTest::SetUp();
    // Slave 0: units 0 (out, 4 bytes at 10) and 3 (out, 2 bytes at 20); unit 1
    // is an input, unit 2 an output without the valid bit. Slave 1: unit 7
    // (out, 8 bytes at 2044, past the image end). Slave 2: none.
    auto& s0 = Img().aSlaves[0].aUnitWords;
    s0[0] = UnitWord(10, 4, 2, true);
    s0[1] = UnitWord(30, 4, 1, true);
    s0[2] = UnitWord(40, 4, 2, false);
    s0[3] = UnitWord(20, 2, 2, true);
    Img().aSlaves[1].aUnitWords[7] = UnitWord(2044, 8, 2, true);
    Img().SlaveCount = 3;
  }
  const TOutPdoDescriptor* Table(int x = 0) { return m_dev->apOutPdoDesc[x]; }
  void SetMode(int slave, int e, std::uint8_t mode, const Bytes& value = {}) {
    TOutPdoInitEntry& entry = m_dev->apOutPdoDesc[0][slave].aEntries[e];
    entry.nInitMode = mode;
    if (!value.empty()) {
      entry.pUserValue = new std::uint8_t[entry.nSize];
      std::memcpy(entry.pUserValue, value.data(), entry.nSize);
    }
  }
};

TEST_F(OutPdoTest, EndOfConfigurationBuildsOneEntryPerValidOutputUnit) {
  Mirror(2, 0, {});
  ASSERT_NE(Table(), nullptr);
  EXPECT_EQ(m_dev->anOutPdoCount[0], 3u);
  EXPECT_EQ(Table()[0].nUnitCount, 2);
  EXPECT_EQ(Table()[0].aEntries[0].nUnit, 0);
  EXPECT_EQ(Table()[0].aEntries[0].nSize, 4);
  EXPECT_EQ(Table()[0].aEntries[1].nUnit, 3);
  EXPECT_EQ(Table()[0].aEntries[1].nSize, 2);
  EXPECT_EQ(Table()[1].nUnitCount, 1);
  EXPECT_EQ(Table()[1].aEntries[0].nUnit, 7);
  EXPECT_EQ(Table()[2].nUnitCount, 0);
  for (int e = 0; e < 2; ++e) {
    EXPECT_EQ(Table()[0].aEntries[e].nInitMode, 0);
    EXPECT_EQ(Table()[0].aEntries[e].pUserValue, nullptr);
  }
  EXPECT_EQ(Table(1), nullptr) << "the other half keeps its own table";
}

TEST_F(OutPdoTest, SlaveCountGrowsTheTableAndAByteSettingRebuildsIt) {
  Mirror(2, 0, {});
  SetMode(0, 0, OUTPDO_INIT_USER, {1, 2, 3, 4});
  Mirror(23, 0, {2, 0});  // lowered: the larger table and its values stay
  EXPECT_EQ(Img().SlaveCount, 2);
  EXPECT_EQ(m_dev->anOutPdoCount[0], 3u);
  EXPECT_NE(Table()[0].aEntries[0].pUserValue, nullptr);
  Mirror(25, 0, Le32({0}));  // a zero byte setting keeps the table
  EXPECT_NE(Table()[0].aEntries[0].pUserValue, nullptr);
  Mirror(23, 0, {5, 0});  // raised: rebuilt, values discarded
  EXPECT_EQ(m_dev->anOutPdoCount[0], 5u);
  EXPECT_EQ(Table()[0].aEntries[0].pUserValue, nullptr);
  SetMode(0, 1, OUTPDO_INIT_ZEROS);
  Mirror(25, 0, Le32({1}));
  EXPECT_EQ(m_dev->anOutPdoCount[0], 5u) << "rebuilt for the stored slave count";
  EXPECT_EQ(Table()[0].aEntries[1].nInitMode, 0);
  // A count beyond the slave table is stored as sent; the table is clamped.
  Mirror(23, 0, {0x10, 0x27});  // 10000
  EXPECT_EQ(Img().SlaveCount, 10000);
  EXPECT_EQ(m_dev->anOutPdoCount[0], 1000u);
  Mirror(23, 0, {0x11, 0x27});  // 10001: the table already holds every slave there is
  EXPECT_EQ(m_dev->anOutPdoCount[0], 1000u);
  Mirror(23, 0, {0, 0});
  EXPECT_EQ(m_dev->anOutPdoCount[0], 1000u);
}

TEST_F(OutPdoTest, GoingOperationalInitialisesOutputsOnlyWhenNotOperationalYet) {
  Mirror(2, 0, {});
  SetMode(0, 0, OUTPDO_INIT_USER, {0xA1, 0xA2, 0xA3, 0xA4});
  SetMode(0, 1, OUTPDO_INIT_ZEROS);
  SetMode(1, 0, OUTPDO_INIT_USER, {1, 2, 3, 4, 5, 6, 7, 8});
  std::memset(m_dev->aOutImage, 0xEE, sizeof(m_dev->aOutImage));

  m_dev->StatusImage.aData[0] = 0x18;  // AL state 8 already
  Mirror(20, 0, {8});
  EXPECT_EQ(m_dev->aOutImage[0][10], 0xEE);

  m_dev->StatusImage.aData[0] = 0x04;
  Mirror(20, 0, {8});
  EXPECT_EQ(Bytes(m_dev->aOutImage[0] + 10, m_dev->aOutImage[0] + 14), (Bytes{0xA1, 0xA2, 0xA3, 0xA4}));
  EXPECT_EQ(Bytes(m_dev->aOutImage[0] + 20, m_dev->aOutImage[0] + 22), (Bytes{0, 0}));
  EXPECT_EQ(m_dev->aOutImage[0][22], 0xEE);
  // Slave 1's unit at 2044 is clamped to the image: 4 of its 8 bytes.
  EXPECT_EQ(Bytes(m_dev->aOutImage[0] + 2044, m_dev->aOutImage[0] + 2048), (Bytes{1, 2, 3, 4}));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(m_dev->aOutImage[1][i], 0xEE) << "half 1 byte " << i;
}

TEST_F(OutPdoTest, InitialisationOfAMissingSlaveOrHalfDoesNothing) {
  Mirror(2, 0, {});
  SetMode(0, 0, OUTPDO_INIT_ZEROS);
  std::memset(m_dev->aOutImage, 0xEE, sizeof(m_dev->aOutImage));
  const Bytes before = Snapshot();
  for (int s : {-1, 3, 1000, 100000}) InitSlaveOutPdo(m_dev, 0, s);
  InitSlaveOutPdo(m_dev, 1, 0);  // no table in half 1
  InitSlaveOutPdo(m_dev, 2, 0);
  InitSlaveOutPdo(nullptr, 0, 0);
  EXPECT_TRUE(before == Snapshot());
  InitSlaveOutPdo(m_dev, 0, 0);
  EXPECT_EQ(m_dev->aOutImage[0][10], 0);
  FreeOutPdoTables(m_dev);
  EXPECT_EQ(Table(), nullptr);
  EXPECT_EQ(m_dev->anOutPdoCount[0], 0u);
}

// ---- through the daemon: what the client sees in its shared memory ----

TEST(MirrorThroughDaemonTest, ConfigurationReachesTheSharedMemoryEvenWhenTheCommandIsRefused) {
  relaytest::Daemon daemon({});
  ASSERT_TRUE(daemon.Start());
  tavitest::ShmClient shm;
  ASSERT_TRUE(shm.Open());
  tavitest::LibClient client;
  ASSERT_TRUE(client.Connect(daemon.LibPort()));

  Bytes cfg(76, 0);
  tavitest::Set32(cfg, 4, 4000);
  cfg[8] = 2;
  cfg[9] = 1;
  tavitest::Set16(cfg, 10, 7);
  tavitest::DspCmd sys{.devId = 5, .cmdId = 3, .data = cfg};
  tavitest::DspCmd unit{.devId = 5, .ctrl = 1u << 16, .cmdId = 5, .data = {4, 0, 0, 0, 0x10, 0, 6, 0}};
  tavitest::DspCmd aux{
      .devId = 5, .cmdId = 11, .data = {2, 0, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
  for (const auto* c : {&sys, &unit, &aux}) {
    auto r = client.CallReply(tavitest::DspRequest(*c));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, -8) << "device 5 is not active";
  }
  // The configuration was synchronised at once; the command number reaches
  // the block with the next pass of the SharedMemoryThread.
  Bytes block = shm.CopyBlock(5);
  EXPECT_EQ(tavitest::Get32(block, 0), 4000u);
  for (int i = 0; i < 1000 && tavitest::Get16(block, 4) != 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    block = shm.CopyBlock(5);
  }
  EXPECT_EQ(tavitest::Get16(block, 8), 7);
  EXPECT_EQ(block[10], 1);
  EXPECT_EQ(block[11], 2);
  EXPECT_EQ(Bytes(block.begin() + 2152 + 8, block.begin() + 2152 + 16), unit.data);
  EXPECT_EQ(Bytes(block.begin() + 50376 + 16 * 9, block.begin() + 50376 + 16 * 10),
            Bytes(aux.data.begin() + 4, aux.data.end()));
  EXPECT_EQ(tavitest::Get16(block, 4), 3) << "three commands numbered";
  const Bytes other = shm.CopyBlock(4);
  EXPECT_EQ(tavitest::Get32(other, 0), 0u) << "another device's block is untouched";
}

// ---- through the daemon: marks and tables against the SharedMemoryThread ----

// The daemon in RUNTIME with its SharedMemoryThread copying every millisecond,
// a client library's connection and its shared memory. Device 5 is not
// active, so every device command is refused (-8) after it was mirrored.
class MirrorWireTest : public ::testing::Test {
 protected:
  static constexpr int kWireDev = 5;
  static constexpr std::size_t kAxisEntry = 24;
  static constexpr std::size_t kSlaveEntry = 44;

  void SetUp() override {
    ASSERT_TRUE(m_daemon.Start());
    ASSERT_TRUE(m_shm.Open());
    ASSERT_TRUE(m_client.Connect(m_daemon.LibPort()));
  }
  std::int32_t Command(std::uint16_t cmdId, const Bytes& data) {
    const auto r = m_client.CallReply(tavitest::DspRequest({.devId = kWireDev, .cmdId = cmdId, .data = data}));
    return r.has_value() ? r->status : 1;
  }
  std::uint32_t BlockAxis(int a) { return m_shm.ReadU32Locked(kWireDev, tavitest::shm::kAxes + kAxisEntry * a); }
  // The record's axis word, read under the shared-memory mutex as the daemon does.
  static std::uint32_t RecordAxis(int a) {
    CShmWriteLock lock;
    return g_masterDevices[kWireDev].aDspImage[0].aAxes[a].nStatus;
  }
  // The client enables axes in its own table and waits for the copy.
  void EnableAxes(std::initializer_list<int> axes) {
    for (int a : axes) {
      const std::size_t at = tavitest::shm::kAxes + kAxisEntry * a;
      m_shm.WriteU32Locked(kWireDev, at, m_shm.ReadU32Locked(kWireDev, at) | AXS_ENABLED);
    }
    for (int a : axes) ASSERT_TRUE(tavitest::WaitFor([a] { return (RecordAxis(a) & AXS_ENABLED) != 0; }));
  }

  relaytest::Daemon m_daemon{{}};
  tavitest::ShmClient m_shm;
  tavitest::LibClient m_client;
};

TEST_F(MirrorWireTest, BusyMarksReachTheClientAndOutliveTheCopies) {
  EnableAxes({3, 40});
  ASSERT_EQ(Command(161, {3}), -8);
  ASSERT_EQ(Command(201, Le32({0, (1u << 8) | (1u << 9)})), -8);  // axes 40 and 41; 41 is not enabled
  // The axis table is the client's: the copy brings the block's over the
  // record's every millisecond, so a mark lives on only when the block has it.
  for (int a : {3, 40}) {
    EXPECT_NE(BlockAxis(a) & AXS_BUSY, 0u) << "axis " << a;
    EXPECT_NE(RecordAxis(a) & AXS_BUSY, 0u) << "axis " << a;
  }
  EXPECT_EQ(BlockAxis(41) & AXS_BUSY, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // dozens of copies
  for (int a : {3, 40}) {
    EXPECT_NE(BlockAxis(a) & AXS_BUSY, 0u) << "axis " << a << " after the copies";
    EXPECT_NE(RecordAxis(a) & AXS_BUSY, 0u) << "axis " << a << " after the copies";
    EXPECT_EQ(BlockAxis(a) & (AXS_ENABLED | AXS_PRESET_MASK), AXS_ENABLED | AXS_PRESET_MASK) << "other bits kept";
  }
  // A stop clears the mark on both sides, and it stays cleared.
  ASSERT_EQ(Command(166, {3}), -8);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(BlockAxis(3) & AXS_BUSY, 0u);
  EXPECT_EQ(RecordAxis(3) & AXS_BUSY, 0u);
  EXPECT_NE(BlockAxis(40) & AXS_BUSY, 0u);
}

// The client rewrites the unit words of two slaves again and again, switching
// in one locked write between two whole configurations: A gives slave 0 one
// output unit and slave 1 two, B the other way round. Every table the end of
// configuration builds meanwhile must come from one of them, never one slave
// from each (which the entries' presence, asked with type 702, would show).
TEST_F(MirrorWireTest, OutputTablesAreBuiltFromWholeCopiesOfTheUnitWords) {
  ASSERT_EQ(Command(23, {2, 0}), -8);  // two slaves, merged by every copy
  auto words = [](int nFirst, int nSecond) {
    Bytes v(2 * kSlaveEntry, 0);
    for (int u = 0; u < nFirst; ++u) tavitest::Set32(v, 12 + 4 * u, UnitWord(100 + 8 * u, 4, 2, true));
    for (int u = 0; u < nSecond; ++u) tavitest::Set32(v, kSlaveEntry + 12 + 4 * u, UnitWord(200 + 8 * u, 4, 2, true));
    return v;
  };
  const Bytes configs[2] = {words(1, 2), words(2, 1)};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      m_shm.WriteLocked(kWireDev, tavitest::shm::kSlaves, configs[i % 2].data(), configs[i % 2].size());
      std::this_thread::yield();
    }
  });
  ASSERT_TRUE(tavitest::WaitFor([] {
    CShmWriteLock lock;
    return (g_masterDevices[kWireDev].aDspImage[0].aSlaves[0].aUnitWords[0] & SLVU_VALID) != 0;
  })) << "the first configuration reaches the record";
  auto hasEntry1 = [&](std::uint32_t slave) {
    const auto r = m_client.CallReply(tavitest::AppRequest(kWireDev, 702, {0, slave, 1}));
    return r.has_value() && r->status == 0;
  };
  constexpr int kRounds = 150;
  int mixed = 0;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(Command(2, {}), -8);
    if (hasEntry1(0) == hasEntry1(1)) ++mixed;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(mixed, 0) << "tables built from the words of two different copies";
}

// While the client holds the mutex, the network going operational neither
// initialises outputs nor copies them: both wait for the mutex and then
// happen at once, from the unit words and the user value the client set.
TEST_F(MirrorWireTest, OutputInitialisationGoesToTheConfiguredOffsetUnderTheMutex) {
  ASSERT_EQ(Command(23, {1, 0}), -8);
  Bytes unit(4, 0);
  tavitest::Set32(unit, 0, UnitWord(300, 4, 2, true));
  m_shm.WriteLocked(kWireDev, tavitest::shm::kSlaves + 12, unit.data(), unit.size());
  ASSERT_TRUE(tavitest::WaitFor([] {
    CShmWriteLock lock;
    return g_masterDevices[kWireDev].aDspImage[0].aSlaves[0].aUnitWords[0] == UnitWord(300, 4, 2, true);
  }));
  ASSERT_EQ(Command(2, {}), -8);
  auto app = [&](std::uint32_t type, std::initializer_list<std::uint32_t> args, const Bytes& value = {}) {
    Bytes request = tavitest::AppRequest(kWireDev, type, args);
    request.insert(request.end(), value.begin(), value.end());
    const auto r = m_client.CallReply(request);
    return r.has_value() ? r->status : 1;
  };
  ASSERT_EQ(app(701, {0, 0, 0, 2}), 0);                             // user value
  constexpr std::uint32_t kValueRef = 0;  // the client's own reference word, not read
  ASSERT_EQ(app(703, {0, 0, 0, 0, 4, kValueRef}, {0xA0, 0xA1, 0xA2, 0xA3}), 0);  // its four bytes
  const std::uint8_t fill[2048] = {};
  m_shm.WriteLocked(kWireDev, tavitest::shm::kOutImage, fill, sizeof fill);

  ASSERT_TRUE(m_shm.Lock());
  ASSERT_TRUE(m_client.SendFrame(tavitest::DspRequest({.devId = kWireDev, .cmdId = 20, .data = {8}})));
  EXPECT_FALSE(m_client.ReadFrame(200).has_value()) << "answered while the client held the mutex";
  m_shm.Unlock();
  const auto reply = m_client.ReadFrame(tavitest::kReplyWaitMs);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(tavitest::ParseReply(*reply).status, -8);
  const Bytes block = m_shm.CopyBlock(kWireDev);
  const auto out = block.begin() + static_cast<std::ptrdiff_t>(tavitest::shm::kOutImage);
  EXPECT_EQ(Bytes(out + 300, out + 304), (Bytes{0xA0, 0xA1, 0xA2, 0xA3}));
  EXPECT_EQ(out[299], 0);
  EXPECT_EQ(out[304], 0);
}

// ---- the mirroring's own copies into the shared memory ----

// The application object with its shared memory open but no
// SharedMemoryThread: a block changes only when the mirroring copies it.
class MirrorSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tavitest::WriteLibCfg("[LIB_TUNES]\nSimulationMode=0\n"));
    MasterDevices_Construct();
    App_Construct();
    ASSERT_EQ(theApp.m_shm.Open(g_masterDevices), SHM_OK);
    ASSERT_FALSE(theApp.m_shm.IsThreadRunning());
    ASSERT_TRUE(m_client.Open());
  }
  void TearDown() override {
    theApp.m_shm.Close();
    App_Destroy();
    MasterDevices_Destroy();
  }
  static void Mirror(TMasterDevice* pDev, int x, bool bAnswer, std::uint16_t cmdId, std::uint16_t objIdx,
                     const Bytes& data) {
    const DaemonCmdHeader h = Head(cmdId, objIdx, static_cast<std::uint16_t>(data.size()));
    if (bAnswer) {
      MirrorDspAnswer(pDev, x, h, data.data(), data.size());
    } else {
      MirrorDspCommand(pDev, x, h, data.data(), data.size());
    }
  }
  Bytes BlockBytes(int n, std::size_t offset, std::size_t len) {
    const Bytes b = m_client.CopyBlock(n);
    const auto first = b.begin() + static_cast<std::ptrdiff_t>(offset);
    return Bytes(first, first + static_cast<std::ptrdiff_t>(len));
  }

  tavitest::IsolatedEnv m_env;
  tavitest::ShmClient m_client;
};

TEST_F(MirrorSyncTest, ConfigurationCommandsReachTheBlockAtOnceTheOthersWithTheNextCopy) {
  constexpr int kSyncDev = 6;
  TMasterDevice* pDev = &g_masterDevices[kSyncDev];
  pDev->DevId = kSyncDev;  // as the request for this id stores it
  pDev->aDspImage[0].SlaveCount = 10;  // slave words are copied for the first SlaveCount slaves
  SyncSharedMemory(kSyncDev);

  Bytes cfg(76, 0);
  tavitest::Set32(cfg, 4, 3000);
  tavitest::Set16(cfg, 10, 10);
  Bytes slave(352, 0);
  tavitest::Set16(slave, 10, 0x4321);
  Bytes group = Le32({3, 2});
  group.insert(group.end(), {5, 6});
  const Bytes eight = {1, 2, 3, 4, 5, 6, 7, 8};
  struct {
    const char* name;
    bool bAnswer;
    std::uint16_t cmdId;
    std::uint16_t objIdx;
    Bytes data;
    std::size_t offset;  // in the block
    Bytes expected;
    bool bAtOnce;
  } const cases[] = {
      {"system configuration", false, 3, 0, cfg, 0, {0xB8, 0x0B, 0, 0, 0, 0, 0, 0, 10, 0}, true},
      {"output unit 2", false, 5, 2, eight, 2152 + 16, eight, true},
      {"input unit 1", false, 7, 1, eight, 2024 + 8, eight, true},
      {"auxiliary entry 5 of table 0", false, 11, 0, {0, 0, 5, 0, 1, 2, 3, 4, 5, 6, 7, 8}, 46280 + 40, eight, true},
      {"slave count", false, 23, 0, {7, 0}, 8, {7, 0}, true},
      {"slave word of slave 4", false, 9, 4, slave, 2280 + 44 * 4 + 2, {0x21, 0x43}, false},
      {"axis group 3", false, 220, 0, group, 60104 + 36 * 3, {1, 2, 0, 0, 5, 6}, false},
      {"system configuration read back", true, 4, 0, Bytes(76, 0), 0, {0, 0, 0, 0}, false},
      {"slave count read back", true, 22, 0, {9, 0}, 8, {9, 0}, false},
      {"output unit read back", true, 6, 3, eight, 2152 + 24, eight, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes before = BlockBytes(kSyncDev, c.offset, c.expected.size());
    ASSERT_NE(before, c.expected) << "the case must change the block";
    Mirror(pDev, 0, c.bAnswer, c.cmdId, c.objIdx, c.data);
    EXPECT_EQ(BlockBytes(kSyncDev, c.offset, c.expected.size()), c.bAtOnce ? c.expected : before);
    SyncSharedMemory(kSyncDev);
    EXPECT_EQ(BlockBytes(kSyncDev, c.offset, c.expected.size()), c.expected) << "after the next copy";
  }
}

TEST_F(MirrorSyncTest, UnboundRecordsAndHalfOneNeverReachABlock) {
  std::vector<Bytes> blocks;
  for (int d = 0; d < MAX_MASTER_DEVICES; ++d) blocks.push_back(m_client.CopyBlock(d));
  Bytes cfg(76, 0);
  tavitest::Set32(cfg, 4, 3000);
  // A record no request has named yet (DevId -1): its image changes, no block does.
  TMasterDevice* pUnbound = &g_masterDevices[2];
  ASSERT_EQ(pUnbound->DevId.load(), -1);
  Mirror(pUnbound, 0, false, 3, 0, cfg);
  EXPECT_EQ(pUnbound->aDspImage[0].CycleTimeUs, 3000u);
  std::memset(pUnbound->aOutImage[0], 0xEE, PDO_IMAGE_SIZE);
  Mirror(pUnbound, 0, false, 20, 0, {8});
  // Half 1 of a bound record: the block mirrors half 0 only, so neither a
  // synchronised configuration command nor the output copy of the network
  // state command may bring half 1 into it.
  TMasterDevice* pBound = &g_masterDevices[5];
  pBound->DevId = 5;
  Mirror(pBound, 1, false, 3, 0, cfg);
  Mirror(pBound, 1, false, 5, 0, Bytes(8, 0x77));
  EXPECT_EQ(pBound->aDspImage[1].CycleTimeUs, 3000u);
  std::memset(pBound->aOutImage[1], 0xEE, PDO_IMAGE_SIZE);
  Mirror(pBound, 1, false, 20, 0, {8});
  for (int d = 0; d < MAX_MASTER_DEVICES; ++d) EXPECT_TRUE(blocks[d] == m_client.CopyBlock(d)) << "block " << d;
}

}  // namespace
