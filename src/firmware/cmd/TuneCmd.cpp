// Handlers of the input shaper and PID commands.
#include "firmware/cmd/TuneCmd.h"

#include "firmware/cmd/CmdSupport.h"
#include "firmware/ecat/AxisPid.h"
#include "firmware/ecat/Cia402.h"
#include "firmware/ecat/FwErrors.h"
#include "firmware/motion/AxisGuard.h"
#include "firmware/motion/InputShaper.h"
#include "firmware/motion/SxMove.h"

namespace {

// Reads and sets the input shaper and sets the PID stage of one axis. A handler gets the axis from
// AcceptAxis, which has answered the item when it returns false, then takes the application lock
// and keeps it until it returns. From there each path ends in FinishTuning, so the error is
// cleared and the answer given under the lock.
constexpr std::size_t kZvisEnableLen = 4;
// The end of the last field, 14 + 8 bytes. A get must be as long as a set, since the length is
// tested before the selector is read.
constexpr std::size_t kZvisParamLen = 22;
constexpr std::size_t kPidEnableLen = 3;
constexpr std::size_t kPidGainsLen = 28;

// The axis (uint8 or uint16 at +0) of a request of at least nNeed bytes;
// false when the item has been answered.
template <typename TAxis>
bool AcceptAxis(PciCmd* pItem, std::size_t nNeed, std::uint16_t* pnAxis) {
  if (!Cmd_Has(pItem, nNeed)) {
    Cmd_Finish(pItem, false, ERR_INVALID_ARG);
    return false;
  }
  return sizeof(TAxis) == 1 ? Cmd_TakeAxis8(pItem, pnAxis) : Cmd_TakeAxis16(pItem, pnAxis);
}

// Relies on the order of the motion states: all those below MOT_STATE_ACCEL count as standing
// still.
bool IsIdle(std::uint16_t nAxis) { return Sx_GetMotState(nAxis) < MOT_STATE_ACCEL; }

// Every path past the axis test clears the axis's latched error after its work.
void FinishTuning(PciCmd* pItem, std::uint16_t nAxis, std::int32_t nCode) {
  Sx_ClearError(nAxis);
  Cmd_Finish(pItem, false, nCode);
}

std::int32_t SetShaperEnable(std::uint16_t a, const PciCmd* pItem) {
  if (!IsIdle(a)) return ERR_AXIS_BUSY;
  std::int32_t nErr = FW_OK;
  Zvis_SetEnable(a, Cmd_Field<std::uint8_t>(pItem, 3) != 0 ? 1 : 0, &nErr);
  return nErr;
}

std::int32_t SetShaperParams(std::uint16_t a, const PciCmd* pItem) {
  if (!IsIdle(a)) return ERR_AXIS_BUSY;
  const auto nType = static_cast<std::int32_t>(Cmd_Field<std::uint16_t>(pItem, 4));
  // A refused setup returns here, so the shaper is reprimed only after accepted values.
  if (!Zvis_Setup(a, Cmd_Field<double>(pItem, 6), Cmd_Field<double>(pItem, 14), nType)) return ERR_INVALID_ARG;
  Zvis_ReprimeAtActual(a);
  return FW_OK;
}

}  // namespace

void DspCmd_ZvisEnable(PciCmd* pItem, bool /*bFirst*/) {
  std::uint16_t a = 0;
  if (!AcceptAxis<std::uint16_t>(pItem, kZvisEnableLen, &a)) return;
  TFwAppLock lock;
  std::int32_t nErr = FW_OK;
  if (Cmd_Field<std::uint8_t>(pItem, 2) != 0) {
    Cmd_Put<std::uint8_t>(pItem, 3, g_zvisShaper[a].bEnable);
  } else {
    nErr = SetShaperEnable(a, pItem);
  }
  FinishTuning(pItem, a, nErr);
}

void DspCmd_ZvisParam(PciCmd* pItem, bool /*bFirst*/) {
  std::uint16_t a = 0;
  if (!AcceptAxis<std::uint8_t>(pItem, kZvisParamLen, &a)) return;
  TFwAppLock lock;
  std::int32_t nErr = FW_OK;
  if (Cmd_Field<std::uint8_t>(pItem, 2) != 0) {
    const TZvisShaper& z = g_zvisShaper[a];
    // The answer fields lie where a set reads them, so a caller can send the same record back with
    // selector 0.
    Cmd_Put(pItem, 4, static_cast<std::uint16_t>(z.nType));
    Cmd_Put(pItem, 6, z.fFreq);
    Cmd_Put(pItem, 14, z.fDamping);
  } else {
    nErr = SetShaperParams(a, pItem);
  }
  FinishTuning(pItem, a, nErr);
}

void DspCmd_AxisPidEnable(PciCmd* pItem, bool /*bFirst*/) {
  std::uint16_t a = 0;
  if (!AcceptAxis<std::uint16_t>(pItem, kPidEnableLen, &a)) return;
  TFwAppLock lock;
  if (Servo_IsServoOn(a)) {
    FinishTuning(pItem, a, ERR_SERVO_ON);
    return;
  }
  AxisPid_Enable(a, Cmd_Field<std::uint8_t>(pItem, 2) != 0);
  FinishTuning(pItem, a, FW_OK);
}

void DspCmd_AxisPidGains(PciCmd* pItem, bool /*bFirst*/) {
  std::uint16_t a = 0;
  if (!AcceptAxis<std::uint8_t>(pItem, kPidGainsLen, &a)) return;
  TFwAppLock lock;
  if (Servo_IsServoOn(a)) {
    FinishTuning(pItem, a, ERR_SERVO_ON);
    return;
  }
  // Only the low byte of the 16-bit form counts: 0x0101 selects form 1.
  AxisPid_SetGains(a, Cmd_Field<double>(pItem, 4), Cmd_Field<double>(pItem, 12), Cmd_Field<double>(pItem, 20),
                   static_cast<std::uint8_t>(Cmd_Field<std::uint16_t>(pItem, 2) & 0xFFu));
  FinishTuning(pItem, a, FW_OK);
}
