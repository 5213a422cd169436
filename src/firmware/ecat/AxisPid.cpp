// The PID stage of the drive output path.
#include "firmware/ecat/AxisPid.h"

#include <algorithm>

#include "firmware/ecat/EcatHooks.h"
#include "firmware/ecat/EcatNet.h"

// Computes a controller output per axis from the target and the actual position. Enabling, gains
// and the step share g_axisPid; the first two hold the axis while they change it. Neither clears
// the error history, the integral or the last output, so the next step carries on from those.
TAxisPid g_axisPid[AXIS_PID_AXES];

namespace {

constexpr double kUsPerS = 1e6;

using THold = TEcatAxisHold;

}  // namespace

bool AxisPid_IsEnabled(std::uint16_t nAxis) { return nAxis < AXIS_PID_AXES && g_axisPid[nAxis].bEnabled != 0; }

void AxisPid_Enable(std::uint16_t nAxis, bool bEnable) {
  if (nAxis >= AXIS_PID_AXES) return;
  TAxisPid& pid = g_axisPid[nAxis];
  if ((pid.bEnabled != 0) == bEnable) return;
  THold hold(nAxis);
  pid.bEnabled = bEnable ? 1 : 0;
  EcatHook_ForceInPosCheck(nAxis, bEnable);
}

bool AxisPid_SetGains(std::uint16_t nAxis, double fKp, double fKi, double fKd, std::uint8_t nForm) {
  if (nAxis >= AXIS_PID_AXES) return false;
  THold hold(nAxis);
  TAxisPid& pid = g_axisPid[nAxis];
  pid.nForm = nForm;
  pid.fDt = static_cast<double>(g_sysConfig.CycleTimeUs) / kUsPerS;
  pid.fPgain = fKp;
  pid.fIgain = fKi;
  pid.fDgain = fKd;
  return true;
}

void AxisPid_Update(std::uint16_t nAxis, double t, double a) {
  if (nAxis >= AXIS_PID_AXES) return;
  TAxisPid& p = g_axisPid[nAxis];
  // A stage whose gains were never set has no period: it divides by nothing.
  const double dt = p.fDt > 0.0 ? p.fDt : static_cast<double>(g_sysConfig.CycleTimeUs) / kUsPerS;
  // Oldest first: the other order would put the same error into both older places.
  p.fErr2 = p.fErr1;
  p.fErr1 = p.fErr;
  p.fErr = t - a;
  if (p.nForm == PID_FORM_POSITIONAL) {
    p.fPTerm = p.fPgain * p.fErr;
    // The sum is limited, not the single addition: with a gain of 2, an error of 5 and a period of
    // 0.001 s each step adds 0.01 until 1000 is reached.
    p.fITerm = std::clamp(p.fITerm + p.fIgain * p.fErr * dt, -PID_INTEGRAL_LIMIT, PID_INTEGRAL_LIMIT);
    p.fDTerm = p.fDgain * (p.fErr - p.fErr1) / dt;
  } else if (p.nForm == PID_FORM_INCREMENTAL) {
    p.fPTerm = p.fPgain * (p.fErr - p.fErr1);
    p.fITerm = p.fIgain * p.fErr;
    p.fDTerm = p.fDgain * (p.fErr - 2.0 * p.fErr1 + p.fErr2);
  }
  p.fPrevOut = p.fOut;
  p.fOut = p.fPTerm + p.fITerm + p.fDTerm;
  p.fOutRate = (p.fOut - p.fPrevOut) / dt;
}
