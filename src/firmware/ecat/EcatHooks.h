// What the drive layer and the process images ask of the motion engine above
// them.
//
// The emulated network sits below the motion engine and includes nothing of it.
// Where it must know motion state (which input a limit reads, the emergency-stop
// bits and the active axes of the motion block in the input image, the position
// the motion engine holds for an axis) it asks
// through these hooks, which the motion engine installs when it starts up.
// Until then the drive layer reads every limit from the drive's own bit, the
// motion header is 0, no axis is active, no shaper is on and no axis is held.
#pragma once

#include <cstdint>

inline constexpr int ECAT_HOOK_MAX_AXES = 64;

// What the status record of an axis (ServoPosition.h) reports of its motion:
// a copy that the motion tick takes of every active axis at its end, read
// when the cycle builds the status records after the tick.
struct TAxisStatusView {
  double fCmdPos;             // command position, user units
  double fCmdVel;             // command velocity, user units/s
  double fRingRange;          // ring range in user units (ring axes)
  double fShaperVel;          // the input shaper's output velocity, pulses/s (bShaped)
  std::int32_t nLatchedErr;   // latched axis error, 0 none
  std::uint32_t nAlarmFlags;  // bits 7, 8 and 9 reach the status word
  std::int16_t nMotState;     // motion state with the in-position settle wait
  std::uint8_t bPtmBound;     // bound to a position-time channel
  std::uint8_t bSoftInPos;    // in position judged by the position error
  std::uint8_t bInPosition;   // that judgement
  std::uint8_t bSdInput;      // state of the axis's speed-change input
  std::uint8_t bRingAxis;
  std::uint8_t bShaped;       // the input shaper forms the command in the drive layer
};

struct TEcatMotionHooks {
  // The axis's Mio properties (limit-input sources).
  std::uint32_t (*pfnGetMioProp)(std::uint16_t nAxis);
  // The bits of the motion block's header (MOTIN_* of PdoImage.h).
  std::uint32_t (*pfnMotionHeaderBits)();
  // The active axes in list order; returns their count.
  std::uint32_t (*pfnGetActiveAxes)(std::uint16_t (&aAxes)[ECAT_HOOK_MAX_AXES]);
  // Sets the motion engine's raw position of an axis (a drive switched into
  // cyclic position mode far from its command takes its actual position).
  void (*pfnSetMotionPosition)(std::uint16_t nAxis, double fPos);
  // The same through the inverse position compensation (not raw).
  void (*pfnSetMotionPositionComp)(std::uint16_t nAxis, double fPos);
  // The motion engine's command position of an axis in user units.
  double (*pfnGetMotionCmdPos)(std::uint16_t nAxis);
  // Steps the axis's input shaper with *pfPulses when the shaper is enabled
  // and puts its output there (true); false, unchanged, when it is off.
  bool (*pfnShapeTarget)(std::uint16_t nAxis, double* pfPulses);
  // Holds the axis (MAF_HELD) and answers whether it was held; the release
  // clears the flag again unless it was held before.
  bool (*pfnHoldAxis)(std::uint16_t nAxis);
  void (*pfnReleaseHold)(std::uint16_t nAxis, bool bWasHeld);
  // Saves the axis's in-position settings and switches the check to the
  // position error (bOn), or puts the saved settings back.
  void (*pfnForceInPosCheck)(std::uint16_t nAxis, bool bOn);
  // The axis's status view as the last motion tick left it; false when none.
  bool (*pfnGetAxisStatusView)(std::uint16_t nAxis, TAxisStatusView* pView);
  // Clears bits of the motion record's alarm word (a drive back in INIT).
  void (*pfnClearAlarmFlags)(std::uint16_t nAxis, std::uint32_t nMask);
};

// Installs the hooks (null members keep their defaults). Called at start-up
// and by a reset of the motion engine; the cycle reads each hook atomically.
void Ecat_SetMotionHooks(const TEcatMotionHooks& hooks);

std::uint32_t EcatHook_GetMioProp(std::uint16_t nAxis);
std::uint32_t EcatHook_MotionHeaderBits();
std::uint32_t EcatHook_GetActiveAxes(std::uint16_t (&aAxes)[ECAT_HOOK_MAX_AXES]);
void EcatHook_SetMotionPosition(std::uint16_t nAxis, double fPos);
void EcatHook_SetMotionPositionComp(std::uint16_t nAxis, double fPos);
double EcatHook_GetMotionCmdPos(std::uint16_t nAxis);
bool EcatHook_ShapeTarget(std::uint16_t nAxis, double* pfPulses);
bool EcatHook_HoldAxis(std::uint16_t nAxis);
void EcatHook_ReleaseHold(std::uint16_t nAxis, bool bWasHeld);
void EcatHook_ForceInPosCheck(std::uint16_t nAxis, bool bOn);
// Zeroes the view and answers false until the motion engine is installed.
bool EcatHook_GetAxisStatusView(std::uint16_t nAxis, TAxisStatusView* pView);
void EcatHook_ClearAlarmFlags(std::uint16_t nAxis, std::uint32_t nMask);

// Holds an axis (MAF_HELD) for its lifetime through the hooks and restores
// the flag's previous state after.
class TEcatAxisHold {
 public:
  explicit TEcatAxisHold(std::uint16_t nAxis) : m_nAxis(nAxis), m_bWasHeld(EcatHook_HoldAxis(nAxis)) {}
  ~TEcatAxisHold() { EcatHook_ReleaseHold(m_nAxis, m_bWasHeld); }
  TEcatAxisHold(const TEcatAxisHold&) = delete;
  TEcatAxisHold& operator=(const TEcatAxisHold&) = delete;

 private:
  std::uint16_t m_nAxis;
  bool m_bWasHeld;
};
