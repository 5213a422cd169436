// The command room (firmware/cmd). It holds the firmware's command
// interpreter: the command engine with its pending list, the command-id map
// and one file per command family, and the emulation's entry points below,
// which wire the rooms together at start-up. It may include every firmware
// room; the daemon core includes only this header and DspCmd.h of it.
//
// The firmware emulation as the daemon core calls it: start-up, the 1 ms cycle
// and the background pass of the MainTaskThread.
//
// The emulated network, the motion and interpolation engines are built up
// step by step behind these entry points; until a step exists its entry point
// does what an empty emulation would do.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "firmware/ecat/EmulState.h"

// Set once the emulation has been initialised; the 1 ms cycle does nothing before.
extern std::atomic<bool> g_fwReady;

// The application lock, which the daemon core holds around the motion tick
// and the background pass. The core installs it at construction (null when
// it goes); command handlers that change an axis on a client's thread take
// it through TFwAppLock (CmdSupport.h). Until one is installed they take a
// lock of the emulation's own.
void FirmwareEmul_SetAppLock(std::recursive_mutex* pLock);
std::recursive_mutex& FirmwareEmul_AppLock();

// Initialises the emulation once (default network) and sets g_fwReady.
void FirmwareEmul_Init();

// The 1 ms cycle, in this order: copy the device record's output image in,
// run the motion tick (under the application lock, by the caller; its end
// refreshes the actual positions and builds the axis status records), publish
// the input image and those records back into the device record.
void Pdo_CopyOutFromDevice();
void MotFw_Cycle();
void Pdo_PublishInToDevice();

// The background pass (under the application lock).
void MotFw_BuildActiveAxisList();
// Releases what the 1 ms cycle has finished with: profile-section lists of the
// active axes' current segments, finished position-time items (channels 0..7)
// and released interpolation items (groups 0..31).
void MotFw_ReleaseFinishedObjects();
