// Speed change on a digital input: the parts the motion engine calls so far.
#include "firmware/motion/SdInput.h"

#include "firmware/motion/MotAxis.h"

void SxSd_ProcInput(TMotAxis* /*pAxis*/) {}

void SxSd_ClearState(std::uint16_t nAxis) {
  TMotAxis* pAxis = MotAxis_Get(nAxis);
  if (pAxis == nullptr) return;
  pAxis->nSdFilterCnt = 0;
  pAxis->nMotFlags &= ~(MAF_SD_INPUT | MAF_SD_LATCHED | MAF_SD_CHANGED);
}

std::uint8_t SxSd_GetEnable(std::uint16_t nAxis) {
  const TAxisSetup* pSetup = MotAxis_GetSetup(nAxis);
  if (pSetup == nullptr) return 0;
  return (pSetup->SdCfg.nSdFlags & SDF_ENABLE) != 0 ? 1 : 0;
}
