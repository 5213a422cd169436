// Handlers of the input shaper and PID commands.
#include "firmware/cmd/TuneCmd.h"

#include "firmware/cmd/CmdPayload.h"
#include "firmware/ecat/AxisPid.h"
#include "firmware/ecat/Cia402.h"
#include "firmware/ecat/FwErrors.h"
#include "firmware/ecat/ServoAxis.h"
#include "firmware/motion/InputShaper.h"
#include "firmware/motion/SxMove.h"

namespace {

using cmdpl::Get;
using cmdpl::Put;

constexpr std::size_t kZvisEnableLen = 4;
constexpr std::size_t kZvisParamLen = 22;
constexpr std::size_t kPidEnableLen = 3;
constexpr std::size_t kPidGainsLen = 28;

// The axis of a tuning command, or false when the item has been answered.
bool AcceptAxis(PciCmd* pItem, std::size_t nNeed, std::uint16_t nAxis) {
  if (!cmdpl::HasPayload(pItem, nNeed)) {
    cmdpl::Answer(pItem, false, ERR_INVALID_PARAM);
    return false;
  }
  if (nAxis >= ZVIS_AXES || !Servo_IsAxisMapped(nAxis)) {
    cmdpl::Answer(pItem, false, ERR_AXIS_NOT_MAPPED);
    return false;
  }
  return true;
}

bool IsIdle(std::uint16_t nAxis) { return Sx_GetMotState(nAxis) < MOT_STATE_ACCEL; }

std::int32_t SetShaperParams(std::uint16_t a, const PciCmd* pItem) {
  if (!IsIdle(a)) return ERR_AXIS_BUSY;
  const auto nType = static_cast<std::int32_t>(Get<std::uint16_t>(pItem, 4));
  if (!Zvis_Setup(a, Get<double>(pItem, 6), Get<double>(pItem, 14), nType)) return ERR_INVALID_ARG;
  Zvis_Reprime(a, static_cast<double>(Servo_GetMultiTurnActual(a, true)));
  return FW_OK;
}

}  // namespace

void DspCmd_ZvisEnable(PciCmd* pItem, bool bFirst) {
  const auto a = Get<std::uint16_t>(pItem, 0);
  if (bFirst) {
    if (AcceptAxis(pItem, kZvisEnableLen, a)) DspCmd_Queue(pItem);
    return;
  }
  std::int32_t nErr = FW_OK;
  if (Get<std::uint8_t>(pItem, 2) != 0) {
    Put<std::uint8_t>(pItem, 3, g_zvisShaper[a].bEnable);
  } else if (!IsIdle(a)) {
    nErr = ERR_AXIS_BUSY;
  } else {
    Zvis_SetEnable(a, Get<std::uint8_t>(pItem, 3) != 0 ? 1 : 0, &nErr);
  }
  cmdpl::Answer(pItem, false, nErr);
}

void DspCmd_ZvisParam(PciCmd* pItem, bool bFirst) {
  const std::uint16_t a = Get<std::uint8_t>(pItem, 0);
  if (bFirst) {
    if (AcceptAxis(pItem, kZvisParamLen, a)) DspCmd_Queue(pItem);
    return;
  }
  std::int32_t nErr = FW_OK;
  if (Get<std::uint8_t>(pItem, 2) != 0) {
    const TZvisShaper& z = g_zvisShaper[a];
    Put(pItem, 4, static_cast<std::uint16_t>(z.nType));
    Put(pItem, 6, z.fFreq);
    Put(pItem, 14, z.fDamping);
  } else {
    nErr = SetShaperParams(a, pItem);
  }
  cmdpl::Answer(pItem, false, nErr);
}

void DspCmd_AxisPidEnable(PciCmd* pItem, bool /*bFirst*/) {
  const auto a = Get<std::uint16_t>(pItem, 0);
  if (!AcceptAxis(pItem, kPidEnableLen, a)) return;
  if (Servo_IsServoOn(a)) {
    cmdpl::Answer(pItem, false, ERR_SERVO_ON);
    return;
  }
  AxisPid_Enable(a, Get<std::uint8_t>(pItem, 2) != 0);
  cmdpl::Answer(pItem, false, FW_OK);
}

void DspCmd_AxisPidGains(PciCmd* pItem, bool /*bFirst*/) {
  const std::uint16_t a = Get<std::uint8_t>(pItem, 0);
  if (!AcceptAxis(pItem, kPidGainsLen, a)) return;
  if (Servo_IsServoOn(a)) {
    cmdpl::Answer(pItem, false, ERR_SERVO_ON);
    return;
  }
  AxisPid_SetGains(a, Get<double>(pItem, 4), Get<double>(pItem, 12), Get<double>(pItem, 20),
                   static_cast<std::uint8_t>(Get<std::uint16_t>(pItem, 2) & 0xFFu));
  cmdpl::Answer(pItem, false, FW_OK);
}
