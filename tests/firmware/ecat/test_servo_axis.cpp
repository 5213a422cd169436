// The axis map: which drive channel each axis lies on, where its process data
// and CiA 402 objects sit in the images, the status-record type, and the
// outputs written when the map is built.
#include <gtest/gtest.h>

#include <string>

#include "firmware/ecat/Cia402.h"
#include "firmware/ecat/FwErrors.h"
#include "firmware/test_net_support.h"

using namespace nettest;

namespace {

// A full CiA 402 drive mapping for channel 0 (offsets within the data):
//   RxPDO 6040h@0 6060h@2 6071h@3 607Ah@5 60FFh@9 60B8h@13 6072h@15 607Fh@17 6080h@21 (25 bytes)
//   TxPDO 603Fh@0 6041h@2 6061h@4 6064h@5 606Ch@9 6077h@13 60B9h@15 60BAh@17 60BBh@21
//         60BCh@25 60BDh@29 60F4h@33 60FDh@37 (41 bytes)
std::vector<std::uint8_t> FullRx(std::uint16_t pdo = 0x1600, std::uint16_t targetPos = 0x607A) {
  return MapObj(pdo, {Entry(0x6040, 16), Entry(0x6060, 8), Entry(0x6071, 16), Entry(targetPos, 32),
                      Entry(0x60FF, 32), Entry(0x60B8, 16), Entry(0x6072, 16), Entry(0x607F, 32),
                      Entry(0x6080, 32)});
}
std::vector<std::uint8_t> FullTx(std::uint16_t pdo = 0x1A00, std::uint16_t actualPos = 0x6064) {
  return MapObj(pdo, {Entry(0x603F, 16), Entry(0x6041, 16), Entry(0x6061, 8), Entry(actualPos, 32),
                      Entry(0x606C, 32), Entry(0x6077, 16), Entry(0x60B9, 16), Entry(0x60BA, 32),
                      Entry(0x60BB, 32), Entry(0x60BC, 32), Entry(0x60BD, 32), Entry(0x60F4, 32),
                      Entry(0x60FD, 32)});
}
// Each offset is the sum of the widths before it in FullRx. 6060h is 8 bits wide, so 6071h lies at
// 2 + 1 = 3 and every later object is unaligned or shifted by that odd byte.
constexpr std::uint8_t kFullOutOfs[OUT_OBJ_SLOTS] = {0, 2, 3, 5, 9, 13, 15, 17, 21};
// Running sum of the FullTx widths in the same way: 6061h at 4 takes one byte, so the actual
// position lies at 5, and the last object, at 37, ends at byte 41.
constexpr std::uint8_t kFullInOfs[IN_OBJ_SLOTS] = {0, 2, 4, 5, 9, 13, 15, 17, 21, 25, 29, 33, 37};

class AxisMap : public NetFixture {
 protected:
  // A fresh configuration of n slaves, one output and one input unit.
  void Network(std::uint16_t n) { ASSERT_EQ(EcatNet_ApplySysConfig(SysConfig(n, 1, 1)), FW_OK); }
  // Asks for every axis number in rising order, so the result is sorted and a comparison with a
  // list catches missing and surplus axes alike.
  std::vector<std::uint16_t> MappedAxes() {
    std::vector<std::uint16_t> v;
    for (std::uint16_t a = 0; a < SERVO_MAX_AXES; ++a) {
      if (Servo_IsAxisMapped(a)) v.push_back(a);
    }
    return v;
  }
};

TEST_F(AxisMap, DefaultNetworkPlacesThreeAxesWithoutObjects) {
  // Bases grow by 9 output and 23 input bytes per drive. Axis 0 starts one step in, not at 0,
  // because axis a lies on slave a + 1 here.
  const std::uint16_t kOutBase[3] = {9, 18, 27};
  const std::uint16_t kInBase[3] = {23, 46, 69};
  for (std::uint16_t a = 0; a < 3; ++a) {
    SCOPED_TRACE(a);
    const TServoAxis& ax = g_servoAxes[a];
    EXPECT_EQ(Servo_GetAxisChannel(a), 0);
    EXPECT_EQ(ax.nOutBase, kOutBase[a]);
    EXPECT_EQ(ax.nInBase, kInBase[a]);
    for (std::uint8_t o : ax.aOutObjOfs) EXPECT_EQ(o, OBJ_UNMAPPED);
    for (std::uint8_t o : ax.aInObjOfs) EXPECT_EQ(o, OBJ_UNMAPPED);
    std::uint16_t size = 0;
    EXPECT_EQ(Servo_GetStatusRecordType(a, &size), 0);
    EXPECT_EQ(size, 24);
    EXPECT_EQ(Servo_GetOpMode(a), OPMODE_CSP);
    EXPECT_DOUBLE_EQ(ax.fPosScale, 1.0);
    EXPECT_EQ(ax.nGapLimit, 10);
    EXPECT_EQ(ax.nMaxTorq, 5000);
    EXPECT_EQ(ax.nMaxSpeed, 5000);
    EXPECT_EQ(ax.nCounterMin, INT32_MIN);
    EXPECT_EQ(ax.nCounterMax, INT32_MAX);
  }
  // ASSERT leaves the test at the first byte that is not zero, so a failure does not print one
  // message for each following byte of the image.
  for (std::uint8_t b : g_outPdoImage) ASSERT_EQ(b, 0) << "no object mapped, nothing written";
  // Two ways to have no index step: 64 is outside the axis range, while 3 is a valid number that
  // no drive of the default network takes.
  EXPECT_EQ(Servo_GetAxisIndexStep(64), -1);
  EXPECT_EQ(Servo_GetAxisIndexStep(3), -1);
  EXPECT_EQ(Servo_GetAxisSlave(64), 1023);
}

// Which axes a network gives: one row per network.
struct TPlacementCase {
  // Becomes part of the test name, so it may hold only letters, digits and underscores and must be
  // unique in the table.
  const char* name;
  std::vector<TSlaveConfig> slaves;
  std::vector<std::uint16_t> axes;           // mapped axes
  // Runs parallel to axes and is read with the same index, so both lists must have the same
  // length.
  std::vector<std::uint16_t> axisSlave;      // slave of each mapped axis
  // Highest mapped axis, or -1 when the network gives none.
  std::int16_t maxAxis;
};

// Leaves offsets and sizes of both data areas at 0, since the placement cases look only at
// station, assignment and kind.
TSlaveConfig Drive(std::uint16_t station, std::vector<TSmAssign> assign, std::uint32_t kind = 1) {
  return DriveSlave(station, 0x66F, 0, 0, 0, 0, assign, kind);
}

// googletest finds this overload through the namespace of the type and prints the case name
// instead of the raw bytes of the struct.
void PrintTo(const TPlacementCase& c, std::ostream* os) { *os << c.name; }

class AxisPlacement : public AxisMap, public ::testing::WithParamInterface<TPlacementCase> {};

TEST_P(AxisPlacement, FollowsStationAddressAndChannels) {
  const TPlacementCase& c = GetParam();
  Network(static_cast<std::uint16_t>(c.slaves.size()));
  // Every slave gets the same two-channel descriptor. With it the table below expects 0x1600 on
  // the first channel, 0x1610 on the second and 0x1620 on neither.
  TMultiAxisDesc twoChannels{1, 0x800, 0, 0x1F, 0x10, 4};
  for (std::uint16_t s = 0; s < c.slaves.size(); ++s) {
    PutSlave(s, c.slaves[s]);
    // The descriptor has to be in place before Servo_BuildAxisMap runs, because the channel of a
    // PDO depends on it.
    ASSERT_TRUE(SlvMap_SetMultiAxisDesc(&g_escdList, s, &twoChannels));
  }
  Servo_BuildAxisMap();
  EXPECT_EQ(MappedAxes(), c.axes);
  for (std::size_t i = 0; i < c.axes.size(); ++i) EXPECT_EQ(Servo_GetAxisSlave(c.axes[i]), c.axisSlave[i]) << i;
  EXPECT_EQ(Servo_GetMaxMappedAxis(), c.maxAxis);
  EXPECT_EQ(Servo_IsAxisMapBuilt(), 1);
}

// One RxPDO and one TxPDO per channel: sync manager 2 carries the outputs, sync manager 3 the
// inputs.
const std::vector<TSmAssign> kTwoCh = {{2, {0x1600, 0x1610}}, {3, {0x1A00, 0x1A10}}};
const std::vector<TSmAssign> kOneCh = {{2, {0x1600}}, {3, {0x1A00}}};

// The first channel of station n is axis n - 1 and the second is axis n. Station 0x1005 gives 4
// and 5. Stations 3 and 2 both claim axis 2, which stays with slave 0. Station 64 gives 63, and
// its second channel would be 64, so it is dropped. Station 10 has 0x1610 but no 0x1600, so it
// gives axis 10 without axis 9. Kinds 0 and 3 give nothing, while kind 2 at station 7 gives axis
// 6.
INSTANTIATE_TEST_SUITE_P(
    Networks, AxisPlacement,
    ::testing::Values(
        TPlacementCase{"TwoChannelDriveAt0x1005", {Drive(0x1005, kTwoCh)}, {4, 5}, {0, 0}, 5},
        TPlacementCase{"LowerSlaveKeepsASharedAxis", {Drive(3, kOneCh), Drive(2, kTwoCh)}, {1, 2}, {1, 0}, 2},
        TPlacementCase{"KindZeroAndThreeGiveNoAxis", {Drive(5, kOneCh, 0), Drive(6, kOneCh, 3), Drive(7, kOneCh, 2)},
                       {6}, {2}, 6},
        TPlacementCase{"StationZeroGivesNoAxis", {Drive(0x300, kTwoCh), Drive(0, kOneCh)}, {}, {}, -1},
        TPlacementCase{"SecondChannelBeyondAxis63IsSkipped", {Drive(64, kTwoCh)}, {63}, {0}, 63},
        TPlacementCase{"PdoOutsideTheChannelRangeIsSkipped", {Drive(10, {{2, {0x1620, 0x1610}}})}, {10}, {0}, 10},
        TPlacementCase{"NoAssignmentNoAxis", {Drive(9, {})}, {}, {}, -1}),
    [](const auto& tpi) { return std::string(tpi.param.name); });

TEST_F(AxisMap, ObjectOffsetsAndInitialOutputs) {
  Network(1);
  // The areas start at output byte 100 and input byte 300, so each object is expected at its base
  // plus its offset from the tables above; the target position, for instance, at 100 + 5 = 105.
  PutSlave(0, DriveSlave(1, 0x66F, 100, 25, 300, 41, kOneCh));
  AddRx(0, FullRx());
  AddTx(0, FullTx());
  // The cached values must be set before the build, which copies them into the output image.
  g_servoAxes[0].nTargTorq = -123;
  g_servoAxes[0].nMaxTorq = 777;
  g_servoAxes[0].nMaxSpeed = 123456;
  Servo_BuildAxisMap();
  const TServoAxis& ax = g_servoAxes[0];
  EXPECT_EQ(ax.nOutBase, 100);
  EXPECT_EQ(ax.nInBase, 300);
  EXPECT_EQ(std::memcmp(ax.aOutObjOfs, kFullOutOfs, sizeof(kFullOutOfs)), 0);
  EXPECT_EQ(std::memcmp(ax.aInObjOfs, kFullInOfs, sizeof(kFullInOfs)), 0);
  // The full mapping carries 60BBh to 60BDh, which call for the largest record type.
  EXPECT_EQ(Servo_GetStatusRecordType(0), 3);

  // Outputs written by the map: controlword 6, the cached mode, target 0 and the caches.
  EXPECT_EQ(ReadLe<std::uint16_t>(g_outPdoImage + 100), 6);
  // Mode 8 is cyclic synchronous position in CiA 402, the mode an axis has when nobody has set
  // another.
  EXPECT_EQ(static_cast<std::int8_t>(g_outPdoImage[102]), 8);
  EXPECT_EQ(ReadLe<std::int16_t>(g_outPdoImage + 103), -123);
  EXPECT_EQ(ReadLe<std::int32_t>(g_outPdoImage + 105), 0);
  EXPECT_EQ(ReadLe<std::uint16_t>(g_outPdoImage + 115), 777);
  EXPECT_EQ(ReadLe<std::uint32_t>(g_outPdoImage + 121), 123456u);
  EXPECT_EQ(ReadLe<std::uint32_t>(g_outPdoImage + 109), 0u) << "target velocity is not written";
}

TEST_F(AxisMap, Vendor106UsesItsOwnPositionObjects) {
  Network(2);
  // Both drives get the same PDO mapping below, so the vendor number is the only thing that can
  // make their slots differ. The second drive's areas follow directly on the first one's 25 and 41
  // bytes.
  PutSlave(0, DriveSlave(1, 106, 0, 25, 0, 41, kOneCh));
  PutSlave(1, DriveSlave(2, 0x66F, 25, 25, 41, 41, kOneCh));
  for (std::uint16_t s = 0; s < 2; ++s) {
    AddRx(s, FullRx(0x1600, 0x60C1));
    AddTx(s, FullTx(0x1A00, 0x6063));
  }
  Servo_BuildAxisMap();
  // The replaced entry stands where 607Ah stood in the mapping, so the slot keeps offset 5.
  EXPECT_EQ(g_servoAxes[0].aOutObjOfs[OUT_SLOT_TARGET_POS], 5);
  EXPECT_EQ(g_servoAxes[0].aInObjOfs[IN_SLOT_POS_ACTUAL], 5);
  EXPECT_EQ(g_servoAxes[1].aOutObjOfs[OUT_SLOT_TARGET_POS], OBJ_UNMAPPED) << "60C1h is not 607Ah";
  EXPECT_EQ(g_servoAxes[1].aInObjOfs[IN_SLOT_POS_ACTUAL], OBJ_UNMAPPED);
}

// A drive whose areas are missing or whose objects would reach past the
// image: those objects count as not mapped, so no accessor leaves the image.
TEST_F(AxisMap, ObjectsOutsideTheImageAreNotMapped) {
  Network(3);
  TSlaveConfig noAreas = DriveSlave(1, 0x66F, 0, 0, 0, 0, kOneCh);
  noAreas.PdoArea[0].Valid = 0;
  noAreas.PdoArea[1].Valid = 0;
  PutSlave(0, noAreas);
  PutSlave(1, DriveSlave(2, 0x66F, 2030, 25, 2030, 41, kOneCh));      // data runs past byte 2048
  // In 16 bits a sum from base 0xFFFF would wrap: offset 2 would land on byte 1, inside the image,
  // so this base also tests that the range check does not overflow.
  PutSlave(2, DriveSlave(3, 0x66F, 0xFFFF, 25, 60000, 41, kOneCh));   // areas far beyond the image
  for (std::uint16_t s = 0; s < 3; ++s) {
    AddRx(s, FullRx());
    AddTx(s, FullTx());
  }
  Servo_BuildAxisMap();
  // An unusable area costs an axis its objects but not its place in the map. ASSERT, because the
  // checks below rely on all three axes.
  ASSERT_EQ(MappedAxes(), (std::vector<std::uint16_t>{0, 1, 2}));
  for (std::uint16_t a : {std::uint16_t{0}, std::uint16_t{2}}) {
    SCOPED_TRACE(a);
    EXPECT_EQ(g_servoAxes[a].nOutBase, AXIS_NO_IMAGE_BASE);
    EXPECT_EQ(g_servoAxes[a].nInBase, AXIS_NO_IMAGE_BASE);
    std::int32_t err = 0;
    EXPECT_FALSE(Servo_SetControlWord(a, 1, &err));
    // The code names the object and not the axis, since the axis itself is mapped.
    EXPECT_EQ(err, ERR_OBJ_NOT_MAPPED);
  }
  // Axis 1: base 2030; only the objects ending at or before 2048 stay.
  for (int k = 0; k < OUT_OBJ_SLOTS; ++k) {
    // 6072h ends at 2030 + 15 + 2 = 2047 and stays; 607Fh would end at 2030 + 17 + 4 = 2051 and is
    // dropped, as is 6080h behind it.
    const bool fits = 2030 + kFullOutOfs[k] + g_outObjWidth[k] <= 2048;
    EXPECT_EQ(g_servoAxes[1].aOutObjOfs[k], fits ? kFullOutOfs[k] : OBJ_UNMAPPED) << "out slot " << k;
  }
  for (int k = 0; k < IN_OBJ_SLOTS; ++k) {
    // The same border on the input side: 60B9h ends at 2047 and stays, while 60BAh would end at
    // 2051, so it and all later slots are unmapped.
    const bool fits = 2030 + kFullInOfs[k] + g_inObjWidth[k] <= 2048;
    EXPECT_EQ(g_servoAxes[1].aInObjOfs[k], fits ? kFullInOfs[k] : OBJ_UNMAPPED) << "in slot " << k;
  }
  // The target position takes bytes 2035 to 2038 and can be written, while the maximum motor speed
  // would start at 2047 + 4 = 2051 and is refused.
  EXPECT_TRUE(Servo_SetTargetPosition(1, 5));
  EXPECT_FALSE(Servo_SetMaxMotorSpeed(1, 5));
}

TEST_F(AxisMap, StatusRecordTypeFollowsTheMappedProbeObjects) {
  // One object of a group is enough to select its type, and the highest type wins. The sizes grow
  // by 2 bytes for 6077h, 4 for 60BAh and 12 for the three 32-bit objects 60BBh to 60BDh: 24, 26,
  // 30, 42.
  const struct {
    std::vector<std::uint32_t> tx;
    std::uint8_t type;
    std::uint16_t size;
  } kCases[] = {
      {{Entry(0x6041, 16)}, 0, 24},
      {{Entry(0x6077, 16)}, 1, 26},
      {{Entry(0x6077, 16), Entry(0x60BA, 32)}, 2, 30},
      {{Entry(0x60BA, 32)}, 2, 30},
      {{Entry(0x60BB, 32)}, 3, 42},
      {{Entry(0x60BC, 32)}, 3, 42},
      {{Entry(0x60BD, 32)}, 3, 42},
      {{Entry(0x60F4, 32), Entry(0x60FD, 32)}, 0, 24},  // following error and inputs are not probe data
  };
  for (const auto& c : kCases) {
    // A fresh configuration per case, so that no mapping object of the case before is left to
    // raise the type.
    Network(1);
    PutSlave(0, DriveSlave(1, 0x66F, 0, 8, 0, 64, kOneCh));
    // Four header bytes, then four per entry. The PDO index 0x1A00 is stored low byte first, the
    // count follows, and the fourth byte keeps the zero the vector starts with.
    std::vector<std::uint8_t> obj(PdoMapObj_Size(static_cast<std::uint8_t>(c.tx.size())));
    obj[0] = 0x00;
    obj[1] = 0x1A;
    obj[2] = static_cast<std::uint8_t>(c.tx.size());
    std::memcpy(obj.data() + 4, c.tx.data(), 4 * c.tx.size());
    AddTx(0, obj);
    Servo_BuildAxisMap();
    std::uint16_t size = 0;
    EXPECT_EQ(Servo_GetStatusRecordType(0, &size), c.type) << "case with " << c.tx.size() << " entries";
    EXPECT_EQ(size, c.size);
  }
  std::uint16_t size = 0;
  // An axis number out of range still gets a usable answer: type 0, with the size written as well.
  EXPECT_EQ(Servo_GetStatusRecordType(64, &size), 0);
  EXPECT_EQ(size, 24);
}

TEST_F(AxisMap, RebuildKeepsPositionsAndForgetsOldPlacement) {
  // The reference stays good across the rebuild, because the map is rewritten in the same global
  // array.
  TServoAxis& ax = g_servoAxes[1];
  ax.nActOffset = 4242;
  ax.nActTurns = 3;
  ax.fPosScale = 1000.0;
  Servo_SetOpMode(1, OPMODE_CSV);
  // Slave 2 (axis 1) now sits at station 9: axis 8 instead of axis 1.
  TSlaveConfig s = g_slaves[2];
  s.StationAddr = 9;
  PutSlave(2, s);
  Servo_BuildAxisMap();
  EXPECT_FALSE(Servo_IsAxisMapped(1));
  EXPECT_EQ(ax.nOutBase, AXIS_NO_IMAGE_BASE);
  EXPECT_EQ(ax.nActOffset, 4242);
  EXPECT_EQ(ax.nActTurns, 3);
  EXPECT_DOUBLE_EQ(ax.fPosScale, 1000.0);
  // The mode is read from the flag bits of the axis itself, which a rebuild must carry over even
  // though the axis has lost its drive.
  EXPECT_EQ((ax.nAxisFlags & AXF_MODE_MASK) >> AXF_MODE_SHIFT, OPMODE_CSV);
  EXPECT_TRUE(Servo_IsAxisMapped(8));
  EXPECT_EQ(Servo_GetAxisSlave(8), 2);
  // The data area belongs to the slave and not to the axis number, so axis 8 takes over the output
  // base 18 that axis 1 had.
  EXPECT_EQ(g_servoAxes[8].nOutBase, 18);
  EXPECT_EQ(Servo_GetMaxMappedAxis(), 8);
}

// A slave record whose SM-PDO assignment claims more entries than its 138
// bytes hold: the walk ends at the end of the record.
TEST_F(AxisMap, OverlongPdoAssignmentEndsAtTheRecord) {
  Network(1);
  TSlaveConfig s = DriveSlave(1, 0x66F, 0, 8, 0, 8, {});
  // Both counts lie: 255 assignments here and 255 PDOs in the first of them, so the walk can be
  // stopped only by the size of the record.
  s.SmPdoAssignCount = 255;
  std::memset(s.SmPdoAssign, 0xFF, sizeof(s.SmPdoAssign));
  s.SmPdoAssign[0] = 2;
  s.SmPdoAssign[1] = 255;  // 255 PDOs claimed, 68 fit
  // Two bytes go to the sync manager number and the count, leaving 136 for 68 PDO indices, each
  // 0x1600 stored low byte first.
  for (std::size_t p = 2; p + 1 < sizeof(s.SmPdoAssign); p += 2) {
    s.SmPdoAssign[p] = 0x00;
    s.SmPdoAssign[p + 1] = 0x16;
  }
  PutSlave(0, s);
  Servo_BuildAxisMap();
  // All 68 entries name the same first channel, so station 1 still gives the single axis 0.
  EXPECT_EQ(MappedAxes(), (std::vector<std::uint16_t>{0}));
}

}  // namespace
