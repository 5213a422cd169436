// The axis motion commands through the library server of a SIMULATION
// daemon, watched in the axis status records of the shared memory: a move
// ends exactly at its target, stops decelerate or end at once, overrides
// change speed and target, set position rebases, a multi-axis start with a
// refused axis starts none, a software limit stops a move with its error.
// The cycle count of a move is checked against the worked example by running
// the commands and the motion tick directly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "axis_wire_support.h"
#include "firmware/cmd/DspCmd.h"
#include "firmware/dspcmd_support.h"
#include "firmware/ecat/EcatNet.h"
#include "firmware/ecat/FwErrors.h"
#include "firmware/ecat/PdoImage.h"
#include "firmware/motion/MotAxis.h"
#include "firmware/motion/MsFollow.h"
#include "firmware/motion/ProfSect.h"

namespace {

using axiswire::AxisWire;
using axiswire::Field;
using axiswire::Payload;
using axiswire::SpeedPattern;
using axiswire::TRecord;

constexpr std::uint16_t kTrapezoid = 1;

Payload Axis8(std::size_t n, std::uint8_t axis) { return Payload(n).At<std::uint8_t>(0, axis); }
Payload Target(std::uint8_t axis, double v) { return Axis8(12, axis).At(4, v); }
Payload Scale(std::uint16_t axis, double v) { return Payload(12).At<std::uint16_t>(0, axis).At(4, v); }
Payload Masks(std::size_t n, std::uint32_t low) { return Payload(n).At<std::uint32_t>(0, low); }

bool Moving(const TRecord& r) { return r.stateOrErr > 0; }
bool Idle(const TRecord& r) { return r.stateOrErr == 0; }

class AxisMotion : public AxisWire {
 protected:
  // Axis with 1000 pulses per unit and a trapezoid of the given speed and rates.
  void Prepare(std::uint8_t axis, double work, double rate) {
    ASSERT_EQ(Code(112, Scale(axis, 1000.0)), 0);
    ASSERT_EQ(Code(114, Scale(axis, 1000.0)), 0);
    ASSERT_EQ(Code(102, SpeedPattern(axis, kTrapezoid, work, rate, rate)), 0);
  }
};

TEST_F(AxisMotion, PositioningMoveEndsExactlyAtItsTarget) {
  Prepare(1, 100.0, 1000.0);
  ASSERT_EQ(Code(162, Target(1, 20.0)), 0);
  TRecord seen{};
  ASSERT_TRUE(WaitRecord(1, [&](const TRecord& r) { return Moving(r) ? (seen = r, true) : false; }));
  EXPECT_GT(seen.cmdVel, 0);
  EXPECT_EQ(seen.actVel, seen.cmdVel);
  ASSERT_TRUE(WaitRecord(1, [](const TRecord& r) { return Idle(r) && r.cmdPos == 20000; }));
  EXPECT_TRUE(WaitRecord(1, [](const TRecord& r) { return r.cmdVel == 0; })) << "at rest from the next cycle on";
  // A relative move goes on from there.
  ASSERT_EQ(Code(161, Target(1, -5.0)), 0);
  EXPECT_TRUE(WaitRecord(1, [](const TRecord& r) { return Idle(r) && r.cmdPos == 15000; }));
}

TEST_F(AxisMotion, StopsDecelerateOrEndAtOnceAndScalesWaitForIdle) {
  Prepare(2, 50.0, 100.0);
  for (std::uint8_t decel : {1, 0}) {
    SCOPED_TRACE(decel ? "decelerating" : "immediate");
    ASSERT_EQ(Code(160, Axis8(6, 2).At<std::int16_t>(4, 1)), 0);
    ASSERT_TRUE(WaitRecord(2, [](const TRecord& r) { return r.stateOrErr == 2; })) << "at working speed";
    EXPECT_EQ(Code(112, Scale(2, 10.0)), -21060) << "no new scale while the axis moves";
    ASSERT_EQ(Code(166, Axis8(2, 2).At<std::uint8_t>(1, decel)), 0);
    if (decel != 0) {
      EXPECT_TRUE(WaitRecord(2, [](const TRecord& r) { return r.stateOrErr == 3; }));
    }
    EXPECT_TRUE(WaitRecord(2, [](const TRecord& r) { return Idle(r) && r.cmdVel == 0; }));
  }
}

TEST_F(AxisMotion, OverridesChangeTargetAndSpeed) {
  Prepare(1, 10.0, 100.0);
  ASSERT_EQ(Code(162, Target(1, 100.0)), 0);
  ASSERT_TRUE(WaitRecord(1, [](const TRecord& r) { return r.stateOrErr == 2; }));
  const auto over = Call(165, Target(1, 3.0).At<std::uint8_t>(12, 9).Get());
  EXPECT_GT(over.status, 0);
  EXPECT_EQ(over.data.at(12), 0) << "the new target took effect";
  EXPECT_TRUE(WaitRecord(1, [](const TRecord& r) { return Idle(r) && r.cmdPos == 3000; }));
  const auto late = Call(164, Target(1, 1.0).At<std::uint8_t>(12, 0).Get());
  EXPECT_EQ(late.data.at(12), 1) << "no move runs to override";

  ASSERT_EQ(Code(160, Axis8(6, 1).At<std::int16_t>(4, 1)), 0);
  // The velocity of a cycle is its step over T, within a pulse/s of the speed.
  ASSERT_TRUE(WaitRecord(1, [](const TRecord& r) { return std::abs(r.cmdVel - 10000) <= 1; }));
  ASSERT_EQ(Code(102, SpeedPattern(1, kTrapezoid, 30.0, 100.0, 100.0)), 0);
  ASSERT_EQ(Code(163, Axis8(1, 1)), 0);
  EXPECT_TRUE(WaitRecord(1, [](const TRecord& r) { return std::abs(r.cmdVel - 30000) <= 1; }));
  ASSERT_EQ(Code(166, Axis8(2, 1)), 0);
}

TEST_F(AxisMotion, SetPositionRebasesTheAxis) {
  ASSERT_EQ(Code(112, Scale(0, 1000.0)), 0);
  ASSERT_EQ(Code(167, Payload(8).At<std::uint16_t>(0, 0).At<std::int32_t>(4, 5000)), 0);
  EXPECT_TRUE(WaitRecord(0, [](const TRecord& r) { return r.cmdPos == 5000 && r.actPos == 5000; }));
  for (std::uint16_t sel : {0, 1, 2, 3}) {
    const auto r = Call(168, Payload(8).At<std::uint16_t>(0, 0).At<std::uint16_t>(2, sel).Get());
    EXPECT_EQ(Field<std::int32_t>(r.data, 4), 5000) << "selector " << sel;
  }
  const auto none = Call(168, Payload(8).At<std::uint16_t>(0, 0).At<std::uint16_t>(2, 7).At<std::int32_t>(4, 77).Get());
  EXPECT_EQ(Field<std::int32_t>(none.data, 4), 77) << "an unknown selector writes nothing";
}

TEST_F(AxisMotion, MultiAxisStartWithARefusedAxisStartsNone) {
  for (std::uint8_t a : {0, 1, 2}) Prepare(a, 20.0, 200.0);
  ASSERT_EQ(Code(160, Axis8(6, 2).At<std::int16_t>(4, 1)), 0);
  ASSERT_TRUE(WaitRecord(2, Moving));
  const auto three = Masks(32, 0x7).At(8, 1.0).At(16, 2.0).At(24, 3.0);
  EXPECT_EQ(Code(201, three), -21060) << "the third axis is busy";
  EXPECT_TRUE(WaitRecord(2, Idle)) << "every listed axis ends its motion";
  EXPECT_EQ(Record(0).cmdPos, 0);
  EXPECT_EQ(Record(1).cmdPos, 0);

  EXPECT_EQ(Code(200, Payload(16)), 0) << "no axis selected";
  EXPECT_EQ(Code(202, three), 0);
  for (int a = 0; a < 3; ++a) {
    EXPECT_TRUE(WaitRecord(a, [a](const TRecord& r) { return Idle(r) && r.cmdPos == 1000 * (a + 1); })) << a;
  }
  EXPECT_EQ(Code(203, Masks(9, 0x7).At<std::uint8_t>(8, 1)), 0);
}

TEST_F(AxisMotion, SoftwareLimitStopsTheMoveWithItsError) {
  ASSERT_EQ(Code(697, Axis8(20, 0).At<std::uint8_t>(2, 1).At(4, -100.0).At(12, 100.0)), 0);
  ASSERT_EQ(Code(102, SpeedPattern(0, kTrapezoid, 1000.0, 10000.0, 10000.0)), 0);
  ASSERT_EQ(Code(162, Target(0, 200.0)), 0);
  ASSERT_TRUE(WaitRecord(0, [](const TRecord& r) { return r.stateOrErr == -21050; }));
  const TRecord r = Record(0);
  EXPECT_EQ(r.statusWord & 0x100, 0x100);
  EXPECT_LE(r.cmdPos, 100);
  EXPECT_GT(r.cmdPos, 90);
  // A move back inside clears the error first.
  ASSERT_EQ(Code(162, Target(0, 50.0)), 0);
  EXPECT_TRUE(WaitRecord(0, [](const TRecord& x) { return Idle(x) && x.cmdPos == 50; }));
}

TEST_F(AxisMotion, SlaveFollowsItsMasterWithRatioMinusAHalf) {
  Prepare(0, 20.0, 200.0);
  ASSERT_EQ(Code(112, Scale(1, 1000.0)), 0);
  ASSERT_EQ(Code(350, Payload(12).At<std::uint16_t>(0, 1).At<std::uint16_t>(4, 0).At(8, -0.5f)), 0);
  ASSERT_EQ(Code(352, Payload(2).At<std::uint16_t>(0, 1)), 0);
  EXPECT_TRUE(WaitRecord(1, [](const TRecord& r) { return r.stateOrErr == 13; })) << "following";
  ASSERT_EQ(Code(162, Target(0, 10.0)), 0);
  ASSERT_TRUE(WaitRecord(0, [](const TRecord& r) { return Idle(r) && r.cmdPos == 10000; }));
  // The slave's position is the sum of the master's steps times the ratio.
  EXPECT_TRUE(WaitRecord(1, [](const TRecord& r) { return std::abs(r.cmdPos + 5000) <= 1; }));
  ASSERT_EQ(Code(353, Payload(2).At<std::uint16_t>(0, 1)), 0);
  EXPECT_TRUE(WaitRecord(1, Idle));
}

// ---- The cycle count, without the real timer ----

class AxisMotionCycles : public ::testing::Test {
 protected:
  void SetUp() override {
    MasterDevices_Construct();
    DspCmd_InitPendingList();
    EcatNet_Init();
    MotFw_Reset();
  }
  void TearDown() override {
    for (TMotAxis& x : g_motAxis) ProfSectList_Clear(&x.OwnMotSeg.ProfSects);
  }
  // A queued command: its requester waits on its own thread for this pass.
  static std::int32_t Queued(std::uint16_t cmdId, const axiswire::Bytes& data) {
    dspcmdtest::Requester req(dspcmdtest::MakeItem(cmdId, 10000, data));
    dspcmdtest::WaitUntil([] { return DspCmd_PendingCount() >= 1; });
    DspCmd_ProcessPending();
    const std::int32_t nCode = req.Answer().Head.Result;
    DspCmd_ProcessPending();
    return nCode;
  }
};

TEST_F(AxisMotionCycles, DefaultPatternMoveTakesTheWorkedExamplesCycles) {
  // Default pattern (work 100000, rates 400000, S-curve shares 0.33/0.34/0.33):
  // each ramp is 82 + 85 + 82 cycles (phase times in single precision), the
  // constant stage covers the remaining 975100 units in whole cycles (9751),
  // and every cycle of the move moves the axis.
  constexpr std::uint32_t kRampCycles = 82 + 85 + 82;
  constexpr std::uint32_t kConstCycles = 9751;
  ASSERT_EQ(Queued(162, Target(1, 1000000.0).Get()), 0);
  std::uint32_t nCycles = 0;
  std::uint32_t nMoving = 0;
  double fPrev = g_motAxis[1].fCmdPos;
  for (; nCycles < 11000 && g_motAxis[1].nMotType != MOT_TYPE_IDLE; ++nCycles) {
    MotFw_RunCycle();
    if (g_motAxis[1].fCmdPos != fPrev) ++nMoving;
    fPrev = g_motAxis[1].fCmdPos;
  }
  EXPECT_EQ(g_motAxis[1].nMotType, MOT_TYPE_IDLE);
  EXPECT_EQ(nCycles, 2 * kRampCycles + kConstCycles);
  EXPECT_EQ(nMoving, nCycles);
  EXPECT_EQ(g_motAxis[1].fCmdPos, 1000000.0);
}

TEST_F(AxisMotionCycles, RefusedMultiStartLeavesNoSectionsBehind) {
  const std::uint32_t nBefore = ProfSect_PoolInUse();
  TSpdPatt p{};
  SetDefaultSpdPatt(&p);
  ASSERT_TRUE(Sx_VMoveStart(2, &p, 1, 0));
  const auto three = Masks(32, 0x7).At(8, 1.0).At(16, 2.0).At(24, 3.0);
  EXPECT_EQ(Queued(201, three.Get()), ERR_AXIS_BUSY);
  MotAxis_ReleaseFinishedSects();
  EXPECT_EQ(ProfSect_PoolInUse(), nBefore) << "every section of the failed start is released";
}

TEST_F(AxisMotionCycles, SlaveFollowsItsMasterWithTheRatio) {
  ASSERT_TRUE(Ms_SetSlaveEnv(1, 0, -0.5f));
  ASSERT_TRUE(Ms_StartSlave(1));
  std::int32_t nErr = 0;
  EXPECT_FALSE(Ms_SetSlaveEnv(1, 64, 1.0f, &nErr));
  EXPECT_EQ(nErr, ERR_INVALID_ARG);
  EXPECT_FALSE(Ms_SetSlaveEnv(1, 0, std::numeric_limits<float>::quiet_NaN(), &nErr));
  ASSERT_EQ(Queued(162, Target(0, 10.0).Get()), 0);
  for (int i = 0; i < 2000 && g_motAxis[0].nMotType != MOT_TYPE_IDLE; ++i) MotFw_RunCycle();
  MotFw_RunCycle();
  EXPECT_EQ(g_motAxis[0].fCmdPos, 10.0);
  EXPECT_DOUBLE_EQ(g_motAxis[1].fCmdPos, -5.0);
  // Setting the master's position does not move its slave.
  ASSERT_TRUE(Sx_SetPosition(0, 0, 100.0, true));
  MotFw_RunCycle();
  EXPECT_DOUBLE_EQ(g_motAxis[1].fCmdPos, -5.0);
  EXPECT_TRUE(Ms_StopSlave(1));
  EXPECT_EQ(g_motAxis[1].nMotType, MOT_TYPE_IDLE);
}

}  // namespace
