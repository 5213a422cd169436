// Linear and circular interpolation.
//
// A line moves every mapped axis of a group from its logical position to a
// new one along a straight line in axis space. It runs on a real member, the
// master (the member with the largest, or largest weighted, distance); the
// other members follow it in proportion. An arc moves the group's first two
// mapped axes along a circle; it runs on the item's virtual axis, whose
// position is the angle swept so far. On a group whose axes are bound to a
// list-motion channel both are queued as list-motion steps instead of
// starting at once (InterpHooks.h tells how list motion starts them).
//
// The starts report their outcome in the error code (0 on success) and return
// true when the path started or was queued. A line shorter than
// IX_LINE_MIN_LEN moves nothing and reports success with false. Non-finite
// values are refused with ERR_INVALID_ARG, so are an arc whose centre lies on
// the current point, three points in line, and an arc on an axis whose
// position scale is 0 (its end could not be put on a whole pulse).
//
// Threads: the starts run under the application lock (a client thread or the
// MainTaskThread); Ix_LineOverrideSpeed in the 1 ms cycle, holding the master
// while it replans.
#pragma once

#include <cstddef>
#include <cstdint>

#include "firmware/interp/IxGeom.h"
#include "firmware/interp/IxGroup.h"
#include "firmware/motion/InterpHooks.h"
#include "firmware/motion/MotAxis.h"

inline constexpr double IX_LINE_MIN_LEN = 1e-9;
// A speed override needs the entries' ratios to square-sum at least this.
inline constexpr double IX_LINE_MIN_RATIO_SUM = 1e-10;

struct TIxLineEntry {
  double fRatio;     // distance / |master distance| (the master's own is +1 or -1)
  double fStartPos;  // taken again on the first sampled cycle
  double fDist;
  std::uint8_t nAxis;
};
static_assert(sizeof(TIxLineEntry) == 32 && offsetof(TIxLineEntry, nAxis) == 24);

// nInfo of a line item.
inline constexpr std::uint32_t IX_LINE_COUNT_MASK = 0xFFu;
inline constexpr int IX_LINE_MASTER_SHIFT = 8;
inline constexpr int IX_LINE_MIDX_SHIFT = 16;
inline constexpr std::uint32_t IX_LINE_CAPTURE = 1u << 24;

struct TIxLineItem {
  TIxCmdItem Head;
  std::uint32_t nInfo;  // member count, master axis, master index, capture flag
  TIxLineEntry* pEntries;
};

inline int IxLine_Count(const TIxLineItem& l) { return static_cast<int>(l.nInfo & IX_LINE_COUNT_MASK); }
inline std::uint8_t IxLine_Master(const TIxLineItem& l) {
  return static_cast<std::uint8_t>((l.nInfo >> IX_LINE_MASTER_SHIFT) & 0xFFu);
}
inline int IxLine_MasterIdx(const TIxLineItem& l) { return static_cast<int>((l.nInfo >> IX_LINE_MIDX_SHIFT) & 0xFFu); }

struct TIxArcItem {
  TIxCmdItem Head;
  double fCentX;
  double fCentY;
  double fRadius;
  double fStartAngle;   // of the start point about the centre
  std::int8_t nDir;     // +1 counter-clockwise, -1 clockwise
  std::uint8_t anAxis[2];
  TMotAxis VirtAxis;    // position: the angle swept so far
  double afEndPos[2];   // where the arc ends (whole pulses)
};

TIxLineItem* Ix_NewLineItem(std::uint16_t nGroup, std::int32_t* pnErr = nullptr);
void Ix_FreeLineItem(TIxLineItem* pItem);
// One value per mapped axis, in map order.
bool Ix_LineStart(std::uint16_t nGroup, const double* pValues, bool bAbsolute, std::int32_t* pnErr = nullptr);
bool Ix_LineOverrideSpeed(std::uint16_t nGroup, const TSpdPatt* pPatt, std::int32_t* pnErr = nullptr);

TIxArcItem* Ix_NewArcItem(std::uint16_t nGroup, std::int32_t* pnErr = nullptr);
void Ix_FreeArcItem(TIxArcItem* pItem);
bool Ix_ArcAngStart(std::uint16_t nGroup, double cx, double cy, double fAngleDeg, std::int32_t* pnErr = nullptr);
bool Ix_ArcAngStartRel(std::uint16_t nGroup, double dx, double dy, double fAngleDeg, std::int32_t* pnErr = nullptr);
// nDir 1 counter-clockwise, any other value clockwise.
bool Ix_ArcPosStart(std::uint16_t nGroup, double cx, double cy, double ex, double ey, std::int16_t nDir,
                    std::int32_t* pnErr = nullptr);
bool Ix_ArcPosStartRel(std::uint16_t nGroup, double cx, double cy, double ex, double ey, std::int16_t nDir,
                       std::int32_t* pnErr = nullptr);
bool Ix_Arc3PStart(std::uint16_t nGroup, bool bAbsolute, const TIxPoint& p2, const TIxPoint& p3, double fAngleDeg,
                   std::int32_t* pnErr = nullptr);

// Starts a line or arc item that a list-motion step held (the hook of
// InterpHooks.h).
bool Ix_StartListItem(std::uint16_t nGroup, void* pItem, const TMotSeg* pSeg, std::int32_t* pnErr = nullptr);
// The members of the running line (the hook of InterpHooks.h).
int Ix_GetLineMembers(std::uint16_t nGroup, std::uint8_t (&aAxes)[MOT_IX_MAX_MEMBERS],
                      double (&aStartPos)[MOT_IX_MAX_MEMBERS]);
