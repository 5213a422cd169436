// Drive state word and automatic alarm reset.
#include "firmware/ecat/ServoState.h"

#include <atomic>

#include "firmware/ecat/Cia402.h"
#include "firmware/ecat/EcatHooks.h"
#include "firmware/ecat/FwMath.h"
#include "firmware/ecat/PdoImage.h"
#include "firmware/ecat/ServoAxis.h"

namespace {

constexpr std::uint16_t kStatusFault = 1u << 3;
constexpr std::uint32_t kMioAutoReset = 1u << 11;
constexpr std::uint32_t kAlarmBit9 = 1u << 9;

// Atomic, so the poster can be installed while another thread runs the reset check.
std::atomic<bool (*)(std::uint16_t)> s_pfnPostAlarmReset{nullptr};

bool Faulted(std::uint16_t a) { return (Servo_GetStatusWord(a) & kStatusFault) != 0; }

}  // namespace

std::uint32_t Servo_GetEcatState(std::uint16_t nAxis) {
  if (nAxis >= SERVO_MAX_AXES) return 0;
  return (g_servoAxes[nAxis].nStateWord & STATE_ECAT_MASK) >> STATE_ECAT_SHIFT;
}

void Servo_SetAlarmResetPoster(bool (*pfnPost)(std::uint16_t nAxis)) { s_pfnPostAlarmReset.store(pfnPost); }

void Servo_SetAxisState(std::uint16_t nAxis, std::uint8_t nCode, std::uint8_t nEcatState) {
  if (!Servo_IsAxisMapped(nAxis)) return;
  TServoAxis& ax = g_servoAxes[nAxis];
  TAxisStatusView view{};
  EcatHook_GetAxisStatusView(nAxis, &view);
  // The subtraction is done in double, so it cannot overflow int32 before the final conversion:
  // 1000.9 with offset 200 gives 800.
  Servo_InitAxisOutputs(nAxis, Mot_TruncToInt32(static_cast<double>(Mot_TruncToInt32(view.fCmdPos)) - ax.nCmdOffset));
  // Replaces only the code and state fields and keeps a pending reset. Code 3 with state 8 on an
  // empty word gives 0x107; a code above 15 loses its upper bits.
  ax.nStateWord = (ax.nStateWord & ~(STATE_CODE_MASK | STATE_ECAT_MASK)) | STATE_CHANGE_WAITING |
                  ((std::uint32_t{nCode} << STATE_CODE_SHIFT) & STATE_CODE_MASK) |
                  ((std::uint32_t{nEcatState} << STATE_ECAT_SHIFT) & STATE_ECAT_MASK);
  if (nCode == 0 && nEcatState == ECAT_STATE_INIT) {
    EcatHook_ClearAlarmFlags(nAxis, kAlarmBit9);
    ax.nActTurns = 0;
  }
}

void Servo_CheckAutoAlarmReset(std::uint16_t nAxis) {
  if (!Servo_IsAxisMapped(nAxis)) return;
  TServoAxis& ax = g_servoAxes[nAxis];
  // Taking a change restarts the delay, also for a reset already pending from an earlier change.
  if ((ax.nStateWord & STATE_CHANGE_WAITING) != 0) {
    ax.nStateWord &= ~STATE_CHANGE_WAITING;
    ax.nAlarmResetStamp = FwTick_Get();
    if (Servo_GetEcatState(nAxis) == ECAT_STATE_OPERATIONAL && Faulted(nAxis)) ax.nStateWord |= STATE_RESET_PENDING;
  }
  if ((ax.nStateWord & STATE_RESET_PENDING) == 0) return;
  // Drops the request for good; setting the bit later does not revive it.
  if ((EcatHook_GetMioProp(nAxis) & kMioAutoReset) == 0) {
    ax.nStateWord &= ~STATE_RESET_PENDING;
    return;
  }
  // Strictly more than the delay: 10 elapsed ticks still wait, 11 go on.
  if (FwTick_Elapsed(ax.nAlarmResetStamp) <= AUTO_RESET_DELAY_TICKS) return;
  // Cleared before posting, so a request is posted at most once, whatever the poster returns.
  ax.nStateWord &= ~STATE_RESET_PENDING;
  auto* pfnPost = s_pfnPostAlarmReset.load();
  // The fault is read again because it may have gone during the delay.
  if (Faulted(nAxis) && pfnPost != nullptr) pfnPost(nAxis);
}

void Servo_AutoAlarmResetAll() {
  std::uint16_t aAxes[ECAT_HOOK_MAX_AXES];
  const std::uint32_t n = EcatHook_GetActiveAxes(aAxes);
  for (std::uint32_t i = 0; i < n; ++i) Servo_CheckAutoAlarmReset(aAxes[i]);
}
