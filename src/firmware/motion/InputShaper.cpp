// The input shaper: no shaper is in use yet.
#include "firmware/motion/InputShaper.h"

void Zvis_ResetAll() {}

void Zvis_Init(std::uint16_t /*nAxis*/) {}

bool Zvis_IsEnabled(std::uint16_t /*nAxis*/) { return false; }
