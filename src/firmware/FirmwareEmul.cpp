// The emulation's entry points: start-up prepares the pending-command list and
// the emulated network with its default drives and marks the emulation ready;
// the cycle copies the process images between the device record and the
// emulated network around the motion tick.
#include "firmware/FirmwareEmul.h"

#include "firmware/DspCmd.h"
#include "firmware/EcatNet.h"
#include "firmware/MotAxis.h"
#include "firmware/PdoImage.h"

std::atomic<bool> g_fwReady{false};
std::atomic<bool> g_reconfiguring{false};
std::atomic<std::uint16_t> g_netState{0};

void FirmwareEmul_Init() {
  if (g_fwReady.load()) {
    return;  // start-up runs once
  }
  DspCmd_InitPendingList();
  EcatNet_Init();
  MotFw_Reset();
  g_fwReady.store(true);
}

void Pdo_CopyOutFromDevice() { PdoImage_CopyOutFromDevice(); }

void MotFw_Cycle() { MotFw_RunCycle(); }

void Pdo_PublishInToDevice() { PdoImage_PublishInToDevice(); }

void MotFw_BuildActiveAxisList() { MotAxis_BuildActiveAxisList(); }

void MotFw_ReleaseFinishedObjects() { MotAxis_ReleaseFinishedSects(); }
