// What the motion engine asks of the interpolation engine above it.
//
// The motion cycle samples the interpolation groups, a member axis follows the
// group's driving axis, a stop of a member axis stops its group and a reset of
// the motion engine resets the groups. The motion engine includes nothing of
// the interpolation engine: it calls these hooks, which the interpolation
// engine installs at start-up (Ix_InstallHooks). Until then there are no groups:
// sampling and resetting do nothing, no axis drives a group and a group stop
// fails with ERR_INVALID_IX_GROUP.
#pragma once

#include <cstdint>

struct TMotAxis;

struct TMotInterpHooks {
  void (*pfnResetAll)();
  void (*pfnSampleGroup)(std::uint16_t nGroup);
  TMotAxis* (*pfnGetDrivingAxis)(std::uint16_t nGroup);
  bool (*pfnStop)(std::uint16_t nGroup, bool bImmediate, std::int32_t* pnErr);
  // A member axis's guard refused its motion: the group stops with the code.
  void (*pfnStopOnAxisError)(std::uint16_t nGroup, std::uint16_t nAxis, bool bImmediate, std::int32_t nCode);
};

// Installs the hooks (null members keep what was installed before).
void Mot_SetInterpHooks(const TMotInterpHooks& hooks);

void MotHook_IxResetAll();
void MotHook_IxSampleGroup(std::uint16_t nGroup);
TMotAxis* MotHook_IxGetDrivingAxis(std::uint16_t nGroup);
bool MotHook_IxStop(std::uint16_t nGroup, bool bImmediate, std::int32_t* pnErr);
// Until the interpolation engine installs its own, the member axis alone is
// stopped with the code (Sx_StopWithError).
void MotHook_IxStopOnAxisError(std::uint16_t nGroup, std::uint16_t nAxis, bool bImmediate, std::int32_t nCode);
