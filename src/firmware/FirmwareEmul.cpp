// The emulation's entry points. So far the emulation holds only its command
// engine: start-up prepares the pending-command list and marks the emulation
// ready; the cycle and background entry points have nothing to do until the
// emulated network, the motion and the interpolation engines exist.
#include "firmware/FirmwareEmul.h"

#include "firmware/DspCmd.h"

std::atomic<bool> g_fwReady{false};
std::atomic<bool> g_reconfiguring{false};
std::atomic<std::uint16_t> g_netState{0};

void FirmwareEmul_Init() {
  if (g_fwReady.load()) {
    return;  // start-up runs once
  }
  DspCmd_InitPendingList();
  g_netState.store(0);
  g_reconfiguring.store(false);
  g_fwReady.store(true);
}

void Pdo_CopyOutFromDevice() {}

void MotFw_Cycle() {}

void Pdo_PublishInToDevice() {}

void MotFw_BuildActiveAxisList() {}

void MotFw_ReleaseFinishedObjects() {}
