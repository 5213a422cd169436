// Single-axis moves, stops and overrides.
//
// The motion segment (TMotSeg) is one planned motion of one axis; every
// TMotAxis holds one as OwnMotSeg. The operations start velocity moves and
// positioning moves (absolute or relative, with ring-axis handling), stop with
// deceleration or at once, end a motion, change the pattern or the target of
// a running move, set and read positions and velocities, and derive the
// motion state with its in-position settle wait.
//
// Threads: the axis motion commands call these operations on the
// MainTaskThread under the application lock (queued commands) or on a client
// thread with MAF_HELD set around their edits (immediate commands).
// Sx_ChangeSpeed, Sx_ChangeTarget and Sx_SetPosition hold the axis themselves
// and restore the flag's previous state. Sx_StopAxis runs inside the motion
// tick (limit and error stops) and outside it; only inside the tick does it
// rewrite sections in place (g_inMotCycle).
//
// Every operation takes an optional error out-parameter (may be null) that is
// set to 0 first; axis numbers are checked against the 64 axes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "firmware/motion/ProfSect.h"
#include "firmware/motion/SpdPatt.h"

struct TMotAxis;

struct TMotSeg {
  double fFinalDecDist;     // distance of the final deceleration stage of a positioning move
  double fMoveParam;        // travel of a relative move, or target of an absolute move
  double fStartPos;         // start position
  double fTargetPos;        // target position
  TProfSectList ProfSects;  // the planned sections, owned by the segment
  TSpdPatt SpdPatt;         // the pattern the segment was planned with
  std::int16_t nSegKind;    // SEG_KIND_*
  std::uint32_t nSegFlags;  // SEGF_*
};
static_assert(sizeof(TMotSeg) == 200, "TMotSeg is a 200-byte record");
static_assert(offsetof(TMotSeg, ProfSects) == 32 && offsetof(TMotSeg, SpdPatt) == 72 &&
                  offsetof(TMotSeg, nSegKind) == 192 && offsetof(TMotSeg, nSegFlags) == 196,
              "TMotSeg layout");

// nSegKind
inline constexpr std::int16_t SEG_KIND_VELOCITY = 0;  // endless velocity move
inline constexpr std::int16_t SEG_KIND_POSITION = 1;  // positioning move
inline constexpr std::int16_t SEG_KIND_PT = 5;        // position-time step

// nSegFlags
inline constexpr std::uint32_t SEGF_STARTED = 0x1;   // activated
inline constexpr std::uint32_t SEGF_INACTIVE = 0x2;  // just built or finished; the stepper activates it
inline constexpr std::uint32_t SEGF_ABSOLUTE = 0x4;  // fMoveParam is an absolute target

// A position-time step keeps its per-cycle step in place of the first 16
// bytes of the segment's SpdPatt.
struct TPtStep {
  double fPtIncrement;    // distance per cycle
  std::int32_t nPtSteps;  // number of cycles
  std::int32_t nPtDone;   // cycles executed
};
static_assert(sizeof(TPtStep) == 16, "the position-time step fills 16 bytes of the pattern");
TPtStep MotSeg_GetPtStep(const TMotSeg* pSeg);
void MotSeg_SetPtStep(TMotSeg* pSeg, const TPtStep& step);

// Motion states (nMotState).
enum : std::int16_t {
  MOT_STATE_IDLE = 0,
  MOT_STATE_ACCEL = 1,
  MOT_STATE_CONST = 2,
  MOT_STATE_DECEL = 3,
  MOT_STATE_INPOS_WAIT = 5,
  MOT_STATE_SD_CHANGED = 6,
  MOT_STATE_ALARM_STOP = 10,
  MOT_STATE_SLAVE = 13,
  MOT_STATE_WAIT = 14,
  MOT_STATE_POST_HOLD = 15,
  MOT_STATE_PT = 16,
  MOT_STATE_TORQUE = 17,
  MOT_STATE_TORQ_SEQ = 18,
  MOT_STATE_VELOCITY = 21
};

// Position sources of Sx_GetPosition and Sx_GetCurSpeed.
inline constexpr int POS_SRC_COMMAND = 0;
inline constexpr int POS_SRC_FEEDBACK = 1;

// ---- Starts ---------------------------------------------------------------------------

// Endless velocity move in direction nDir (below 1 means -1).
bool Sx_VMoveStart(std::uint16_t nAxis, const TSpdPatt* pPatt, std::int16_t nDir, std::uint8_t nBypass,
                   std::int32_t* pnErr = nullptr);
// Resets the segment for a positioning move, fixes start, target and travel
// (chained from the axis's logical position) and answers the travel.
double Sx_SetMoveTarget(TMotAxis* pAxis, TMotSeg* pSeg, const TSpdPatt* pPatt, double fMoveParam, bool bAbsolute);
// Positioning move of a real or virtual axis, or a queued list-motion step
// when the axis is bound to a list-motion channel.
bool Sx_StartMove(TMotAxis* pAxis, const TSpdPatt* pPatt, double fMoveParam, bool bAbsolute,
                  std::int32_t* pnErr = nullptr);
bool Sx_MoveStart(std::uint16_t nAxis, const TSpdPatt* pPatt, double fMoveParam, bool bAbsolute,
                  std::int32_t* pnErr = nullptr);

// ---- Stops and the end of a motion -------------------------------------------------------

bool Sx_StopAxis(std::uint16_t nAxis, bool bImmediate, std::uint16_t nStopMode, std::int32_t* pnErr = nullptr);
// No effect in the alarm-stop state; else Sx_StopAxis with stop mode 2.
bool Sx_Stop(std::uint16_t nAxis, bool bImmediate, std::int32_t* pnErr = nullptr);
// Ends the motion: the axis turns idle, its segment inactive, its sections are
// marked for the deferred release.
void Sx_MotionDone(TMotAxis* pAxis);

// ---- Overrides ---------------------------------------------------------------------------

bool Sx_ChangeSpeed(std::uint16_t nAxis, const TSpdPatt* pPatt, std::int32_t* pnErr = nullptr);
bool Sx_OverrideSpeed(std::uint16_t nAxis, const TSpdPatt* pPatt, std::int32_t* pnErr = nullptr);
// New absolute target of a running move.
bool Sx_ChangeTarget(TMotAxis* pAxis, double fTarget, std::int32_t* pnErr = nullptr);
bool Sx_OverrideMoveTo(std::uint16_t nAxis, double fTarget, std::int32_t* pnErr = nullptr);
// New target at fDistance from the move's start position.
bool Sx_OverrideMove(std::uint16_t nAxis, double fDistance, std::int32_t* pnErr = nullptr);

// ---- Positions and velocities -------------------------------------------------------------

double Sx_GetPosition(std::uint16_t nAxis, int nSource, bool bCompensated, std::int32_t* pnErr = nullptr);
// Sets the command position of the axis (target 0 or 1) to fPos, through the
// inverse compensation unless bRaw; following slaves do not jump.
bool Sx_SetPosition(std::uint16_t nAxis, int nTarget, double fPos, bool bRaw, std::int32_t* pnErr = nullptr);
double Sx_GetCurSpeed(std::uint16_t nAxis, int nSource, int nUnused, std::int32_t* pnErr = nullptr);

// ---- Motion state ----------------------------------------------------------------------------

// Busy unless the state is 0, 5, 10, 14 or 15.
bool Sx_IsBusy(std::uint16_t nAxis);
bool Sx_IsBusyState(std::int16_t nState);
// Raw state of an axis (of a record, for virtual axes too).
std::int16_t Sx_CalcMotState(std::uint16_t nAxis, std::int32_t* pnErr = nullptr);
std::int16_t Sx_CalcAxisMotState(TMotAxis* pAxis);
// State with the in-position settle wait, cached in nMotState.
std::int16_t Sx_GetMotStateSettled(std::uint16_t nAxis, std::int32_t* pnErr = nullptr);
std::int16_t Sx_GetMotState(std::uint16_t nAxis, std::int32_t* pnErr = nullptr);
bool Sx_IsInPosition(std::uint16_t nAxis);

// ---- Small helpers -------------------------------------------------------------------------

// The two 120-byte patterns differ in any byte.
bool IsSpdPattDiff(const TSpdPatt* pA, const TSpdPatt* pB);
// 2 (s - v0 t) / t^2; 0 when |t| < 1e-7.
double CalcAccFromDist(double fStartVel, double fTime, double fDist);
int MotionFwStub0(int a, int b);
