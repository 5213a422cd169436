// Speed patterns and profile sections of the single-axis motion engine.
//
// A speed pattern (TSpdPatt) describes a point-to-point or velocity motion:
// start, working and end velocity, acceleration and deceleration, an S-curve
// shape and an optional second (dual) rate. The builders here turn a pattern
// into profile sections (TProfSect): runs of whole control cycles with
// constant jerk, constant acceleration or constant velocity, which the
// stepper (ProfSect.h) executes one cycle at a time. The kinematic helpers
// (S-curve phase times, section distances and times) serve the move planner,
// the stop and override logic, list motion and the interpolation engine.
//
// Units: positions and distances in user units, velocities in units/s,
// accelerations in units/s^2, jerks in units/s^3, times in seconds. The cycle
// period T is CycleTimeUs / 1e6, read afresh at every use (Mot_CyclePeriod).
// Velocities and rates in a pattern are magnitudes; each section carries the
// direction of motion in nDir.
//
// Everything here is plain computation over caller-owned records. It runs on
// the 1 ms motion cycle (application lock held) and on command threads while
// the axis is held (MAF_HELD); only MotSeg_ReplaceDecelSects touches sections
// the stepper may be executing, and it allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "firmware/ecat/FwMath.h"

struct TMotAxis;
struct TMotSeg;
struct TProfSectList;

// ---- Speed pattern ------------------------------------------------------------

struct TSpdPatt {
  double fStartSpd;       // start velocity
  double fWorkSpd;        // working velocity
  double fEndSpd;         // end velocity
  double fAcc;            // acceleration: mean (S-curve type 0) or peak
  double fDec;            // deceleration, same convention
  double fConstAccRatio;  // S-curve types 0/1: share of the ramp at constant acceleration
  double fAccJerkParam1;  // first acceleration phase (meaning by S-curve type)
  double fAccJerkParam2;  // third acceleration phase
  double fDecJerkParam1;  // first deceleration phase
  double fDecJerkParam2;  // third deceleration phase
  double fAcc2;           // acceleration above fAccSwitchSpd (SPF_DUAL_ACC)
  double fAccSwitchSpd;
  double fDec2;           // deceleration above fDecSwitchSpd (SPF_DUAL_DEC)
  double fDecSwitchSpd;
  std::uint32_t nPattFlags;   // profile mode, S-curve type, dual-rate bits
  std::uint32_t nPattFlags2;  // further bit fields, not read by the motion engine
};
static_assert(sizeof(TSpdPatt) == 120, "TSpdPatt is a 120-byte record");
static_assert(offsetof(TSpdPatt, fDecSwitchSpd) == 104 && offsetof(TSpdPatt, nPattFlags) == 112 &&
                  offsetof(TSpdPatt, nPattFlags2) == 116,
              "TSpdPatt layout");

// nPattFlags
inline constexpr std::uint32_t SPF_PROF_MODE_MASK = 0x0000000Fu;   // bits 0-3
inline constexpr std::uint32_t SPF_SCURVE_TYPE_MASK = 0x00000070u; // bits 4-6
inline constexpr int SPF_SCURVE_TYPE_SHIFT = 4;
inline constexpr std::uint32_t SPF_DUAL_ACC = 0x80u;
inline constexpr std::uint32_t SPF_DUAL_DEC = 0x100u;
// nPattFlags2: the defaults clear bits 0-25 and keep bits 26-31.
inline constexpr std::uint32_t SPF2_KEPT_BITS = 0xFC000000u;

// Profile modes (bits 0-3).
inline constexpr std::uint32_t PROF_MODE_NONE = 0;       // no profile: nothing is built
inline constexpr std::uint32_t PROF_MODE_TRAPEZOID = 1;  // constant acceleration
inline constexpr std::uint32_t PROF_MODE_SCURVE = 2;     // jerk-limited

// S-curve parameter types (bits 4-6).
inline constexpr std::uint32_t SCURVE_SHARE_MEAN = 0;  // weights; fAcc is the mean
inline constexpr std::uint32_t SCURVE_SHARE_PEAK = 1;  // weights; fAcc is the peak
inline constexpr std::uint32_t SCURVE_TIMES = 2;       // jerk-phase times in s; fAcc is the peak
inline constexpr std::uint32_t SCURVE_JERKS = 3;       // jerks; fAcc is the peak

// Pattern defaults.
inline constexpr double SPD_DEF_WORK_SPD = 100000.0;
inline constexpr double SPD_DEF_RATE = 400000.0;
inline constexpr double SPD_DEF_CONST_ACC_RATIO = 0.34;
// 0.02 rounded to single precision and widened: 0.019999999552965164.
inline constexpr double SPD_DEF_JERK_PARAM = static_cast<double>(0.02f);

// Tolerances and stand-in values of the motion arithmetic.
inline constexpr double MOT_EPS = 1e-7;                    // zero tolerance
inline constexpr double SCURVE_NO_JERK = 999999999999.0;   // no ramp at all (twelve nines)
inline constexpr double SCURVE_INF_JERK = 9999999999999.0; // a phase without time (thirteen nines)
inline constexpr double ENDLESS_SECT_DIST = 1e18;          // distance of an endless section

inline std::uint32_t SpdPatt_ProfMode(const TSpdPatt& p) { return p.nPattFlags & SPF_PROF_MODE_MASK; }
inline std::uint32_t SpdPatt_SCurveType(const TSpdPatt& p) {
  return (p.nPattFlags & SPF_SCURVE_TYPE_MASK) >> SPF_SCURVE_TYPE_SHIFT;
}

// Fills the pattern with the defaults (0 -> 100000 -> 0, rates 400000,
// S-curve type 0 with shares 0.33/0.34/0.33, no dual rate).
void SetDefaultSpdPatt(TSpdPatt* pPatt);

// ---- Profile section -----------------------------------------------------------

struct TProfSect {
  double fJerk;          // jerk over the section (0 for constant-acceleration/-velocity sections)
  double fStartSpd;      // velocity at the section start (magnitude along nDir)
  double fStartAcc;      // acceleration at the section start (negative while decelerating)
  double fDist;          // distance of the whole section (magnitude)
  double fDistCorr;      // correction spread over the section in proportion to the distance
  std::int32_t nCycles;  // cycle count; -1 for an endless constant-velocity section
  std::int32_t nDoneCycles;
  std::int16_t nDir;     // +1 or -1
  std::int16_t nSectType;
  std::uint8_t bCreep;   // creep flag of the stepper
};
static_assert(sizeof(TProfSect) == 56, "TProfSect is a 56-byte record");
static_assert(offsetof(TProfSect, nCycles) == 40 && offsetof(TProfSect, nDir) == 48 &&
                  offsetof(TProfSect, nSectType) == 50 && offsetof(TProfSect, bCreep) == 52,
              "TProfSect layout");

// Section types; the velocity at section time t is v0 + a0 t (+ j t^2 / 2).
enum : std::int16_t {
  SECT_T_ACC = 0,   // trapezoid acceleration
  SECT_T_DEC = 1,   // trapezoid deceleration
  SECT_S_ACC1 = 2,  // S-curve acceleration, rising jerk phase
  SECT_S_ACC2 = 3,  // S-curve acceleration, constant acceleration
  SECT_S_ACC3 = 4,  // S-curve acceleration, falling phase (j < 0)
  SECT_S_DEC1 = 5,  // S-curve deceleration, first phase (j < 0)
  SECT_S_DEC2 = 6,  // S-curve deceleration, constant deceleration
  SECT_S_DEC3 = 7,  // S-curve deceleration, last phase (j > 0)
  SECT_CONST = 8    // constant velocity
};

// Largest number of deceleration sections BuildDecelSects writes (two stages
// of three phases); the callers' arrays hold DECEL_SECT_ARRAY entries.
inline constexpr int DECEL_SECT_MAX = 6;
inline constexpr int DECEL_SECT_ARRAY = 8;
// The same bound holds for the acceleration sections of one ramp.
inline constexpr int RAMP_SECT_ARRAY = DECEL_SECT_ARRAY;

bool IsAccelSectType(const TProfSect* pSect);
bool IsDecelSectType(const TProfSect* pSect);

// ---- Arithmetic helpers ----------------------------------------------------------

// The cycle period T in seconds, CycleTimeUs / 1e6, read afresh.
double Mot_CyclePeriod();
// Cycle count of a time: the integer part of t/T + 0.5, held within the 32-bit range.
std::int32_t Mot_CyclesOf(double fTime, double fPeriod);

// Number of times x is multiplied by 0.1 until -1 < x < 1.
std::uint16_t CountDecimalDigits(double x);
// Comparisons with a relative tolerance: the difference a - b is divided by
// 10^CountDecimalDigits(a) when a >= 1, then compared with 1e-7.
bool IsEqualRel(double a, double b);
bool IsGreaterRel(double a, double b);
bool IsLessRel(double a, double b);
bool IsGreaterEqualRel(double a, double b);
bool IsLessEqualRel(double a, double b);

// ---- S-curve phase times ----------------------------------------------------------

// Phase times (single precision) and jerks of the acceleration side
// (fStartSpd -> fWorkSpd) or the deceleration side (fWorkSpd -> fEndSpd);
// the result is t1 + t2 + t3 in single precision. Every out-pointer may be null.
double CalcSCurveAccTimes(const TSpdPatt* pPatt, double* pJerk1, double* pJerk2, float* pT1, float* pT2,
                          float* pT3);
double CalcSCurveDecTimes(const TSpdPatt* pPatt, double* pJerk1, double* pJerk2, float* pT1, float* pT2,
                          float* pT3);

// ---- Section builders ----------------------------------------------------------------

// Appends the acceleration sections start -> work to the list; the count built.
std::int16_t BuildAccelSects(TProfSectList* pList, const TSpdPatt* pPatt, std::int16_t nDir, bool bNoSplit);
// Writes the same sections into aSects (RAMP_SECT_ARRAY entries); the count.
std::int16_t BuildAccelSectArray(TProfSect* aSects, const TSpdPatt* pPatt, std::int16_t nDir, bool bNoSplit);
// Writes the deceleration sections work -> end into aSects (DECEL_SECT_ARRAY
// entries); the count written.
std::int16_t BuildDecelSects(TProfSect* aSects, const TSpdPatt* pPatt, std::int16_t nDir, bool bNoSplit);

// Segment builders; each answers the distance of the sections it built.
double MotSeg_AppendAccelSects(TMotSeg* pSeg, const TSpdPatt* pPatt, std::int16_t nDir);
double MotSeg_AppendDecelSects(TMotSeg* pSeg, const TSpdPatt* pPatt, std::int16_t nDir);
// Overwrites the last nodes of the segment's list with the deceleration
// sections and makes the first of them current; nothing is allocated.
double MotSeg_ReplaceDecelSects(TMotSeg* pSeg, const TSpdPatt* pPatt, std::int16_t nDir);
// Appends a constant-velocity section of the given time (endless for a
// negative time); false for a time of 0 or a failed allocation.
bool MotSeg_AddConstVelSect(TMotSeg* pSeg, double fVel, std::int16_t nDir, double fTime);

// ---- Distances and times inside a section -----------------------------------------------

// Signed distance covered between section times ta and tb (with the distance
// correction when bApplyCorr); the velocity at tb through pVel.
double ProfSect_DistBetweenTimes(const TProfSect* pSect, double ta, double tb, bool bApplyCorr, double* pVel);
// The same between cycle indices; 0 when i1 < 1.
double ProfSect_DistBetweenCycles(const TProfSect* pSect, std::int32_t i0, std::int32_t i1, double fPeriod,
                                  bool bApplyCorr, double* pVel);
// The stepper's distance of cycle k (1-based) of a section, corrected, and its
// velocity at the cycle's end; never beyond the point where the section's
// velocity reaches zero.
double ProfSect_StepCycle(const TProfSect* pSect, std::int32_t k, double fPeriod, double* pVel);
// Magnitude of the uncorrected distance between cycle indices, stored into fDist.
double ProfSect_CalcDist(TProfSect* pSect, std::int32_t i0, std::int32_t i1, double fPeriod);
// ProfSect_CalcDist from cycle 0 to nCycles.
double ProfSect_TotalDist(TProfSect* pSect, double fPeriod);
// Time inside the section at which a distance is covered.
double ProfSect_TimeToDist(const TProfSect* pSect, double fDistance);
// Time inside the section at which its velocity equals fVel (S-curve sections).
double ProfSect_TimeAtVel(const TProfSect* pSect, double fVel);

// True when the axis is stopping or its segment is already in its last
// deceleration phase.
bool IsInFinalDecel(const TMotAxis* pAxis, const TMotSeg* pSeg);
