// The per-cycle samplers of the interpolation items.
//
// Once per motion cycle, after the axes' own steppers, the motion tick calls
// Ix_SampleGroup for each group. With an item running, its sampler steps the
// item's driving axis by one cycle and sets every member's command position
// from the driving position; when the driving axis has come to rest the
// members' motions end and the item is released. Rules every sampler keeps:
//  - a member held by a command (MAF_HELD) or bound to a list-motion channel
//    that is being filled (LM_STATE_BEGUN) skips the whole group this cycle;
//  - a path that ends on its own puts its axes exactly on its end point; one
//    ended by a decelerating stop leaves them where the deceleration ends;
//  - a sampler that maps a path length onto a list of segments moves over as
//    many segments as the cycle covered.
// The samplers run in the 1 ms cycle under the application lock and allocate
// and free nothing.
#pragma once

#include <cstdint>

#include "firmware/interp/IxGroup.h"

void Ix_SampleGroup(std::uint16_t nGroup);
void Ix_SampleLine(std::uint16_t nGroup, TIxCmdItem* pItem);
void Ix_SampleArc(std::uint16_t nGroup, TIxCmdItem* pItem);
void Ix_SampleSpline(std::uint16_t nGroup, TIxCmdItem* pItem);
void Ix_SampleContPath(std::uint16_t nGroup, TIxCmdItem* pItem);
void Ix_SampleViaPath(std::uint16_t nGroup, TIxCmdItem* pItem);
