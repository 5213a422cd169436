// Interpolation groups: nothing runs yet.
#include "firmware/IxGroup.h"

#include "firmware/FwErrors.h"

void Ix_ResetAll() {}

void Ix_SampleGroup(std::uint16_t /*nGroup*/) {}

bool Ix_Stop(std::uint16_t nGroup, bool /*bImmediate*/, std::int32_t* pnErr) {
  if (pnErr != nullptr) *pnErr = (nGroup >= IX_GROUPS) ? ERR_INVALID_IX_GROUP : FW_OK;
  return nGroup < IX_GROUPS;
}

TMotAxis* Ix_GetDrivingAxis(std::uint16_t /*nGroup*/) { return nullptr; }
