// Emergency-stop states. Nothing configures or raises either stop yet, so
// both read inactive.
#include "firmware/motion/MotGuard.h"

std::uint8_t Hemg_GetState() { return 0; }

std::uint8_t Semg_GetActive() { return 0; }
