// The emulation's entry points: start-up prepares the pending-command list and
// the emulated network with its default drives and marks the emulation ready;
// the cycle copies the process images between the device record and the
// emulated network around the motion tick.
#include "firmware/cmd/FirmwareEmul.h"

#include "firmware/cmd/DspCmd.h"
#include "firmware/ecat/EcatNet.h"
#include "firmware/ecat/PdoImage.h"
#include "firmware/ecat/ServoState.h"
#include "firmware/interp/IxGroup.h"
#include "firmware/motion/ListMotion.h"
#include "firmware/motion/MotAxis.h"
#include "firmware/motion/PtStream.h"

std::atomic<bool> g_fwReady{false};

namespace {
std::atomic<std::recursive_mutex*> s_pAppLock{nullptr};
std::recursive_mutex s_ownLock;
}  // namespace

void FirmwareEmul_SetAppLock(std::recursive_mutex* pLock) { s_pAppLock.store(pLock); }

std::recursive_mutex& FirmwareEmul_AppLock() {
  std::recursive_mutex* p = s_pAppLock.load();
  return p != nullptr ? *p : s_ownLock;
}

void FirmwareEmul_Init() {
  if (g_fwReady.load()) {
    return;  // start-up runs once
  }
  Lm_ClearDoRequest();
  DspCmd_InitPendingList();
  EcatNet_Init();
  Servo_SetAlarmResetPoster(&DspCmd_PostAlarmReset);
  Ix_InstallHooks();
  MotFw_Reset();
  g_fwReady.store(true);
}

void Pdo_CopyOutFromDevice() { PdoImage_CopyOutFromDevice(); }

void MotFw_Cycle() {
  MotFw_RunCycle();
  PdoImage_StageMotionRecords();
}

void Pdo_PublishInToDevice() { PdoImage_PublishInToDevice(); }

void MotFw_BuildActiveAxisList() { MotAxis_BuildActiveAxisList(); }

void MotFw_ReleaseFinishedObjects() {
  MotAxis_ReleaseFinishedSects();
  for (std::uint8_t c = 0; c < PTM_CHANNELS; ++c) Ptm_PurgeDoneItems(c);
  for (std::uint16_t g = 0; g < IX_GROUPS; ++g) Ix_FlushReleasedItems(g);
}
