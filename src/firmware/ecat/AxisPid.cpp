// The PID stage: not enabled on any axis.
#include "firmware/ecat/AxisPid.h"

bool AxisPid_IsEnabled(std::uint16_t /*nAxis*/) { return false; }
