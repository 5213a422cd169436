// The per-axis input shaper (ZV, ZVD, ZVDD) of the drive output path.
//
// Each of the 64 axes has a shaper that convolves the commanded target (in
// pulses, plus the drive's origin) with two to four delayed impulses computed
// from a resonance frequency and a damping ratio. While it is enabled the
// drive layer steps it once per cycle (Servo_CommandTargetPulses, through the
// hook of EcatHooks.h) and commands its output instead of the target.
//
// The delay line holds the impulses still to come. It is allocated when the
// shaper is enabled, sized for the largest impulse offset of the set-up (at
// least ZVIS_RING_SLOTS slots), and grown by a later set-up that needs more:
// an offset is never wrapped onto a slot that is still to be output.
//
// Threads: Zvis_Step runs in the 1 ms cycle under the application lock. The
// set-up, enable and re-prime run in commands that hold the same lock, and
// hold the axis with MAF_HELD while they change the record, as the drive
// layer's own callers do.
#pragma once

#include <cstdint>

inline constexpr int ZVIS_AXES = 64;
// Slots of the delay line used at least (indices 0..ZVIS_RING_SLOTS-1).
inline constexpr std::uint32_t ZVIS_RING_SLOTS = 9999;
// The most slots a delay line may take (8 MB); a set-up whose last impulse
// lies further ahead is refused.
inline constexpr std::uint32_t ZVIS_MAX_RING_SLOTS = 1u << 20;
// Steps of a re-prime at least.
inline constexpr std::uint32_t ZVIS_PRIME_STEPS = 10000;
inline constexpr double ZVIS_MIN_FREQ = 1.0;
inline constexpr double ZVIS_MAX_FREQ = 100.0;
// The in-position width the shaper and the PID stage switch to.
inline constexpr double ZVIS_INPOS_WIDTH = 2.0;
// The firmware's ten-digit constants.
inline constexpr double ZVIS_PI = 3.141592654;
inline constexpr double ZVIS_TWO_PI = 6.283185308;

enum : std::int32_t { ZVIS_TYPE_ZV = 0, ZVIS_TYPE_ZVD = 1, ZVIS_TYPE_ZVDD = 2 };

struct TZvisShaper {
  std::uint8_t bEnable;
  std::int32_t nType;         // ZVIS_TYPE_*
  double fFreq;               // Hz, 1..100
  double fDamping;            // 0 <= damping < 1
  double fCycleTime;          // s, at the last set-up
  std::uint32_t nSetupMs;     // GetTickMs at the last set-up
  std::int32_t nDelayMs;      // delay of the last impulse, whole ms
  double fAmp[4];             // A1..A4
  double fDelay[4];           // T0..T3 in s
  double* pRing;              // delay line, null while disabled
  std::uint32_t nRingLen;     // slots in use (indices 0..nRingLen-1)
  std::uint32_t nIndex;       // current slot
  double fOutput;
  double fPrevOutput;
  double fOutVel;             // (output - previous output) / cycle time
};

extern TZvisShaper g_zvisShaper[ZVIS_AXES];

// Zero the 64 shapers (the delay lines of enabled ones are freed).
void Zvis_ResetAll();
// Disabled, ZV, 1 Hz, damping 0, then the set-up with those values.
void Zvis_Init(std::uint16_t nAxis);
// Clamps the frequency, stores the parameters and computes amplitudes and
// delays. False, with nothing changed, for a bad axis, a frequency or damping
// that is not a number, a damping of 1 or more (the damped period is
// unbounded), a last impulse beyond ZVIS_MAX_RING_SLOTS cycles, or a delay line that cannot be grown for the new offsets. A type
// other than the three known keeps the type the shaper had.
bool Zvis_Setup(std::uint16_t nAxis, double fFreq, double fDamping, std::int32_t nType);
// Switches the shaper on (delay line allocated and primed at the drive's
// actual position, in-position check switched to the position error) or off.
// Nothing when unchanged; false with ERR_ALLOC_FAILED when no delay line can
// be allocated (the shaper stays off).
bool Zvis_SetEnable(std::uint16_t nAxis, std::uint8_t bEnable, std::int32_t* pnErr = nullptr);
// Set-up with the stored parameters, then the delay line filled so that the
// output equals fPulses (plus the drive's origin). False when the set-up is
// refused.
bool Zvis_Reprime(std::uint16_t nAxis, double fPulses);
// Zvis_Reprime at the drive's relative multi-turn actual position, read under
// the network lock (the end of every cycle refreshes it outside the
// application lock).
bool Zvis_ReprimeAtActual(std::uint16_t nAxis);
// One cycle of shaping; the result is in the record's fOutput.
void Zvis_Step(std::uint16_t nAxis, double fInput);
bool Zvis_IsEnabled(std::uint16_t nAxis);
// The impulse offset of delay Ti in cycles.
std::int32_t Zvis_OffsetCycles(const TZvisShaper& z, int i);

// The in-position check that the shaper and the PID stage switch an axis to
// while they are on: the axis's nMioProp and fInPosWidth are saved (one save
// slot per axis, shared by both) and, unless the position-error test is on
// already, it is switched on with a width of 2.0 in user units. Restore puts
// the saved values back.
void Mot_SaveAndForceInPosCheck(std::uint16_t nAxis);
void Mot_RestoreInPosCheck(std::uint16_t nAxis);
