// Helpers for the motion engine tests: a fixture that starts the emulated
// network and the motion firmware afresh, a runner that drives moves through
// the real motion tick and records the command position of every cycle, and
// the physical checks that a recorded move must pass.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "firmware/ecat/EcatNet.h"
#include "firmware/ecat/ServoAxis.h"
#include "firmware/motion/MotAxis.h"
#include "firmware/motion/ProfSect.h"
#include "firmware/motion/SpdPatt.h"
#include "firmware/motion/SxMove.h"

namespace mottest {

// The default network maps axes 0, 1 and 2.
constexpr std::uint16_t kAxis = 0;

class MotionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EcatNet_Init();
    MotFw_Reset();
  }
  void TearDown() override {
    for (std::uint16_t a = 0; a < MOT_MAX_AXES; ++a) {
      ProfSectList_Clear(&g_motAxis[a].OwnMotSeg.ProfSects);
      ProfSectList_Clear(&g_motAxis[a].SpareMotSeg.ProfSects);
    }
  }
  static TMotAxis& Axis(std::uint16_t a = kAxis) { return g_motAxis[a]; }
  static void SetCycleUs(std::uint32_t us) { g_sysConfig.CycleTimeUs = us; }
};

inline TSpdPatt DefaultPatt() {
  TSpdPatt p{};
  SetDefaultSpdPatt(&p);
  return p;
}

inline TSpdPatt Trapezoid(double fWork, double fAcc, double fDec) {
  TSpdPatt p = DefaultPatt();
  p.nPattFlags = (p.nPattFlags & ~SPF_PROF_MODE_MASK) | PROF_MODE_TRAPEZOID;
  p.fWorkSpd = fWork;
  p.fAcc = fAcc;
  p.fDec = fDec;
  return p;
}

inline TSpdPatt SCurve(std::uint32_t nType, double fWork, double fAcc, double fDec) {
  TSpdPatt p = DefaultPatt();
  p.nPattFlags = (p.nPattFlags & ~(SPF_PROF_MODE_MASK | SPF_SCURVE_TYPE_MASK)) | PROF_MODE_SCURVE |
                 (nType << SPF_SCURVE_TYPE_SHIFT);
  p.fWorkSpd = fWork;
  p.fAcc = fAcc;
  p.fDec = fDec;
  return p;
}

// Peak acceleration a pattern may reach with rate A (fAcc or fDec): a mean
// rate (S-curve type 0) spreads over jerk phases that ramp the acceleration
// linearly, so its peak is A / (r + (1 - r) / 2); the other shapes give the peak.
inline double PeakRate(const TSpdPatt& p, double A) {
  if (SpdPatt_ProfMode(p) == PROF_MODE_SCURVE && SpdPatt_SCurveType(p) == SCURVE_SHARE_MEAN) {
    return A / (p.fConstAccRatio + (1.0 - p.fConstAccRatio) / 2.0);
  }
  return A;
}

// The command positions of an axis, one per cycle, starting with the position
// before the first tick.
struct TTrace {
  std::vector<double> aPos;
  bool bEnded = false;  // the motion type returned to idle
  std::size_t Cycles() const { return aPos.empty() ? 0 : aPos.size() - 1; }
};

// Runs the motion tick until the axis's motion ends (or nMaxCycles pass).
inline TTrace RunUntilIdle(std::uint16_t a, std::size_t nMaxCycles) {
  TTrace t;
  t.aPos.push_back(g_motAxis[a].fCmdPos);
  for (std::size_t i = 0; i < nMaxCycles; ++i) {
    MotFw_RunCycle();
    t.aPos.push_back(g_motAxis[a].fCmdPos);
    if (g_motAxis[a].nMotType == MOT_TYPE_IDLE) {
      t.bEnded = true;
      break;
    }
  }
  return t;
}

// Prepares a virtual axis as the interpolation engine does before every use.
constexpr std::uint16_t kVirtualAxisNo = MOT_VIRTUAL_AXIS_NO;
inline void InitVirtualAxis(TMotAxis* pAxis) { MotAxis_InitVirtual(pAxis); }

inline void RunCycles(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) MotFw_RunCycle();
}

// The end of an S-curve deceleration, built from exact phase times but run in
// whole cycles, may dip a hair below zero velocity: steps this small against
// the direction of travel do not count as turning back.
constexpr double kBackStepTolerance = 1e-4;

// What a recorded move did, measured from the positions alone.
struct TMotionStats {
  double fMaxVel = 0.0;    // largest |step| / T
  double fMaxAcc = 0.0;    // largest |step change| / T^2
  bool bMonotonic = true;  // never moved against the direction of travel
  std::size_t nFirstMoveCycle = 0;
};

// fStartVel: the velocity before the trace (0 for a move from rest).
inline TMotionStats Measure(const TTrace& t, double T, double fStartVel = 0.0) {
  TMotionStats s;
  double fPrevVel = fStartVel;
  double fSign = 0.0;
  bool bMoved = false;
  for (std::size_t i = 1; i < t.aPos.size(); ++i) {
    const double fStep = t.aPos[i] - t.aPos[i - 1];
    const double v = fStep / T;
    s.fMaxVel = std::max(s.fMaxVel, std::fabs(v));
    s.fMaxAcc = std::max(s.fMaxAcc, std::fabs(v - fPrevVel) / T);
    if (fStep != 0.0) {
      if (!bMoved) s.nFirstMoveCycle = i;
      bMoved = true;
      if (fSign == 0.0) fSign = (fStep > 0.0) ? 1.0 : -1.0;
      if (fStep * fSign < -kBackStepTolerance) s.bMonotonic = false;
    }
    fPrevVel = v;
  }
  // The step after the last one: the axis comes to rest.
  s.fMaxAcc = std::max(s.fMaxAcc, std::fabs(fPrevVel) / T);
  return s;
}

inline std::string Describe(const TSpdPatt& p, double fTravel) {
  std::ostringstream o;
  o.precision(10);
  o << "mode " << SpdPatt_ProfMode(p) << " type " << SpdPatt_SCurveType(p) << " start " << p.fStartSpd << " work "
    << p.fWorkSpd << " end " << p.fEndSpd << " acc " << p.fAcc << " dec " << p.fDec << " r " << p.fConstAccRatio
    << " jerk params " << p.fAccJerkParam1 << "/" << p.fAccJerkParam2 << "/" << p.fDecJerkParam1 << "/"
    << p.fDecJerkParam2 << " travel " << fTravel;
  return o.str();
}

}  // namespace mottest
