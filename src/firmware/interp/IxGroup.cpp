// Interpolation groups: nothing runs yet.
#include "firmware/interp/IxGroup.h"

#include "firmware/ecat/FwErrors.h"
#include "firmware/motion/InterpHooks.h"

void Ix_ResetAll() {}

void Ix_SampleGroup(std::uint16_t /*nGroup*/) {}

bool Ix_Stop(std::uint16_t nGroup, bool /*bImmediate*/, std::int32_t* pnErr) {
  if (pnErr != nullptr) *pnErr = (nGroup >= IX_GROUPS) ? ERR_INVALID_IX_GROUP : FW_OK;
  return nGroup < IX_GROUPS;
}

TMotAxis* Ix_GetDrivingAxis(std::uint16_t /*nGroup*/) { return nullptr; }

void Ix_InstallHooks() {
  TMotInterpHooks hooks{};
  hooks.pfnResetAll = &Ix_ResetAll;
  hooks.pfnSampleGroup = &Ix_SampleGroup;
  hooks.pfnGetDrivingAxis = &Ix_GetDrivingAxis;
  hooks.pfnStop = &Ix_Stop;
  Mot_SetInterpHooks(hooks);
}
