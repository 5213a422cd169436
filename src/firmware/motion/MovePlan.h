// Move profile planning: a positioning move of a given signed travel turned
// into profile sections appended to a motion segment, so that the stepper
// covers exactly that travel in whole control cycles.
//
// The plan has three stages: a first stage from the start velocity to the
// reachable velocity, a constant-velocity stage, and a final stage to the end
// velocity. The working velocity is lowered when the move is too short to
// reach it, fast ramps are stretched to the axis's minimum ramp times, the
// constant stage is rounded to whole cycles and the remaining distance error
// is spread over the new sections.
//
// Runs inside the commands and, for stops and overrides, inside the 1 ms
// tick; its sections come from the section pool (ProfSect.h) and it touches
// no heap.
#pragma once

#include <cstdint>

#include "firmware/motion/SpdPatt.h"

struct TMotAxis;
struct TMotSeg;

// Stage codes.
inline constexpr std::int16_t STG_NONE = 0;
inline constexpr std::int16_t STG_SPEED_UP = 1;   // uses the acceleration
inline constexpr std::int16_t STG_CONST = 2;
inline constexpr std::int16_t STG_SLOW_DOWN = 3;  // uses the deceleration

// A reachable velocity at or below this many pulses/s runs without ramps.
inline constexpr std::int32_t PLAN_CREEP_PULSES = 100;
// Longest constant stage that runs by its cycle count; a longer one ends by
// position.
inline constexpr std::int32_t PLAN_MAX_CONST_CYCLES = 2147483647 - 100;

// Appends the sections of a move of travel fTravel (signed) to the segment's
// list, behind the sections already there, and sets the segment's
// fFinalDecDist. The pattern's fAcc and fDec change during the plan and are
// restored at its end. False, with nothing appended, for a travel below 1e-7
// or a working velocity of 0 (refused as at a move start: the plan would
// have no end, or a deceleration only, spread over the whole travel).
bool Sx_PlanProfile(const TMotAxis* pAxis, TMotSeg* pSeg, TSpdPatt* pPatt, double fTravel);
