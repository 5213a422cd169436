// The interpolation room (firmware/interp). It holds the interpolation
// engine: groups of axes and their items, lines and arcs, spline paths,
// continuous paths with rounded corners and via paths, with their per-cycle
// samplers. It includes firmware/motion/, firmware/ecat/ and the rooms below;
// it installs its hooks into the motion engine (InterpHooks.h) at start-up.
//
// Interpolation groups: 32 groups that move several axes together along a
// path.
//
// So far this module holds what the single-axis engine calls: the reset, the
// per-cycle sampler dispatch, the group stop and the driving axis of the
// running item (for the motion state of a member axis). No group runs yet.
// The group records, mapping, items and samplers join here.
#pragma once

#include <cstdint>

struct TMotAxis;

inline constexpr int IX_GROUPS = 32;

// Installs the engine's hooks into the motion engine (InterpHooks.h); idempotent.
void Ix_InstallHooks();
void Ix_ResetAll();
// Per-cycle dispatch to the sampler of the group's running item.
void Ix_SampleGroup(std::uint16_t nGroup);
// Stops the group's running item; the result is in the error code.
bool Ix_Stop(std::uint16_t nGroup, bool bImmediate, std::int32_t* pnErr = nullptr);
// The axis whose motion drives the group's running item (the line's master or
// the item's virtual axis); null when the group is not active with a running item.
TMotAxis* Ix_GetDrivingAxis(std::uint16_t nGroup);
