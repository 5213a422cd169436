// Profile section lists and the per-cycle steppers of the single-axis engine.
//
// A planned motion of one axis is a list of profile sections (TProfSect,
// SpdPatt.h) held by the axis's current motion segment (TMotSeg, SxMove.h,
// field ProfSects). Sx_StepProfile moves an axis along that list by one cycle
// (profile moves and the virtual axes of the interpolation paths);
// Sx_StepPtSegment advances a position-time step.
//
// Threads: the steppers run inside the 1 ms motion cycle under the
// application lock, as does ProfSectList_ClearPending on the MainTaskThread,
// so freeing never overlaps stepping. Command threads change a segment only
// while the axis is held (MAF_HELD) or, inside the cycle, by rewriting sections
// in place. Finished lists are marked (bClearPending) by Sx_MotionDone and
// freed later on the MainTaskThread; the steppers allocate and free nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/FwList.h"
#include "firmware/motion/SectPool.h"
#include "firmware/motion/SpdPatt.h"

struct TMotAxis;

struct TProfSectList {
  TFwList SectList;          // nodes in execution order; each node's data is a pooled TProfSect
  TFwListNode* pCurNode;     // the section being executed; null before the first append and at the end
  std::uint8_t bClearPending;  // a deferred clear was requested
};
static_assert(sizeof(TProfSectList) == 40 && offsetof(TProfSectList, pCurNode) == 24 &&
                  offsetof(TProfSectList, bClearPending) == 32,
              "TProfSectList layout");

// Every operation accepts a null list and then does nothing (answers null or 0).
void ProfSectList_Init(TProfSectList* pList);
// Frees every node and its section now; the current node becomes null.
void ProfSectList_Clear(TProfSectList* pList);
// Releases the nodes after pKeep (all of them for null); true when the
// current node was among them (it becomes null).
bool ProfSectList_ClearAfter(TProfSectList* pList, TFwListNode* pKeep);
// ProfSectList_Clear when a deferred clear was requested.
void ProfSectList_ClearPending(TProfSectList* pList);
void ProfSectList_SetPending(TProfSectList* pList, std::uint8_t nValue);
// Takes a zeroed section and appends it (the caller fills it); a pending
// clear is cancelled by a successful append. Null when none is left.
TProfSect* ProfSectList_NewSect(TProfSectList* pList);
TFwListNode* ProfSectList_Head(const TProfSectList* pList);
TFwListNode* ProfSectList_Tail(const TProfSectList* pList);
TFwListNode* ProfSectList_NodeAt(const TProfSectList* pList, std::int32_t nIndex);
TProfSect* ProfSectList_SectAt(const TProfSectList* pList, std::int32_t nIndex);
TFwListNode* ProfSectList_CurNode(const TProfSectList* pList);
void ProfSectList_SetCurNode(TProfSectList* pList, TFwListNode* pNode);
TProfSect* ProfSectList_CurSect(const TProfSectList* pList);
// Moves the current node on (back) and answers its section; null at the end.
TProfSect* ProfSectList_Next(TProfSectList* pList);
TProfSect* ProfSectList_Prev(TProfSectList* pList);
// Sections from the current one to the end, the current one included.
std::uint16_t ProfSectList_CountFromCur(const TProfSectList* pList);
// Moves every node of pFrom to the end of pTo without allocating; pFrom is
// left empty. Used to retire a finished list for the deferred release.
void ProfSectList_MoveAllTo(TProfSectList* pFrom, TProfSectList* pTo);

// One cycle of a profile move; the position and velocity after the step
// (unchanged for a held or waiting axis) through the optional outputs.
void Sx_StepProfile(TMotAxis* pAxis, double* pPos, double* pVel);
// One cycle of a position-time step.
void Sx_StepPtSegment(TMotAxis* pAxis, double* pPos, double* pVel);

// The creep velocity of a real axis: 100 pulses/s in user units (100 units/s
// when its velocity scale is 0). A virtual axis creeps with its pattern's rate.
inline constexpr double CREEP_PULSES_PER_S = 100.0;
// A last section left short of the target by less than this share of one
// cycle's step counts as arrived.
inline constexpr double ARRIVE_STEP_SHARE = 0.2;
