// Ramp distances and the reachable working velocity of a short move.
//
// The distances are measured on the same profile sections that the section
// builders (SpdPatt.h) produce, cycle by cycle, so they match what the stepper
// will execute. The move planner (MovePlan.h) and the target override
// (Sx_ChangeTarget) use them. Every operation runs on its caller's thread and
// touches only the pattern and axis record handed to it and, read only, the
// drive record. The trial sections live in arrays on the stack: nothing is
// allocated.
#pragma once

#include <cstdint>

#include "firmware/motion/SpdPatt.h"

struct TMotAxis;

// The trapezoid formula works on values divided by this.
inline constexpr double RAMP_TRAPEZOID_UNIT = 10000.0;
// Stands for a ramp side that sets no limit (fourteen nines).
inline constexpr double RAMP_NO_LIMIT = 99999999999999.0;
// Floor of the reachable velocity of S-curve types 2 and 3, in pulses/s.
inline constexpr double RAMP_FLOOR_PULSES = 100.0;

// Distance still needed to accelerate from v to the working velocity.
double CalcAccelDistFromVel(const TSpdPatt* pPatt, double fVel);
// Distance needed to decelerate from v to the end velocity.
double CalcDecelDistFromVel(const TSpdPatt* pPatt, double fVel);
// Distance of a speed change from a to b with the pattern's rates, measured
// from velocity c (c = a gives the whole change).
double CalcSpeedChangeDist(double a, double b, const TSpdPatt* pPatt, double c);
// Reachable working velocity of a move of the given length into *pVel; true
// when it is lower than the working velocity (or the pattern has no usable
// ramp). May lower fAcc or fDec of the pattern (S-curve types 2 and 3).
bool CalcCorrVel(const TMotAxis* pAxis, double fDistance, TSpdPatt* pPatt, double fFloorVel, double fRatio,
                 double* pVel);
// The two ramps CalcCorrVel measured on the pattern handed in (before it
// lowered any rate): the speed-up start -> work and the slow-down work -> end,
// their sections with their distances (fDist set). A planner that goes on to
// build the very same ramps takes them from here instead of building them
// again. Valid when both were measured from their first section.
struct TRampTrial {
  TProfSect aAccel[RAMP_SECT_ARRAY];
  TProfSect aDecel[DECEL_SECT_ARRAY];
  double fAccelDist = 0.0;
  double fDecelDist = 0.0;
  double fAcc = 0.0;  // the rates they were built with
  double fDec = 0.0;
  std::int32_t kAccel = 0;  // section that holds the velocity measured from
  std::int32_t kDecel = 0;
  std::int16_t nAccel = 0;
  std::int16_t nDecel = 0;
  bool bValid = false;
};
bool CalcCorrVelTrial(const TMotAxis* pAxis, double fDistance, TSpdPatt* pPatt, double fFloorVel, double fRatio,
                      double* pVel, TRampTrial* pTrial);

// CalcCorrVel with dual-rate patterns taken apart at their switch velocity.
bool CalcCorrVelDual(const TMotAxis* pAxis, double fDistance, TSpdPatt* pPatt, double fFloorVel, double fRatio,
                     double* pVel);
// The same, keeping the measured ramps in *pTrial (invalid when the pattern
// was taken apart, whose ramps are not those of the pattern handed in).
bool CalcCorrVelDualTrial(const TMotAxis* pAxis, double fDistance, TSpdPatt* pPatt, double fFloorVel, double fRatio,
                          double* pVel, TRampTrial* pTrial);
