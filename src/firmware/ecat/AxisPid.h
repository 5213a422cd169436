// The per-axis PID stage of the drive output path.
//
// So far this module answers what the motion tick asks: whether the axis's
// PID stage is enabled (nothing enables it yet). The controller record, its
// enable, gains and update join here.
#pragma once

#include <cstdint>

bool AxisPid_IsEnabled(std::uint16_t nAxis);
