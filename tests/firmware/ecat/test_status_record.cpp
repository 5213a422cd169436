// The axis status records of the motion block after real motion ticks: the
// fields of a moving axis, of an axis with a latched error, of one bound to a
// position-time channel, and the rebase of the set-position path.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "firmware/ecat/FwErrors.h"
#include "firmware/ecat/PdoImage.h"
#include "firmware/ecat/ServoPosition.h"
#include "firmware/ecat/ServoPositionUnits.h"
#include "firmware/ecat/ServoState.h"
#include "firmware/motion/AxisGuard.h"
#include "firmware/motion/MotAxis.h"
#include "firmware/test_net_support.h"
#include "record/RunMode.h"

namespace {

using nettest::DevInImage;

// Fixed answer for the run mode source, which makes the records report simulated motion without
// any drive feedback.
int Simulation() { return RUN_MODE_SIMULATION; }

class StatusRecord : public nettest::NetFixture {
 protected:
  // The network has to exist before the motion firmware is reset, so the base fixture goes first.
  void SetUp() override {
    NetFixture::SetUp();
    MotFw_Reset();
    Record_SetRunModeSource(&Simulation);
  }
  void TearDown() override {
    // The run mode source and the axes are global and outlive the fixture: the hook is taken out
    // and leftover profile sections are released, so the next test does not inherit them.
    Record_SetRunModeSource(nullptr);
    for (TMotAxis& x : g_motAxis) ProfSectList_Clear(&x.OwnMotSeg.ProfSects);
  }
  // The cycle as the daemon runs it: the tick, then the publish step.
  static void Cycle(int n = 1) {
    // Record() reads the device image, so a tick becomes visible there only after all three steps,
    // in this order.
    for (int i = 0; i < n; ++i) {
      MotFw_RunCycle();
      PdoImage_StageMotionRecords();
      PdoImage_PublishInToDevice();
    }
  }
  // Axis k's record of the default network (axes 0..2, 24 bytes each, after the header).
  static TAxisPdoDat Record(int k) {
    // Only the 24 bytes of a type 0 record are copied; the zero initialisation covers the fields
    // beyond them. The offset holds only while every record before axis k is of type 0 as well:
    // axis 2 starts 48 bytes after the header.
    TAxisPdoDat r{};
    std::memcpy(&r, DevInImage() + sizeof(TMotInPDOHeader) + STATUS_RECORD_SIZES[0] * k, STATUS_RECORD_SIZES[0]);
    return r;
  }
};

TEST_F(StatusRecord, MovingAxisReportsItsStateCommandPositionAndVelocity) {
  g_servoAxes[1].fPosScale = 1000.0;
  g_servoAxes[1].fVelScale = 1000.0;
  TSpdPatt p{};
  SetDefaultSpdPatt(&p);
  p.fWorkSpd = 10.0;
  p.fAcc = p.fDec = 100.0;
  ASSERT_TRUE(Sx_MoveStart(1, &p, 5.0, false));
  // With ticks of 1 ms the axis is still inside the 0.1 s it needs to reach 10 units/s at 100
  // units/s², so position and velocity are both above zero.
  Cycle(50);
  const TAxisPdoDat r = Record(1);
  EXPECT_EQ(r.wTypeFlags, 0);
  EXPECT_EQ(r.nStateOrErr, Sx_GetMotState(1));
  EXPECT_GT(r.nStateOrErr, 0);
  // The cast cuts off the fraction of a pulse, and the record has to do the same for the two to be
  // equal.
  EXPECT_EQ(r.nCmdPos, static_cast<std::int32_t>(g_motAxis[1].fCmdPos * 1000.0));
  EXPECT_GT(r.nCmdPos, 0);
  EXPECT_EQ(r.nCmdVel, static_cast<std::int32_t>(g_motAxis[1].fCmdVel * 1000.0));
  EXPECT_GT(r.nCmdVel, 0);
  EXPECT_EQ(r.nActVel, r.nCmdVel) << "SIMULATION reports the command velocity";
  EXPECT_EQ(r.nActPos, g_servoAxes[1].nActOffset) << "the default drives carry no position objects";
  // Long enough for the whole move, which lasts about 0.6 s with straight ramps; 5 units at 1000
  // pulses each then read 5000.
  Cycle(2000);
  EXPECT_EQ(Record(1).nStateOrErr, 0);
  EXPECT_EQ(Record(1).nCmdPos, 5000);
  EXPECT_EQ(Record(1).nCmdVel, 0);
}

TEST_F(StatusRecord, LatchedErrorAndPositionTimeBindingShowInStateOrError) {
  g_motAxis[0].nLatchedErr = ERR_LIMIT_INPUT_POS;
  g_motAxis[2].nPtmChannel = 2;
  Cycle();
  // The field is a signed 16-bit value, so the low half of the error code reads as a negative
  // number, -21052, until it is cast back.
  EXPECT_EQ(static_cast<std::uint16_t>(Record(0).nStateOrErr), 0xADC4);
  EXPECT_EQ(Record(0).wStatusWord, 1u << 8) << "bit 8 marks a reported latched error";
  EXPECT_EQ(Record(1).nStateOrErr, 0);
  EXPECT_EQ(Record(1).wStatusWord, 0);
  EXPECT_EQ(Record(2).nStateOrErr, 16);
  // Clearing changes the axis only; the record follows with the next cycle.
  Sx_ClearError(0);
  Cycle();
  EXPECT_EQ(Record(0).nStateOrErr, 0);
  EXPECT_EQ(Record(0).wStatusWord, 0);
}

TEST_F(StatusRecord, HeldAxisKeepsItsLastView) {
  g_motAxis[0].nLatchedErr = ERR_SERVO_FAULT;
  Cycle();
  g_motAxis[0].nMotFlags |= MAF_HELD;
  // The error is taken away behind the hold, so a record built from the live axis would show 0 at
  // once.
  g_motAxis[0].nLatchedErr = 0;
  Cycle();
  EXPECT_EQ(Record(0).nStateOrErr, static_cast<std::int16_t>(ERR_SERVO_FAULT & 0xFFFF))
      << "a record of an axis a command edits is the one of the tick before";
  g_motAxis[0].nMotFlags &= ~MAF_HELD;
  Cycle();
  EXPECT_EQ(Record(0).nStateOrErr, 0);
}

TEST_F(StatusRecord, RebaseKeepsTheTargetAndMovesTheOffsets) {
  TServoAxis& d = g_servoAxes[0];
  d.fPosScale = 1000.0;
  d.nCmdTurns = 1;
  d.nActTurns = 2;
  // Must be read before the rebase, which changes the turn count that goes into this value.
  const std::int64_t nTarget = Servo_GetTargetPulses(0, true);
  ASSERT_TRUE(Servo_RebasePosition(0, 10.0));
  EXPECT_EQ(d.nCmdTurns, 0);
  EXPECT_EQ(d.nActTurns, 1) << "the turn difference is kept";
  // 10.0 units are 10000 pulses. The old target contains one turn that the rebase removes, so one
  // counter range comes off before the offset is taken.
  EXPECT_EQ(d.nCmdOffset, 10000 - (nTarget - SERVO_COUNTER_RANGE));
  EXPECT_EQ(d.nActOffset, d.nCmdOffset);
  EXPECT_DOUBLE_EQ(Servo_GetCommandUnits(0, false), 10.0);
  std::int32_t nErr = 0;
  EXPECT_FALSE(Servo_RebasePosition(5, 1.0, &nErr));
  EXPECT_EQ(nErr, ERR_AXIS_NOT_MAPPED);
}

// The poster is a plain function pointer without a context argument, so its calls are collected in
// a global that the test clears before use.
std::vector<std::uint16_t> g_posted;
bool RecordPost(std::uint16_t nAxis) {
  g_posted.push_back(nAxis);
  return true;
}

TEST_F(StatusRecord, AutomaticAlarmResetWaitsTenTicksOnAFaultedOperationalDrive) {
  // Axis 0's statusword at input byte 100, showing a fault.
  g_servoAxes[0].nInBase = 100;
  // Offset 0 from input base 100. The default drives map no objects, so the test places the
  // statusword by hand.
  g_servoAxes[0].aInObjOfs[IN_SLOT_STATUSWORD] = 0;
  // Bit 3 of the CiA 402 statusword is the fault bit.
  g_inPdoImage[100] = 1u << 3;
  g_posted.clear();
  Servo_SetAlarmResetPoster(&RecordPost);
  // Setting the tick by hand makes the wait exact: the reset is taken at 1000, 1010 is a
  // difference of ten and still too early, and 1011 is the first tick that posts.
  FwTick_Set(1000);
  Servo_SetAxisState(0, 2, ECAT_STATE_OPERATIONAL);
  EXPECT_EQ(g_servoAxes[0].nStateWord, STATE_CHANGE_WAITING | 2u << STATE_CODE_SHIFT | 8u << STATE_ECAT_SHIFT);
  Servo_CheckAutoAlarmReset(0);
  EXPECT_NE(g_servoAxes[0].nStateWord & STATE_RESET_PENDING, 0u) << "taken: a reset is pending";
  FwTick_Set(1010);
  Servo_AutoAlarmResetAll();
  EXPECT_TRUE(g_posted.empty()) << "ten ticks are not yet enough";
  FwTick_Set(1011);
  Servo_AutoAlarmResetAll();
  EXPECT_EQ(g_posted, std::vector<std::uint16_t>{0});
  // The pending bit is cleared with the post, so a later pass does not post the same reset again.
  EXPECT_EQ(g_servoAxes[0].nStateWord & STATE_RESET_PENDING, 0u);

  // Without the Mio property the pending reset is dropped.
  Mio_SetProp(0, MIO_CODE_AUTO_RESET, 0);
  Servo_SetAxisState(0, 2, ECAT_STATE_OPERATIONAL);
  Servo_CheckAutoAlarmReset(0);
  EXPECT_EQ(g_servoAxes[0].nStateWord & STATE_RESET_PENDING, 0u);
  // Back in INIT the actual turns are dropped.
  g_servoAxes[0].nActTurns = 3;
  Servo_SetAxisState(0, 0, ECAT_STATE_INIT);
  EXPECT_EQ(g_servoAxes[0].nActTurns, 0);
  // Poster and tick counter are global, so both are put back for the tests that follow.
  Servo_SetAlarmResetPoster(nullptr);
  FwTick_Set(0);
}

}  // namespace
