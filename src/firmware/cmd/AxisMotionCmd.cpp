// Handlers of the axis motion commands: single and multi-axis starts,
// overrides, stops, positions and the mode display.
#include "firmware/cmd/AxisMotionCmd.h"

#include <bit>
#include <cmath>

#include "firmware/cmd/CmdSupport.h"
#include "firmware/ecat/Cia402.h"
#include "firmware/ecat/FwErrors.h"
#include "firmware/ecat/ServoAxis.h"
#include "firmware/ecat/ServoPosition.h"
#include "firmware/ecat/ServoPositionUnits.h"
#include "firmware/motion/AxisGuard.h"
#include "firmware/motion/MotAxis.h"
#include "firmware/motion/MsFollow.h"

namespace {

constexpr std::size_t kValueAt = 4;      // the double, direction or position of single-axis commands
constexpr std::size_t kFailedAt = 12;    // the failed byte of commands 164 and 165
constexpr std::size_t kMaskAt = 0;       // two uint32 axis masks
constexpr std::size_t kMultiArgAt = 8;   // direction masks, values or the decelerate byte
constexpr int kMaskBits = 32;

// Position readers of command 168 by selector.
enum : std::uint16_t { POSSEL_CMD_COMP = 0, POSSEL_CMD_A = 1, POSSEL_CMD = 2, POSSEL_CMD_B = 3, POSSEL_TARGET_A = 4, POSSEL_TARGET_B = 5 };

bool ValidRate(double v) { return std::isfinite(v) && v >= 0.0; }

// The working pattern of a start or override: the axis's default pattern with
// fWorkSpd times the speed ratio. ERR_INVALID_ARG when the planner could not
// use it (a working velocity not above 0, a negative or non-finite rate).
std::int32_t TempSpdPatt(std::uint16_t a, TSpdPatt* pPatt) {
  *pPatt = g_axisSetup[a].DefSpdPatt;
  pPatt->fWorkSpd *= static_cast<double>(g_axisSetup[a].fSpeedRatio);
  const TSpdPatt& p = *pPatt;
  const bool bRates = ValidRate(p.fStartSpd) && ValidRate(p.fEndSpd) && ValidRate(p.fAcc) && ValidRate(p.fDec) &&
                      ValidRate(p.fAcc2) && ValidRate(p.fDec2) && ValidRate(p.fAccSwitchSpd) &&
                      ValidRate(p.fDecSwitchSpd) && std::isfinite(p.fConstAccRatio) && std::isfinite(p.fAccJerkParam1) &&
                      std::isfinite(p.fAccJerkParam2) && std::isfinite(p.fDecJerkParam1) &&
                      std::isfinite(p.fDecJerkParam2);
  return bRates && std::isfinite(p.fWorkSpd) && p.fWorkSpd > 0.0 ? FW_OK : ERR_INVALID_ARG;
}

// The double at +4 of commands 161 to 165: false (item refused) when short or not finite.
bool TakeValue(PciCmd* pItem, double* pfValue) {
  if (Cmd_Get(pItem, kValueAt, pfValue) && std::isfinite(*pfValue)) return true;
  Cmd_Finish(pItem, false, ERR_INVALID_ARG);
  return false;
}

// A queued single-axis command: the first dispatch tests and lists, the
// background pass tests again, clears the error and runs work(axis, value).
template <typename F>
void QueuedAxisCmd(PciCmd* pItem, bool bFirst, bool bValue, F work) {
  std::uint16_t a = 0;
  double fValue = 0.0;
  if (!Cmd_TakeAxis8(pItem, &a)) return;
  if (bValue && !TakeValue(pItem, &fValue)) return;
  if (bFirst) {
    DspCmd_Queue(pItem);
    return;
  }
  TFwAppLock lock;
  Sx_ClearError(a);
  std::int32_t nCode = FW_OK;
  work(a, fValue, &nCode);
  Cmd_Finish(pItem, true, nCode);
}

void StartMove(PciCmd* pItem, bool bFirst, bool bAbsolute) {
  QueuedAxisCmd(pItem, bFirst, true, [bAbsolute](std::uint16_t a, double fValue, std::int32_t* pnCode) {
    TSpdPatt patt{};
    *pnCode = TempSpdPatt(a, &patt);
    if (*pnCode == FW_OK) Sx_MoveStart(a, &patt, fValue, bAbsolute, pnCode);
  });
}

void OverrideSpeed(PciCmd* pItem, bool bFirst) {
  QueuedAxisCmd(pItem, bFirst, false, [](std::uint16_t a, double /*fValue*/, std::int32_t* pnCode) {
    TSpdPatt patt{};
    *pnCode = TempSpdPatt(a, &patt);
    if (*pnCode == FW_OK) Sx_OverrideSpeed(a, &patt, pnCode);
  });
}

void OverrideTarget(PciCmd* pItem, bool bFirst, bool bAbsolute) {
  QueuedAxisCmd(pItem, bFirst, true, [pItem, bAbsolute](std::uint16_t a, double fValue, std::int32_t* pnCode) {
    const bool bTook = bAbsolute ? Sx_OverrideMoveTo(a, fValue, pnCode) : Sx_OverrideMove(a, fValue, pnCode);
    Cmd_Put(pItem, kFailedAt, static_cast<std::uint8_t>(!bTook || *pnCode != FW_OK ? 1 : 0));
  });
}

// ---- Multi-axis commands ------------------------------------------------------------------------

struct TAxisSel {
  std::uint16_t nCount = 0;
  std::uint16_t aAxes[MOT_MAX_AXES] = {};
  std::uint32_t aMask[2] = {};
};

// The two axis masks at +0: the selected axes in ascending order. False
// (item refused) when the masks did not arrive.
bool TakeSelection(PciCmd* pItem, TAxisSel* pSel) {
  if (!Cmd_Get(pItem, kMaskAt, &pSel->aMask)) {
    Cmd_Finish(pItem, false, ERR_INVALID_ARG);
    return false;
  }
  for (int a = 0; a < MOT_MAX_AXES; ++a) {
    if ((pSel->aMask[a / kMaskBits] >> (a % kMaskBits) & 1u) != 0) pSel->aAxes[pSel->nCount++] = static_cast<std::uint16_t>(a);
  }
  return true;
}

// The j-th double after the masks belongs to the j-th selected axis; every
// one must lie inside the bytes that arrived (at most 60 fit) and be finite.
bool TakeValues(PciCmd* pItem, const TAxisSel& sel, double* pValues) {
  for (std::uint16_t j = 0; j < sel.nCount; ++j) {
    if (!Cmd_Get(pItem, kMultiArgAt + sizeof(double) * j, &pValues[j]) || !std::isfinite(pValues[j])) {
      Cmd_Finish(pItem, false, ERR_INVALID_ARG);
      return false;
    }
  }
  return true;
}

// Patterns of the selected axes, each error cleared; FW_OK or the first refusal.
std::int32_t PreparePatterns(const TAxisSel& sel, TSpdPatt* pPatts) {
  for (std::uint16_t j = 0; j < sel.nCount; ++j) {
    const std::int32_t nCode = TempSpdPatt(sel.aAxes[j], &pPatts[j]);
    if (nCode != FW_OK) return nCode;
  }
  for (std::uint16_t j = 0; j < sel.nCount; ++j) Sx_ClearError(sel.aAxes[j]);
  return FW_OK;
}

// The common start of a multi-axis command whose selection is followed by one
// argument: a request too short for it finishes with ERR_INVALID_ARG, the first
// dispatch queues the command. True when the caller goes on with its work.
template <class T>
bool TakeMultiArg(PciCmd* pItem, bool bFirst, TAxisSel* pSel, T* pArg) {
  if (!TakeSelection(pItem, pSel)) return false;
  if (!Cmd_Get(pItem, kMultiArgAt, pArg)) {
    Cmd_Finish(pItem, false, ERR_INVALID_ARG);
    return false;
  }
  if (bFirst) {
    DspCmd_Queue(pItem);
    return false;
  }
  return true;
}

void MultiMove(PciCmd* pItem, bool bFirst, bool bAbsolute) {
  TAxisSel sel;
  double aValues[MOT_MAX_AXES] = {};
  if (!TakeSelection(pItem, &sel) || !TakeValues(pItem, sel, aValues)) return;
  if (bFirst) {
    DspCmd_Queue(pItem);
    return;
  }
  TFwAppLock lock;
  TSpdPatt aPatts[MOT_MAX_AXES];
  std::int32_t nCode = sel.nCount == 0 ? FW_OK : PreparePatterns(sel, aPatts);
  if (nCode == FW_OK && sel.nCount != 0) Mx_MoveStart(sel.nCount, sel.aAxes, aPatts, aValues, bAbsolute, &nCode);
  Cmd_Finish(pItem, true, nCode);
}

}  // namespace

// ---- Single-axis starts, overrides and stop --------------------------------------------------------

void DspCmd_VMoveStart(PciCmd* pItem, bool /*bFirst*/) {
  std::uint16_t a = 0;
  std::int16_t nDir = 0;
  if (!Cmd_TakeAxis8(pItem, &a)) return;
  if (!Cmd_Get(pItem, kValueAt, &nDir)) {
    Cmd_Finish(pItem, false, ERR_INVALID_ARG);
    return;
  }
  TFwAppLock lock;
  Sx_ClearError(a);
  TSpdPatt patt{};
  std::int32_t nCode = TempSpdPatt(a, &patt);
  if (nCode == FW_OK) Sx_VMoveStart(a, &patt, nDir, 0, &nCode);
  Cmd_Finish(pItem, true, nCode);
}

void DspCmd_MoveStart(PciCmd* pItem, bool bFirst) { StartMove(pItem, bFirst, false); }

void DspCmd_MoveToStart(PciCmd* pItem, bool bFirst) { StartMove(pItem, bFirst, true); }

void DspCmd_OverrideSpeed(PciCmd* pItem, bool bFirst) { OverrideSpeed(pItem, bFirst); }

void DspCmd_OverrideSpeedB(PciCmd* pItem, bool bFirst) { OverrideSpeed(pItem, bFirst); }

void DspCmd_OverrideMove(PciCmd* pItem, bool bFirst) { OverrideTarget(pItem, bFirst, false); }

void DspCmd_OverrideMoveTo(PciCmd* pItem, bool bFirst) { OverrideTarget(pItem, bFirst, true); }

void DspCmd_Stop(PciCmd* pItem, bool /*bFirst*/) {
  std::uint16_t a = 0;
  std::uint8_t nDecel = 0;
  if (!Cmd_TakeAxis8(pItem, &a)) return;
  if (!Cmd_Get(pItem, 1, &nDecel)) {
    Cmd_Finish(pItem, false, ERR_INVALID_ARG);
    return;
  }
  TFwAppLock lock;
  Sx_ClearError(a);
  std::int32_t nCode = FW_OK;
  Sx_Stop(a, nDecel == 0, &nCode);
  Cmd_Finish(pItem, true, nCode);
}

// ---- Positions and the mode display -----------------------------------------------------------------

void DspCmd_SetPosition(PciCmd* pItem, bool /*bFirst*/) {
  std::uint16_t a = 0;
  std::int32_t nPulses = 0;
  if (!Cmd_TakeAxis16(pItem, &a)) return;
  if (!Cmd_Get(pItem, kValueAt, &nPulses)) {
    Cmd_Finish(pItem, false, ERR_INVALID_ARG);
    return;
  }
  TFwAppLock lock;
  const double fScale = g_servoAxes[a].fPosScale;
  const double u = fScale != 0.0 ? nPulses / fScale : nPulses;
  std::int32_t nCode = FW_OK;
  Servo_RebasePosition(a, u, &nCode);
  Sx_SetPosition(a, 0, u, true);
  Cmd_Finish(pItem, true, nCode);
}

void DspCmd_GetPosition(PciCmd* pItem, bool /*bFirst*/) {
  std::uint16_t a = 0;
  std::uint16_t nSel = 0;
  if (!Cmd_TakeAxis16(pItem, &a)) return;
  if (!Cmd_Get(pItem, 2, &nSel) || !Cmd_Has(pItem, kValueAt + sizeof(std::int32_t))) {
    Cmd_Finish(pItem, false, ERR_INVALID_ARG);
    return;
  }
  TFwAppLock lock;
  std::int32_t nCode = FW_OK;
  std::int64_t nPos = 0;
  switch (nSel) {
    case POSSEL_CMD_COMP: nPos = Servo_GetCommandPulses(a, true, &nCode); break;
    case POSSEL_CMD_A:
    case POSSEL_CMD:
    case POSSEL_CMD_B: nPos = Servo_GetCommandPulses(a, false, &nCode); break;
    case POSSEL_TARGET_A:
    case POSSEL_TARGET_B: nPos = Servo_GetTargetPulses(a, false, &nCode); break;
    default: Cmd_Finish(pItem, true, FW_OK); return;  // an unknown selector writes nothing
  }
  Cmd_Put(pItem, kValueAt, static_cast<std::int32_t>(static_cast<std::uint32_t>(nPos)));
  Cmd_Finish(pItem, true, nCode);
}

void DspCmd_GetModeDisplay(PciCmd* pItem, bool /*bFirst*/) {
  std::uint16_t a = 0;
  if (!Cmd_TakeAxis8(pItem, &a)) return;
  if (!Cmd_Has(pItem, 3)) {
    Cmd_Finish(pItem, false, ERR_INVALID_ARG);
    return;
  }
  std::int32_t nCode = FW_OK;
  Cmd_Put(pItem, 2, Servo_GetOpModeDisplay(a, &nCode));
  Cmd_Finish(pItem, false, nCode);
}

// ---- Multi-axis starts and stop ------------------------------------------------------------------------

void DspCmd_MultiVMoveStart(PciCmd* pItem, bool bFirst) {
  TAxisSel sel;
  std::uint32_t aDirMask[2] = {};
  if (!TakeMultiArg(pItem, bFirst, &sel, &aDirMask)) return;
  TFwAppLock lock;
  std::int16_t aDirs[MOT_MAX_AXES] = {};
  for (std::uint16_t j = 0; j < sel.nCount; ++j) {
    const std::uint16_t a = sel.aAxes[j];
    aDirs[j] = (aDirMask[a / kMaskBits] >> (a % kMaskBits) & 1u) != 0 ? 1 : -1;
  }
  TSpdPatt aPatts[MOT_MAX_AXES];
  std::int32_t nCode = sel.nCount == 0 ? FW_OK : PreparePatterns(sel, aPatts);
  if (nCode == FW_OK && sel.nCount != 0) Mx_VMoveStart(sel.nCount, sel.aAxes, aPatts, aDirs, &nCode);
  Cmd_Finish(pItem, true, nCode);
}

void DspCmd_MultiMoveStart(PciCmd* pItem, bool bFirst) { MultiMove(pItem, bFirst, false); }

void DspCmd_MultiMoveToStart(PciCmd* pItem, bool bFirst) { MultiMove(pItem, bFirst, true); }

void DspCmd_MultiStop(PciCmd* pItem, bool bFirst) {
  TAxisSel sel;
  std::uint8_t nDecel = 0;
  if (!TakeMultiArg(pItem, bFirst, &sel, &nDecel)) return;
  TFwAppLock lock;
  std::int32_t nErrCode_Temp = FW_OK;
  for (std::uint16_t j = 0; j < sel.nCount; ++j) {
    std::int32_t nCode = FW_OK;
    Sx_ClearError(sel.aAxes[j]);
    Sx_Stop(sel.aAxes[j], nDecel == 0, &nCode);
    if (nCode != FW_OK) nErrCode_Temp = nCode;
  }
  Cmd_Finish(pItem, true, nErrCode_Temp);
}
