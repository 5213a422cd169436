// Position compensation of the drive layer: a 1-D table along the axis
// itself, or a 2-D grid that also depends on a second axis's command
// position, between the motion engine's command position and the drive's
// target (forward) and back (inverse).
//
// The tables live in the axis's TServoAxis record (ServoAxis.h). 1-D entries
// are pulse pairs (command, compensated); 2-D cells are corrections in user
// units at the points of a grid. The dispatch routines use the 2-D grid when
// it is enabled, else the 1-D table when it is enabled, else pass the value
// through. Nothing in this firmware's command set fills or enables either
// correction, so in use both stay pass-through.
//
// Every routine with an error out-parameter sets it to 0 first and answers
// FALSE or 0 with ERR_AXIS_NOT_MAPPED for an axis of 64 or above or not mapped.
//
// Threads: the forward and inverse routines run in the motion tick under the
// application lock and in commands under the same lock; the tables change
// only under it.
#pragma once

#include <cstdint>

#include "firmware/ecat/ServoAxis.h"

inline constexpr std::uint16_t COMP1D_MIN_ENTRIES = 2;
inline constexpr std::uint16_t COMP1D_MAX_ENTRIES = 10000;
inline constexpr std::uint64_t COMP2D_MAX_CELLS = 200000;
// The binary search of a 1-D table stops when fewer entries than this are left.
inline constexpr std::int32_t COMP1D_SCAN_SPAN = 6;

// ---- 1-D table --------------------------------------------------------------------

// A new table of n zero entries (disabled, unsorted); ERR_INVALID_INDEX for n
// outside 2..10000, ERR_ALLOC_FAILED (count 0) when it cannot be allocated.
bool Comp1D_Alloc(std::uint16_t nAxis, std::uint32_t n, std::int32_t* pnErr = nullptr);
std::uint16_t Comp1D_GetCount(std::uint16_t nAxis, std::int32_t* pnErr = nullptr);
// Frees the table (count and enable stay; an absent table passes through).
bool Comp1D_Free(std::uint16_t nAxis, std::int32_t* pnErr = nullptr);
// Entry values are stored truncated to 32 bits; ERR_NULL_OBJECT without a
// table, ERR_INVALID_INDEX for an index not below the count.
bool Comp1D_SetEntry(std::uint16_t nAxis, std::uint32_t nIndex, double fCmd, double fComp,
                     std::int32_t* pnErr = nullptr);
bool Comp1D_GetEntry(std::uint16_t nAxis, std::uint32_t nIndex, double* pfCmd, double* pfComp,
                     std::int32_t* pnErr = nullptr);
// Enabling sorts the table by command position first (stable); the motion
// engine's command position is set to the compensated command position.
bool Comp1D_Enable(std::uint16_t nAxis, bool bEnable, std::int32_t* pnErr = nullptr);
std::uint8_t Comp1D_IsEnabled(std::uint16_t nAxis, std::int32_t* pnErr = nullptr);
std::int32_t Comp1D_Forward(std::uint16_t nAxis, std::int32_t nCmd);
std::int32_t Comp1D_Inverse(std::uint16_t nAxis, std::int32_t nComp);

// ---- 2-D grid -----------------------------------------------------------------------

// Stores the geometry and allocates a zeroed grid. ERR_AXIS_NOT_MAPPED for a
// second axis of 64 or above or not mapped, ERR_INVALID_ARG for a zero count
// or more than 200000 cells, ERR_ALLOC_FAILED.
bool Comp2D_Configure(std::uint16_t nAxis, const TComp2DConfig* pCfg, std::int32_t* pnErr = nullptr);
bool Comp2D_GetConfig(std::uint16_t nAxis, TComp2DConfig* pCfg, std::int32_t* pnErr = nullptr);
bool Comp2D_SetCell(std::uint16_t nAxis, std::uint32_t nRow, std::uint32_t nCol, float fValue,
                    std::int32_t* pnErr = nullptr);
float Comp2D_GetCell(std::uint16_t nAxis, std::uint32_t nRow, std::uint32_t nCol, std::int32_t* pnErr = nullptr);
// Frees rows and grid (the enable byte stays).
bool Comp2D_FreeGrid(std::uint16_t nAxis, std::int32_t* pnErr = nullptr);
// Disables, frees the grid and restores the reset geometry.
bool Comp2D_Reset(std::uint16_t nAxis, std::int32_t* pnErr = nullptr);
bool Comp2D_Enable(std::uint16_t nAxis, bool bEnable, std::int32_t* pnErr = nullptr);
std::uint8_t Comp2D_IsEnabled(std::uint16_t nAxis, std::int32_t* pnErr = nullptr);
double Comp2D_Forward(std::uint16_t nAxis, double fUnits);
double Comp2D_Inverse(std::uint16_t nAxis, double fUnits);
std::int64_t Comp2D_ForwardPulses(std::uint16_t nAxis, std::int64_t nPulses);
std::int64_t Comp2D_InversePulses(std::uint16_t nAxis, std::int64_t nPulses);

// ---- Dispatch -------------------------------------------------------------------------

std::int64_t Comp_ForwardPulses(std::uint16_t nAxis, std::int64_t nPulses);
std::int64_t Comp_InversePulses(std::uint16_t nAxis, std::int64_t nPulses);
