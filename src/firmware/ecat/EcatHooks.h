// What the drive layer and the process images ask of the motion engine above
// them.
//
// The emulated network sits below the motion engine and includes nothing of it.
// Where it must know motion state (which input a limit reads, the emergency-stop
// bits and the active axes of the motion block in the input image, the position
// the motion engine holds for an axis) it asks
// through these hooks, which the motion engine installs when it starts up.
// Until then the drive layer reads every limit from the drive's own bit, the
// motion header is 0 and no axis is active.
#pragma once

#include <cstdint>

inline constexpr int ECAT_HOOK_MAX_AXES = 64;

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
};

// Installs the hooks (null members keep their defaults). Called at start-up
// and by a reset of the motion engine; the cycle reads each hook atomically.
void Ecat_SetMotionHooks(const TEcatMotionHooks& hooks);

std::uint32_t EcatHook_GetMioProp(std::uint16_t nAxis);
std::uint32_t EcatHook_MotionHeaderBits();
std::uint32_t EcatHook_GetActiveAxes(std::uint16_t (&aAxes)[ECAT_HOOK_MAX_AXES]);
void EcatHook_SetMotionPosition(std::uint16_t nAxis, double fPos);
