// Axis guards through the real motion tick: limit inputs, drive fault and
// software limits stop moves and latch their errors, errors climb from slaves
// to masters and are cleared downwards, the Mio word and the process-image
// bits read and write what they name.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "firmware/ecat/FwErrors.h"
#include "firmware/ecat/PdoImage.h"
#include "firmware/motion/AxisGuard.h"
#include "firmware/motion/MotGuard.h"
#include "firmware/motion/MsFollow.h"
#include "firmware/motion_support.h"

namespace {

using mottest::MotionTest;
using mottest::RunCycles;
using mottest::Trapezoid;

// Axis 0's drive gets a statusword at input byte 100 and its digital inputs
// at 102, so a test can raise a limit input or the fault bit.
constexpr std::uint16_t kInBase = 100;
constexpr std::uint8_t kStatusOfs = 0;
constexpr std::uint8_t kInputsOfs = 2;

// Puts axis 0 on the mapped inputs and starts from an all-zero image, so a test raises a limit or
// fault simply by writing bytes there; the next RunCycles lets the guards see them.
class GuardTest : public MotionTest {
 protected:
  void SetUp() override {
    MotionTest::SetUp();
    // The image is global and outlives a test. A fault bit left by
    // DriveFaultStopsAMovingAxisImmediately, which does not take it back, would otherwise meet the
    // next move.
    std::memset(g_inPdoImage, 0, sizeof(g_inPdoImage));
    TServoAxis& d = g_servoAxes[0];
    d.nInBase = kInBase;
    d.aInObjOfs[IN_SLOT_STATUSWORD] = kStatusOfs;
    d.aInObjOfs[IN_SLOT_DIGITAL_INPUTS] = kInputsOfs;
  }
  // Four bytes are copied from byte 102 on, which is not a multiple of 4, hence memcpy rather than
  // a cast pointer.
  static void SetInputs(std::uint32_t bits) { std::memcpy(g_inPdoImage + kInBase + kInputsOfs, &bits, 4); }
  static void SetStatus(std::uint16_t sw) { std::memcpy(g_inPdoImage + kInBase + kStatusOfs, &sw, 2); }
  // The ramp to 100 units/s at 1000 units/s² lasts about 100 cycles of 1 ms, so after 20 cycles
  // the axis is still accelerating at roughly 20 units/s. The state check ensures that the guards
  // act on an axis that is really moving.
  static void StartVelocity(std::int16_t nDir) {
    const TSpdPatt p = Trapezoid(100.0, 1000.0, 1000.0);
    ASSERT_TRUE(Sx_VMoveStart(0, &p, nDir, 0));
    RunCycles(20);
    ASSERT_EQ(Sx_GetMotState(0), MOT_STATE_ACCEL);
  }
};

// Each row starts a velocity move with the inputs clear, raises one input and gives the tick a
// single cycle to react. Direction and Mio bits decide the outcome: an input stops only a move
// towards it, and an ignore bit lets even that one go on.
TEST_F(GuardTest, LimitInputsStopTheMoveTowardsThemAndLatchTheirError) {
  struct Case {
    const char* name;
    std::uint32_t inputs;   // 60FDh
    std::uint32_t mioSet;   // Mio bits set before the move
    std::int16_t dir;
    std::int32_t latched;   // 0: the move goes on
    // Read only when latched is not 0.
    bool decelerates;
  } const cases[] = {
      {"positive limit, positive move, decelerating", 1u << 1, MIO_LIMIT_STOP_DEC, 1, ERR_LIMIT_INPUT_POS, true},
      {"positive limit, positive move, immediate", 1u << 1, 0, 1, ERR_LIMIT_INPUT_POS, false},
      {"positive limit, negative move", 1u << 1, 0, -1, 0, false},
      {"negative limit, negative move", 1u << 0, 0, -1, ERR_LIMIT_INPUT_NEG, false},
      {"negative limit ignored by bit 12", 1u << 0, MIO_IGNORE_NEG_LIMIT, -1, 0, false},
      {"positive limit ignored by bit 13", 1u << 1, MIO_IGNORE_POS_LIMIT, 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the error, the motion and the Mio bits of the previous row, so it must come before
    // Mio_UpdateBits.
    MotFw_Reset();
    Mio_UpdateBits(0, c.mioSet, true);
    StartVelocity(c.dir);
    // Raised only once the move runs; with the input already set, Sx_VMoveStart would refuse the
    // move, as the end of the loop shows.
    SetInputs(c.inputs);
    RunCycles(1);
    EXPECT_EQ(Axis().nLatchedErr, c.latched);
    if (c.latched == 0) {
      EXPECT_EQ(Axis().nMotType, MOT_TYPE_PROFILE);
    } else if (c.decelerates) {
      EXPECT_EQ(Sx_GetMotState(0), MOT_STATE_DECEL);
      // From about 20 units/s the pattern's own deceleration would need some 20 cycles, so 200
      // leave ample time to come to rest.
      RunCycles(200);
      EXPECT_EQ(Axis().nMotType, MOT_TYPE_IDLE);
    } else {
      EXPECT_EQ(Axis().nMotType, MOT_TYPE_IDLE);
    }
    // A new move into the same limit is refused with the same code.
    if (c.latched != 0) {
      const TSpdPatt p = Trapezoid(100.0, 1000.0, 1000.0);
      std::int32_t nErr = 0;
      // With the latched error gone but the input still set, the refusal below can only come from
      // the limit input itself.
      Sx_ClearError(0);
      EXPECT_FALSE(Sx_VMoveStart(0, &p, c.dir, 0, &nErr));
      EXPECT_EQ(nErr, c.latched);
    }
    // The next row calls StartVelocity before its own SetInputs, so a bit left here could refuse
    // that move.
    SetInputs(0);
  }
}

TEST_F(GuardTest, DriveFaultStopsAMovingAxisImmediately) {
  StartVelocity(1);
  // Bit 3 is the Fault bit of the CiA 402 statusword. One cycle later the axis must be idle, with
  // no deceleration phase in between.
  SetStatus(1u << 3);
  RunCycles(1);
  EXPECT_EQ(Axis().nLatchedErr, ERR_SERVO_FAULT);
  EXPECT_EQ(Axis().nMotType, MOT_TYPE_IDLE);
}

TEST_F(GuardTest, SoftwareLimitsAllowTheLimitItselfAndRefuseBeyond) {
  // Both bounds belong to the allowed range: 100.0 passes and 100.001 does not. The direction
  // counts too, so an axis already beyond a limit can still be moved back.
  ASSERT_TRUE(Sx_SetSoftLimit(0, 1, -100.0, 100.0));
  std::uint8_t nStop = 9;
  std::int32_t nErr = 0;
  EXPECT_TRUE(CheckMotionAllowedCsp(0, 1, 100.0, 0, &nStop, &nErr));
  EXPECT_EQ(nErr, 0);
  EXPECT_FALSE(CheckMotionAllowedCsp(0, 1, 100.001, 0, &nStop, &nErr));
  EXPECT_EQ(nErr, ERR_SOFT_LIMIT_POS);
  EXPECT_FALSE(CheckMotionAllowedCsp(0, -1, -100.001, 0, &nStop, &nErr));
  EXPECT_EQ(nErr, ERR_SOFT_LIMIT_NEG);
  EXPECT_TRUE(CheckMotionAllowedCsp(0, -1, 100.001, 0, &nStop, &nErr)) << "moving away from the limit";

  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  // Three kinds of bad range: reversed, NaN and infinite. NaN needs a check of its own, because a
  // comparison such as neg > pos is false for it and would let it through.
  for (auto [neg, pos] : {std::pair{5.0, 4.0}, std::pair{kNaN, 4.0}, std::pair{-1.0, HUGE_VAL}}) {
    EXPECT_FALSE(Sx_SetSoftLimit(0, 1, neg, pos, &nErr));
    EXPECT_EQ(nErr, ERR_INVALID_ARG);
  }
  std::int16_t nEnable = 0;
  double fNeg = 0.0;
  double fPos = 0.0;
  ASSERT_TRUE(Sx_GetSoftLimit(0, &nEnable, &fNeg, &fPos));
  EXPECT_EQ(fNeg, -100.0) << "a refused set stores nothing";
  EXPECT_EQ(fPos, 100.0);
}

TEST_F(GuardTest, MovePastASoftwareLimitIsStoppedWhereItCrossesIt) {
  // The ramp takes 100² / (2 · 1000) = 5 units, so the axis crosses 10 at full speed, 0.1 unit per
  // 1 ms cycle. The lower bound of 9.8 therefore leaves room for two cycles of travel.
  ASSERT_TRUE(Sx_SetSoftLimit(0, 1, -100.0, 10.0));
  const TSpdPatt p = Trapezoid(100.0, 1000.0, 1000.0);
  ASSERT_TRUE(Sx_MoveStart(0, &p, 50.0, true));
  // The whole 50 units would take about 600 cycles, so an axis that was not stopped would have
  // reached its target by now.
  RunCycles(2000);
  EXPECT_EQ(Axis().nLatchedErr, ERR_SOFT_LIMIT_POS);
  EXPECT_EQ(Axis().nMotType, MOT_TYPE_IDLE);
  // Stopped in the cycle that crossed the limit; a latched error keeps the
  // position of that cycle's start.
  EXPECT_LE(Axis().fCmdPos, 10.0);
  EXPECT_GT(Axis().fCmdPos, 9.8);
}

TEST_F(GuardTest, ErrorsClimbToMastersAndAreClearedTowardsSlaves) {
  // 2 follows 1, 1 follows 0.
  ASSERT_TRUE(Ms_SetSlaveEnv(1, 0, 1.0f));
  ASSERT_TRUE(Ms_SetSlaveEnv(2, 1, 1.0f));
  ASSERT_TRUE(Ms_StartSlave(2));
  ASSERT_TRUE(Ms_StartSlave(1));
  // Only the axis that is stopped gets the given code; the masters above it, 1 and then 0, latch
  // ERR_LINKED_AXIS_STOPPED.
  Sx_StopWithError(2, true, ERR_LIMIT_INPUT_POS);
  EXPECT_EQ(Axis(2).nLatchedErr, ERR_LIMIT_INPUT_POS);
  EXPECT_EQ(Axis(1).nLatchedErr, ERR_LINKED_AXIS_STOPPED);
  EXPECT_EQ(Axis(0).nLatchedErr, ERR_LINKED_AXIS_STOPPED);

  Sx_ClearError(2);
  EXPECT_EQ(Axis(2).nLatchedErr, 0);
  EXPECT_EQ(Axis(1).nLatchedErr, ERR_LINKED_AXIS_STOPPED) << "clearing a slave leaves its master";
  // Latched again by hand, since the clear above removed it; otherwise clearing axis 1 would have
  // nothing to clear on its slave.
  Axis(2).nLatchedErr = ERR_LIMIT_INPUT_POS;
  Sx_ClearError(1);
  EXPECT_EQ(Axis(1).nLatchedErr, 0);
  EXPECT_EQ(Axis(2).nLatchedErr, 0) << "clearing a master clears its slaves";
  EXPECT_EQ(Axis(0).nLatchedErr, ERR_LINKED_AXIS_STOPPED);

  // A ring of masters ends: every axis is visited once.
  ASSERT_TRUE(Ms_SetSlaveEnv(0, 2, 1.0f));
  Axis(0).nMotType = MOT_TYPE_SLAVE;
  // Axis 0 still holds ERR_LINKED_AXIS_STOPPED from the first stop, so this also shows its own
  // error replacing that one. The code must survive the way round the ring 0, 2, 1.
  Sx_StopWithError(0, true, ERR_SERVO_FAULT);
  EXPECT_EQ(Axis(0).nLatchedErr, ERR_SERVO_FAULT);
}

// Every row writes one code into a fresh word, reads it back and compares the changed bits. Code
// 72 shows a field narrower than the value: 0xF is stored as 0xE0 and reads back as 7.
TEST_F(GuardTest, MioCodesReadAndWriteTheirFields) {
  struct Case {
    std::uint16_t code;
    std::uint32_t value;
    std::uint8_t read;
    std::uint32_t bits;  // the word's bits changed from the reset value 0x800
  } const cases[] = {
      {0, 3, 1, 0x1},        {10, 1, 1, 0x2},      {20, 1, 1, 0x4},      {40, 1, 1, 0x10},
      {50, 0, 0, 0x800},     {70, 1, 1, 0x1000},   {71, 1, 1, 0x2000},   {72, 0xF, 7, 0xE0},
      {73, 5, 5, 0x500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    g_axisSetup[0].nMioProp = MIO_PROP_RESET;
    EXPECT_TRUE(Mio_SetProp(0, c.code, c.value));
    // Starts at a value that is not a success, so the 0 expected below proves that the getter
    // wrote it.
    std::int32_t nErr = -1;
    EXPECT_EQ(Mio_GetProp(0, c.code, &nErr), c.read);
    EXPECT_EQ(nErr, 0);
    // The XOR shows set and cleared bits alike: code 73 turns 0x800 into 0xD00, which gives 0x500,
    // while code 50 with value 0 clears 0x800 and gives 0x800.
    EXPECT_EQ(g_axisSetup[0].nMioProp ^ MIO_PROP_RESET, c.bits);
  }
  g_axisSetup[0].nMioProp = MIO_PROP_RESET;
  std::int32_t nErr = 0;
  // The setter returns true for an unknown code; only the getter reports it.
  EXPECT_TRUE(Mio_SetProp(0, 60, 1));
  EXPECT_EQ(g_axisSetup[0].nMioProp, MIO_PROP_RESET) << "an unknown code changes nothing";
  EXPECT_EQ(Mio_GetProp(0, 60, &nErr), 0);
  EXPECT_EQ(nErr, ERR_INVALID_ARG);
}

// An address holds the byte offset in its low 16 bits and the bit number above them, so 3 << 16 |
// 10 is bit 3 of byte 10, mask 0x08. There is no fixture here, so the test clears both images
// itself.
TEST(ProcessImageBits, InvalidAddressesReadZeroAndWriteNothing) {
  std::memset(g_inPdoImage, 0, sizeof(g_inPdoImage));
  std::memset(g_outPdoImage, 0, sizeof(g_outPdoImage));
  g_inPdoImage[10] = 0x08;
  EXPECT_EQ(GetInputBit(3u << 16 | 10, false), 1);
  EXPECT_EQ(GetInputBit(3u << 16 | 10, true), 0);
  EXPECT_EQ(GetInputBit(0xFFFFu << 16 | 10, false), 0);
  EXPECT_EQ(GetInputBit(0xFFFFu << 16 | 10, true), 1) << "an inverted unconfigured input reads 1";
  EXPECT_EQ(GetInputBit(8u << 16 | 10, false), 0);
  EXPECT_EQ(GetInputBit(3u << 16 | 2048, false), 0);
  SetOutputBit(2u << 16 | 2048, true);
  SetOutputBit(8u << 16 | 5, true);
  // The whole image is scanned, so a write that strayed into a neighbouring byte, such as bit 8 of
  // byte 5 landing in byte 6, would be found.
  for (std::uint8_t b : g_outPdoImage) ASSERT_EQ(b, 0);
  SetOutputBit(2u << 16 | 5, true);
  EXPECT_EQ(g_outPdoImage[5], 0x04);
  EXPECT_EQ(GetOutputBit(2u << 16 | 5), 1);
  SetOutputBit(2u << 16 | 5, false);
  EXPECT_EQ(g_outPdoImage[5], 0);
}

}  // namespace
