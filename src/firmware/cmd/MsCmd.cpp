// Handlers of the master/slave following commands.
#include "firmware/cmd/MsCmd.h"

#include "firmware/cmd/CmdSupport.h"
#include "firmware/ecat/FwErrors.h"
#include "firmware/motion/AxisGuard.h"
#include "firmware/motion/MsFollow.h"

namespace {

// Validates a master/slave request, calls the following engine under the application lock and
// answers with its code. Set and start clear the axis's latched error within the same hold of the
// lock, so the motion tick cannot run between the two calls.
constexpr std::size_t kSetEnvLen = 12;

}  // namespace

void DspCmd_MsSetSlaveEnv(PciCmd* pItem, bool /*bFirst*/) {
  std::uint16_t a = 0;
  std::uint16_t nMaster = 0;
  float fRatio = 0.0f;
  // Tested before the axis, so a short request gets ERR_INVALID_ARG whatever axis it names. It
  // also covers the two reads below (the ratio ends at 8 + 4 = 12), whose results are therefore
  // ignored.
  if (!Cmd_Has(pItem, kSetEnvLen)) {
    Cmd_Finish(pItem, false, ERR_INVALID_ARG);
    return;
  }
  if (!Cmd_TakeAxis16(pItem, &a)) return;
  Cmd_Get(pItem, 4, &nMaster);
  Cmd_Get(pItem, 8, &fRatio);
  std::int32_t nErr = FW_OK;
  {
    TFwAppLock lock;
    Sx_ClearError(a);
    Ms_SetSlaveEnv(a, nMaster, fRatio, &nErr);
  }
  Cmd_Finish(pItem, false, nErr);
}

void DspCmd_MsGetSlaveEnv(PciCmd* pItem, bool /*bFirst*/) {
  std::uint16_t a = 0;
  if (!Cmd_TakeAxis16(pItem, &a)) return;
  std::uint16_t nMaster = 0;
  float fRatio = 0.0f;
  std::int32_t nErr = FW_OK;
  {
    TFwAppLock lock;
    Ms_GetSlaveEnv(a, &nMaster, &fRatio, &nErr);
  }
  Cmd_PutAnswer(pItem, 4, std::uint32_t{nMaster});
  Cmd_PutAnswer(pItem, 8, fRatio);
  Cmd_Finish(pItem, false, nErr);
}

void DspCmd_MsStartSlave(PciCmd* pItem, bool /*bFirst*/) {
  std::uint16_t a = 0;
  if (!Cmd_TakeAxis16(pItem, &a)) return;
  std::int32_t nErr = FW_OK;
  {
    TFwAppLock lock;
    Sx_ClearError(a);
    Ms_StartSlave(a, &nErr);
  }
  Cmd_Finish(pItem, true, nErr);
}

void DspCmd_MsStopSlave(PciCmd* pItem, bool /*bFirst*/) {
  std::uint16_t a = 0;
  if (!Cmd_TakeAxis16(pItem, &a)) return;
  {
    TFwAppLock lock;
    Ms_StopSlave(a);
  }
  // Ms_StopSlave returns no code here, so an accepted axis is answered with success.
  Cmd_Finish(pItem, true, FW_OK);
}
