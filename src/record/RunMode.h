// The run mode, as every room below the application object sees it.
//
// The application object owns the mode (it switches it at run time); it
// installs the source at its construction, so that the emulation can ask
// which mode is running without knowing the application object.
#pragma once

constexpr int RUN_MODE_RUNTIME = 0;
constexpr int RUN_MODE_SIMULATION = 1;

// Installs the function that answers the current mode (null: RUNTIME).
void Record_SetRunModeSource(int (*pfnRunMode)());
// The current mode: RUN_MODE_RUNTIME or RUN_MODE_SIMULATION.
int Record_GetRunMode();
