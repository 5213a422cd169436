// The emulated network after start-up (four default drives), the resizing of
// the slave array and the replacement of the whole configuration.
#include <gtest/gtest.h>

#include "firmware/cmd/FirmwareEmul.h"
#include "firmware/ecat/Cia402.h"
#include "firmware/ecat/FwErrors.h"
#include "firmware/test_net_support.h"

using namespace nettest;

namespace {

// Reads the globals of the emulated network directly after each call and compares them with fixed
// figures. The three fixtures share that state: g_sysConfig holds the counts, while g_slaves,
// g_escdList and the unit and auxiliary arrays must have matching sizes. Start-up fills them with
// the default drives, ResizeSlaveArray carries existing slaves over to a new count, and
// EcatNet_ApplySysConfig swaps in zeroed arrays or leaves the old ones alone. The tests rely on
// NetFixture having set up the default network before each body runs.
class NetStartup : public NetFixture {};

TEST_F(NetStartup, DefaultNetworkHasFourDrivesAndTwoMotionUnits) {
  EXPECT_EQ(EcatNet_GetCycleTimeUs(), 1000u);
  EXPECT_FALSE(g_reconfiguring.load());
  EXPECT_EQ(g_netState.load(), 0);
  ASSERT_EQ(g_sysConfig.SlaveCount, 4);
  ASSERT_EQ(g_sysConfig.OutUnitCount, 1);
  ASSERT_EQ(g_sysConfig.InUnitCount, 1);
  EXPECT_EQ(g_outUnits[0].Type, PDO_UNIT_MOTION);
  EXPECT_EQ(g_outUnits[0].Offset, 0);
  // Four slaves with 9 output bytes each give 36; the 92 input bytes below are likewise 4 x 23.
  EXPECT_EQ(g_outUnits[0].Size, 36);
  EXPECT_EQ(g_inUnits[0].Type, PDO_UNIT_MOTION);
  // This offset is stored without the 10000 bias that the slaves' input areas carry; decoding
  // turns values below 10000 into 0, so both forms point at the start of the image.
  EXPECT_EQ(g_inUnits[0].Offset, 0);
  EXPECT_EQ(g_inUnits[0].Size, 92);
  for (int t = 0; t < NET_AUX_TABLES; ++t) EXPECT_EQ(g_auxTables[t], nullptr);
  ASSERT_EQ(g_escdList.nCount, 4);

  for (std::uint16_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const TSlaveConfig& s = g_slaves[i];
    EXPECT_EQ(s.VendorId, 0x66Fu);
    EXPECT_EQ(Slave_GetKind(s), 1u);
    EXPECT_EQ(s.TypeBits, 0x4110u);
    EXPECT_EQ(s.AutoIncAddr, -static_cast<int>(i));
    EXPECT_EQ(s.StationAddr, i);
    EXPECT_EQ(s.SlaveFlags & 0x7u, 0x7u);
    // Each row is start address, length and control byte. The last two rows carry the process
    // data, so their 9 and 23 bytes must agree with the sizes of the two PdoArea entries below.
    const std::uint16_t sm[4][3] = {{0x1000, 64, 0x26}, {0x1200, 64, 0x22}, {0x1400, 9, 0x64}, {0x1600, 23, 0x20}};
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(s.Sm[k].StartAddr, sm[k][0]);
      EXPECT_EQ(s.Sm[k].Length, sm[k][1]);
      EXPECT_EQ(s.Sm[k].Control, sm[k][2]);
      EXPECT_EQ(s.Sm[k].Enable, 1);
    }
    EXPECT_EQ(s.Sm[4].StartAddr, 0);
    ASSERT_EQ(s.SmPdoAssignCount, 2);
    // Each group is sync manager number, number of PDOs, then the PDO index with its low byte
    // first: 2, 1, 0x00, 0x16 assigns the one PDO 0x1600 to sync manager 2.
    const std::uint8_t assign[] = {2, 1, 0x00, 0x16, 3, 1, 0x00, 0x1A};
    EXPECT_EQ(std::memcmp(s.SmPdoAssign, assign, sizeof(assign)), 0);
    EXPECT_EQ(s.PdoArea[0].ImageOffset, 9u * i);
    EXPECT_EQ(s.PdoArea[0].Size, 9);
    EXPECT_EQ(s.PdoArea[0].SmStartAddr, 0x1400);
    EXPECT_EQ(s.PdoArea[0].Direction, PDO_DIR_OUT);
    // Input areas follow each other without gaps from 10000 on: slave 3 starts at 10069 and ends
    // at 10092, which is byte 92 of the image and so the end of the motion unit.
    EXPECT_EQ(s.PdoArea[1].ImageOffset, 10000u + 23u * i);
    EXPECT_EQ(s.PdoArea[1].Size, 23);
    EXPECT_EQ(s.PdoArea[1].SmStartAddr, 0x1600);
    EXPECT_EQ(s.PdoArea[1].Direction, PDO_DIR_IN);
    EXPECT_EQ(s.PdoArea[2].Valid, 0);
    // PDOs are assigned but no objects are listed yet, so the count is 0; -1 would mean that the
    // slave number is out of range.
    EXPECT_EQ(SlvMap_RxEntryCount(i), 0);
    EXPECT_EQ(SlvMap_TxEntryCount(i), 0);
  }

  // Axes 0..2 lie on slaves 1..3; slave 0 (station address 0) carries none.
  EXPECT_EQ(Servo_IsAxisMapBuilt(), 1);
  EXPECT_EQ(Servo_GetMaxMappedAxis(), 2);
  EXPECT_EQ(Servo_GetSlaveFirstAxis(0), 0xFFFF);
  for (std::uint16_t a = 0; a < SERVO_MAX_AXES; ++a) {
    SCOPED_TRACE(a);
    EXPECT_EQ(Servo_IsAxisMapped(a), a < 3);
    // An unmapped axis reports slave 1023, which cannot be mistaken for a real slave because a
    // configuration holds at most 1000.
    EXPECT_EQ(Servo_GetAxisSlave(a), a < 3 ? a + 1 : 1023);
  }
  std::uint16_t axes[MOT_MAX_AXES];
  ASSERT_EQ(MotAxis_GetActiveAxes(axes), 3u);
  EXPECT_EQ(axes[0], 0);
  EXPECT_EQ(axes[2], 2);
}

TEST_F(NetStartup, AStartUpAfterAReconfigurationRestoresTheDefaults) {
  // Slave count, unit counts, cycle time and the last auxiliary table all differ from the
  // defaults, so each check below fails if EcatNet_Init leaves its value alone.
  ASSERT_EQ(EcatNet_ApplySysConfig(SysConfig(7, 3, 2, 500, {1, 2, 3, 4})), FW_OK);
  g_netState.store(8);
  g_cfgBeginArg.store(9);
  EcatNet_Init();
  EXPECT_EQ(EcatNet_GetCycleTimeUs(), 1000u);
  EXPECT_EQ(g_sysConfig.SlaveCount, 4);
  EXPECT_EQ(g_sysConfig.OutUnitCount, 1);
  EXPECT_EQ(g_sysConfig.AuxTableSize[3], 0);
  EXPECT_EQ(g_auxTables[3], nullptr);
  EXPECT_EQ(g_netState.load(), 0);
  EXPECT_EQ(g_cfgBeginArg.load(), 0);
  EXPECT_EQ(g_escdList.nCount, 4);
  EXPECT_EQ(Servo_GetMaxMappedAxis(), 2);
}

TEST_F(NetStartup, ResizeToTheCurrentCountChangesNothingNotEvenTheFlag) {
  // Comparing the pointer shows that the array was not reallocated, so pointers into it remain
  // usable after a resize to the same count.
  TSlaveConfig* before = g_slaves;
  g_reconfiguring.store(false);
  ASSERT_TRUE(ResizeSlaveArray(4));
  EXPECT_EQ(g_slaves, before);
  EXPECT_FALSE(g_reconfiguring.load());
  // Both flag values are needed: a call that cleared the flag on its way out would pass the first
  // round and fail this one.
  g_reconfiguring.store(true);
  ASSERT_TRUE(ResizeSlaveArray(4));
  EXPECT_TRUE(g_reconfiguring.load());
}

// Growing and shrinking keep the first slaves with their records and mapping
// lists; new slaves are zero with their addresses; the flag is restored.
struct TResizeCase {
  std::uint16_t from;
  std::uint16_t to;
  bool flagBefore;
};

void PrintTo(const TResizeCase& c, std::ostream* os) { *os << c.from << " to " << c.to; }

class NetResize : public NetFixture, public ::testing::WithParamInterface<TResizeCase> {};

TEST_P(NetResize, KeepsTheFirstSlavesAndTheirLists) {
  const TResizeCase c = GetParam();
  ASSERT_TRUE(ResizeSlaveArray(c.from));
  for (std::uint16_t i = 0; i < c.from; ++i) {
    // Station address, vendor, one mapped object and the descriptor's step all depend on i, so a
    // slave copied to the wrong place or given a neighbour's list is noticed.
    TSlaveConfig s = DriveSlave(static_cast<std::uint16_t>(0x100 + i), 1000u + i, i, 4, i, 4, {});
    PutSlave(i, s);
    AddRx(i, MapObj(0x1600, {Entry(0x6040, 16), Entry(static_cast<std::uint16_t>(0x7000 + i), 8)}));
    AddTx(i, MapObj(0x1A00, {Entry(0x6041, 16)}));
    TMultiAxisDesc d{1, static_cast<std::uint16_t>(0x800 + i), 0, 0x1F, 0x10, 4};
    ASSERT_TRUE(SlvMap_SetMultiAxisDesc(&g_escdList, i, &d));
  }
  g_reconfiguring.store(c.flagBefore);
  ASSERT_TRUE(ResizeSlaveArray(c.to));
  EXPECT_EQ(g_reconfiguring.load(), c.flagBefore);
  ASSERT_EQ(g_sysConfig.SlaveCount, c.to);
  ASSERT_EQ(g_escdList.nCount, c.to);
  for (std::uint16_t i = 0; i < c.to; ++i) {
    SCOPED_TRACE(i);
    TMultiAxisDesc d{};
    if (i < c.from) {
      EXPECT_EQ(g_slaves[i].VendorId, 1000u + i);
      EXPECT_EQ(g_slaves[i].StationAddr, 0x100 + i);
      EXPECT_EQ(SlvMap_RxEntryCount(i), 2);
      EXPECT_EQ(SlvMap_RxEntryAt(i, 1), Entry(static_cast<std::uint16_t>(0x7000 + i), 8));
      EXPECT_EQ(SlvMap_TxEntryAt(i, 0), Entry(0x6041, 16));
      ASSERT_TRUE(SlvMap_GetMultiAxisDesc(i, &d));
      EXPECT_EQ(d.nIndexStep, 0x800 + i);
    } else {
      // The whole record is compared bytewise, so a leftover in any field fails. Growing from 4 to
      // 6, slave 5 must hold AutoIncAddr -5, StationAddr 5 and zeros elsewhere.
      TSlaveConfig zero{};
      zero.AutoIncAddr = static_cast<std::int16_t>(-i);
      zero.StationAddr = i;
      EXPECT_EQ(std::memcmp(&g_slaves[i], &zero, sizeof(zero)), 0);
      EXPECT_EQ(SlvMap_RxEntryCount(i), 0);
      EXPECT_EQ(SlvMap_TxEntryCount(i), 0);
      EXPECT_FALSE(SlvMap_GetMultiAxisDesc(i, &d));
    }
  }
  // The first number past the end must be refused. After shrinking from 4 to 2 this is slave 2,
  // which had a list before the resize.
  EXPECT_EQ(SlvMap_RxEntryCount(c.to), -1);
}

INSTANTIATE_TEST_SUITE_P(Cases, NetResize,
                         ::testing::Values(TResizeCase{4, 6, false}, TResizeCase{4, 2, false},
                                           TResizeCase{3, 5, true}, TResizeCase{5, 1, true},
                                           TResizeCase{2, 1000, false}));

// A new system configuration replaces every array with zeroed ones of the new
// sizes; one outside its limits changes nothing.
struct TSysCfgCase {
  // Also becomes the suffix of the test's name, so it must be unique and made of letters and
  // digits only, as GoogleTest requires.
  const char* name;
  TSysConfig cfg;
  std::int32_t expected;
};

// Everything but the cycle time is well within its limits, so a refusal can only come from the
// cycle time.
TSysConfig WithCycle(std::uint32_t us) { return SysConfig(2, 1, 1, us); }

void PrintTo(const TSysCfgCase& c, std::ostream* os) { *os << c.name; }

class NetSysConfig : public NetFixture, public ::testing::WithParamInterface<TSysCfgCase> {};

TEST_P(NetSysConfig, IsStoredOrRefusedWhole) {
  const TSysCfgCase& c = GetParam();
  TSysConfig cfg = c.cfg;
  // The reserved word and the client data have no limits to meet, but must be stored byte for
  // byte; the pattern makes a dropped or cleared field visible in the memcmp below.
  cfg.nReserved = 0xA1B2C3D4u;
  for (std::size_t i = 0; i < sizeof(cfg.aClientData); ++i) cfg.aClientData[i] = static_cast<std::uint8_t>(i * 3);
  const TSysConfig before = g_sysConfig;
  ASSERT_EQ(EcatNet_ApplySysConfig(cfg), c.expected);
  if (c.expected != FW_OK) {
    EXPECT_EQ(std::memcmp(&g_sysConfig, &before, sizeof(before)), 0);
    EXPECT_EQ(g_escdList.nCount, 4);
    // A replaced array would be zeroed, so the default vendor still being here proves that the
    // refusal came before any array was exchanged.
    EXPECT_EQ(g_slaves[1].VendorId, 0x66Fu);
    return;
  }
  EXPECT_EQ(std::memcmp(&g_sysConfig, &cfg, sizeof(cfg)), 0);
  EXPECT_EQ(g_escdList.nCount, cfg.SlaveCount);
  // A count of zero leaves a null pointer rather than an empty allocation, so users of these
  // arrays must go by the count before they dereference.
  EXPECT_EQ(g_slaves == nullptr, cfg.SlaveCount == 0);
  EXPECT_EQ(g_outUnits == nullptr, cfg.OutUnitCount == 0);
  EXPECT_EQ(g_inUnits == nullptr, cfg.InUnitCount == 0);
  for (std::uint16_t i = 0; i < cfg.SlaveCount; ++i) {
    const TSlaveConfig zero{};
    ASSERT_EQ(std::memcmp(&g_slaves[i], &zero, sizeof(zero)), 0) << "slave " << i;
    ASSERT_EQ(SlvMap_RxEntryCount(i), 0);
  }
  for (int t = 0; t < NET_AUX_TABLES; ++t) {
    ASSERT_EQ(g_auxTables[t] == nullptr, cfg.AuxTableSize[t] == 0);
    // The table is a plain byte array of entries times entry size. With a size of 0 the loop does
    // not run, so the null pointer is never read.
    for (std::size_t b = 0; b < cfg.AuxTableSize[t] * NET_AUX_ENTRY_SIZE[t]; ++b) ASSERT_EQ(g_auxTables[t][b], 0);
  }
}

// Limits are inclusive: 100 to 100000 us, 1000 slaves, 16 units per direction and 256 entries per
// auxiliary table. Slaves1000 takes all the count limits at once, and AllZero still needs a valid
// cycle time.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetSysConfig,
    ::testing::Values(TSysCfgCase{"Cycle100", WithCycle(100), FW_OK}, TSysCfgCase{"Cycle100000", WithCycle(100000), FW_OK},
                      TSysCfgCase{"Cycle99", WithCycle(99), ERR_INVALID_PARAM},
                      TSysCfgCase{"Cycle100001", WithCycle(100001), ERR_INVALID_PARAM},
                      TSysCfgCase{"Slaves1000", SysConfig(1000, 16, 16, 1000, {256, 256, 256, 256}), FW_OK},
                      TSysCfgCase{"Slaves1001", SysConfig(1001, 1, 1), ERR_INVALID_PARAM},
                      TSysCfgCase{"OutUnits17", SysConfig(2, 17, 1), ERR_INVALID_PARAM},
                      TSysCfgCase{"InUnits17", SysConfig(2, 1, 17), ERR_INVALID_PARAM},
                      TSysCfgCase{"Aux257", SysConfig(2, 1, 1, 1000, {0, 0, 257, 0}), ERR_INVALID_PARAM},
                      TSysCfgCase{"AllZero", SysConfig(0, 0, 0, 1000), FW_OK}),
    [](const auto& tpi) { return std::string(tpi.param.name); });

}  // namespace
