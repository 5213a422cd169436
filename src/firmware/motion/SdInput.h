// Speed change on a digital input.
//
// Each axis (and each interpolation group) has a speed-change configuration
// TSdCfg. The motion tick runs the input stage of every active axis
// (SxSd_ProcInput) every cycle; the motion state reports an applied change.
//
// So far this module holds the configuration record and what the motion
// engine calls: the per-cycle input stage (which does nothing yet), the state
// clearing at the end of a motion, and the enable bit. The input filter, the
// latch and the speed stages join here.
#pragma once

#include <cstddef>
#include <cstdint>

struct TMotAxis;

struct TSdCfg {
  std::uint32_t nSdFlags;  // SDF_* ; bits 8-15 reference axis of a group; bits 16-31 filter count
  std::uint32_t nSdInput;  // input LogBitAddr
  double fSdSpeed;         // working velocity while the change is applied
  double fSdOffset;        // delay after the latch: ms (source 1) or distance (sources 2, 3)
};
static_assert(sizeof(TSdCfg) == 24 && offsetof(TSdCfg, fSdSpeed) == 8, "TSdCfg layout");

inline constexpr std::uint32_t SDF_ENABLE = 0x1;
inline constexpr std::uint32_t SDF_KEEP = 0x2;
inline constexpr std::uint32_t SDF_INVERT = 0x4;

// Axis reset values.
inline constexpr std::uint32_t SD_DEF_FLAGS = SDF_KEEP;
inline constexpr double SD_DEF_SPEED = 1000.0;

// Input stage of an axis, run by the tick for every active axis.
void SxSd_ProcInput(TMotAxis* pAxis);
// Filter counter 0; MAF_SD_INPUT, MAF_SD_LATCHED and MAF_SD_CHANGED cleared.
void SxSd_ClearState(std::uint16_t nAxis);
// Bit 0 of the axis's nSdFlags (0 for a bad axis).
std::uint8_t SxSd_GetEnable(std::uint16_t nAxis);
