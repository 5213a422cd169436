// The status views of the axes: what the status record of each active axis
// reports of its motion (EcatHooks.h).
//
// The motion tick takes the view of every active axis that is not held at
// its very end; the status records that the cycle builds next, still under
// the application lock, read the views through the drive layer's hook.
// Commands never touch the views.
#pragma once

#include <cstdint>

struct TAxisStatusView;

// Zero views for all axes (motion reset).
void MotStatus_Reset();
// Takes the views of the listed axes (end of the motion tick).
void MotStatus_TakeViews(const std::uint16_t* pAxes, std::uint32_t nCount);
// Copies the view of an axis below 64; false for any other.
bool MotStatus_GetView(std::uint16_t nAxis, TAxisStatusView* pView);
