// The input shaper: set-up, enable, re-prime and the per-cycle step.
#include "firmware/motion/InputShaper.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "common/FwList.h"
#include "common/Utils.h"
#include "firmware/ecat/Cia402.h"
#include "firmware/ecat/EcatHooks.h"
#include "firmware/ecat/EcatNet.h"
#include "firmware/ecat/FwErrors.h"
#include "firmware/ecat/FwMath.h"
#include "firmware/ecat/ServoAxis.h"
#include "firmware/motion/MotAxis.h"
#include "firmware/motion/SpdPatt.h"

TZvisShaper g_zvisShaper[ZVIS_AXES];

namespace {

constexpr double kCycleUsPerS = 1e6;

// The saved in-position settings of each axis (shaper and PID stage).
std::uint32_t g_zvisSavedMioProp[ZVIS_AXES];
double g_zvisSavedInPosWidth[ZVIS_AXES];

void SetErr(std::int32_t* pnErr, std::int32_t nCode) {
  if (pnErr != nullptr) *pnErr = nCode;
}

using THold = TEcatAxisHold;

// Amplitudes and delays of a type; false for an unknown type.
bool ComputeImpulses(std::int32_t nType, double K, double Td, double* pAmp, double* pDelay, double* pLast) {
  // The amplitudes are the terms of (1 + K) to the power 1, 2 or 3 divided by their sum. They add
  // up to 1, so a constant input comes out unchanged; K = 1 gives 0.25, 0.5 and 0.25 for ZVD. The
  // impulses lie half a damped period apart. pDelay[0] is left to the caller.
  switch (nType) {
    case ZVIS_TYPE_ZV: {
      const double D = 1.0 + K;
      pAmp[0] = 1.0 / D;
      pAmp[1] = K / D;
      pDelay[1] = Td / 2.0;
      *pLast = pDelay[1];
      return true;
    }
    case ZVIS_TYPE_ZVD: {
      const double D = (1.0 + K) * (1.0 + K);
      pAmp[0] = 1.0 / D;
      pAmp[1] = 2.0 * K / D;
      pAmp[2] = K * K / D;
      pDelay[1] = Td / 2.0;
      pDelay[2] = Td;
      *pLast = pDelay[2];
      return true;
    }
    case ZVIS_TYPE_ZVDD: {
      const double D = (1.0 + K) * (1.0 + K) * (1.0 + K);
      pAmp[0] = 1.0 / D;
      pAmp[1] = 3.0 * K / D;
      pAmp[2] = 3.0 * K * K / D;
      pAmp[3] = K * K * K / D;
      pDelay[1] = Td / 2.0;
      pDelay[2] = Td;
      pDelay[3] = 3.0 * Td / 2.0;
      *pLast = pDelay[3];
      return true;
    }
    default:
      return false;
  }
}

int ImpulseCount(std::int32_t nType) { return nType == ZVIS_TYPE_ZV ? 2 : nType == ZVIS_TYPE_ZVD ? 3 : 4; }

// The slots a delay line needs for the record's offsets.
std::uint32_t NeededSlots(const TZvisShaper& z) {
  std::int32_t nMax = 0;
  for (int i = 1; i < ImpulseCount(z.nType); ++i) nMax = std::max(nMax, Zvis_OffsetCycles(z, i));
  // An offset of n cycles needs n + 1 slots, because the current slot counts as offset 0.
  return std::max<std::uint32_t>(ZVIS_RING_SLOTS, static_cast<std::uint32_t>(nMax) + 1);
}

// A zeroed delay line of at least the needed size in place; false when it
// cannot be allocated (the old one then stays).
bool EnsureRing(TZvisShaper& z, std::uint32_t nSlots) {
  if (z.pRing != nullptr && z.nRingLen >= nSlots) return true;
  auto* pRing = static_cast<double*>(FwAlloc(sizeof(double) * (std::size_t{nSlots} + 1)));
  if (pRing == nullptr) return false;
  // In Zvis_Setup the argument is a copy that shares this pointer with the live record. The caller
  // must keep the axis held and store the copy back, or the record would point to freed memory.
  FwFree(z.pRing);
  z.pRing = pRing;
  z.nRingLen = nSlots;
  z.nIndex = 0;
  return true;
}

}  // namespace

std::int32_t Zvis_OffsetCycles(const TZvisShaper& z, int i) {
  if (i <= 0 || i > 3 || z.fCycleTime <= 0.0) return 0;
  // Delays are rounded to the nearest cycle: 0.0833 s at a cycle of 1 ms is 83.3 and gives 83.
  return Mot_TruncToInt32(RoundHalfAway(z.fDelay[i] / z.fCycleTime));
}

void Zvis_ResetAll() {
  for (TZvisShaper& z : g_zvisShaper) {
    // The line must be freed before the memset wipes its only pointer.
    FwFree(z.pRing);
    std::memset(&z, 0, sizeof(z));
  }
}

void Zvis_Init(std::uint16_t nAxis) {
  if (nAxis >= ZVIS_AXES) return;
  TZvisShaper& z = g_zvisShaper[nAxis];
  FwFree(z.pRing);
  std::memset(&z, 0, sizeof(z));
  Zvis_Setup(nAxis, ZVIS_MIN_FREQ, 0.0, ZVIS_TYPE_ZV);
}

bool Zvis_Setup(std::uint16_t nAxis, double fFreq, double fDamping, std::int32_t nType) {
  if (nAxis >= ZVIS_AXES || !std::isfinite(fFreq) || !std::isfinite(fDamping)) return false;
  // A damping of 1 or more has no damped period: the impulses could not be placed.
  if (fDamping >= 1.0) return false;
  const double f = std::clamp(fFreq, ZVIS_MIN_FREQ, ZVIS_MAX_FREQ);
  const double zeta = std::max(fDamping, 0.0);
  TZvisShaper& z = g_zvisShaper[nAxis];
  // All results go into a copy, so a refusal further down leaves the running shaper as it was.
  TZvisShaper next = z;
  // An unknown type keeps the shaper's type, so its output never falls to zero.
  if (nType == ZVIS_TYPE_ZV || nType == ZVIS_TYPE_ZVD || nType == ZVIS_TYPE_ZVDD) next.nType = nType;
  next.fFreq = f;
  next.fDamping = zeta;
  next.fCycleTime = static_cast<double>(g_sysConfig.CycleTimeUs) / kCycleUsPerS;
  const double s = std::sqrt(1.0 - zeta * zeta);
  const double K = std::exp(-zeta * ZVIS_PI / s);
  // This reduces to 1 / (f * s). At 10 Hz without damping s and K are 1 and Td is 0.1 s, so ZV
  // gets two impulses of 0.5, the second after 0.05 s or 50 cycles of 1 ms.
  const double Td = ZVIS_TWO_PI / (2.0 * ZVIS_PI * f * s);
  double fLast = 0.0;
  next.fDelay[0] = 0.0;
  if (ComputeImpulses(next.nType, K, Td, next.fAmp, next.fDelay, &fLast)) {
    next.nDelayMs = Mot_TruncToInt32(fLast * 1000.0);
  }
  if (NeededSlots(next) > ZVIS_MAX_RING_SLOTS) return false;
  THold hold(nAxis);
  // Only an existing line is grown. A disabled shaper has none and gets it, sized for these
  // offsets, in Zvis_SetEnable.
  if (z.pRing != nullptr && !EnsureRing(next, NeededSlots(next))) return false;
  next.nSetupMs = GetTickMs();
  z = next;
  return true;
}

void Zvis_Step(std::uint16_t nAxis, double x) {
  if (nAxis >= ZVIS_AXES) return;
  TZvisShaper& z = g_zvisShaper[nAxis];
  if (z.pRing == nullptr || z.nRingLen == 0) return;
  const std::uint32_t L = z.nRingLen;
  const std::uint32_t c = z.nIndex % L;
  const int n = ImpulseCount(z.nType);
  // The slot may already hold delayed impulses of earlier inputs, so the new share is added, not
  // assigned.
  z.pRing[c] += z.fAmp[0] * x;
  for (int i = 1; i < n; ++i) {
    const auto k = static_cast<std::uint32_t>(std::max(0, Zvis_OffsetCycles(z, i)));
    // The index wraps at the end of the line: with 9999 slots, current slot 9990 and offset 50 the
    // impulse lands in slot 41.
    z.pRing[(k + c) % L] += z.fAmp[i] * x;
  }
  z.fPrevOutput = z.fOutput;
  z.fOutput = z.pRing[c];
  z.fOutVel = (z.fCycleTime > 0.0) ? (z.fOutput - z.fPrevOutput) / z.fCycleTime : 0.0;
  // The slot must be empty before the index comes round again, or its old output would be added a
  // second time.
  z.pRing[c] = 0.0;
  z.nIndex = (c + 1 >= L) ? 0 : c + 1;
}

bool Zvis_Reprime(std::uint16_t nAxis, double fPulses) {
  if (nAxis >= ZVIS_AXES) return false;
  TZvisShaper& z = g_zvisShaper[nAxis];
  // Running the set-up again also picks up the present cycle time, on which the impulse offsets
  // depend.
  if (!Zvis_Setup(nAxis, z.fFreq, z.fDamping, z.nType)) return false;
  if (z.pRing == nullptr) return true;
  THold hold(nAxis);
  const double x = fPulses + static_cast<double>(g_servoAxes[nAxis].nOrigin);
  // Every slot is output (and cleared) once, so nothing of an earlier input
  // is left, and every pending impulse is one of the constant input.
  const std::uint32_t nSteps = std::max(ZVIS_PRIME_STEPS, z.nRingLen + 1);
  for (std::uint32_t i = 0; i < nSteps; ++i) Zvis_Step(nAxis, x);
  return true;
}

bool Zvis_ReprimeAtActual(std::uint16_t nAxis) {
  double fActual = 0.0;
  {
    // The lock covers only the read; it is released before the thousands of priming steps run.
    std::lock_guard<std::recursive_mutex> lock(g_netCfgLock);
    fActual = static_cast<double>(Servo_GetMultiTurnActual(nAxis, true));
  }
  return Zvis_Reprime(nAxis, fActual);
}

bool Zvis_SetEnable(std::uint16_t nAxis, std::uint8_t bEnable, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  if (nAxis >= ZVIS_AXES) {
    SetErr(pnErr, ERR_AXIS_NOT_MAPPED);
    return false;
  }
  TZvisShaper& z = g_zvisShaper[nAxis];
  if (z.bEnable == bEnable) return true;
  THold hold(nAxis);
  if (bEnable != 0) {
    // The delay line comes first, so a failed allocation leaves the enable flag and the
    // in-position settings untouched.
    if (!EnsureRing(z, NeededSlots(z))) {
      SetErr(pnErr, ERR_ALLOC_FAILED);
      return false;
    }
    z.bEnable = bEnable;
    // Needs the line allocated above, as Zvis_Reprime runs no steps without one. Priming makes the
    // first output match the actual position instead of rising from zero.
    Zvis_ReprimeAtActual(nAxis);
    Mot_SaveAndForceInPosCheck(nAxis);
  } else {
    z.bEnable = 0;
    FwFree(z.pRing);
    // The null pointer makes Zvis_Step return at once and lets a later enable allocate a new,
    // zeroed line.
    z.pRing = nullptr;
    z.nRingLen = 0;
    z.nIndex = 0;
    Mot_RestoreInPosCheck(nAxis);
  }
  return true;
}

bool Zvis_IsEnabled(std::uint16_t nAxis) { return nAxis < ZVIS_AXES && g_zvisShaper[nAxis].bEnable != 0; }

void Mot_SaveAndForceInPosCheck(std::uint16_t nAxis) {
  TAxisSetup* pSetup = MotAxis_GetSetup(nAxis);
  if (pSetup == nullptr) return;
  // The drive layer reads the Mio properties outside the application lock.
  std::atomic_ref<std::uint32_t> prop(pSetup->nMioProp);
  // Both values are saved even when the test is already on and nothing is changed below, because
  // the restore writes them back in either case.
  g_zvisSavedMioProp[nAxis] = prop.load();
  g_zvisSavedInPosWidth[nAxis] = pSetup->fInPosWidth;
  if ((g_zvisSavedMioProp[nAxis] & MIO_INPOS_POS_ERROR) == 0) {
    // The pulse-width bit is cleared in the same store, so that the width of 2.0 is taken in user
    // units.
    prop.store((g_zvisSavedMioProp[nAxis] | MIO_INPOS_POS_ERROR) & ~MIO_INPOS_WIDTH_PULSES);
    pSetup->fInPosWidth = ZVIS_INPOS_WIDTH;
  }
}

void Mot_RestoreInPosCheck(std::uint16_t nAxis) {
  TAxisSetup* pSetup = MotAxis_GetSetup(nAxis);
  if (pSetup == nullptr) return;
  // The save slots start at zero, so a restore must follow a save for the same axis.
  std::atomic_ref<std::uint32_t>(pSetup->nMioProp).store(g_zvisSavedMioProp[nAxis]);
  pSetup->fInPosWidth = g_zvisSavedInPosWidth[nAxis];
}
