// Status views of the axes, taken at the end of every motion tick.
#include "firmware/motion/AxisStatus.h"

#include <cstring>

#include "firmware/ecat/EcatHooks.h"
#include "firmware/motion/InputShaper.h"
#include "firmware/motion/MotAxis.h"
#include "firmware/motion/SdInput.h"

namespace {

// An axis that is held or not listed keeps its last view here, so MotStatus_GetView may return
// values from an earlier tick.
TAxisStatusView g_views[MOT_MAX_AXES];

void TakeView(std::uint16_t a) {
  const TMotAxis& x = g_motAxis[a];
  const TAxisSetup& s = g_axisSetup[a];
  TAxisStatusView& v = g_views[a];
  v.fCmdPos = x.fCmdPos;
  v.fCmdVel = x.fCmdVel;
  v.fRingRange = s.fRingRange;
  v.nLatchedErr = x.nLatchedErr;
  v.nAlarmFlags = x.nAlarmFlags;
  v.nMotState = Sx_GetMotState(a);
  v.bPtmBound = x.nPtmChannel != MOT_NO_CHANNEL ? 1 : 0;
  v.bSoftInPos = (MotAxis_GetMioProp(a) & MIO_INPOS_POS_ERROR) != 0 ? 1 : 0;
  // In-position is reported only while the position-error test is switched on; otherwise it stays
  // 0 and Sx_IsInPosition is not asked.
  v.bInPosition = v.bSoftInPos != 0 && Sx_IsInPosition(a) ? 1 : 0;
  // The axis's own SD input takes precedence. The group's input counts only for an interpolation
  // member whose own one is disabled.
  if (SxSd_GetEnable(a) != 0) {
    v.bSdInput = SxSd_GetInputStatus(a);
  } else {
    v.bSdInput = x.nMotType == MOT_TYPE_IX_MEMBER ? IxSd_GetInputStatus(x.nIxGroup) : 0;
  }
  v.bRingAxis = s.bRingAxis != 0 ? 1 : 0;
  v.bShaped = Zvis_IsEnabled(a) ? 1 : 0;
  // Switching the shaper off leaves its last fOutVel in the record, so the velocity is forced to 0
  // here.
  v.fShaperVel = v.bShaped != 0 ? g_zvisShaper[a].fOutVel : 0.0;
}

}  // namespace

void MotStatus_Reset() { std::memset(g_views, 0, sizeof(g_views)); }

void MotStatus_TakeViews(const std::uint16_t* pAxes, std::uint32_t nCount) {
  for (std::uint32_t i = 0; i < nCount && i < MOT_MAX_AXES; ++i) {
    const std::uint16_t a = pAxes[i];
    if (a < MOT_MAX_AXES && (g_motAxis[a].nMotFlags & MAF_HELD) == 0) TakeView(a);
  }
}

bool MotStatus_GetView(std::uint16_t nAxis, TAxisStatusView* pView) {
  if (nAxis >= MOT_MAX_AXES) return false;
  *pView = g_views[nAxis];
  return true;
}
