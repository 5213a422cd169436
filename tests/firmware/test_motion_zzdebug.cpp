/*
 * Plans one short S-curve move in the negative direction, prints its profile sections, then runs
 * it through the motion tick and prints each cycle's motion; the only check is that the move
 * starts.
 */
#include "motion_support.h"
#include "firmware/MovePlan.h"
using namespace mottest;
TEST_F(MotionTest, ZZDebug) {
  TSpdPatt p = SCurve(2, 32599.00791, 33751.44121, 146721.1044);
  p.fConstAccRatio = 0.5528975087; p.fAccJerkParam1=0.04587994511; p.fAccJerkParam2=0.0201935697; p.fDecJerkParam1=1.700718468e-05; p.fDecJerkParam2=0.01234115112;
  g_axisSetup[0].fMinAccTime = 0; g_axisSetup[0].fMinDecTime = 0;
  ASSERT_TRUE(Sx_MoveStart(0, &p, -45.49082411, false));
  for (TFwListNode* n = g_motAxis[0].OwnMotSeg.ProfSects.SectList.pHead; n; n = n->pNext) {
    TProfSect* s = (TProfSect*)n->pData;
    printf("type %d dir %d j %.6g v0 %.6g a0 %.6g n %d dist %.6g corr %.6g\n", s->nSectType, s->nDir, s->fJerk, s->fStartSpd, s->fStartAcc, s->nCycles, s->fDist, s->fDistCorr);
  }
  printf("final dec %.6g target %.6g\n", g_motAxis[0].OwnMotSeg.fFinalDecDist, g_motAxis[0].OwnMotSeg.fTargetPos);
  TTrace t = RunUntilIdle(0, 400);
  // Velocity and acceleration are differences over a fixed 0.001 s, so the figures hold for a 1 ms
  // cycle.
  for (size_t i = 1; i < t.aPos.size(); ++i) { static double pv=0; double v=(t.aPos[i]-t.aPos[i-1])/0.001; printf("cyc %zu pos %.6f v %.3f a %.1f\n", i, t.aPos[i], v, (v-pv)/0.001); pv=v; }
}
