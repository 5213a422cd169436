// The fixed pool the profile sections and their list nodes come from.
//
// Threads and the heap: see SectPool.cpp. The section lists (ProfSect.h)
// take and release through it; a planner may reserve a batch ahead.
#pragma once

#include <cstdint>

#include "common/FwList.h"

// Sections (with their list nodes) come from a fixed pool sized for the 64
// axes: 64 sections per axis hold a motion planned with both dual-rate ramps,
// a target change behind the stopping point and a stop on top, plus a retired
// list awaiting its release. Lists of sections must therefore be emptied with
// ProfSectList_Clear (never with the List_ operations, which would free them).
inline constexpr std::int32_t SECT_POOL_PER_AXIS = 64;
inline constexpr std::int32_t SECT_POOL_SIZE = 64 * SECT_POOL_PER_AXIS;
// Pool sections taken and not yet released (those reserved included).
std::uint32_t ProfSect_PoolInUse();

// For its lifetime, the sections this thread takes come from a batch taken
// off the pool in one step (one step on the shared pool per plan instead of
// one per section); what is left goes back when it ends. Nests.
class TSectReserve {
 public:
  TSectReserve();
  ~TSectReserve();
  TSectReserve(const TSectReserve&) = delete;
  TSectReserve& operator=(const TSectReserve&) = delete;
};

// A zeroed section in a node of its own (pData points at it), unlinked; null
// when none is left.
TFwListNode* SectPool_Take();
// Releases a chain of nodes (linked through pNext) that SectPool_Take gave.
void SectPool_Release(TFwListNode* pChain);
