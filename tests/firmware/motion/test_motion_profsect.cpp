// Profile section lists and the per-cycle steppers, driven through the real
// motion tick on the axes of the default network.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "firmware/motion/ListMotion.h"
#include "firmware/motion/MovePlan.h"
#include "firmware/motion/PtStream.h"
#include "firmware/motion_support.h"

namespace {

using namespace mottest;

TProfSect Sect(std::int16_t nType, double v0, double a0, std::int32_t nCycles, std::int16_t nDir = 1, double j = 0.0) {
  TProfSect s{};
  s.nSectType = nType;
  s.fStartSpd = v0;
  s.fStartAcc = a0;
  s.fJerk = j;
  s.nCycles = nCycles;
  s.nDir = nDir;
  return s;
}

class StepperTest : public MotionTest {
 protected:
  // Installs a hand-made plan as the axis's motion: a positioning move to the
  // absolute target (or a velocity move), started the way a move start does.
  void Plan(const std::vector<TProfSect>& sects, std::int16_t nKind, double fTarget, double fFinalDecDist = 0.0) {
    TMotAxis& x = Axis();
    TMotSeg& seg = x.OwnMotSeg;
    ProfSectList_Clear(&seg.ProfSects);
    std::memset(&seg, 0, sizeof(seg));
    ProfSectList_Init(&seg.ProfSects);
    seg.nSegKind = nKind;
    seg.nSegFlags = SEGF_INACTIVE | SEGF_ABSOLUTE;
    seg.fMoveParam = fTarget;
    seg.fFinalDecDist = fFinalDecDist;
    for (const TProfSect& s : sects) {
      TProfSect* p = ProfSectList_NewSect(&seg.ProfSects);
      ASSERT_NE(p, nullptr);
      *p = s;
    }
    x.pCurMotSeg = &seg;
    x.nMotType = MOT_TYPE_PROFILE;
    x.nMotFlags |= MAF_NO_NEW_POS;
  }
  TProfSect* Cur() { return ProfSectList_CurSect(&Axis().OwnMotSeg.ProfSects); }
};

TEST_F(StepperTest, SectionListOperations) {
  TProfSectList list;
  ProfSectList_Init(&list);
  EXPECT_EQ(ProfSectList_CurSect(&list), nullptr);
  EXPECT_EQ(ProfSectList_Next(&list), nullptr);  // no current node: nothing moves
  EXPECT_EQ(ProfSectList_CountFromCur(&list), 0);
  ProfSectList_SetPending(&list, 1);
  TProfSect* a = ProfSectList_NewSect(&list);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(list.bClearPending, 0);                // an append cancels a pending clear
  EXPECT_EQ(ProfSectList_CurSect(&list), a);       // the first append becomes current
  TProfSect* b = ProfSectList_NewSect(&list);
  TProfSect* c = ProfSectList_NewSect(&list);
  EXPECT_EQ(ProfSectList_CurSect(&list), a);
  EXPECT_EQ(ProfSectList_CountFromCur(&list), 3);
  EXPECT_EQ(ProfSectList_SectAt(&list, 2), c);
  EXPECT_EQ(ProfSectList_SectAt(&list, 3), nullptr);
  EXPECT_EQ(ProfSectList_SectAt(&list, -1), nullptr);
  EXPECT_EQ(ProfSectList_Next(&list), b);
  EXPECT_EQ(ProfSectList_Next(&list), c);
  EXPECT_EQ(ProfSectList_CountFromCur(&list), 1);  // the last one
  EXPECT_EQ(ProfSectList_Prev(&list), b);
  ProfSectList_Next(&list);
  EXPECT_EQ(ProfSectList_Next(&list), nullptr);    // past the end
  EXPECT_EQ(ProfSectList_CurNode(&list), nullptr);
  ProfSectList_ClearPending(&list);                // nothing pending: kept
  EXPECT_EQ(List_GetCount(&list.SectList), 3);
  TProfSectList other;
  ProfSectList_Init(&other);
  ProfSectList_NewSect(&other);
  ProfSectList_MoveAllTo(&list, &other);
  EXPECT_EQ(List_GetCount(&list.SectList), 0);
  EXPECT_EQ(List_CountByWalk(&other.SectList), 4);
  EXPECT_EQ(ProfSectList_SectAt(&other, 3), c);
  ProfSectList_SetPending(&other, 1);
  ProfSectList_ClearPending(&other);
  EXPECT_EQ(ProfSectList_Head(&other), nullptr);
  // A null list is accepted everywhere.
  ProfSectList_Clear(nullptr);
  EXPECT_EQ(ProfSectList_NewSect(nullptr), nullptr);
  EXPECT_EQ(ProfSectList_CountFromCur(nullptr), 0);
}

// Sections come from the fixed pool: a plan takes exactly its sections and a
// clear gives every one of them back, also for every axis at once and for a
// list far longer than one axis's share.
TEST_F(StepperTest, SectionsComeFromThePoolAndGoBack) {
  const std::uint32_t nBefore = ProfSect_PoolInUse();
  TSpdPatt p = DefaultPatt();
  for (std::uint16_t a = 0; a < MOT_MAX_AXES; ++a) {
    TMotSeg& seg = g_motAxis[a].OwnMotSeg;
    ASSERT_TRUE(Sx_PlanProfile(&g_motAxis[a], &seg, &p, 1e6 + a));
    EXPECT_EQ(List_GetCount(&seg.ProfSects.SectList), 7);
  }
  EXPECT_EQ(ProfSect_PoolInUse(), nBefore + 7u * MOT_MAX_AXES);
  for (std::uint16_t a = 0; a < MOT_MAX_AXES; ++a) ProfSectList_Clear(&g_motAxis[a].OwnMotSeg.ProfSects);
  EXPECT_EQ(ProfSect_PoolInUse(), nBefore);

  TProfSectList list;
  ProfSectList_Init(&list);
  const int nLong = SECT_POOL_SIZE + 10;  // beyond the pool: the rest comes from the heap
  for (int i = 0; i < nLong; ++i) {
    TProfSect* s = ProfSectList_NewSect(&list);
    ASSERT_NE(s, nullptr);
    s->nCycles = i;
  }
  EXPECT_EQ(List_CountByWalk(&list.SectList), nLong);
  EXPECT_EQ(ProfSectList_SectAt(&list, nLong - 1)->nCycles, nLong - 1);
  ProfSectList_Clear(&list);
  EXPECT_EQ(ProfSect_PoolInUse(), nBefore);
  EXPECT_NE(ProfSectList_NewSect(&list), nullptr);  // the pool serves again
  ProfSectList_Clear(&list);
}

// The last section of a positioning move ends short of the target: less than
// a fifth of the cycle's step left arrives on the target; more creeps on.
TEST_F(StepperTest, LastSectionArrivesOrCreeps) {
  struct TCase {
    double fTarget;
    bool bArrivesAtOnce;
  };
  for (const TCase c : {TCase{11.5, true}, TCase{12.5, false}, TCase{-11.5, true}, TCase{-12.5, false}}) {
    SCOPED_TRACE(c.fTarget);
    const std::int16_t d = c.fTarget > 0 ? 1 : -1;
    Sx_SetPosition(kAxis, 0, 0.0, true);
    Plan({Sect(SECT_T_ACC, 10000.0, 0.0, 1, d)}, SEG_KIND_POSITION, c.fTarget);  // one step of 10 units
    RunCycles(1);
    if (c.bArrivesAtOnce) {
      EXPECT_EQ(Axis().fCmdPos, c.fTarget);
      EXPECT_EQ(Axis().nMotType, MOT_TYPE_IDLE);
      continue;
    }
    EXPECT_EQ(Axis().fCmdPos, 10.0 * d);
    ASSERT_NE(Cur(), nullptr);
    EXPECT_EQ(Cur()->bCreep, 1);
    EXPECT_EQ(Cur()->nCycles, 2);
    RunCycles(1);  // the creep keeps the faster current velocity and reaches the target
    EXPECT_EQ(Axis().fCmdPos, c.fTarget);
    EXPECT_EQ(Axis().nMotType, MOT_TYPE_IDLE);
  }
}

TEST_F(StepperTest, CreepVelocityComesFromTheDriveScale) {
  struct TCase {
    double fVelScale;
    double fCurVel;
    std::int16_t nDir;
    double fExpected;
  };
  const TCase aCases[] = {
      {0.0, 0.0, 1, 100.0},     {10.0, 0.0, 1, 10.0},     {10.0, 0.0, -1, -10.0}, {10.0, 4.0, 1, 10.0},
      {10.0, -4.0, -1, -10.0},  {10.0, 50.0, 1, 50.0},    {1.0, -250.0, -1, -250.0},
      // A velocity against the section's direction creeps towards the target.
      {10.0, 4.0, -1, -10.0},   {10.0, -1e-9, 1, 10.0},   {1.0, -250.0, 1, 100.0},
  };
  for (const TCase& c : aCases) {
    SCOPED_TRACE(testing::Message() << "scale " << c.fVelScale << " velocity " << c.fCurVel << " dir " << c.nDir);
    g_servoAxes[kAxis].fVelScale = c.fVelScale;
    Sx_SetPosition(kAxis, 0, 0.0, true);
    TProfSect s = Sect(SECT_T_DEC, 0.0, 0.0, 5, c.nDir);
    s.bCreep = 1;
    Plan({s}, SEG_KIND_VELOCITY, 0.0);
    Axis().fCmdVel = c.fCurVel;
    double fPos = 0.0;
    double fVel = 0.0;
    Sx_StepProfile(&Axis(), &fPos, &fVel);
    EXPECT_EQ(fVel, c.fExpected);
    EXPECT_DOUBLE_EQ(fPos, c.fExpected * Mot_CyclePeriod());
  }
}

// A finite constant section ends where the remaining distance comes within
// the final deceleration distance, so that the deceleration lands on the target.
TEST_F(StepperTest, ConstantSectionIsCutForTheFinalDeceleration) {
  Plan({Sect(SECT_CONST, 1000.0, 0.0, 100), Sect(SECT_T_DEC, 1000.0, -100000.0, 10)}, SEG_KIND_POSITION, 50.0, 10.5);
  RunCycles(39);
  EXPECT_EQ(Cur()->nSectType, SECT_CONST);
  RunCycles(1);  // position 40: less than 10.5 units left
  EXPECT_EQ(ProfSectList_SectAt(&Axis().OwnMotSeg.ProfSects, 0)->nCycles, 40);
  EXPECT_EQ(Cur()->nSectType, SECT_T_DEC);
  const TTrace t = RunUntilIdle(kAxis, 100);
  EXPECT_TRUE(t.bEnded);
  EXPECT_EQ(Axis().fCmdPos, 50.0);
}

// A constant section at or past its target: reached this cycle, the axis
// lands on the target; already beyond it before the cycle, the target moves
// to where the axis is and the move ends there (no jump back).
TEST_F(StepperTest, ConstantSectionReachingOrPassingTheTarget) {
  struct TCase {
    double fStart;
    double fExpectedEnd;
  };
  for (const TCase c : {TCase{4.5, 5.0}, TCase{20.0, 21.0}}) {
    SCOPED_TRACE(c.fStart);
    Sx_SetPosition(kAxis, 0, c.fStart, true);
    Plan({Sect(SECT_CONST, 1000.0, 0.0, 100)}, SEG_KIND_POSITION, 5.0);
    RunCycles(1);
    EXPECT_EQ(Axis().fCmdPos, c.fExpectedEnd);
    EXPECT_EQ(Axis().nMotType, MOT_TYPE_IDLE);
  }
}

TEST_F(StepperTest, EndlessSectionNeverEndsByItself) {
  Plan({Sect(SECT_CONST, 2000.0, 0.0, -1, -1)}, SEG_KIND_VELOCITY, 0.0);
  RunCycles(5000);
  EXPECT_EQ(Axis().nMotType, MOT_TYPE_PROFILE);
  EXPECT_NEAR(Axis().fCmdPos, -2.0 * 5000, 1e-6);
  EXPECT_NEAR(Axis().fCmdVel, -2000.0, 1e-6);
}

// A stopping axis that halts short of its target stays where it is.
TEST_F(StepperTest, StoppingAxisHaltsShortOfItsTarget) {
  Plan({Sect(SECT_T_DEC, 1000.0, -100000.0, 10)}, SEG_KIND_POSITION, 100.0);
  Axis().nMotFlags |= MAF_STOPPING;
  const TTrace t = RunUntilIdle(kAxis, 100);
  EXPECT_TRUE(t.bEnded);
  EXPECT_NEAR(Axis().fCmdPos, 5.0, 1e-9);  // 1000 units/s braked over 10 cycles
  EXPECT_EQ(Axis().nMotFlags & MAF_STOPPING, 0u);
}

TEST_F(StepperTest, HeldWaitingOrEmptyMotions) {
  for (std::uint32_t nFlag : {MAF_HELD, MAF_START_WAIT}) {
    Plan({Sect(SECT_CONST, 1000.0, 0.0, 100)}, SEG_KIND_POSITION, 50.0);
    Axis().nMotFlags |= nFlag;
    double fPos = -1.0;
    Sx_StepProfile(&Axis(), &fPos, nullptr);
    EXPECT_EQ(fPos, 0.0);
    EXPECT_EQ(ProfSectList_SectAt(&Axis().OwnMotSeg.ProfSects, 0)->nDoneCycles, 0);
    EXPECT_NE(Axis().nMotFlags & MAF_NO_NEW_POS, 0u);
    Axis().nMotFlags &= ~nFlag;
  }
  Plan({}, SEG_KIND_POSITION, 50.0);  // nothing planned: the motion ends at once
  RunCycles(1);
  EXPECT_EQ(Axis().nMotType, MOT_TYPE_IDLE);
  EXPECT_EQ(Axis().fCmdPos, 0.0);
  EXPECT_EQ(Axis().OwnMotSeg.ProfSects.bClearPending, 1);
}

class ListMotionStepTest : public StepperTest {
 protected:
  void SetUp() override {
    StepperTest::SetUp();
    Axis().nLmChannel = 2;
  }
  static void SetLmState(std::uint32_t nState) { g_lmChannel[2].nLmFlags = 2u | (nState << LMF_STATE_SHIFT); }
};

TEST_F(ListMotionStepTest, BegunChannelHoldsItsAxes) {
  SetLmState(LM_STATE_BEGUN);
  Plan({Sect(SECT_CONST, 1000.0, 0.0, 100)}, SEG_KIND_POSITION, 50.0);
  RunCycles(10);
  EXPECT_EQ(Axis().fCmdPos, 0.0);
  SetLmState(LM_STATE_RUNNING);
  RunCycles(10);
  EXPECT_NEAR(Axis().fCmdPos, 10.0, 1e-9);
}

// While its channel stops, an axis whose own stop has not begun repeats its
// last section's last cycle instead of ending; a stopping axis ends.
TEST_F(ListMotionStepTest, StoppingChannelKeepsTheLastCycleGoing) {
  SetLmState(LM_STATE_STOPPING);
  Plan({Sect(SECT_T_ACC, 1000.0, 0.0, 3)}, SEG_KIND_POSITION, 3.0);
  RunCycles(6);
  EXPECT_EQ(Axis().nMotType, MOT_TYPE_PROFILE);
  EXPECT_NEAR(Axis().fCmdPos, 6.0, 1e-9);
  EXPECT_EQ(Cur()->nDoneCycles, 2);
  Axis().nMotFlags |= MAF_STOPPING;
  RunCycles(1);
  EXPECT_EQ(Axis().nMotType, MOT_TYPE_IDLE);
  EXPECT_NEAR(Axis().fCmdPos, 7.0, 1e-9);
  // Any other channel state: the step ends on its target.
  SetLmState(LM_STATE_RUNNING);
  Sx_SetPosition(kAxis, 0, 0.0, true);
  Plan({Sect(SECT_T_ACC, 1000.0, 0.0, 3)}, SEG_KIND_POSITION, 3.1);
  RunUntilIdle(kAxis, 10);
  EXPECT_EQ(Axis().fCmdPos, 3.1);
}

class PtStepTest : public MotionTest {
 protected:
  void StartPt(std::uint8_t nChannel, double fIncrement, std::int32_t nSteps, double fTarget) {
    TMotAxis& x = Axis();
    x.nPtmChannel = nChannel;
    TMotSeg& seg = x.OwnMotSeg;
    seg.nSegKind = SEG_KIND_PT;
    seg.fMoveParam = fTarget;
    seg.nSegFlags |= SEGF_ABSOLUTE;
    MotSeg_SetPtStep(&seg, TPtStep{fIncrement, nSteps, 0});
    ASSERT_TRUE(Sx_ActivateMotSeg(&x));
    x.nMotType = MOT_TYPE_PT;
  }
};

TEST_F(PtStepTest, StepsEndExactlyOnTheTarget) {
  g_ptmChannel[1].nPtmFlags = 1u | PTMF_OPEN;
  StartPt(1, 2.5, 4, 10.0);
  for (double fExpected : {2.5, 5.0, 7.5}) {
    RunCycles(1);
    EXPECT_EQ(Axis().fCmdPos, fExpected);
    EXPECT_EQ(Axis().nMotType, MOT_TYPE_PT);
    EXPECT_NE(Axis().nMotFlags & MAF_PT_STEP, 0u);
  }
  RunCycles(1);
  EXPECT_EQ(Axis().fCmdPos, 10.0);
  EXPECT_EQ(Axis().nMotType, MOT_TYPE_IDLE);
  EXPECT_EQ(MotSeg_GetPtStep(&Axis().OwnMotSeg).nPtDone, 4);
  // A step that overshoots its target ends on it early.
  StartPt(1, -4.0, 10, 2.0);
  RunCycles(2);
  EXPECT_EQ(Axis().fCmdPos, 2.0);
  EXPECT_EQ(Axis().nMotType, MOT_TYPE_IDLE);
}

TEST_F(PtStepTest, ClosedHeldOrInvalidChannelsEndTheStep) {
  struct TCase {
    const char* name;
    std::uint8_t nChannel;
    std::uint32_t nFlags;
    std::uint8_t nChannelAfter;
  };
  const TCase aCases[] = {
      {"closed", 3, 3u, MOT_NO_CHANNEL},
      {"on hold", 3, 3u | PTMF_OPEN | PTMF_HOLD, 3},
      {"no channel", MOT_NO_CHANNEL, 0u, MOT_NO_CHANNEL},
  };
  for (const TCase& c : aCases) {
    SCOPED_TRACE(c.name);
    g_ptmChannel[3].nPtmFlags = c.nFlags;
    Sx_SetPosition(kAxis, 0, 1.0, true);
    StartPt(c.nChannel, 1.0, 5, 6.0);
    RunCycles(1);
    EXPECT_EQ(Axis().fCmdPos, 1.0);
    EXPECT_EQ(Axis().nMotType, MOT_TYPE_IDLE);
    EXPECT_EQ(Axis().nPtmChannel, c.nChannelAfter);
  }
}

}  // namespace
