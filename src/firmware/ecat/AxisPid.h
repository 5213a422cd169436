// The per-axis PID stage of the drive output path.
//
// While an axis's stage is enabled, the drive layer's output path
// (Servo_CommandTargetPulses) replaces the target by the controller output
// of AxisPid_Update, and the status record reports the output rate as the
// command velocity. The PID commands are refused while the servo is on,
// which the emulated drives always report, so the stage stays disabled.
//
// Threads: AxisPid_Update runs in the 1 ms cycle under the application lock;
// enable and gains change under the same lock and hold the axis (MAF_HELD)
// while they do.
#pragma once

#include <cstdint>

inline constexpr int AXIS_PID_AXES = 64;
inline constexpr double PID_INTEGRAL_LIMIT = 1000.0;

enum : std::uint8_t { PID_FORM_POSITIONAL = 0, PID_FORM_INCREMENTAL = 1 };

struct TAxisPid {
  std::uint8_t bEnabled;
  std::uint8_t nForm;  // PID_FORM_*
  double fDt;          // cycle period in s at the last gains
  double fPgain;
  double fIgain;
  double fDgain;
  double fErr;
  double fErr1;
  double fErr2;
  double fPTerm;
  double fITerm;
  double fDTerm;
  double fOut;
  double fPrevOut;
  double fOutRate;     // (fOut - fPrevOut) / fDt
};

// Zero at start.
extern TAxisPid g_axisPid[AXIS_PID_AXES];

bool AxisPid_IsEnabled(std::uint16_t nAxis);
// Switches the stage (nothing when unchanged); enabling switches the axis's
// in-position check to the position error, disabling restores it.
void AxisPid_Enable(std::uint16_t nAxis, bool bEnable);
// Stores the form, the cycle period and the gains; history and terms stay.
bool AxisPid_SetGains(std::uint16_t nAxis, double fKp, double fKi, double fKd, std::uint8_t nForm);
// One controller step with the target and the actual position; the output is fOut.
void AxisPid_Update(std::uint16_t nAxis, double fTarget, double fActual);
