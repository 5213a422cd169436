// Handlers of the servo on/off, alarm-reset and no-op axis commands, with
// their step machines.
#include <cstdlib>

#include "common/Utils.h"
#include "firmware/cmd/AxisMotionCmd.h"
#include "firmware/cmd/CmdSupport.h"
#include "firmware/ecat/Cia402.h"
#include "firmware/ecat/FwErrors.h"
#include "firmware/ecat/ServoAxis.h"
#include "firmware/ecat/ServoPosition.h"
#include "firmware/ecat/ServoPositionUnits.h"
#include "firmware/ecat/ServoState.h"
#include "firmware/motion/AxisGuard.h"
#include "firmware/motion/InputShaper.h"
#include "firmware/motion/MotAxis.h"

namespace {

// CiA 402 bits.
constexpr std::uint16_t kSwReadyToSwitchOn = 1u << 0;
constexpr std::uint16_t kSwSwitchedOn = 1u << 1;
constexpr std::uint16_t kSwFault = 1u << 3;
constexpr std::uint16_t kSwWarning = 1u << 7;
constexpr std::uint8_t kCwSwitchOn = 0;
constexpr std::uint8_t kCwEnableVoltage = 1;
constexpr std::uint8_t kCwQuickStop = 2;
constexpr std::uint8_t kCwEnableOperation = 3;
constexpr std::uint8_t kCwFaultReset = 7;

// These times run from StepMs, which DspCmd_NextStep restarts at every step change. The time-out
// of the whole item runs separately from StartMs.
constexpr std::uint32_t kSettleMs = 10;
constexpr std::uint32_t kServoOnWaitMs = 500;
constexpr std::uint32_t kFaultResetMs = 200;

// The servo and alarm commands require the drive to be OPERATIONAL.
bool DriveOperational(std::uint16_t a) { return Servo_GetEcatState(a) == ECAT_STATE_OPERATIONAL; }

// The statusword, or false when the drive does not carry it.
bool ReadStatus(std::uint16_t a, std::uint16_t* pnStatus) {
  std::int32_t nErr = FW_OK;
  *pnStatus = Servo_GetStatusWord(a, &nErr);
  return nErr == FW_OK;
}

// The arguments follow the write order, bits 1, 2, 7 and 0, not the numeric order. Bit 3 is left
// as it was: true, true, false, true gives 0x07 in the low three bits and leaves enable-operation
// to its own write.
void WriteControlBits(std::uint16_t a, bool b1, bool b2, bool b7, bool b0) {
  Servo_SetControlWordBit(a, kCwEnableVoltage, b1);
  Servo_SetControlWordBit(a, kCwQuickStop, b2);
  Servo_SetControlWordBit(a, kCwFaultReset, b7);
  Servo_SetControlWordBit(a, kCwSwitchOn, b0);
}

// Steps 4 and 7: an enabled input shaper starts again from the actual position.
void ReprimeShaper(std::uint16_t a) {
  if (Zvis_IsEnabled(a)) Zvis_ReprimeAtActual(a);
}

// Step 7: the servo is on; the command takes over the actual position when
// it lies too far from it.
void TakeOverPosition(std::uint16_t a) {
  ReprimeShaper(a);
  const std::int64_t nGap = Servo_GetTargetPulses(a, true) - Servo_GetMultiTurnActual(a, true);
  // The gap is in pulses and its sign is ignored. With a limit of 1000, target 5000 and actual
  // 3500 give 1500 and feed the actual position; a gap of exactly 1000 leaves the command alone.
  if (std::llabs(nGap) > g_servoAxes[a].nGapLimit) Servo_FeedActualToCommand(a, false);
  // Stays after the possible feed, so the command units are read once the command has settled.
  Sx_SetPosition(a, 0, Servo_GetCommandUnits(a, true), true);
}

// One step of the servo-on machine; true when the item was finished.
bool ServoOnStep(PciCmd* pItem, std::uint16_t a, std::uint16_t nStatus) {
  // Each background pass runs one case, so even a step that is already satisfied costs a pass. The
  // step number lives in CmdSts, and nStatus was read before this call, so a control bit written
  // here is judged on a later pass at the earliest.
  switch (DspCmd_GetStep(pItem)) {
    case 0:
      // Until the drive reports ready, the control bits are written again on each pass. This step
      // and step 2 have no limit of their own; the item's TimeoutMs ends them in
      // DspCmd_ServicePending.
      if ((nStatus & kSwReadyToSwitchOn) != 0) {
        DspCmd_NextStep(pItem);
      } else {
        WriteControlBits(a, true, true, false, false);
        Servo_SetControlWordBit(a, kCwEnableOperation, false);
      }
      return false;
    case 1:
      Servo_FeedActualToCommand(a, false);
      WriteControlBits(a, true, true, false, true);
      DspCmd_NextStep(pItem);
      return false;
    case 2:
      if ((nStatus & kSwSwitchedOn) != 0) DspCmd_NextStep(pItem);
      return false;
    case 3:
    case 5:
      if (IsTimeOut(pItem->StepMs, kSettleMs)) DspCmd_NextStep(pItem);
      return false;
    case 4:
      // Repeats the feed of step 1, because the axis may have moved while it was switching on and
      // settling. It must come before step 6 sets enable-operation.
      ReprimeShaper(a);
      Servo_FeedActualToCommand(a, false);
      DspCmd_NextStep(pItem);
      return false;
    case 6:
      Servo_SetControlWordBit(a, kCwEnableOperation, true);
      DspCmd_NextStep(pItem);
      return false;
    default:
      if (Servo_IsServoOn(a)) {
        TakeOverPosition(a);
      } else if (!IsTimeOut(pItem->StepMs, kServoOnWaitMs)) {
        return false;
      }
      Cmd_Finish(pItem, true, FW_OK);
      return true;
  }
}

// The checks of command 130 made at every dispatch; FW_OK to go on.
std::int32_t ServoChecks(std::uint16_t a) {
  TMotAxis& x = g_motAxis[a];
  MotAxis_SetFlags(&x, MAF_INPOS_WAIT, false);
  if (!DriveOperational(a)) return ERR_SERVO_NOT_READY;
  // Only in CSP does motion block the command. A slave is judged by its master's state: axis 5
  // following axis 2 is refused while axis 2 moves, yet the permission flag is read from axis 5
  // itself.
  if (Servo_GetOpMode(a) == OPMODE_CSP) {
    const std::uint16_t m = x.nMotType == MOT_TYPE_SLAVE ? static_cast<std::uint16_t>(x.nMasterAxis & 0xFFu) : a;
    if (Sx_GetMotState(m) > 0 && (MotAxis_GetMioProp(a) & MIO_SERVO_WHILE_MOVING) == 0) return ERR_SERVO_CHANGE_MOVING;
  }
  return FW_OK;
}

// One alarm-reset step; true when the item was finished.
bool AlarmStep(PciCmd* pItem, std::uint16_t a, std::uint16_t nStatus) {
  const bool bAlarm = (nStatus & (kSwFault | kSwWarning)) != 0;
  switch (DspCmd_GetStep(pItem)) {
    case 0:
      // An item made by DspCmd_CreateInternal never gets a first dispatch, so the alarm has to be
      // tested here as well as in the handler.
      if (!bAlarm) {
        Cmd_Finish(pItem, false, FW_OK);
        return true;
      }
      Servo_SetControlWordBit(a, kCwEnableOperation, false);
      Servo_SetControlWordBit(a, kCwSwitchOn, false);
      // CiA 402 resets a fault on the rising edge of bit 7. The last step lowers the bit again,
      // otherwise the next reset would have no edge.
      Servo_SetControlWordBit(a, kCwFaultReset, true);
      DspCmd_NextStep(pItem);
      return false;
    case 1:
      if (!bAlarm || IsTimeOut(pItem->StepMs, kFaultResetMs)) DspCmd_NextStep(pItem);
      return false;
    default:
      Servo_SetControlWordBit(a, kCwFaultReset, false);
      Cmd_Finish(pItem, true, FW_OK);
      return true;
  }
}

}  // namespace

// Axis at +0 (uint16) and on flag at +2 (uint8), so at least 3 payload bytes. Both are read again
// at each dispatch, and ServoChecks runs again too: a master that starts moving in mid-sequence
// ends the switch-on. Switching off needs no steps and finishes at once.
void DspCmd_ServoOnOff(PciCmd* pItem, bool bFirst) {
  std::uint16_t a = 0;
  std::uint8_t bOn = 0;
  if (!Cmd_TakeAxis16(pItem, &a)) return;
  if (!Cmd_Get(pItem, 2, &bOn)) {
    Cmd_Finish(pItem, false, ERR_INVALID_ARG);
    return;
  }
  TFwAppLock lock;
  const std::int32_t nCode = ServoChecks(a);
  if (nCode != FW_OK) {
    Cmd_Finish(pItem, false, nCode);
    return;
  }
  if (bOn == 0) {
    Servo_SetControlWordBit(a, kCwEnableOperation, false);
    Sx_ClearError(a);
    Cmd_Finish(pItem, true, FW_OK);
    return;
  }
  std::uint16_t nStatus = 0;
  if (!ReadStatus(a, &nStatus)) {
    Cmd_Finish(pItem, false, ERR_AXIS_NOT_MAPPED);
  } else if ((nStatus & kSwFault) != 0) {
    // Tested before every step, so a fault that appears during the sequence stops it. A warning
    // alone does not.
    Sx_SetErrCode(a, ERR_SERVO_FAULT);
    Cmd_Finish(pItem, false, ERR_SERVO_FAULT);
  } else if (bFirst) {
    DspCmd_Queue(pItem);
  } else {
    ServoOnStep(pItem, a, nStatus);
    Sx_ClearError(a);
  }
}

void DspCmd_AlarmReset(PciCmd* pItem, bool bFirst) {
  std::uint16_t a = 0;
  if (!Cmd_TakeAxis8(pItem, &a)) return;
  TFwAppLock lock;
  if (!DriveOperational(a)) {
    Cmd_Finish(pItem, false, ERR_SERVO_NOT_READY);
    return;
  }
  Sx_ClearError(a);
  std::uint16_t nStatus = 0;
  const bool bReadable = ReadStatus(a, &nStatus);
  if (!bFirst) {
    AlarmStep(pItem, a, nStatus);
  } else if (!bReadable) {
    Cmd_Finish(pItem, false, ERR_AXIS_NOT_MAPPED);
  } else if ((nStatus & (kSwFault | kSwWarning)) != 0) {
    DspCmd_Queue(pItem);
  } else {
    Cmd_Finish(pItem, true, FW_OK);
  }
}

// Touches no axis state and so takes no lock. It still refuses an unmapped axis, and otherwise
// finishes in a background pass, not on the requesting thread.
void DspCmd_NoOp136(PciCmd* pItem, bool bFirst) {
  std::uint16_t a = 0;
  if (!Cmd_TakeAxis8(pItem, &a)) return;
  if (bFirst) {
    DspCmd_Queue(pItem);
  } else {
    Cmd_Finish(pItem, true, FW_OK);
  }
}
