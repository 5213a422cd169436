// The axis test and axis-number readers of the axis commands.
#include "firmware/cmd/CmdSupport.h"

#include "firmware/ecat/FwErrors.h"
#include "firmware/ecat/Cia402.h"
#include "firmware/ecat/ServoAxis.h"
#include "firmware/motion/MotAxis.h"

namespace {

// T sets the width read: bytes 05 01 give axis 5 as uint8 but 261 as uint16. On false the item is
// already finished and *pnAxis unwritten, so the caller just returns.
template <typename T>
bool TakeAxis(PciCmd* pItem, std::uint16_t* pnAxis) {
  T nAxis{};
  if (!Cmd_Get(pItem, 0, &nAxis)) {
    Cmd_Finish(pItem, false, ERR_INVALID_ARG);
    return false;
  }
  const std::int32_t nCode = Cmd_CheckAxis(nAxis);
  if (nCode != FW_OK) {
    Cmd_Finish(pItem, false, nCode);
    return false;
  }
  *pnAxis = nAxis;
  return true;
}

}  // namespace

std::int32_t Cmd_CheckAxis(std::uint16_t nAxis) {
  return Servo_IsAxisMapped(nAxis) ? FW_OK : ERR_AXIS_NOT_MAPPED;
}

std::int32_t Cmd_CheckAxisIdle(std::uint16_t nAxis) {
  // Must come first, since nAxis indexes g_motAxis below.
  if (nAxis >= MOT_MAX_AXES) return ERR_AXIS_NOT_MAPPED;
  std::int16_t s = Sx_GetMotState(nAxis);
  // A slave takes its master's state, but the servo-on test below stays with the slave's own
  // drive.
  if (s == MOT_STATE_SLAVE) s = Sx_GetMotState(static_cast<std::uint16_t>(g_motAxis[nAxis].nMasterAxis & 0xFFu));
  return Servo_IsServoOn(nAxis) && s > 0 ? ERR_AXIS_BUSY : FW_OK;
}

bool Cmd_TakeAxis8(PciCmd* pItem, std::uint16_t* pnAxis) { return TakeAxis<std::uint8_t>(pItem, pnAxis); }

bool Cmd_TakeAxis16(PciCmd* pItem, std::uint16_t* pnAxis) { return TakeAxis<std::uint16_t>(pItem, pnAxis); }
