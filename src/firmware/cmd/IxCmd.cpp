// Handlers of the interpolation commands.
#include "firmware/cmd/IxCmd.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "firmware/cmd/CmdSupport.h"
#include "firmware/cmd/DspCmd.h"
#include "firmware/ecat/FwErrors.h"
#include "firmware/interp/IxContPath.h"
#include "firmware/interp/IxGroup.h"
#include "firmware/interp/IxLineArc.h"
#include "firmware/interp/IxSpline.h"
#include "firmware/interp/IxViaPath.h"

// Client requests for interpolation groups are decoded from the command payload, passed to the
// line, arc, spline and path engines, and answered in the same payload. A handler hands its work
// as a lambda to one of two wrappers, which read the group number, take the application lock,
// optionally clear the group's errors and finish the command with the lambda's code. The immediate
// wrapper works during the first call; the deferred one queues the command and works when it is
// dispatched again. Tables live in a group's pool and are named by handle: add, set points, build,
// then start. Fields are copied byte for byte, hence the byte-order assertion.
static_assert(std::endian::native == std::endian::little, "payloads are read in place as little-endian");

namespace {

// Note the changed order: the code comes before the passed flag here, but after it in
// DspCmd_SetResult. Failures found before the group is known leave the flag at its default of
// false.
void Finish(PciCmd* pItem, std::int32_t nCode, bool bPassed = false) {
  DspCmd_SetResult(pItem, true, bPassed, nCode);
}

// Compares against the length the client sent, or the length AnswerLen has since raised. A handler
// must therefore test its input before it extends the answer.
bool HasPayload(const PciCmd* pItem, std::size_t nBytes) { return pItem->Head.DataLen >= nBytes; }

// Copies instead of casting the pointer because fields are not aligned to their size: the arc
// commands have doubles at offsets 4, 12 and 20. There is no length test inside, so the caller
// checks with HasPayload first.
template <typename T>
T PayloadAt(const PciCmd* pItem, std::size_t nOffset) {
  T value{};
  std::memcpy(&value, pItem->Payload + nOffset, sizeof(T));
  return value;
}

template <typename T>
void PutAt(PciCmd* pItem, std::size_t nOffset, T value) {
  std::memcpy(pItem->Payload + nOffset, &value, sizeof(T));
}

// The answer covers at least nBytes of the payload.
void AnswerLen(PciCmd* pItem, std::size_t nBytes) {
  // The length only grows. A client that sent 40 bytes for a 16-byte answer gets 40 back, with its
  // own data after the answer; one that sent 9 has its length raised to 16.
  if (pItem->Head.DataLen < nBytes) pItem->Head.DataLen = static_cast<std::uint16_t>(nBytes);
}

// The group at +0: FW_OK, ERR_INVALID_PARAM (no group) or ERR_INVALID_GROUP.
std::int32_t ReadGroup(const PciCmd* pItem, std::uint16_t* pnGroup) {
  // The length is tested before the group is read, so a request too short to hold a group number
  // is reported as a bad parameter and not as a bad group. *pnGroup is written only on success.
  if (!HasPayload(pItem, IXCMD_ARG)) return ERR_INVALID_PARAM;
  const auto g = PayloadAt<std::int32_t>(pItem, IXCMD_GROUP);
  // The number is compared while still signed and 32 bits wide. Narrowing it first would turn
  // 65536 into group 0.
  if (g < 0 || g >= IX_GROUPS) return ERR_INVALID_GROUP;
  *pnGroup = static_cast<std::uint16_t>(g);
  return FW_OK;
}

void ClearGroupErrors(std::uint16_t nGroup) {
  Ix_ClearAxesError(nGroup);
  Ix_ResetAxesErrCode(nGroup);
}

// A command whose work runs on the background pass, with the group tested
// there: fn (group) answers the engine's code. The first dispatch only queues.
template <typename F>
void DeferredGroupCmd(PciCmd* pItem, bool bFirst, bool bPassed, bool bClearErrors, F fn) {
  // The command stays in pItem between the two dispatches, and the group and payload are read on
  // the second one. A bad group or a short payload is therefore reported by the background pass,
  // not by the first call.
  if (bFirst) {
    DspCmd_Queue(pItem);
    return;
  }
  std::uint16_t g = 0;
  const std::int32_t nCode = ReadGroup(pItem, &g);
  if (nCode != FW_OK) {
    Finish(pItem, nCode);
    return;
  }
  TFwAppLock lock;  // held by the pass already
  // Old errors go before the work starts, so errors raised by fn itself survive. They are also
  // gone when fn then rejects the payload, but not when the group number was invalid.
  if (bClearErrors) ClearGroupErrors(g);
  Finish(pItem, fn(g), bPassed);
}

// A command that does its work at once on the requesting thread, under the
// application lock: the 1 ms cycle and the background pass are not running
// meanwhile, so nothing it ends, frees or publishes is seen half done.
template <typename F>
void ImmediateGroupCmd(PciCmd* pItem, bool bPassed, bool bClearErrors, F fn) {
  // The group is checked before the lock is taken, so a request with a bad group is answered
  // without waiting for the motion tick or the background pass.
  std::uint16_t g = 0;
  const std::int32_t nCode = ReadGroup(pItem, &g);
  if (nCode != FW_OK) {
    Finish(pItem, nCode);
    return;
  }
  TFwAppLock lock;
  if (bClearErrors) ClearGroupErrors(g);
  Finish(pItem, fn(g), bPassed);
}

// A point is two adjacent doubles, x then y, taking 16 bytes. Two points in a row therefore start
// 16 apart, as at offsets 4 and 20 in the three-point arc.
TIxPoint PointAt(const PciCmd* pItem, std::size_t nOffset) {
  return {PayloadAt<double>(pItem, nOffset), PayloadAt<double>(pItem, nOffset + sizeof(double))};
}

// ---- Lines and arcs ------------------------------------------------------------

void LineCmd(PciCmd* pItem, bool bFirst, bool bAbsolute) {
  DeferredGroupCmd(pItem, bFirst, true, true, [pItem, bAbsolute](std::uint16_t g) {
    // The axis count is read on the second dispatch, so the map in force at that time decides how
    // many values are expected. With three mapped axes, 24 bytes of doubles must follow the group
    // number; extra bytes are ignored.
    const int n = Ix_MappedCount(g_ixGroups[g]);
    if (n == 0 || g_ixGroups[g].pAxisMap == nullptr) return FW_OK;  // no map: nothing moves
    if (!HasPayload(pItem, IXCMD_ARG + sizeof(double) * static_cast<std::size_t>(n))) return ERR_INVALID_PARAM;
    double aValues[IX_MAX_AXES];
    for (int i = 0; i < n; ++i) aValues[i] = PayloadAt<double>(pItem, IXCMD_ARG + sizeof(double) * i);
    std::int32_t nErr = FW_OK;
    Ix_LineStart(g, aValues, bAbsolute, &nErr);
    // The engine's return value is dropped here and in the other start commands; the client sees
    // only what the engine left in nErr, which starts as FW_OK.
    return nErr;
  });
}

// These lengths include the four-byte group number in front: 4 + 16 + 4 = 24, 4 + 32 + 2 = 38 and
// 4 + 32 + 4 = 40. They have to match the offsets read in the three handlers below.
constexpr std::size_t kArcAngLen = 24;  // two doubles and a float
constexpr std::size_t kArcPosLen = 38;  // four doubles and an int16
constexpr std::size_t kArc3PLen = 40;   // two points and a float

void ArcAngCmd(PciCmd* pItem, bool bFirst, bool bRelative) {
  DeferredGroupCmd(pItem, bFirst, true, true, [pItem, bRelative](std::uint16_t g) {
    if (!HasPayload(pItem, kArcAngLen)) return ERR_INVALID_PARAM;
    const double x = PayloadAt<double>(pItem, 4);
    const double y = PayloadAt<double>(pItem, 12);
    const double a = static_cast<double>(PayloadAt<float>(pItem, 20));
    std::int32_t nErr = FW_OK;
    if (bRelative) {
      Ix_ArcAngStartRel(g, x, y, a, &nErr);
    } else {
      Ix_ArcAngStart(g, x, y, a, &nErr);
    }
    return nErr;
  });
}

void ArcPosCmd(PciCmd* pItem, bool bFirst, bool bRelative) {
  DeferredGroupCmd(pItem, bFirst, true, true, [pItem, bRelative](std::uint16_t g) {
    if (!HasPayload(pItem, kArcPosLen)) return ERR_INVALID_PARAM;
    const double cx = PayloadAt<double>(pItem, 4);
    const double cy = PayloadAt<double>(pItem, 12);
    const double ex = PayloadAt<double>(pItem, 20);
    const double ey = PayloadAt<double>(pItem, 28);
    // The direction follows four doubles: the last one starts at 28 and ends at 36, and the two
    // bytes here complete the 38.
    const auto nDir = PayloadAt<std::int16_t>(pItem, 36);
    std::int32_t nErr = FW_OK;
    if (bRelative) {
      Ix_ArcPosStartRel(g, cx, cy, ex, ey, nDir, &nErr);
    } else {
      Ix_ArcPosStart(g, cx, cy, ex, ey, nDir, &nErr);
    }
    return nErr;
  });
}

void Arc3PCmd(PciCmd* pItem, bool bFirst, bool bAbsolute) {
  DeferredGroupCmd(pItem, bFirst, true, true, [pItem, bAbsolute](std::uint16_t g) {
    if (!HasPayload(pItem, kArc3PLen)) return ERR_INVALID_PARAM;
    const double a = static_cast<double>(PayloadAt<float>(pItem, 36));
    std::int32_t nErr = FW_OK;
    Ix_Arc3PStart(g, bAbsolute, PointAt(pItem, 4), PointAt(pItem, 20), a, &nErr);
    return nErr;
  });
}

}  // namespace

// ---- Group settings ----------------------------------------------------------------

void DspCmd_MapAxes(PciCmd* pItem, bool /*bFirst*/) {
  ImmediateGroupCmd(pItem, false, false, [pItem](std::uint16_t g) {
    if (!HasPayload(pItem, IXCMD_MAP_AXES)) return ERR_INVALID_PARAM;
    const auto n = PayloadAt<std::uint8_t>(pItem, IXCMD_ARG);
    if (n > IX_MAX_AXES || n == 0) return ERR_INVALID_AXIS_COUNT;
    // The length needs two tests because the count itself is in the payload. The first makes the
    // count readable; the second covers one byte per axis, so a count of 3 needs three more bytes
    // after the fixed part. Ix_MapAxes then reads the list straight from the payload.
    if (!HasPayload(pItem, IXCMD_MAP_AXES + n)) return ERR_INVALID_PARAM;
    std::int32_t nErr = FW_OK;
    Ix_MapAxes(g, n, pItem->Payload + IXCMD_MAP_AXES, &nErr);
    return nErr;
  });
}

void DspCmd_UnmapAxes(PciCmd* pItem, bool /*bFirst*/) { Finish(pItem, FW_OK); }

// Layout: speed mode at 4, profile mode at 6, then five floats from 8 to 27 in the order start,
// end, working speed, acceleration, deceleration. The stored doubles are replaced only after all
// the tests pass, so a refused request leaves the old pattern whole.
void DspCmd_SetGroupSpeedPattern(PciCmd* pItem, bool /*bFirst*/) {
  ImmediateGroupCmd(pItem, false, false, [pItem](std::uint16_t g) {
    if (!HasPayload(pItem, IXCMD_SPEED_PATT_LEN)) return ERR_INVALID_PARAM;
    const auto nSpeedMode = PayloadAt<std::int16_t>(pItem, 4);
    const auto nProfMode = PayloadAt<std::int16_t>(pItem, 6);
    double v[5];
    for (int i = 0; i < 5; ++i) v[i] = static_cast<double>(PayloadAt<float>(pItem, 8 + 4 * static_cast<std::size_t>(i)));
    // This runs before the mode and speed tests, so a NaN or infinity in any of the five values
    // answers ERR_INVALID_ARG, while a pattern refused by the next test answers FW_OK and changes
    // nothing.
    if (!Ix_AllFinite(v, 5)) return ERR_INVALID_ARG;
    // The firmware compares the working velocity as it arrived, in single precision.
    if (nProfMode > IX_PATT_MAX_PROF_MODE || !(PayloadAt<float>(pItem, 16) > IX_PATT_MIN_WORK_SPD)) return FW_OK;
    TIxGroup& grp = g_ixGroups[g];
    // Only the bits under the mask are replaced; the group's other configuration bits are kept.
    // The profile mode below is merged into the pattern flags in the same way.
    grp.nCfg = (grp.nCfg & ~IX_CFG_SPEED_MODE_MASK) | (static_cast<std::uint32_t>(nSpeedMode) & IX_CFG_SPEED_MODE_MASK);
    grp.SpdPatt.fStartSpd = v[0];
    grp.SpdPatt.fEndSpd = v[1];
    grp.SpdPatt.fWorkSpd = v[2];
    grp.SpdPatt.fAcc = v[3];
    grp.SpdPatt.fDec = v[4];
    grp.SpdPatt.nPattFlags = (grp.SpdPatt.nPattFlags & ~SPF_PROF_MODE_MASK) |
                             (static_cast<std::uint32_t>(nProfMode) & SPF_PROF_MODE_MASK);
    return FW_OK;
  });
}

// Writes the same layout that the set command reads, so an answer can be sent back as a set
// request. The request needs no more than the group number, because AnswerLen extends the length
// to cover the pattern. Values pass through float and lose precision beyond it.
void DspCmd_GetGroupSpeedPattern(PciCmd* pItem, bool /*bFirst*/) {
  ImmediateGroupCmd(pItem, false, false, [pItem](std::uint16_t g) {
    const TIxGroup& grp = g_ixGroups[g];
    PutAt<std::int16_t>(pItem, 4, static_cast<std::int16_t>(Ix_SpeedMode(grp)));
    PutAt<std::int16_t>(pItem, 6, static_cast<std::int16_t>(SpdPatt_ProfMode(grp.SpdPatt)));
    const double v[5] = {grp.SpdPatt.fStartSpd, grp.SpdPatt.fEndSpd, grp.SpdPatt.fWorkSpd, grp.SpdPatt.fAcc,
                         grp.SpdPatt.fDec};
    for (int i = 0; i < 5; ++i) PutAt<float>(pItem, 8 + 4 * static_cast<std::size_t>(i), static_cast<float>(v[i]));
    AnswerLen(pItem, IXCMD_SPEED_PATT_LEN);
    return FW_OK;
  });
}

void DspCmd_SetGroupJerkRatio(PciCmd* pItem, bool /*bFirst*/) {
  ImmediateGroupCmd(pItem, false, false, [pItem](std::uint16_t g) {
    if (!HasPayload(pItem, IXCMD_ARG + sizeof(float))) return ERR_INVALID_PARAM;
    const auto r = PayloadAt<float>(pItem, IXCMD_ARG);
    if (!std::isfinite(r)) return ERR_INVALID_ARG;
    // The client's jerk ratio is stored as its complement, the constant-acceleration share: 0.25
    // is kept as 0.75, and the get command answers 1 - 0.75 = 0.25. Both commands must keep this
    // conversion in step.
    g_ixGroups[g].SpdPatt.fConstAccRatio = static_cast<double>(1.0f - r);
    return FW_OK;
  });
}

void DspCmd_GetGroupJerkRatio(PciCmd* pItem, bool /*bFirst*/) {
  ImmediateGroupCmd(pItem, false, false, [pItem](std::uint16_t g) {
    PutAt<float>(pItem, IXCMD_ARG, static_cast<float>(1.0 - g_ixGroups[g].SpdPatt.fConstAccRatio));
    AnswerLen(pItem, IXCMD_ARG + sizeof(float));
    return FW_OK;
  });
}

// A non-zero selector reads the weights and zero writes them. Weights follow the order of the
// group's axis map, not axis numbers, and a group without a map has a count of 0, so it reads and
// writes nothing and still answers FW_OK.
void DspCmd_MastWeight(PciCmd* pItem, bool /*bFirst*/) {
  ImmediateGroupCmd(pItem, false, false, [pItem](std::uint16_t g) {
    if (!HasPayload(pItem, IXCMD_WEIGHTS)) return ERR_INVALID_PARAM;
    TIxGroup& grp = g_ixGroups[g];
    const std::size_t n = (grp.pAxisMap != nullptr) ? Ix_MappedCount(grp) : 0;
    const std::size_t nEnd = IXCMD_WEIGHTS + sizeof(double) * n;
    if (PayloadAt<std::int32_t>(pItem, IXCMD_ARG) != 0) {
      for (std::size_t k = 0; k < n; ++k) PutAt<double>(pItem, IXCMD_WEIGHTS + 8 * k, grp.pAxisMap[k].fMastWeight);
      AnswerLen(pItem, nEnd);
      return FW_OK;
    }
    if (!HasPayload(pItem, nEnd)) return ERR_INVALID_PARAM;
    // All weights are checked in a pass of their own before any is stored. With 1.0, 2.0 and 0.0
    // the request fails at the third and the first two axes keep their old weights.
    for (std::size_t k = 0; k < n; ++k) {
      const double w = PayloadAt<double>(pItem, IXCMD_WEIGHTS + 8 * k);
      if (!std::isfinite(w) || w <= 0.0) return ERR_INVALID_ARG;  // a weight divides a distance
    }
    for (std::size_t k = 0; k < n; ++k) grp.pAxisMap[k].fMastWeight = PayloadAt<double>(pItem, IXCMD_WEIGHTS + 8 * k);
    return FW_OK;
  });
}

// ---- Lines, arcs and the stop ---------------------------------------------------------

void DspCmd_LineStartRel(PciCmd* pItem, bool bFirst) { LineCmd(pItem, bFirst, false); }
void DspCmd_LineStart(PciCmd* pItem, bool bFirst) { LineCmd(pItem, bFirst, true); }
// Mind the flag: the two centre-based arc helpers take true for relative, while LineCmd and
// Arc3PCmd take true for absolute.
void DspCmd_ArcAngStartRel(PciCmd* pItem, bool bFirst) { ArcAngCmd(pItem, bFirst, true); }
void DspCmd_ArcAngStart(PciCmd* pItem, bool bFirst) { ArcAngCmd(pItem, bFirst, false); }
void DspCmd_ArcPosStartRel(PciCmd* pItem, bool bFirst) { ArcPosCmd(pItem, bFirst, true); }
void DspCmd_ArcPosStart(PciCmd* pItem, bool bFirst) { ArcPosCmd(pItem, bFirst, false); }
void DspCmd_Arc3PStartRel(PciCmd* pItem, bool bFirst) { Arc3PCmd(pItem, bFirst, false); }
void DspCmd_Arc3PStart(PciCmd* pItem, bool bFirst) { Arc3PCmd(pItem, bFirst, true); }

void DspCmd_GroupStop(PciCmd* pItem, bool /*bFirst*/) {
  ImmediateGroupCmd(pItem, true, true, [pItem](std::uint16_t g) {
    // The byte is optional. A request holding just the group number counts as zero, and the engine
    // then receives true as its stop argument; a non-zero byte passes false.
    const bool bDecel = HasPayload(pItem, IXCMD_ARG + 1) && PayloadAt<std::uint8_t>(pItem, IXCMD_ARG) != 0;
    std::int32_t nErr = FW_OK;
    Ix_Stop(g, !bDecel, &nErr);
    return nErr;
  });
}

// ---- Spline tables -------------------------------------------------------------------------

namespace {

constexpr std::size_t kHandleAt = 4;
constexpr std::size_t kAddTableLen = 9;      // count and absolute flag
constexpr std::size_t kAddTableAnswer = 12;  // where the new handle goes
constexpr std::size_t kSetPointValues = 16;  // command 228's values
constexpr std::size_t kTableSelAt = 8;
constexpr std::size_t kReverseAt = 8;
constexpr std::size_t kSplineCmdLen = 12;    // handle, selector and one 16-bit field
constexpr std::size_t kSplineValueAt = 12;   // commands 801, 802 and 821's double
constexpr std::size_t kContSetPointLen = 37;
constexpr std::size_t kContBuildAnswer = 8;
constexpr std::size_t kViaLen = 54;

std::uint32_t HandleOf(const PciCmd* pItem) { return PayloadAt<std::uint32_t>(pItem, kHandleAt); }

// The table of the handle at +4 in the group's pool, through fn; ERR_INVALID_PARAM
// without a handle, ERR_INVALID_OBJ_HANDLE when it does not resolve.
template <typename F>
void SplineTableCmd(PciCmd* pItem, std::size_t nLen, F fn) {
  ImmediateGroupCmd(pItem, false, false, [pItem, nLen, fn](std::uint16_t g) {
    if (!HasPayload(pItem, nLen)) return ERR_INVALID_PARAM;
    TIxSplineTable* t = Ix_SplineFind(g, HandleOf(pItem));
    if (t == nullptr) return ERR_INVALID_OBJ_HANDLE;
    return fn(t);
  });
}

// Turns an axis number into the table's own entry by a linear search. Axis 7 may sit at index 1,
// so the number must not be used as an index into pAxes. The result is null when the table does
// not hold the axis.
TIxSplineAxis* SplineAxisOf(TIxSplineTable* t, std::uint16_t nAxis) {
  for (int i = 0; i < IxSpline_AxisCount(*t); ++i) {
    if (t->pAxes[i].nAxis == nAxis) return &t->pAxes[i];
  }
  return nullptr;
}

// Reads the selector without a length test; its callers run inside SplineTableCmd, which has
// already required 12 bytes.
bool IsGet(const PciCmd* pItem) { return PayloadAt<std::int16_t>(pItem, kTableSelAt) != 0; }

// Commands 226 and 240.
void ClearPoolCmd(PciCmd* pItem, bool bPassed, bool (*pfnClear)(std::uint16_t, std::int32_t*)) {
  ImmediateGroupCmd(pItem, bPassed, true, [pfnClear](std::uint16_t g) {
    std::int32_t nErr = FW_OK;
    pfnClear(g, &nErr);
    return nErr;
  });
}

// Commands 227 and 241: a new table of the count at +4 (absolute flag at +8);
// its handle (0 when none) answers at +12.
template <typename T>
void AddTableCmd(PciCmd* pItem, bool bPassed, T* (*pfnAdd)(std::uint16_t, std::uint32_t, bool, std::int32_t*)) {
  ImmediateGroupCmd(pItem, bPassed, true, [pItem, pfnAdd](std::uint16_t g) {
    if (!HasPayload(pItem, kAddTableLen)) return ERR_INVALID_PARAM;
    std::int32_t nErr = FW_OK;
    // The count and flag are read before the answer is written. The handle goes to offset 12,
    // clear of the nine request bytes, and the answer ends at 16. It is written even on failure,
    // so a client that ignores the code finds handle 0.
    const T* t = pfnAdd(g, PayloadAt<std::uint32_t>(pItem, 4), PayloadAt<std::uint8_t>(pItem, 8) != 0, &nErr);
    PutAt<std::uint32_t>(pItem, kAddTableAnswer, t != nullptr ? t->nHandle : 0u);
    AnswerLen(pItem, kAddTableAnswer + sizeof(std::uint32_t));
    return nErr;
  });
}

// Commands 238 and 244: the table of the handle at +4 starts, backwards when
// the byte at +8 is not 0.
template <typename T>
void StartTableCmd(PciCmd* pItem, T* (*pfnFind)(std::uint16_t, std::uint32_t),
                   bool (*pfnStart)(std::uint16_t, T*, bool, std::int32_t*)) {
  // The lookup result goes on to the start function untested, so the code for a handle that does
  // not resolve comes from there. The reverse byte is optional: an eight-byte request starts the
  // table forwards.
  ImmediateGroupCmd(pItem, true, true, [pItem, pfnFind, pfnStart](std::uint16_t g) {
    if (!HasPayload(pItem, kHandleAt + sizeof(std::uint32_t))) return ERR_INVALID_PARAM;
    const bool bReverse = HasPayload(pItem, kReverseAt + 1) && PayloadAt<std::uint8_t>(pItem, kReverseAt) != 0;
    std::int32_t nErr = FW_OK;
    pfnStart(g, pfnFind(g, HandleOf(pItem)), bReverse, &nErr);
    return nErr;
  });
}

}  // namespace

void DspCmd_SplineClearPool(PciCmd* pItem, bool /*bFirst*/) { ClearPoolCmd(pItem, false, Ix_SplineClearPool); }

void DspCmd_SplineAddTable(PciCmd* pItem, bool /*bFirst*/) { AddTableCmd(pItem, false, Ix_SplineAddTable); }

void DspCmd_SplineSetPoint(PciCmd* pItem, bool /*bFirst*/) {
  ImmediateGroupCmd(pItem, false, true, [pItem](std::uint16_t g) {
    if (!HasPayload(pItem, kSetPointValues)) return ERR_INVALID_PARAM;
    TIxSplineTable* t = Ix_SplineFind(g, HandleOf(pItem));
    if (t == nullptr) return ERR_INVALID_OBJ_HANDLE;
    const auto k = PayloadAt<std::uint32_t>(pItem, 8);
    const auto m = PayloadAt<std::int32_t>(pItem, 12);
    // Both tests guard storage: k must be a valid zero-based point index, and m must not exceed
    // the local array. For a table of 10 points, index 10 is already outside. Such a request still
    // answers FW_OK, so the client is not told that the point was dropped.
    if (k >= t->nPoints || m > IX_SPLINE_MAX_AXES) return FW_OK;  // nothing is stored
    // A negative count copies nothing but reaches the engine unchanged as m, with all values zero.
    // With m = 3, values fill offsets 16 to 39, so 40 bytes are needed.
    const int nCopy = m > 0 ? m : 0;
    if (!HasPayload(pItem, kSetPointValues + sizeof(double) * static_cast<std::size_t>(nCopy))) return ERR_INVALID_PARAM;
    double aValues[IX_SPLINE_MAX_AXES] = {};
    for (int i = 0; i < nCopy; ++i) aValues[i] = PayloadAt<double>(pItem, kSetPointValues + sizeof(double) * static_cast<std::size_t>(i));
    std::int32_t nErr = FW_OK;
    Ix_SplineSetPoint(g, t, k, aValues, m, &nErr);
    return nErr;
  });
}

void DspCmd_SplineBuild(PciCmd* pItem, bool bFirst) {
  DeferredGroupCmd(pItem, bFirst, false, true, [pItem](std::uint16_t g) {
    if (!HasPayload(pItem, kHandleAt + sizeof(std::uint32_t))) return ERR_INVALID_PARAM;
    std::int32_t nErr = FW_OK;
    Ix_SplineBuild(g, Ix_SplineFind(g, HandleOf(pItem)), &nErr);
    return nErr;
  });
}

// The build before this is queued for the background pass, but the start runs at once. A client
// should wait until its build command has finished before sending the start.
void DspCmd_SplineStart(PciCmd* pItem, bool /*bFirst*/) { StartTableCmd(pItem, Ix_SplineFind, Ix_SplineStart); }

void DspCmd_SplineObjType(PciCmd* pItem, bool /*bFirst*/) {
  SplineTableCmd(pItem, kSplineCmdLen, [pItem](TIxSplineTable* t) {
    // No AnswerLen is needed, since the two bytes at 10 lie inside the 12 that SplineTableCmd has
    // already required.
    if (IsGet(pItem)) {
      PutAt<std::int16_t>(pItem, 10, static_cast<std::int16_t>(IxSpline_ScanType(*t)));
      return FW_OK;
    }
    const auto nType = PayloadAt<std::int16_t>(pItem, 10);
    // A type other than these two leaves the flags unchanged and still answers FW_OK. The accepted
    // value is shifted into its field after the old one is masked out, so the other flags survive.
    if (nType == SPL_SCAN_NONE || nType == SPL_SCAN_ACC_STEPS) {
      t->nFlags = (t->nFlags & ~SPLF_SCAN_MASK) | (static_cast<std::uint32_t>(nType) << SPLF_SCAN_SHIFT);
    }
    return FW_OK;
  });
}

void DspCmd_SplineObjParam(PciCmd* pItem, bool /*bFirst*/) {
  SplineTableCmd(pItem, kSplineCmdLen, [pItem](TIxSplineTable* t) {
    // The parameter number indexes this array, so the order of the pointers must follow the
    // IX_SPLINE_PARAM constants. The range test below has to stay ahead of the lookup.
    float* aParams[] = {&t->fAccTimeMs, &t->fSlowRatio, &t->fSlowTimeMs};
    const auto nParam = PayloadAt<std::int16_t>(pItem, 10);
    if (nParam < IX_SPLINE_PARAM_ACC_TIME || nParam > IX_SPLINE_PARAM_SLOW_TIME) return ERR_INVALID_PARAM;
    float* pValue = aParams[nParam];
    if (IsGet(pItem)) {
      PutAt<double>(pItem, kSplineValueAt, static_cast<double>(*pValue));
      AnswerLen(pItem, kSplineValueAt + sizeof(double));
      return FW_OK;
    }
    if (!HasPayload(pItem, kSplineValueAt + sizeof(double))) return ERR_INVALID_PARAM;
    const double v = PayloadAt<double>(pItem, kSplineValueAt);
    // The second test looks at the value as it will be stored: 1e300 is finite as a double but
    // becomes infinite as a float.
    if (!std::isfinite(v) || !std::isfinite(static_cast<float>(v))) return ERR_INVALID_ARG;
    if (nParam != IX_SPLINE_PARAM_ACC_TIME && v <= IX_SPLINE_PARAM_MIN) return FW_OK;  // ignored
    *pValue = static_cast<float>(v);
    return FW_OK;
  });
}

// Offset 10 holds an axis number here, where the neighbouring commands have a type or a parameter
// number. The limit is kept as a double, so the finite test on the value as received is enough.
void DspCmd_SplineAxisParam(PciCmd* pItem, bool /*bFirst*/) {
  SplineTableCmd(pItem, kSplineCmdLen, [pItem](TIxSplineTable* t) {
    TIxSplineAxis* pAxis = SplineAxisOf(t, PayloadAt<std::uint16_t>(pItem, 10));
    if (pAxis == nullptr) return FW_OK;  // an axis the table lacks changes nothing
    if (PayloadAt<std::uint16_t>(pItem, kTableSelAt) != 0) {
      PutAt<double>(pItem, kSplineValueAt, pAxis->fAccStepLimit);
      AnswerLen(pItem, kSplineValueAt + sizeof(double));
      return FW_OK;
    }
    if (!HasPayload(pItem, kSplineValueAt + sizeof(double))) return ERR_INVALID_PARAM;
    const double v = PayloadAt<double>(pItem, kSplineValueAt);
    if (!std::isfinite(v)) return ERR_INVALID_ARG;
    pAxis->fAccStepLimit = v;
    return FW_OK;
  });
}

void DspCmd_SplineTrigger(PciCmd* pItem, bool /*bFirst*/) {
  SplineTableCmd(pItem, kSplineCmdLen, [pItem](TIxSplineTable* t) {
    if (IsGet(pItem)) {
      // Reading answers 14 bytes though a 12-byte request is enough; writing needs all 14. When
      // writing, only bit 0 of the word at 10 counts, so 2 switches the trigger off, and the
      // offset is stored in both cases.
      PutAt<std::uint16_t>(pItem, 10, (t->nFlags & SPLF_TRIGGER) != 0 ? 1 : 0);
      PutAt<std::int16_t>(pItem, 12, t->nTrgOffsetMs);
      AnswerLen(pItem, 14);
      return FW_OK;
    }
    if (!HasPayload(pItem, 14)) return ERR_INVALID_PARAM;
    const bool bOn = (PayloadAt<std::uint16_t>(pItem, 10) & 1u) != 0;
    t->nFlags = bOn ? (t->nFlags | SPLF_TRIGGER) : (t->nFlags & ~SPLF_TRIGGER);
    t->nTrgOffsetMs = PayloadAt<std::int16_t>(pItem, 12);
    return FW_OK;
  });
}

// Offset 8 carries the axis number here, not the get selector, because this command only reads.
// The point index at 10 is zero-based.
void DspCmd_SplineTrigPos(PciCmd* pItem, bool /*bFirst*/) {
  SplineTableCmd(pItem, kSplineCmdLen, [pItem](TIxSplineTable* t) {
    const std::uint32_t k = PayloadAt<std::uint16_t>(pItem, 10);
    const std::uint32_t nNeed = SPLF_TRIGGER | SPLF_BUILT;
    // Both flags must be set together; testing for a non-zero result would let a table through
    // that has a trigger but is not built. On this early exit the payload and its length stay as
    // the client sent them, with FW_OK.
    if ((t->nFlags & nNeed) != nNeed || k >= t->nPoints) return FW_OK;  // nothing is written
    const TIxSplineAxis* pAxis = SplineAxisOf(t, PayloadAt<std::uint16_t>(pItem, 8));
    if (pAxis == nullptr) return FW_OK;
    const double* pTrg = IxSpline_TrgPos(*t, k);
    // The spline is evaluated by the axis's index within the table, which the pointer difference
    // gives: the entry at pAxes + 2 yields 2. A point without a trigger position answers 0.0.
    const double v = (pTrg != nullptr) ? IxSpline_Eval(*t, static_cast<int>(pAxis - t->pAxes), *pTrg) : 0.0;
    PutAt<double>(pItem, kSplineValueAt, v);
    AnswerLen(pItem, kSplineValueAt + sizeof(double));
    return FW_OK;
  });
}

// ---- Continuous paths and via paths ----------------------------------------------------------

void DspCmd_ContPathClearPool(PciCmd* pItem, bool /*bFirst*/) { ClearPoolCmd(pItem, true, Ix_ContPathClearPool); }

void DspCmd_ContPathAddTable(PciCmd* pItem, bool /*bFirst*/) { AddTableCmd(pItem, true, Ix_ContPathAddTable); }

void DspCmd_ContPathSetPoint(PciCmd* pItem, bool /*bFirst*/) {
  ImmediateGroupCmd(pItem, true, true, [pItem](std::uint16_t g) {
    if (!HasPayload(pItem, kContSetPointLen)) return ERR_INVALID_PARAM;
    std::int32_t nErr = FW_OK;
    // The fields fill 37 bytes without gaps: handle at 4, an int32 at 8, a point at 12, a double
    // at 28 and one byte at 36.
    Ix_ContPathSetPoint(g, Ix_ContPathFind(g, HandleOf(pItem)),
                        PayloadAt<std::int32_t>(pItem, 8), PointAt(pItem, 12), PayloadAt<double>(pItem, 28),
                        PayloadAt<std::uint8_t>(pItem, 36), &nErr);
    return nErr;
  });
}

void DspCmd_ContPathBuild(PciCmd* pItem, bool bFirst) {
  DeferredGroupCmd(pItem, bFirst, true, true, [pItem](std::uint16_t g) {
    if (!HasPayload(pItem, kHandleAt + sizeof(std::uint32_t))) return ERR_INVALID_PARAM;
    std::int32_t nErr = FW_OK;
    TIxPoint end{};
    // The end point is written only when the build succeeds, x at 8 and y at 16, raising the
    // length to at least 24. On failure those bytes still hold the client's data, so the code must
    // be checked before they are used.
    if (Ix_ContPathBuild(g, Ix_ContPathFind(g, HandleOf(pItem)), &end, &nErr)) {
      PutAt<double>(pItem, kContBuildAnswer, end.x);
      PutAt<double>(pItem, kContBuildAnswer + sizeof(double), end.y);
      AnswerLen(pItem, kContBuildAnswer + 2 * sizeof(double));
    }
    return nErr;
  });
}

void DspCmd_ContPathStart(PciCmd* pItem, bool /*bFirst*/) { StartTableCmd(pItem, Ix_ContPathFind, Ix_ContPathStart); }

void DspCmd_ViaPathStart(PciCmd* pItem, bool /*bFirst*/) {
  ImmediateGroupCmd(pItem, true, true, [pItem](std::uint16_t g) {
    if (!HasPayload(pItem, kViaLen)) return ERR_INVALID_PARAM;
    std::int32_t nErr = FW_OK;
    // The arguments do not follow payload order: the two bytes at 52 and 53 are passed before the
    // doubles at 36 and 44. The byte at 53 is signed and widened with its sign, so 0xFF arrives as
    // -1 and not 255.
    Ix_ViaPathStart(g, PointAt(pItem, 4), PointAt(pItem, 20), PayloadAt<std::uint8_t>(pItem, 52),
                    static_cast<std::int16_t>(PayloadAt<std::int8_t>(pItem, 53)), PayloadAt<double>(pItem, 36),
                    PayloadAt<double>(pItem, 44), &nErr);
    return nErr;
  });
}
