// Position compensation dispatch: 2-D when enabled, else 1-D when enabled,
// else unchanged. Neither correction exists yet.
#include "firmware/ecat/PosComp.h"

std::int64_t Comp_ForwardPulses(std::uint16_t /*nAxis*/, std::int64_t nPulses) { return nPulses; }

std::int64_t Comp_InversePulses(std::uint16_t /*nAxis*/, std::int64_t nPulses) { return nPulses; }
