// Speed change on a digital input.
//
// Each axis (and each interpolation group) has a speed-change configuration
// TSdCfg: an input, a working velocity, and a latch source with an offset
// (a time or a distance after the input was seen). There are two stages per
// owner: the input stage filters the input and latches a reference when the
// filtered level turns active; the speed stage applies the working velocity
// once the offset has passed and reverts it when the input drops (unless the
// change is kept).
//
// In this firmware the motion tick runs the input stage of every active axis
// (SxSd_ProcInput) every cycle and nothing else of this module: the speed
// stages (SxSd_ProcSpeed, IxSd_ProcSpeed) and the group input stage
// (IxSd_ProcInput) are operations that the tick does not run, so the velocity
// of a motion is never changed by the input. The filtered input levels are
// reported in the axis status records.
//
// A group's state lives in its record of the interpolation engine, reached
// through the hooks of InterpHooks.h; without them every group operation does
// nothing and answers 0.
//
// Threads: the input stage runs in the motion tick under the application
// lock; the configuration commands write TSdCfg under the same lock.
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
inline constexpr std::uint32_t SDF_SOURCE_MASK = 0x18;
inline constexpr int SDF_SOURCE_SHIFT = 3;
inline constexpr std::uint32_t SDF_REF_AXIS_MASK = 0xFF00;
inline constexpr int SDF_REF_AXIS_SHIFT = 8;
inline constexpr int SDF_FILTER_SHIFT = 16;
// The reference "axis" of a group that stands for the path length of its line.
inline constexpr std::uint32_t SD_REF_PATH = 255;

// Latch sources (bits 3-4).
enum : std::uint32_t { SD_SRC_NONE = 0, SD_SRC_TIME = 1, SD_SRC_CMD_POS = 2, SD_SRC_FEEDBACK = 3 };

// Bits of a group's state word that this module reads and writes.
inline constexpr std::uint32_t IXSD_ACTIVE = 0x100;   // the group runs an item
inline constexpr std::uint32_t IXSD_INPUT = 0x200;    // filtered input level
inline constexpr std::uint32_t IXSD_LATCHED = 0x400;
inline constexpr std::uint32_t IXSD_CHANGED = 0x800;

// Axis reset values.
inline constexpr std::uint32_t SD_DEF_FLAGS = SDF_KEEP;
inline constexpr double SD_DEF_SPEED = 1000.0;
// The part of a cycle the group speed stage leaves unused at its end.
inline constexpr std::uint64_t SD_CYCLE_RESERVE_US = 150;
inline constexpr std::uint64_t SD_SHORT_CYCLE_RESERVE_US = 100;
inline constexpr std::uint32_t SD_SHORT_CYCLE_US = 400;

// ---- Axes ---------------------------------------------------------------------------

// Input stage of an axis, run by the tick for every active axis.
void SxSd_ProcInput(TMotAxis* pAxis);
// Speed stage of an axis (not run by the tick).
void SxSd_ProcSpeed(std::uint16_t nAxis);
// Filter counter 0; MAF_SD_INPUT, MAF_SD_LATCHED and MAF_SD_CHANGED cleared.
void SxSd_ClearState(std::uint16_t nAxis);
// Clears the state when disabling or when enabling from off; then bit 0.
void SxSd_SetEnable(std::uint16_t nAxis, bool bEnable);
// Bit 0 of the axis's nSdFlags (0 for a bad axis).
std::uint8_t SxSd_GetEnable(std::uint16_t nAxis);
// The filtered input level (MAF_SD_INPUT); 0 for a bad axis.
std::uint8_t SxSd_GetInputStatus(std::uint16_t nAxis);

// ---- Groups ---------------------------------------------------------------------------

void IxSd_ClearState(std::uint16_t nGroup);
void IxSd_SetEnable(std::uint16_t nGroup, bool bEnable);
std::uint8_t IxSd_GetEnable(std::uint16_t nGroup);
// Input stage of a group (not run by the tick).
void IxSd_ProcInput(std::uint16_t nGroup);
// Speed stage of a group (not run by the tick).
void IxSd_ProcSpeed(std::uint16_t nGroup);
// The filtered input level; 0 for group 32 or above.
std::uint8_t IxSd_GetInputStatus(std::uint16_t nGroup);
