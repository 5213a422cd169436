// The motion room (firmware/motion). It holds the single-axis motion engine:
// axis errors, guards and emergency stops, speed patterns and profile planning,
// section lists, the input shaper, the motion records and the per-cycle tick,
// single-axis moves, stops and overrides, master/slave following, list motion,
// position-time streaming, speed change on a digital input and ramp
// distances. It includes firmware/ecat/ and the rooms below it. List motion
// and the speed change on an input live here because they are driven by the
// motion tick; where they, the tick or a guard must reach an interpolation
// group they call the hooks of InterpHooks.h, which the interpolation engine
// installs at start-up.
//
// Axis motion records and the motion cycle.
//
// The emulated motion firmware keeps one motion record (TMotAxis) and one
// configuration record (TAxisSetup) for each of its 64 axes, the list of
// active axes (those the axis map placed on a drive), and the motion tick
// MotFw_RunCycle that the 1 ms cycle runs once per emulated cycle. The tick
// runs, in a fixed order, the list-motion and position-time executors, the
// per-axis steppers, the speed-change input filter, the interpolation
// samplers, the direction and limit checks, slave following, the start
// conditions, and finally writes each axis's command position to the drive
// layer. The small record operations that other modules share live here too:
// the two-slot segment ring, installing and activating the axis's own
// segment, the ring-axis modulo and the multi-step torque sequencer.
//
// Threads and locks:
//  - MotFw_RunCycle runs on the 1 ms timer thread with the application lock
//    held. MotAxis_BuildActiveAxisList and MotAxis_ReleaseFinishedSects run on
//    the MainTaskThread under the same lock.
//  - g_motAxis and g_axisSetup are written by the tick and by command
//    handlers. A handler that changes an axis outside the application lock
//    sets MAF_HELD around the change; the tick then skips that axis in every
//    pass, so no stepping effect is lost.
//  - g_inMotCycle tells code that runs inside and outside the tick (the stop)
//    whether it may rewrite sections in place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "firmware/motion/SdInput.h"
#include "firmware/motion/SpdPatt.h"
#include "firmware/motion/SxMove.h"

inline constexpr int MOT_MAX_AXES = 64;
// Axis number of a virtual axis (driven by an interpolation item).
inline constexpr std::uint8_t MOT_VIRTUAL_AXIS_NO = 255;
// Channel byte of an axis bound to no list-motion or position-time channel.
inline constexpr std::uint8_t MOT_NO_CHANNEL = 255;
// Mio property word after reset: only bit 11 (automatic alarm reset) set.
inline constexpr std::uint32_t MIO_PROP_RESET = 0x800;
// Mio property bits read by the motion engine.
inline constexpr std::uint32_t MIO_INPOS_DRIVE_SIGNAL = 1u << 3;   // in position from the drive input
inline constexpr std::uint32_t MIO_INPOS_POS_ERROR = 1u << 14;     // in position from the position error
inline constexpr std::uint32_t MIO_INPOS_WIDTH_PULSES = 1u << 15;  // in-position width in pulses

// Motion types (nMotType).
enum : std::int8_t {
  MOT_TYPE_IDLE = 0,
  MOT_TYPE_PROFILE = 2,     // stepped by Sx_StepProfile
  MOT_TYPE_IX_MEMBER = 3,   // member of a running interpolation group
  MOT_TYPE_SLAVE = 4,       // following nMasterAxis
  MOT_TYPE_PT = 5,          // stepped by Sx_StepPtSegment
  MOT_TYPE_TORQUE = 20,
  MOT_TYPE_TORQ_SEQ = 21
};

// nMotFlags
inline constexpr std::uint32_t MAF_STOP_MODE = 0x3;           // stop mode of the stop in progress
inline constexpr std::uint32_t MAF_STOPPING = 0x4;            // decelerating stop in progress
inline constexpr std::uint32_t MAF_IDLE = 0x8;                // idle, final position already output
inline constexpr std::uint32_t MAF_INPOS_WAIT = 0x20;         // in-position settle wait running
inline constexpr std::uint32_t MAF_NO_NEW_POS = 0x100;        // started, no new position produced yet
inline constexpr std::uint32_t MAF_START_WAIT = 0x200;        // waiting for the start condition
inline constexpr std::uint32_t MAF_VIRTUAL = 0x400;           // virtual axis
inline constexpr std::uint32_t MAF_HELD = 0x800;              // being edited by a command: the tick skips it
inline constexpr std::uint32_t MAF_PT_STEP = 0x1000;          // a position-time step is running
inline constexpr std::uint32_t MAF_SD_INPUT = 0x20000;        // filtered speed-change input level
inline constexpr std::uint32_t MAF_SD_LATCHED = 0x40000;      // speed-change reference latched
inline constexpr std::uint32_t MAF_SD_CHANGED = 0x80000;      // speed change applied
inline constexpr std::uint32_t MAF_SLAVE_REFOLLOW = 0x100000; // back to following when the motion ends

// nAlarmFlags bit 7: the alarm-stop state.
inline constexpr std::uint32_t ALARM_FLAG_STOP = 0x80;
// nPostMotFlags
inline constexpr std::uint32_t POSTMOT_TURNED_IDLE = 0x1;
inline constexpr std::uint32_t POSTMOT_SUPPRESS = 0x4;

// Drive-record flag set by the servo-on sequence while the drive switches.
inline constexpr std::uint32_t AXF_SERVO_SWITCHING = 0x00100000u;

// Segment-ring indices wrap at this value.
inline constexpr std::int32_t CMD_RING_WRAP = 2000;
inline constexpr std::int32_t CMD_RING_SLOTS = 2;

// One step of the multi-step torque sequence.
struct TMulTorqStep {
  std::int16_t nTorque;
  std::uint16_t nSourceAxis;
  std::int32_t nCondition;  // 0 below, 1 above, 2 at or below, 3 at or above the position; other: never
  double fPosition;
};
static_assert(sizeof(TMulTorqStep) == 16, "TMulTorqStep layout");

struct TMotAxis {
  double fCmdPos;        // command position
  double fPrevPos;       // command position at the start of the current cycle
  double fCmdVel;        // (fCmdPos - fPrevPos) / T after each cycle
  double fLogicalPos;    // end point of the last planned move
  double fCorrVelRatio;  // share of a move that the ramps may take before the velocity is lowered
  std::uint8_t nAxis;
  std::int8_t nMoveDir;  // direction of the last cycle's motion: +1, -1, 0
  std::int8_t nMotType;  // MOT_TYPE_*
  std::uint8_t nIxGroup;
  std::uint8_t nLmChannel;   // MOT_NO_CHANNEL when unbound
  std::uint8_t nPtmChannel;  // MOT_NO_CHANNEL when unbound
  std::int16_t nPrevMotState;
  std::int16_t nMotState;    // cached motion state
  double fSdLatchRef;        // speed-change-by-input reference
  std::uint16_t nSdFilterCnt;
  std::int32_t nCmdRingWr;
  std::int32_t nCmdRingRd;
  std::uint32_t nSettleStartMs;  // tick at which the in-position wait began, 0 = not taken
  std::int32_t nLatchedErr;      // latched axis error, 0 none
  std::int32_t nCmdErr;          // error of the last refused command
  std::uint32_t nMasterAxis;     // master of a slave in bits 0-7
  float fGearRatio;
  double fMasterPos;             // master position at the last following step
  std::uint8_t bTorqFollow;
  std::int16_t nMasterStateAtStart;
  std::int32_t nTorqFollowAux;
  TMotSeg* pCurMotSeg;           // the segment the profile code steps
  TMotSeg OwnMotSeg;
  TMotSeg SpareMotSeg;           // second ring slot; also holds retired section lists until released
  std::uint32_t nAlarmFlags;
  std::uint32_t nPostMotFlags;
  std::uint8_t bTorqSeqOn;
  std::uint8_t bTorqSeqPause;
  std::uint8_t bTorqSeqBusy;
  std::uint16_t nTorqStepIdx;
  std::int32_t nTorqLastStep;
  TMulTorqStep* pTorqSteps;
  std::uint32_t nMotFlags;       // MAF_*
  std::uint8_t aReserved[76];    // bytes of the firmware's record that the engine does not use
};
static_assert(sizeof(TMotAxis) == 632, "TMotAxis is a 632-byte record");
static_assert(offsetof(TMotAxis, nAxis) == 40 && offsetof(TMotAxis, pCurMotSeg) == 112 &&
                  offsetof(TMotAxis, OwnMotSeg) == 120 && offsetof(TMotAxis, nMotFlags) == 552,
              "TMotAxis layout");

// Ring-axis direction modes (nRingDirMode).
enum : std::uint8_t { RING_DIR_NEG = 0, RING_DIR_POS = 1, RING_DIR_SHORT = 2, RING_DIR_LONG = 3 };

// Start-condition types.
enum : std::uint8_t {
  START_COND_REF_BUSY = 0,
  START_COND_ACC_BEGIN = 1,
  START_COND_ACC_END = 2,
  START_COND_DEC_BEGIN = 3,
  START_COND_DEC_END = 4,
  START_COND_POSITION = 5
};

struct TAxisSetup {
  TSpdPatt DefSpdPatt;          // default speed pattern
  float fSpeedRatio;            // multiplier of DefSpdPatt's fWorkSpd in the move commands
  float fMinAccTime;            // minimum acceleration time in s
  float fMinDecTime;            // minimum deceleration time in s
  std::uint32_t nMinTimeSpdThr; // pulses/s above which the minimum times apply
  double fInPosWidth;           // in-position width (units, or pulses with MIO_INPOS_WIDTH_PULSES)
  std::uint32_t nInPosTimeoutMs;
  std::uint32_t nMioProp;       // Mio property bits
  TSpdPatt AuxSpdPatt;          // second pattern, not read by the motion engine
  // Configuration bytes not read by the motion engine; the second is the
  // permission-check bypass byte.
  std::uint8_t nCfgByte0;
  std::int8_t nPermBypass;
  std::uint8_t nCfgByte2;
  std::uint8_t nCfgByte3;
  std::uint32_t nCfgWord;
  double fCfgValue;
  std::uint8_t aCfgRes[8];
  std::uint8_t bRingAxis;
  std::uint8_t nRingDirMode;    // RING_DIR_*
  double fRingRange;            // ring range in user units
  std::uint8_t aCfgRes2[8];
  // The block that SetAxisCfgBlock320 stores; not read by the motion engine.
  double fBlk320A;
  double fBlk320B;
  double fBlk320C;
  double fBlk320D;              // cleared by mode 0
  std::int16_t nBlk320Value;
  std::uint8_t nBlk320Mode;
  std::uint8_t aBlk320Res[21];
  double fSoftLimNeg;
  double fSoftLimPos;
  std::int16_t nSoftLimEnable;
  double fStartCondPos;
  std::uint16_t nStartCondAxis;
  std::uint8_t nStartCondType;
  std::uint8_t nStartCondCmp;
  std::uint8_t bStartCondEnable;
  std::uint8_t bStartCondOnce;
  std::uint8_t bPostMotHold;
  std::uint8_t aCfg103[103];    // configuration not read by the motion engine
  TSdCfg SdCfg;                 // speed change on a digital input
};
static_assert(sizeof(TAxisSetup) == 544, "TAxisSetup is a 544-byte record");
static_assert(offsetof(TAxisSetup, nMioProp) == 148 && offsetof(TAxisSetup, fBlk320A) == 320 &&
                  offsetof(TAxisSetup, SdCfg) == 520,
              "TAxisSetup layout");

// Axis-setup reset values.
inline constexpr float AXIS_DEF_MIN_RAMP_TIME = 0.02f;
inline constexpr std::uint32_t AXIS_DEF_MIN_TIME_SPD_THR = 1000;
inline constexpr double AXIS_DEF_INPOS_WIDTH = 1.0;
inline constexpr std::uint32_t AXIS_DEF_INPOS_TIMEOUT_MS = 5000;
inline constexpr double AXIS_DEF_RING_RANGE = 100000.0;
inline constexpr double AXIS_DEF_SOFT_LIM_NEG = static_cast<double>(-1e12f);
inline constexpr double AXIS_DEF_SOFT_LIM_POS = static_cast<double>(1e13f);
inline constexpr double AXIS_DEF_CORR_VEL_RATIO = static_cast<double>(0.95f);

// ---- Global state --------------------------------------------------------------------

extern TMotAxis g_motAxis[MOT_MAX_AXES];
extern TAxisSetup g_axisSetup[MOT_MAX_AXES];
// The active-axis list: axis numbers (as signed 16-bit values in 32-bit
// slots) whose drive record is mapped, in ascending order. Each element is
// one atomic step; readers use MotAxis_GetActiveAxes.
extern std::uint32_t g_activeAxisCount;
extern std::int32_t g_activeAxisList[MOT_MAX_AXES];
extern std::uint8_t g_motFwReady;        // set by MotFw_Reset; the tick does nothing before
extern std::uint8_t g_inMotCycle;        // 1 while MotFw_RunCycle runs
extern std::uint64_t g_motCycleStartUs;  // GetTickUs at the start of the current tick

// ---- Life cycle and the tick -------------------------------------------------------------

// Resets the whole motion firmware; run once by the emulation's start-up,
// after the axis map.
// Installs the motion engine's hooks into the drive layer and the process
// images (EcatHooks.h); MotFw_Reset does it too.
void MotFw_InstallEcatHooks();
void MotFw_Reset();
// Reset values of one axis record and its setup, then the axis's input shaper.
void MotFw_InitAxis(std::uint16_t nAxis);
// A virtual axis (the driving axis of an interpolation item): its sections
// released, then a record with no drive and no velocity scale, stepped by its
// owner alone.
void MotAxis_InitVirtual(TMotAxis* pAxis);
// Releases the sections of a virtual axis's two segments.
void MotAxis_FreeVirtualSects(TMotAxis* pAxis);
// Rebuilds the active-axis list from the drive records (AXF_MAPPED) and
// returns its count. MainTaskThread every pass, and the network-state command.
std::uint32_t MotAxis_BuildActiveAxisList();
// Copies the list into aAxes and returns the count; every copied entry is an
// axis number below 64.
std::uint32_t MotAxis_GetActiveAxes(std::uint16_t (&aAxes)[MOT_MAX_AXES]);
// One motion tick. Does nothing until MotFw_Reset has run.
void MotFw_RunCycle();
// Frees the section lists that finished motions marked, for every active axis
// that is not held. MainTaskThread, under the application lock.
void MotAxis_ReleaseFinishedSects();

// The Mio property word of the axis's setup record (MIO_PROP_RESET for a bad axis).
std::uint32_t MotAxis_GetMioProp(std::uint16_t nAxis);
// The record of an axis below 64, else null.
TMotAxis* MotAxis_Get(std::uint16_t nAxis);
TAxisSetup* MotAxis_GetSetup(std::uint16_t nAxis);
// The cached mode of operation of the axis's drive (0 for a virtual or bad axis).
std::uint8_t MotAxis_DriveOpMode(const TMotAxis* pAxis);

// Sets or clears bits of the axis's nMotFlags in one atomic step (null: nothing).
void MotAxis_SetFlags(TMotAxis* pAxis, std::uint32_t nMask, bool bSet);

// ---- Record operations ---------------------------------------------------------------------

void Sx_ProcStartCond(std::uint16_t nAxis);
TMotSeg* Sx_GetOwnMotSeg(TMotAxis* pAxis, std::int32_t* pnErr = nullptr);
// Copies the segment (and the ownership of its sections) into OwnMotSeg; the
// sections OwnMotSeg held before are released (deferred inside the tick).
bool Sx_InstallMotSeg(TMotAxis* pAxis, const TMotSeg* pSeg, std::int32_t* pnErr = nullptr);
// Makes OwnMotSeg current and active: start = fCmdPos, target from fMoveParam.
bool Sx_ActivateMotSeg(TMotAxis* pAxis, std::int32_t* pnErr = nullptr);
bool Sx_ResetCmdRing(TMotAxis* pAxis, std::int32_t* pnErr = nullptr);
std::uint16_t Sx_GetCmdRingFree(TMotAxis* pAxis, std::int32_t* pnErr = nullptr);
// A pulse position reduced to the ring range in pulses, in [0, R).
std::int32_t Sx_RingPosModulo(std::uint16_t nAxis, std::int64_t nPulses, std::int32_t* pnErr = nullptr);
void Sx_StepMulTorq(std::uint16_t nAxis, std::int32_t* pnErr = nullptr);
bool Sx_CycleHook(std::uint16_t nAxis, std::int32_t* pnErr = nullptr);
bool Sx_StopHook(std::uint16_t nAxis, std::int32_t* pnErr = nullptr);
bool MotionFwStub(std::uint16_t nAxis);
int MotionFwStub5(std::uint16_t nAxis);

// The reserved block of TAxisSetup (no command reaches it).
void SetAxisCfgBlock320(std::uint16_t nAxis, int nMode, double a, double b, std::int16_t c);
bool GetAxisCfgBlock320(std::uint16_t nAxis, double* pA, double* pB, std::int16_t* pC);

// Sets the axis's MAF_HELD and answers whether it was set before; false for
// a bad axis. Mot_ReleaseHold clears it again unless it was set before.
bool Mot_HoldAxis(std::uint16_t nAxis);
void Mot_ReleaseHold(std::uint16_t nAxis, bool bWasHeld);
