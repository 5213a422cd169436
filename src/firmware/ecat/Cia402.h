// CiA 402 object access of the drive layer.
//
// Every object the emulated firmware reads or writes for an axis goes through
// these accessors, over the process images (PdoImage.h), at the image base and
// object offset that the axis map cached in the axis's TServoAxis
// (ServoAxis.h). Process data are little-endian.
//
// Every accessor takes the axis number and an optional error out-parameter,
// which it sets to 0 on entry, and never raises:
//  - ERR_AXIS_NOT_MAPPED for an axis of 64 or above or one that is not mapped;
//  - ERR_OBJ_NOT_MAPPED for an object the axis's PDOs do not carry, or one
//    that would not lie wholly inside its 2048-byte image.
// Setters return false on failure, getters 0, except where stated.
//
// Threads: the 1 ms timer thread (motion tick and status records, under the
// application lock), command threads and the MainTaskThread. Nothing here locks except the vendor look-up
// of the digital-input readers (g_netCfgLock, briefly); a command that changes
// several related fields holds the axis's MAF_HELD flag (MotAxis.h).
#pragma once

#include <cstdint>

// ---- Output objects --------------------------------------------------------

bool Servo_SetControlWord(std::uint16_t nAxis, std::uint16_t nValue, std::int32_t* pnErr = nullptr);
// Sets (bSet) or clears one bit 0..15 of the controlword in the image; the
// other bits stay.
bool Servo_SetControlWordBit(std::uint16_t nAxis, std::uint8_t nBit, bool bSet, std::int32_t* pnErr = nullptr);
std::uint16_t Servo_GetControlWord(std::uint16_t nAxis, std::int32_t* pnErr = nullptr);

// 6060h, written and read back without touching the cached mode.
bool Servo_WriteOpMode(std::uint16_t nAxis, std::int8_t nMode, std::int32_t* pnErr = nullptr);
std::int8_t Servo_ReadOpMode(std::uint16_t nAxis, std::int32_t* pnErr = nullptr);

// 6071h; the value is cached in nTargTorq. The getter returns the cache
// (without an error) when the object is not mapped.
bool Servo_SetTargetTorque(std::uint16_t nAxis, std::int16_t nValue, std::int32_t* pnErr = nullptr);
std::int16_t Servo_GetTargetTorque(std::uint16_t nAxis, std::int32_t* pnErr = nullptr);

// 607Ah (60C1h on vendor 106 drives).
bool Servo_SetTargetPosition(std::uint16_t nAxis, std::int32_t nValue, std::int32_t* pnErr = nullptr);
std::int32_t Servo_GetTargetPosition(std::uint16_t nAxis, std::int32_t* pnErr = nullptr);

// 60FFh, 6072h, 6080h: cached in nTargVel, nMaxTorq, nMaxSpeed; when the object
// is not mapped the getters return the cache with ERR_OBJ_NOT_MAPPED.
bool Servo_SetTargetVelocity(std::uint16_t nAxis, std::int32_t nValue, std::int32_t* pnErr = nullptr);
std::int32_t Servo_GetTargetVelocity(std::uint16_t nAxis, std::int32_t* pnErr = nullptr);
bool Servo_SetMaxTorque(std::uint16_t nAxis, std::uint16_t nValue, std::int32_t* pnErr = nullptr);
std::uint16_t Servo_GetMaxTorque(std::uint16_t nAxis, std::int32_t* pnErr = nullptr);
bool Servo_SetMaxMotorSpeed(std::uint16_t nAxis, std::uint32_t nValue, std::int32_t* pnErr = nullptr);
std::uint32_t Servo_GetMaxMotorSpeed(std::uint16_t nAxis, std::int32_t* pnErr = nullptr);

// 607Fh.
bool Servo_SetMaxProfileVelocity(std::uint16_t nAxis, std::uint32_t nValue, std::int32_t* pnErr = nullptr);
std::uint32_t Servo_GetMaxProfileVelocity(std::uint16_t nAxis, std::int32_t* pnErr = nullptr);

// ---- Input objects ------------------------------------------------------------

std::uint16_t Servo_GetErrorCode(std::uint16_t nAxis, std::int32_t* pnErr = nullptr);       // 603Fh
std::uint16_t Servo_GetStatusWord(std::uint16_t nAxis, std::int32_t* pnErr = nullptr);      // 6041h
// Address of the statusword (2 bytes) in the input image; null on failure.
const std::uint8_t* Servo_GetStatusWordAddr(std::uint16_t nAxis, std::int32_t* pnErr = nullptr);
std::int8_t Servo_GetOpModeDisplay(std::uint16_t nAxis, std::int32_t* pnErr = nullptr);    // 6061h
std::int32_t Servo_GetActualVelocity(std::uint16_t nAxis, std::int32_t* pnErr = nullptr);  // 606Ch
std::int16_t Servo_GetActualTorque(std::uint16_t nAxis, std::int32_t* pnErr = nullptr);    // 6077h
// 60B9h, and through pnProbe1Rise the probe-1 positive edge 60BAh. An object
// that is not mapped reads 0 without an error code.
std::uint16_t Servo_GetTouchProbeStatus(std::uint16_t nAxis, std::int32_t* pnProbe1Rise = nullptr,
                                        std::int32_t* pnErr = nullptr);
// Touch-probe edge positions.
enum TProbeEdge : std::uint8_t {
  PROBE1_RISE = 0,  // 60BAh
  PROBE1_FALL = 1,  // 60BBh
  PROBE2_RISE = 2,  // 60BCh
  PROBE2_FALL = 3   // 60BDh
};
// The position latched at an edge; 0 (without an error code) when its object
// is not mapped or the edge is not one of the four.
std::int32_t Servo_GetTouchProbePos(std::uint16_t nAxis, std::uint8_t nEdge, std::int32_t* pnErr = nullptr);
std::uint32_t Servo_GetDigitalInputs(std::uint16_t nAxis, std::int32_t* pnErr = nullptr);   // 60FDh

// ---- Mode of operation ------------------------------------------------------------

// The cached mode (nAxisFlags bits 4-7).
std::uint8_t Servo_GetOpMode(std::uint16_t nAxis, std::int32_t* pnErr = nullptr);
// Switches the mode with its side effects: entering CSP re-commands the actual
// position when it lies more than nGapLimit pulses from the command; entering
// CSV zeroes the target velocity, entering CST the target torque. Then caches
// the mode and writes 6060h. True for a good axis even when 6060h is not
// mapped (ERR_OBJ_NOT_MAPPED is left in the error out-parameter).
bool Servo_SetOpMode(std::uint16_t nAxis, std::uint8_t nMode, std::int32_t* pnErr = nullptr);

// ---- Drive state ----------------------------------------------------------------------

// The emulated drives count as switched on at all times.
bool Servo_IsServoOn(std::uint16_t nAxis);
// True on vendor 0x0FA00000 drives; otherwise statusword bit 12 (false when
// the statusword is not mapped).
bool Servo_GetStatusBit12(std::uint16_t nAxis, std::int32_t* pnErr = nullptr);

// ---- Actual position ----------------------------------------------------------------------

// Once per cycle for every active axis: reads 6064h (or, without it, the
// target read back from 607Ah), shifts the raw positions and counts the turns
// of the position counter. An axis that is not mapped is left unchanged.
void Servo_UpdateActualPosition(std::uint16_t nAxis, std::int32_t* pnErr = nullptr);
// (counter range) x nActTurns + nCurRawPos, minus nOrigin when bRelative; 0 for
// an axis of 64 or above.
std::int64_t Servo_GetMultiTurnActual(std::uint16_t nAxis, bool bRelative);
double Servo_GetMultiTurnActualUnits(std::uint16_t nAxis, bool bRelative);
// Relative multi-turn actual + nActOffset, through the inverse compensation
// when bCompensate.
std::int64_t Servo_GetActualPulses(std::uint16_t nAxis, bool bCompensate, std::int32_t* pnErr = nullptr);
double Servo_GetActualUnits(std::uint16_t nAxis, bool bCompensate, std::int32_t* pnErr = nullptr);
// The actual pulses as they stood before the last update.
std::int64_t Servo_PredictActualPulses(std::uint16_t nAxis, bool bCompensate, std::int32_t* pnErr = nullptr);
double Servo_GetActualVelocityUnits(std::uint16_t nAxis, std::int32_t* pnErr = nullptr);
// The drive's position demand value would need an object (SDO) channel, which
// the emulation does not have: the read always fails with ERR_OBJ_NOT_MAPPED
// (ERR_AXIS_NOT_MAPPED for a bad axis) and returns 0.
std::int32_t Servo_ReadPosDemand(std::uint16_t nAxis, std::int32_t* pnErr = nullptr);

// ---- Digital inputs (bits of 60FDh, vendor-specific where noted) ----------------------------

// Limit inputs: source n (bits 5-7 / 8-10 of the axis's Mio property word):
// n = 0 reads bit 0 / bit 1 and passes the digital-input error on; otherwise
// bit n + 18 on vendor 0x66F drives, bit n + 15 on others, error ignored.
bool Servo_GetNegLimitInput(std::uint16_t nAxis, std::int32_t* pnErr = nullptr);
bool Servo_GetPosLimitInput(std::uint16_t nAxis, std::int32_t* pnErr = nullptr);
bool Servo_GetHomeInput(std::uint16_t nAxis, std::int32_t* pnErr = nullptr);        // bit 2
// Vendor 0x66F: bit 24; other vendors: always true.
bool Servo_GetDriveInPosition(std::uint16_t nAxis, std::int32_t* pnErr = nullptr);
// Vendor 131: bit 25; vendor 0x66F: bit 23; others: bit 3.
bool Servo_GetInterlockInput(std::uint16_t nAxis, std::int32_t* pnErr = nullptr);
// Probe 0 or 1: vendor 0x66F bits 19 / 20, others bits 16 / 17.
bool Servo_GetProbeInput(std::uint16_t nAxis, std::uint8_t nProbe, std::int32_t* pnErr = nullptr);

// Bit positions of the digital-input readers.
inline constexpr int DI_BIT_NEG_LIMIT = 0;
inline constexpr int DI_BIT_POS_LIMIT = 1;
inline constexpr int DI_BIT_HOME = 2;
inline constexpr int DI_BIT_INTERLOCK = 3;
inline constexpr int DI_LIMIT_SRC_BASE_66F = 18;
inline constexpr int DI_LIMIT_SRC_BASE_OTHER = 15;
inline constexpr int DI_BIT_INPOS_66F = 24;
inline constexpr int DI_BIT_INTERLOCK_66F = 23;
inline constexpr int DI_BIT_INTERLOCK_131 = 25;
inline constexpr int DI_BIT_PROBE_66F = 19;
inline constexpr int DI_BIT_PROBE_OTHER = 16;

// Fields of the Mio property word the limit readers use.
inline constexpr std::uint32_t MIO_NEG_LIMIT_SRC_MASK = 0x000000E0u;
inline constexpr int MIO_NEG_LIMIT_SRC_SHIFT = 5;
inline constexpr std::uint32_t MIO_POS_LIMIT_SRC_MASK = 0x00000700u;
inline constexpr int MIO_POS_LIMIT_SRC_SHIFT = 8;

// The 64-bit range of the position counter and the wrap window (24 % of it).
inline constexpr double SERVO_WRAP_WINDOW_FRACTION = 0.24;
