// CiA 402 object access: every accessor over the images at the mapped
// offsets, the error codes of bad axes and unmapped objects, the mode switch,
// the multi-turn actual position and the vendor-specific digital inputs.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "firmware/ecat/Cia402.h"
#include "firmware/ecat/FwErrors.h"
#include "firmware/ecat/ServoPosition.h"
#include "firmware/motion/MotAxis.h"
#include "firmware/test_net_support.h"

using namespace nettest;

namespace {

// Channel-0 mapping with every object of the two tables; offsets within the data:
// out 6040h@0 6060h@2 6071h@3 607Ah@5 60FFh@9 60B8h@13 6072h@15 607Fh@17 6080h@21
// in  603Fh@0 6041h@2 6061h@4 6064h@5 606Ch@9 6077h@13 60B9h@15 60BAh@17
//     60BBh@21 60BCh@25 60BDh@29 60F4h@33 60FDh@37
std::vector<std::uint8_t> FullRx() {
  // Entry order fixes the byte offsets, since each entry starts where the one before it ends:
  // 6060h is a single byte, so 6071h lands at the odd offset 3. The widths add up to 200 bits, the
  // 25 output bytes that SetUp gives the slave. Moving or resizing an entry shifts every later
  // offset used by the tests.
  return MapObj(0x1600, {Entry(0x6040, 16), Entry(0x6060, 8), Entry(0x6071, 16), Entry(0x607A, 32),
                         Entry(0x60FF, 32), Entry(0x60B8, 16), Entry(0x6072, 16), Entry(0x607F, 32),
                         Entry(0x6080, 32)});
}
std::vector<std::uint8_t> FullTx() {
  // Packed in the same way to 328 bits, the 41 input bytes of the slave. The one-byte 6061h puts
  // the objects behind it at odd offsets from 5 onwards.
  return MapObj(0x1A00, {Entry(0x603F, 16), Entry(0x6041, 16), Entry(0x6061, 8), Entry(0x6064, 32),
                         Entry(0x606C, 32), Entry(0x6077, 16), Entry(0x60B9, 16), Entry(0x60BA, 32),
                         Entry(0x60BB, 32), Entry(0x60BC, 32), Entry(0x60BD, 32), Entry(0x60F4, 32),
                         Entry(0x60FD, 32)});
}

// Byte offsets of each slave's output data in the shared image. Axis 0 fills 100 to 124 and axis 1
// starts at 200, so a write that runs over can be told apart from a proper one.
constexpr std::uint16_t kOutBase[2] = {100, 200};
constexpr std::uint16_t kInBase[2] = {300, 400};
constexpr std::uint16_t kAxis = 0;        // fully mapped, vendor 0x66F
constexpr std::uint16_t kBareAxis = 1;    // mapped, but its PDOs carry no object

// Axis 0: slave 0 at station 1, every object mapped. Axis 1: slave 1 at
// station 2 with no mapping objects.
class Cia402 : public NetFixture {
 protected:
  // The network is configured first, then the slaves and their mapping objects are entered, and
  // the axis map is built last from the finished tables. Slave 1 names the same PDOs but gets no
  // AddRx or AddTx, so its axis is mapped while its object lookups fail with ERR_OBJ_NOT_MAPPED
  // instead of ERR_AXIS_NOT_MAPPED.
  void SetUp() override {
    NetFixture::SetUp();
    ASSERT_EQ(EcatNet_ApplySysConfig(SysConfig(2, 1, 1)), FW_OK);
    PutSlave(0, DriveSlave(1, 0x66F, kOutBase[0], 25, kInBase[0], 41, {{2, {0x1600}}, {3, {0x1A00}}}));
    PutSlave(1, DriveSlave(2, 0x66F, kOutBase[1], 25, kInBase[1], 41, {{2, {0x1600}}, {3, {0x1A00}}}));
    AddRx(0, FullRx());
    AddTx(0, FullTx());
    Servo_BuildAxisMap();
    ASSERT_TRUE(Servo_IsAxisMapped(kAxis));
    ASSERT_TRUE(Servo_IsAxisMapped(kBareAxis));
  }
  // Changes only the vendor in a copy of the slave's entry and puts it back. The axis map is not
  // rebuilt, so tests using this rely on the accessors picking up the new vendor at call time.
  static void SetVendor(std::uint16_t slave, std::uint32_t vendor) {
    TSlaveConfig s = g_slaves[slave];
    s.VendorId = vendor;
    PutSlave(slave, s);
  }
  // T must have the width of the mapped object, because sizeof(T) bytes are written: a 16-bit
  // value at offset 4 would also overwrite the first byte of 6064h. A failed assertion here leaves
  // only this helper, and the calling test runs on.
  template <typename T>
  static void PutIn(std::uint16_t ofs, T v) {
    ASSERT_TRUE(Pdo_WriteInImage(static_cast<std::uint16_t>(kInBase[0] + ofs), sizeof(T), &v));
  }
  // Reads the image directly rather than through an accessor, so a setter and getter that share
  // the same wrong offset cannot hide each other's mistake.
  template <typename T>
  static T OutAt(std::uint16_t ofs) {
    return ReadLe<T>(g_outPdoImage + kOutBase[0] + ofs);
  }
  // Stands for one bus cycle: new feedback in 6064h, then one update. Turn counting compares
  // successive cycles, so the order and number of calls matter.
  static void PutActual(std::int32_t raw) {
    PutIn<std::int32_t>(5, raw);
    Servo_UpdateActualPosition(kAxis);
  }
};

// Axis 0 exists in the default network but carries no objects, hence the object error and not the
// axis error. The pulse getter answers from cached state, so it still reports FW_OK.
TEST_F(Cia402, DefaultNetworkHasNoObjectsToReach) {
  EcatNet_Init();  // back to the default network
  std::int32_t err = 0;
  EXPECT_FALSE(Servo_SetTargetPosition(0, 1234, &err));
  EXPECT_EQ(err, ERR_OBJ_NOT_MAPPED);
  Servo_UpdateActualPosition(0, &err);
  EXPECT_EQ(g_servoAxes[0].nCurRawPos, 0);
  EXPECT_EQ(Servo_GetActualPulses(0, true, &err), 0);
  EXPECT_EQ(err, FW_OK);
  EXPECT_FALSE(Servo_GetDriveInPosition(0, &err)) << "vendor 0x66F: 60FDh bit 24, which reads 0";
}

// Every accessor on an axis of 64 or above or an unmapped one: -20250 and
// FALSE or 0, whatever the error variable held before.
TEST_F(Cia402, BadAxesGiveAxisNotMapped) {
  using TCall = std::function<std::int64_t(std::uint16_t, std::int32_t*)>;
  // The wrappers bring all return types to int64, so one comparison with 0 covers FALSE, zero
  // values and, through the explicit test, a null address. Arguments such as bit 3 and mode 8 are
  // acceptable on a mapped axis, which leaves the axis as the reason for the refusal.
  const std::pair<const char*, TCall> kCalls[] = {
      {"SetControlWord", [](std::uint16_t a, std::int32_t* e) { return Servo_SetControlWord(a, 1, e); }},
      {"SetControlWordBit", [](std::uint16_t a, std::int32_t* e) { return Servo_SetControlWordBit(a, 3, true, e); }},
      {"WriteOpMode", [](std::uint16_t a, std::int32_t* e) { return Servo_WriteOpMode(a, 8, e); }},
      {"ReadOpMode", [](std::uint16_t a, std::int32_t* e) { return Servo_ReadOpMode(a, e); }},
      {"SetTargetTorque", [](std::uint16_t a, std::int32_t* e) { return Servo_SetTargetTorque(a, 5, e); }},
      {"GetTargetTorque", [](std::uint16_t a, std::int32_t* e) { return Servo_GetTargetTorque(a, e); }},
      {"SetTargetPosition", [](std::uint16_t a, std::int32_t* e) { return Servo_SetTargetPosition(a, 5, e); }},
      {"GetTargetPosition", [](std::uint16_t a, std::int32_t* e) { return Servo_GetTargetPosition(a, e); }},
      {"GetTargetVelocity", [](std::uint16_t a, std::int32_t* e) { return Servo_GetTargetVelocity(a, e); }},
      {"GetMaxTorque", [](std::uint16_t a, std::int32_t* e) { return Servo_GetMaxTorque(a, e); }},
      {"GetMaxMotorSpeed", [](std::uint16_t a, std::int32_t* e) { return Servo_GetMaxMotorSpeed(a, e); }},
      {"GetMaxProfileVelocity", [](std::uint16_t a, std::int32_t* e) { return Servo_GetMaxProfileVelocity(a, e); }},
      {"GetStatusWord", [](std::uint16_t a, std::int32_t* e) { return Servo_GetStatusWord(a, e); }},
      {"GetStatusWordAddr",
       [](std::uint16_t a, std::int32_t* e) { return Servo_GetStatusWordAddr(a, e) != nullptr ? 1 : 0; }},
      {"GetDigitalInputs", [](std::uint16_t a, std::int32_t* e) { return Servo_GetDigitalInputs(a, e); }},
      {"GetTouchProbeStatus", [](std::uint16_t a, std::int32_t* e) { return Servo_GetTouchProbeStatus(a, nullptr, e); }},
      {"GetTouchProbePos", [](std::uint16_t a, std::int32_t* e) { return Servo_GetTouchProbePos(a, 0, e); }},
      {"GetOpMode", [](std::uint16_t a, std::int32_t* e) { return Servo_GetOpMode(a, e); }},
      {"SetOpMode", [](std::uint16_t a, std::int32_t* e) { return Servo_SetOpMode(a, 9, e); }},
      {"GetActualPulses", [](std::uint16_t a, std::int32_t* e) { return Servo_GetActualPulses(a, false, e); }},
      {"PredictActualPulses", [](std::uint16_t a, std::int32_t* e) { return Servo_PredictActualPulses(a, true, e); }},
      {"GetNegLimitInput", [](std::uint16_t a, std::int32_t* e) { return Servo_GetNegLimitInput(a, e); }},
      {"GetPosLimitInput", [](std::uint16_t a, std::int32_t* e) { return Servo_GetPosLimitInput(a, e); }},
      {"GetHomeInput", [](std::uint16_t a, std::int32_t* e) { return Servo_GetHomeInput(a, e); }},
      {"GetDriveInPosition", [](std::uint16_t a, std::int32_t* e) { return Servo_GetDriveInPosition(a, e); }},
      {"GetInterlockInput", [](std::uint16_t a, std::int32_t* e) { return Servo_GetInterlockInput(a, e); }},
      {"GetProbeInput", [](std::uint16_t a, std::int32_t* e) { return Servo_GetProbeInput(a, 0, e); }},
      {"GetStatusBit12", [](std::uint16_t a, std::int32_t* e) { return Servo_GetStatusBit12(a, e); }},
      {"ReadPosDemand", [](std::uint16_t a, std::int32_t* e) { return Servo_ReadPosDemand(a, e); }},
  };
  // 64 is the first number past the axis range, 5 is within it but has no slave, and 0xFFFF is the
  // largest value the parameter can hold.
  for (std::uint16_t axis : {std::uint16_t{64}, std::uint16_t{5}, std::uint16_t{0xFFFF}}) {
    for (const auto& [name, call] : kCalls) {
      // The odd starting value shows that the code is really written on failure. The second call,
      // with a null pointer, shows that the error variable is optional.
      std::int32_t err = 12345;
      EXPECT_EQ(call(axis, &err), 0) << name << " axis " << axis;
      EXPECT_EQ(err, ERR_AXIS_NOT_MAPPED) << name << " axis " << axis;
      EXPECT_EQ(call(axis, nullptr), 0) << name << " without an error variable";
    }
  }
}

// Each output object lands at its offset in the output image and reads back.
TEST_F(Cia402, OutputObjectsRoundTripAtTheirOffsets) {
  std::int32_t err = 1;
  EXPECT_TRUE(Servo_SetControlWord(kAxis, 0x1234, &err));
  EXPECT_EQ(err, FW_OK);
  EXPECT_EQ(OutAt<std::uint16_t>(0), 0x1234);
  EXPECT_TRUE(Servo_WriteOpMode(kAxis, -3));
  EXPECT_EQ(static_cast<std::int8_t>(OutAt<std::uint8_t>(2)), -3);
  EXPECT_EQ(Servo_ReadOpMode(kAxis), -3);
  // -300 is stored as 0xFED4. Without sign extension the cache would hold 65236.
  EXPECT_TRUE(Servo_SetTargetTorque(kAxis, -300));
  EXPECT_EQ(OutAt<std::int16_t>(3), -300);
  EXPECT_EQ(g_servoAxes[kAxis].nTargTorq, -300) << "sign-extended cache";
  EXPECT_EQ(Servo_GetTargetTorque(kAxis), -300);
  EXPECT_TRUE(Servo_SetTargetPosition(kAxis, -2000000000));
  EXPECT_EQ(OutAt<std::int32_t>(5), -2000000000);
  EXPECT_EQ(Servo_GetTargetPosition(kAxis), -2000000000);
  // 100000 does not fit in 16 bits; a truncated copy would read back as 34464.
  EXPECT_TRUE(Servo_SetTargetVelocity(kAxis, 100000));
  EXPECT_EQ(Servo_GetTargetVelocity(kAxis), 100000) << "all 32 bits of 60FFh";
  EXPECT_EQ(OutAt<std::int32_t>(9), 100000);
  // 40000 lies above the signed 16-bit maximum, so reading 6072h as signed would give -25536. The
  // two limits below do the same for 32 bits, both being larger than 2147483647.
  EXPECT_TRUE(Servo_SetMaxTorque(kAxis, 40000));
  EXPECT_EQ(OutAt<std::uint16_t>(15), 40000);
  EXPECT_EQ(Servo_GetMaxTorque(kAxis), 40000);
  EXPECT_TRUE(Servo_SetMaxProfileVelocity(kAxis, 3000000000u));
  EXPECT_EQ(OutAt<std::uint32_t>(17), 3000000000u);
  EXPECT_EQ(Servo_GetMaxProfileVelocity(kAxis), 3000000000u);
  EXPECT_TRUE(Servo_SetMaxMotorSpeed(kAxis, 4000000000u));
  EXPECT_EQ(OutAt<std::uint32_t>(21), 4000000000u);
  EXPECT_EQ(Servo_GetMaxMotorSpeed(kAxis), 4000000000u);
  // Nothing spilt into the neighbouring axis's data.
  for (int i = 0; i < 25; ++i) ASSERT_EQ(g_outPdoImage[kOutBase[1] + i], 0) << i;
}

// Each object gets its own value, so a reader using a neighbour's offset or the wrong signedness
// returns something visibly different.
TEST_F(Cia402, InputObjectsReadFromTheirOffsets) {
  PutIn<std::uint16_t>(0, 0x8110);
  PutIn<std::uint16_t>(2, 0x1637);
  PutIn<std::int8_t>(4, 9);
  PutIn<std::int32_t>(9, -77777);
  PutIn<std::int16_t>(13, -1500);
  PutIn<std::uint16_t>(15, 0x0707);
  PutIn<std::int32_t>(17, 111);
  PutIn<std::int32_t>(21, 222);
  PutIn<std::int32_t>(25, 333);
  PutIn<std::int32_t>(29, 444);
  PutIn<std::int32_t>(33, 555);  // following error: no reader
  PutIn<std::uint32_t>(37, 0xDEADBEEF);
  EXPECT_EQ(Servo_GetErrorCode(kAxis), 0x8110);
  EXPECT_EQ(Servo_GetStatusWord(kAxis), 0x1637);
  const std::uint8_t* p = Servo_GetStatusWordAddr(kAxis);
  // The address points into the live input image at offset 2, not at a copy of the word.
  ASSERT_EQ(p, g_inPdoImage + kInBase[0] + 2);
  EXPECT_EQ(Servo_GetOpModeDisplay(kAxis), 9);
  EXPECT_EQ(Servo_GetActualVelocity(kAxis), -77777);
  EXPECT_EQ(Servo_GetActualTorque(kAxis), -1500);
  // The status call also hands back the first captured position, from 60BAh, through its second
  // argument.
  std::int32_t rise = 0;
  EXPECT_EQ(Servo_GetTouchProbeStatus(kAxis, &rise), 0x0707);
  EXPECT_EQ(rise, 111);
  // Edge indexes 0 to 3 select 60BAh to 60BDh at offsets 17, 21, 25 and 29. Index 4 is out of
  // range and yields 0.
  const std::int32_t kEdges[4] = {111, 222, 333, 444};
  for (std::uint8_t e = 0; e < 4; ++e) EXPECT_EQ(Servo_GetTouchProbePos(kAxis, e), kEdges[e]) << int{e};
  EXPECT_EQ(Servo_GetTouchProbePos(kAxis, 4), 0);
  EXPECT_EQ(Servo_GetDigitalInputs(kAxis), 0xDEADBEEFu);
  EXPECT_TRUE(Servo_GetStatusBit12(kAxis));  // 0x1637 has bit 12
  PutIn<std::uint16_t>(2, 0x0637);
  EXPECT_FALSE(Servo_GetStatusBit12(kAxis));
  // The statusword still holds 0x0637 with bit 12 clear, so the TRUE expected here comes from the
  // vendor and not from the input data.
  SetVendor(0, 0x0FA00000);
  EXPECT_TRUE(Servo_GetStatusBit12(kAxis));
}

// Shows which getters fall back to a cached value when the object is missing and which return 0,
// and whether each reports it. A caller cannot judge by the value alone: target velocity returns
// 123456 together with ERR_OBJ_NOT_MAPPED.
TEST_F(Cia402, UnmappedObjectsAndTheCachedReadBacks) {
  const std::uint16_t a = kBareAxis;
  std::int32_t err = 0;
  EXPECT_FALSE(Servo_SetTargetTorque(a, 99, &err));
  EXPECT_EQ(err, ERR_OBJ_NOT_MAPPED);
  g_servoAxes[a].nTargTorq = -7;
  g_servoAxes[a].nTargVel = 123456;
  g_servoAxes[a].nMaxTorq = 4321;
  g_servoAxes[a].nMaxSpeed = 7654321;
  EXPECT_EQ(Servo_GetTargetTorque(a, &err), -7);
  EXPECT_EQ(err, FW_OK) << "the target-torque read-back answers its cache without an error";
  EXPECT_EQ(Servo_GetTargetVelocity(a, &err), 123456);
  EXPECT_EQ(err, ERR_OBJ_NOT_MAPPED);
  EXPECT_EQ(Servo_GetMaxTorque(a, &err), 4321);
  EXPECT_EQ(err, ERR_OBJ_NOT_MAPPED);
  EXPECT_EQ(Servo_GetMaxMotorSpeed(a, &err), 7654321u);
  EXPECT_EQ(err, ERR_OBJ_NOT_MAPPED);
  // A nonzero actual position is planted to show that the target getter does not substitute it;
  // the answer is 0 with an error.
  g_servoAxes[a].nCurRawPos = 5;
  EXPECT_EQ(Servo_GetTargetPosition(a, &err), 0);
  EXPECT_EQ(err, ERR_OBJ_NOT_MAPPED);
  EXPECT_EQ(Servo_GetMaxProfileVelocity(a, &err), 0u);
  EXPECT_EQ(err, ERR_OBJ_NOT_MAPPED);
  EXPECT_EQ(Servo_ReadOpMode(a, &err), 0);
  EXPECT_EQ(err, ERR_OBJ_NOT_MAPPED);
  // An unmapped statusword gives a null address, so callers have to test it before reading.
  EXPECT_EQ(Servo_GetStatusWordAddr(a, &err), nullptr);
  EXPECT_EQ(err, ERR_OBJ_NOT_MAPPED);
  // The probe readers give 0 without an error code.
  EXPECT_EQ(Servo_GetTouchProbePos(a, 1, &err), 0);
  // The variable held ERR_OBJ_NOT_MAPPED from the call before, so FW_OK here means the reader
  // wrote it.
  EXPECT_EQ(err, FW_OK);
  EXPECT_EQ(Servo_GetTouchProbeStatus(a, nullptr, &err), 0);
  EXPECT_EQ(err, FW_OK);
  EXPECT_FALSE(Servo_GetStatusBit12(a, &err));
  EXPECT_EQ(err, ERR_OBJ_NOT_MAPPED);
  EXPECT_EQ(Servo_ReadPosDemand(kAxis, &err), 0);
  EXPECT_EQ(err, ERR_OBJ_NOT_MAPPED) << "no object channel to read 6062h through";
}

TEST_F(Cia402, ControlWordBitsChangeOneByte) {
  ASSERT_TRUE(Servo_SetControlWord(kAxis, 0x00F0));
  const struct {
    // The steps build on each other from 0x00F0. Setting bit 8 gives 0x01F0, bit 0 gives 0x01F1
    // and bit 15 gives 0x81F1; clearing bits 4 and 8 leads to 0x80E1. The last two repeat a state
    // already reached, clearing a clear bit and setting a set one, and must change nothing.
    std::uint8_t bit;
    bool set;
    std::uint16_t expected;
  } kSteps[] = {{8, true, 0x01F0}, {0, true, 0x01F1}, {15, true, 0x81F1}, {4, false, 0x81E1},
                {8, false, 0x80E1}, {8, false, 0x80E1}, {7, true, 0x80E1}};
  for (const auto& s : kSteps) {
    ASSERT_TRUE(Servo_SetControlWordBit(kAxis, s.bit, s.set));
    EXPECT_EQ(OutAt<std::uint16_t>(0), s.expected) << "bit " << int{s.bit} << " set " << s.set;
  }
  std::int32_t err = 0;
  // Bit 16 would be bit 0 of the third byte, which belongs to 6060h. That byte already holds 8
  // when the test starts, so a missing range check would turn it into 9.
  EXPECT_FALSE(Servo_SetControlWordBit(kAxis, 16, true, &err));
  EXPECT_EQ(err, ERR_INVALID_ARG);
  EXPECT_EQ(OutAt<std::uint16_t>(0), 0x80E1);
  EXPECT_EQ(OutAt<std::uint8_t>(2), 8) << "the mode byte after the controlword is untouched";
}

TEST_F(Cia402, MultiTurnActualCountsCounterWraps) {
  // One full turn of the 32-bit counter, 2^32. It is 64 bits wide so that the product with the
  // turn count below does not overflow.
  const std::int64_t kRange = 4294967296LL;
  // Origin and offset differ so their roles can be told apart: the origin is subtracted when the
  // flag asks for it, while the offset shows up only in the pulse getters.
  g_servoAxes[kAxis].nOrigin = 100;
  g_servoAxes[kAxis].nActOffset = 7;
  const struct {
    // A raw jump of more than half the range counts as a wrap. From 2147483000 to -2147483000 the
    // raw difference is -4294966000, so a turn is added and the real step is 1296. From 0 to
    // 2147483647 stays just under half the range and adds none; the next step, to the lowest
    // value, does. The jump from -2000000000 up to 2147483000 takes a turn away.
    std::int32_t raw;
    std::int32_t turns;
  } kSteps[] = {{2147483000, 0}, {-2147483000, 1}, {-2000000000, 1}, {2147483000, 0},
                {-2147483000, 1}, {0, 1}, {2147483647, 1}, {-2147483647 - 1, 2}, {2147483000, 1}};
  // Comes to -93, the pulses for raw 0 with origin and offset applied. The first prediction in the
  // loop must return it.
  std::int64_t prev = 0 - 100 + 7;  // raw 0 before the first update
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.raw);
    PutActual(s.raw);
    EXPECT_EQ(g_servoAxes[kAxis].nActTurns, s.turns);
    const std::int64_t multi = Servo_GetMultiTurnActual(kAxis, false);
    // With one turn and raw -2147483000 this is 2147484296, which is 1296 past 2147483000, so the
    // position runs on smoothly over the wrap.
    EXPECT_EQ(multi, kRange * s.turns + s.raw);
    EXPECT_EQ(Servo_GetMultiTurnActual(kAxis, true), multi - 100);
    EXPECT_EQ(Servo_GetActualPulses(kAxis, true), multi - 100 + 7);
    EXPECT_EQ(Servo_PredictActualPulses(kAxis, false), prev) << "the previous cycle's pulses";
    prev = multi - 100 + 7;
  }
  // The step across the top adds a turn and grows the position by 1296.
  PutActual(2147483000);
  // The loop ended on this same raw value, so repeating it adds no turn. Stepping over the top and
  // back must then return to exactly this position, without drift.
  const std::int64_t before = Servo_GetMultiTurnActual(kAxis, false);
  PutActual(-2147483000);
  EXPECT_EQ(Servo_GetMultiTurnActual(kAxis, false) - before, 1296);
  PutActual(2147483000);
  EXPECT_EQ(Servo_GetMultiTurnActual(kAxis, false), before);
}

// With no 6064h to read, the update takes the commanded target as the raw position, and wraps of
// the target are counted like wraps of real feedback.
TEST_F(Cia402, ActualFollowsTheTargetWithoutFeedback) {
  // Axis 0 without 6064h: map its outputs only.
  ASSERT_EQ(EcatNet_ApplySysConfig(SysConfig(1, 1, 1)), FW_OK);
  // Only the output PDO is assigned, so no input object can be found for this axis. The map has to
  // be rebuilt afterwards, as in SetUp.
  PutSlave(0, DriveSlave(1, 0x66F, kOutBase[0], 25, kInBase[0], 41, {{2, {0x1600}}}));
  AddRx(0, FullRx());
  Servo_BuildAxisMap();
  ASSERT_TRUE(Servo_SetTargetPosition(kAxis, 2147483000));
  Servo_UpdateActualPosition(kAxis);
  ASSERT_TRUE(Servo_SetTargetPosition(kAxis, -2147483000));
  Servo_UpdateActualPosition(kAxis);
  EXPECT_EQ(g_servoAxes[kAxis].nCurRawPos, -2147483000);
  EXPECT_EQ(g_servoAxes[kAxis].nActTurns, 1);
}

// Units are the raw value divided by the scale: 5000 / 1000 gives 5.0 and 2500 / 100 gives 25.0. A
// scale of zero means no scaling, so the raw number comes back and no division by zero takes
// place.
TEST_F(Cia402, UnitsUseTheScalesUnlessZero) {
  PutActual(5000);
  PutIn<std::int32_t>(9, 2500);
  g_servoAxes[kAxis].fPosScale = 1000.0;
  g_servoAxes[kAxis].fVelScale = 100.0;
  EXPECT_DOUBLE_EQ(Servo_GetActualUnits(kAxis, true), 5.0);
  EXPECT_DOUBLE_EQ(Servo_GetMultiTurnActualUnits(kAxis, false), 5.0);
  EXPECT_DOUBLE_EQ(Servo_GetActualVelocityUnits(kAxis), 25.0);
  g_servoAxes[kAxis].fPosScale = 0.0;
  g_servoAxes[kAxis].fVelScale = 0.0;
  EXPECT_DOUBLE_EQ(Servo_GetActualUnits(kAxis, false), 5000.0);
  EXPECT_DOUBLE_EQ(Servo_GetActualVelocityUnits(kAxis), 2500.0);
}

// Entering cyclic synchronous position takes over the actual position when
// it lies more than nGapLimit pulses from the command.
TEST_F(Cia402, EnteringCspTakesOverALargeGap) {
  // The command is 1000 and the limit in force is 10 pulses, which the test does not set itself.
  // The comparison is strict in both directions: 1010 and 990 keep the command, 1011 and 989
  // replace it.
  const struct {
    std::int32_t actual;
    std::int32_t expectedTarget;
  } kCases[] = {{1015, 1015}, {1008, 1000}, {1010, 1000}, {1011, 1011}, {989, 989}, {990, 1000}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.actual);
    // Leaving CSP first makes every pass a real mode change. Without it the later passes would
    // already be in CSP and take nothing over.
    ASSERT_TRUE(Servo_SetOpMode(kAxis, OPMODE_CSV));
    ASSERT_TRUE(Servo_SetTargetPosition(kAxis, 1000));
    PutActual(c.actual);
    std::int32_t err = 1;
    ASSERT_TRUE(Servo_SetOpMode(kAxis, OPMODE_CSP, &err));
    EXPECT_EQ(err, FW_OK);
    EXPECT_EQ(Servo_GetTargetPosition(kAxis), c.expectedTarget);
    EXPECT_EQ(Servo_GetOpMode(kAxis), OPMODE_CSP);
    EXPECT_EQ(OutAt<std::int8_t>(2), 8);
  }
  // Already in CSP: nothing is taken over.
  ASSERT_TRUE(Servo_SetTargetPosition(kAxis, 1000));
  // The gap is now 4000 pulses, far above the limit, yet the command must stay because the mode
  // does not change.
  PutActual(5000);
  ASSERT_TRUE(Servo_SetOpMode(kAxis, OPMODE_CSP));
  EXPECT_EQ(Servo_GetTargetPosition(kAxis), 1000);
}

// Entering a mode clears only the target that this mode uses: CST clears 6071h and leaves the
// velocity at 500, CSV clears 60FFh and leaves the torque at 300.
TEST_F(Cia402, EnteringCsvOrCstZeroesItsTarget) {
  ASSERT_TRUE(Servo_SetTargetVelocity(kAxis, 500));
  ASSERT_TRUE(Servo_SetTargetTorque(kAxis, 300));
  ASSERT_TRUE(Servo_SetOpMode(kAxis, OPMODE_CST));
  EXPECT_EQ(OutAt<std::int16_t>(3), 0);
  EXPECT_EQ(OutAt<std::int32_t>(9), 500);
  ASSERT_TRUE(Servo_SetTargetTorque(kAxis, 300));
  ASSERT_TRUE(Servo_SetOpMode(kAxis, OPMODE_CST));  // no change of mode: torque stays
  EXPECT_EQ(OutAt<std::int16_t>(3), 300);
  ASSERT_TRUE(Servo_SetOpMode(kAxis, OPMODE_CSV));
  EXPECT_EQ(OutAt<std::int32_t>(9), 0);
  // The cache has to be cleared along with the image, since the velocity getter answers from it
  // when 60FFh is not mapped.
  EXPECT_EQ(g_servoAxes[kAxis].nTargVel, 0);
  EXPECT_EQ(OutAt<std::int16_t>(3), 300);
  EXPECT_EQ(Servo_GetOpMode(kAxis), OPMODE_CSV);

  // Without 6060h the mode is cached all the same, with the error reported.
  std::int32_t err = 0;
  // The call returns TRUE although nothing reached the drive, so a caller who needs to know must
  // look at the error code.
  EXPECT_TRUE(Servo_SetOpMode(kBareAxis, OPMODE_CST, &err));
  EXPECT_EQ(err, ERR_OBJ_NOT_MAPPED);
  EXPECT_EQ(Servo_GetOpMode(kBareAxis), OPMODE_CST);
}

// The digital-input readers by vendor and limit source. Each row sets one
// bit of 60FDh and names the readers that must see it.
TEST_F(Cia402, DigitalInputBitsByVendor) {
  struct TRow {
    std::uint32_t vendor;
    std::uint32_t negSrc;
    std::uint32_t posSrc;
    int bit;
    const char* readers;  // n neg, p pos, h home, i in-position, l interlock, 0/1 probe
  };
  // Row by row, source 0 selects the standard limit bits 0 and 1, while other sources move the
  // limit to another bit that depends on the vendor. Source 2 is bit 20 for 0x66F and bit 17 for
  // 1000, and since probe 1 uses the same bit both readers see it, hence "n1". The rows with no
  // readers prove absence: with both limits moved to source 2, bit 0 is no longer seen, and vendor
  // 131 has its interlock at bit 25 and not at bit 3.
  const TRow kRows[] = {
      {0x66F, 0, 0, 0, "n"},      {0x66F, 0, 0, 1, "p"},      {0x66F, 0, 0, 2, "h"},
      {0x66F, 2, 0, 20, "n1"},     {0x66F, 0, 3, 21, "p"},     {0x66F, 0, 0, 24, "i"},
      {0x66F, 0, 0, 23, "l"},     {0x66F, 0, 0, 19, "0"},     {0x66F, 0, 0, 20, "1"},
      {1000, 2, 0, 17, "n1"},     {1000, 0, 1, 16, "p0"},     {1000, 0, 0, 3, "l"},
      {131, 0, 0, 25, "l"},       {131, 0, 0, 3, ""},         {1000, 7, 0, 22, "n"},
      {0x66F, 2, 2, 0, ""},       {1000, 0, 0, 24, ""},
  };
  for (const TRow& r : kRows) {
    SCOPED_TRACE(::testing::Message() << "vendor " << r.vendor << " bit " << r.bit);
    SetVendor(0, r.vendor);
    // Built from the reset value for each row, so a limit source chosen by one row does not carry
    // over to the next.
    MotAxis_GetSetup(kAxis)->nMioProp = MIO_PROP_RESET | r.negSrc << MIO_NEG_LIMIT_SRC_SHIFT | r.posSrc << MIO_POS_LIMIT_SRC_SHIFT;
    // Writes all 32 bits, which also clears the bit left by the row before.
    PutIn<std::uint32_t>(37, 1u << r.bit);
    const std::string want = r.readers;
    auto has = [&](char c) { return want.find(c) != std::string::npos; };
    EXPECT_EQ(Servo_GetNegLimitInput(kAxis), has('n'));
    EXPECT_EQ(Servo_GetPosLimitInput(kAxis), has('p'));
    EXPECT_EQ(Servo_GetHomeInput(kAxis), has('h'));
    // For vendors other than 0x66F the in-position reader is expected to be TRUE whatever the
    // inputs hold; only 0x66F depends on bit 24.
    EXPECT_EQ(Servo_GetDriveInPosition(kAxis), r.vendor != 0x66F || has('i'));
    EXPECT_EQ(Servo_GetInterlockInput(kAxis), has('l'));
    EXPECT_EQ(Servo_GetProbeInput(kAxis, 0), has('0'));
    EXPECT_EQ(Servo_GetProbeInput(kAxis, 1), has('1'));
  }
}

// On an axis without 60FDh, a limit left on its standard bit passes the mapping error on. A limit
// moved to another source returns FALSE with FW_OK, so that pair does not prove that an input was
// read.
TEST_F(Cia402, LimitReadersPassTheInputErrorOnlyForTheStandardBits) {
  std::int32_t err = 0;
  MotAxis_GetSetup(kBareAxis)->nMioProp = MIO_PROP_RESET;
  EXPECT_FALSE(Servo_GetNegLimitInput(kBareAxis, &err));
  EXPECT_EQ(err, ERR_OBJ_NOT_MAPPED);
  EXPECT_FALSE(Servo_GetPosLimitInput(kBareAxis, &err));
  EXPECT_EQ(err, ERR_OBJ_NOT_MAPPED);
  // Moves only the negative limit to source 2. The home reader below takes no limit source and
  // keeps reporting the error.
  MotAxis_GetSetup(kBareAxis)->nMioProp = MIO_PROP_RESET | 2u << MIO_NEG_LIMIT_SRC_SHIFT;
  EXPECT_FALSE(Servo_GetNegLimitInput(kBareAxis, &err));
  EXPECT_EQ(err, FW_OK);
  EXPECT_FALSE(Servo_GetHomeInput(kBareAxis, &err));
  EXPECT_EQ(err, ERR_OBJ_NOT_MAPPED);
}

}  // namespace
