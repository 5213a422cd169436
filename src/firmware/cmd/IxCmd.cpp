// Handlers of the interpolation commands.
#include "firmware/cmd/IxCmd.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>

#include "firmware/cmd/DspCmd.h"
#include "firmware/ecat/FwErrors.h"
#include "firmware/interp/IxContPath.h"
#include "firmware/interp/IxGroup.h"
#include "firmware/interp/IxLineArc.h"
#include "firmware/interp/IxSpline.h"
#include "firmware/interp/IxViaPath.h"

static_assert(std::endian::native == std::endian::little, "payloads are read in place as little-endian");

namespace {

using IxGuard = std::lock_guard<std::mutex>;

void Finish(PciCmd* pItem, std::int32_t nCode, bool bPassed = false) {
  DspCmd_SetResult(pItem, true, bPassed, nCode);
}

bool HasPayload(const PciCmd* pItem, std::size_t nBytes) { return pItem->Head.DataLen >= nBytes; }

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
  if (pItem->Head.DataLen < nBytes) pItem->Head.DataLen = static_cast<std::uint16_t>(nBytes);
}

// The group at +0: FW_OK, ERR_INVALID_PARAM (no group) or ERR_INVALID_GROUP.
std::int32_t ReadGroup(const PciCmd* pItem, std::uint16_t* pnGroup) {
  if (!HasPayload(pItem, IXCMD_ARG)) return ERR_INVALID_PARAM;
  const auto g = PayloadAt<std::int32_t>(pItem, IXCMD_GROUP);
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
  IxGuard lock(g_ixCmdLock);
  if (bClearErrors) ClearGroupErrors(g);
  Finish(pItem, fn(g), bPassed);
}

// A command that tests its group at once and does its work on the background
// pass (under the application lock).
template <typename F>
void CheckedDeferredCmd(PciCmd* pItem, bool bFirst, bool bPassed, bool bClearErrors, F fn) {
  std::uint16_t g = 0;
  const std::int32_t nCode = ReadGroup(pItem, &g);
  if (nCode != FW_OK) {
    Finish(pItem, nCode);
    return;
  }
  DeferredGroupCmd(pItem, bFirst, bPassed, bClearErrors, fn);
}

// A command that does its work at once on the requesting thread.
template <typename F>
void ImmediateGroupCmd(PciCmd* pItem, bool bPassed, bool bClearErrors, F fn) {
  std::uint16_t g = 0;
  const std::int32_t nCode = ReadGroup(pItem, &g);
  if (nCode != FW_OK) {
    Finish(pItem, nCode);
    return;
  }
  IxGuard lock(g_ixCmdLock);
  if (bClearErrors) ClearGroupErrors(g);
  Finish(pItem, fn(g), bPassed);
}

TIxPoint PointAt(const PciCmd* pItem, std::size_t nOffset) {
  return {PayloadAt<double>(pItem, nOffset), PayloadAt<double>(pItem, nOffset + sizeof(double))};
}

// ---- Lines and arcs ------------------------------------------------------------

void LineCmd(PciCmd* pItem, bool bFirst, bool bAbsolute) {
  DeferredGroupCmd(pItem, bFirst, true, true, [pItem, bAbsolute](std::uint16_t g) {
    const int n = Ix_MappedCount(g_ixGroups[g]);
    if (n == 0 || g_ixGroups[g].pAxisMap == nullptr) return FW_OK;  // no map: nothing moves
    if (!HasPayload(pItem, IXCMD_ARG + sizeof(double) * static_cast<std::size_t>(n))) return ERR_INVALID_PARAM;
    double aValues[IX_MAX_AXES];
    for (int i = 0; i < n; ++i) aValues[i] = PayloadAt<double>(pItem, IXCMD_ARG + sizeof(double) * i);
    std::int32_t nErr = FW_OK;
    Ix_LineStart(g, aValues, bAbsolute, &nErr);
    return nErr;
  });
}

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

void DspCmd_MapAxes(PciCmd* pItem, bool bFirst) {
  CheckedDeferredCmd(pItem, bFirst, false, false, [pItem](std::uint16_t g) {
    if (!HasPayload(pItem, IXCMD_MAP_AXES)) return ERR_INVALID_PARAM;
    const auto n = PayloadAt<std::uint8_t>(pItem, IXCMD_ARG);
    if (n > IX_MAX_AXES || n == 0) return ERR_INVALID_AXIS_COUNT;
    if (!HasPayload(pItem, IXCMD_MAP_AXES + n)) return ERR_INVALID_PARAM;
    std::int32_t nErr = FW_OK;
    Ix_MapAxes(g, n, pItem->Payload + IXCMD_MAP_AXES, &nErr);
    return nErr;
  });
}

void DspCmd_UnmapAxes(PciCmd* pItem, bool /*bFirst*/) { Finish(pItem, FW_OK); }

void DspCmd_SetGroupSpeedPattern(PciCmd* pItem, bool /*bFirst*/) {
  ImmediateGroupCmd(pItem, false, false, [pItem](std::uint16_t g) {
    if (!HasPayload(pItem, IXCMD_SPEED_PATT_LEN)) return ERR_INVALID_PARAM;
    const auto nSpeedMode = PayloadAt<std::int16_t>(pItem, 4);
    const auto nProfMode = PayloadAt<std::int16_t>(pItem, 6);
    double v[5];
    for (int i = 0; i < 5; ++i) v[i] = static_cast<double>(PayloadAt<float>(pItem, 8 + 4 * static_cast<std::size_t>(i)));
    if (!Ix_AllFinite(v, 5)) return ERR_INVALID_ARG;
    if (nProfMode > IX_PATT_MAX_PROF_MODE || !(v[2] > IX_PATT_MIN_WORK_SPD)) return FW_OK;  // ignored
    TIxGroup& grp = g_ixGroups[g];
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
void DspCmd_ArcAngStartRel(PciCmd* pItem, bool bFirst) { ArcAngCmd(pItem, bFirst, true); }
void DspCmd_ArcAngStart(PciCmd* pItem, bool bFirst) { ArcAngCmd(pItem, bFirst, false); }
void DspCmd_ArcPosStartRel(PciCmd* pItem, bool bFirst) { ArcPosCmd(pItem, bFirst, true); }
void DspCmd_ArcPosStart(PciCmd* pItem, bool bFirst) { ArcPosCmd(pItem, bFirst, false); }
void DspCmd_Arc3PStartRel(PciCmd* pItem, bool bFirst) { Arc3PCmd(pItem, bFirst, false); }
void DspCmd_Arc3PStart(PciCmd* pItem, bool bFirst) { Arc3PCmd(pItem, bFirst, true); }

void DspCmd_GroupStop(PciCmd* pItem, bool bFirst) {
  CheckedDeferredCmd(pItem, bFirst, true, true, [pItem](std::uint16_t g) {
    const bool bDecel = HasPayload(pItem, IXCMD_ARG + 1) && PayloadAt<std::uint8_t>(pItem, IXCMD_ARG) != 0;
    std::int32_t nErr = FW_OK;
    Ix_Stop(g, !bDecel, &nErr);
    return nErr;
  });
}
