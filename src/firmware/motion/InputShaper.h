// The per-axis input shaper (ZV, ZVD, ZVDD) of the drive output path.
//
// So far this module holds what the motion records call: the reset of all
// shapers, the per-axis initialisation and the enable state (nothing enables
// a shaper yet). The shaper record, its set-up, enable, re-prime and step
// join here.
#pragma once

#include <cstdint>

// Zero the 64 shapers.
void Zvis_ResetAll();
// Defaults of one axis's shaper (disabled, ZV, 1 Hz, damping 0).
void Zvis_Init(std::uint16_t nAxis);
// True while the axis's shaper is in use.
bool Zvis_IsEnabled(std::uint16_t nAxis);
