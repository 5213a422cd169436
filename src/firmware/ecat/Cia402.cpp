// CiA 402 object access over the emulated process images.
#include "firmware/ecat/Cia402.h"
#include "firmware/ecat/EcatHooks.h"

#include <cstdlib>
#include <cstring>

#include "firmware/ecat/FwErrors.h"
#include "firmware/ecat/PdoImage.h"
#include "firmware/ecat/PosComp.h"
#include "firmware/ecat/ServoAxis.h"
#include "firmware/ecat/ServoPosition.h"

namespace {

// Reads and writes drive objects in the emulated process images and derives modes, positions and
// input states from them. Every image access goes through ObjAddr, which finds the object from the
// axis's base and offsets and reports an axis or object that is not mapped; readers then return 0
// or a cached value. Servo_UpdateActualPosition must run once for each new reading, because the
// position getters work on the raw counts and turns it stores. Servo_SetOpMode keeps the mode in
// the axis flags as well as in the image.
constexpr int kStatusBit12 = 12;
constexpr int kMaxControlWordBit = 15;

void SetErr(std::int32_t* pnErr, std::int32_t nCode) {
  if (pnErr != nullptr) *pnErr = nCode;
}

// Axis check of every accessor: sets the error out to 0, then to
// ERR_AXIS_NOT_MAPPED for an axis of 64 or above or not mapped.
bool CheckAxis(std::uint16_t nAxis, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  if (!Servo_IsAxisMapped(nAxis)) {
    SetErr(pnErr, ERR_AXIS_NOT_MAPPED);
    return false;
  }
  return true;
}

// Address of an object in its image, or null (ERR_OBJ_NOT_MAPPED) when the
// axis's PDOs do not carry it or it would not lie wholly inside the image.
// Each field is read once, so a map rebuilt meanwhile never leads outside.
std::uint8_t* ObjAddr(std::uint16_t nAxis, bool bOut, int nSlot, std::int32_t* pnErr) {
  if (!CheckAxis(nAxis, pnErr)) return nullptr;
  const TServoAxis& ax = g_servoAxes[nAxis];
  const std::uint16_t nBase = bOut ? ax.nOutBase : ax.nInBase;
  const std::uint8_t nOfs = bOut ? ax.aOutObjOfs[nSlot] : ax.aInObjOfs[nSlot];
  const std::uint8_t nWidth = bOut ? g_outObjWidth[nSlot] : g_inObjWidth[nSlot];
  // The sum is built in 32 bits, so a base of 65530 with an offset of 10 gives 65540 instead of
  // wrapping to 4. An object that ends exactly at the end of the image is accepted.
  if (nOfs == OBJ_UNMAPPED || std::uint32_t{nBase} + nOfs + nWidth > EMU_PDO_IMAGE_SIZE) {
    SetErr(pnErr, ERR_OBJ_NOT_MAPPED);
    return nullptr;
  }
  std::uint8_t* pImage = bOut ? g_outPdoImage : g_inPdoImage;
  return pImage + nBase + nOfs;
}

// T must be as wide as the slot's entry in g_outObjWidth: ObjAddr checks the range with the
// table's width, while the copy takes sizeof(T) bytes. Copying bytes also means the object needs
// no alignment.
template <typename T>
bool WriteObj(std::uint16_t nAxis, int nSlot, T value, std::int32_t* pnErr) {
  std::uint8_t* p = ObjAddr(nAxis, true, nSlot, pnErr);
  if (p == nullptr) return false;
  std::memcpy(p, &value, sizeof(T));
  return true;
}

// Reads an object; false (value 0) on failure.
template <typename T>
bool ReadObj(std::uint16_t nAxis, bool bOut, int nSlot, T* pValue, std::int32_t* pnErr) {
  *pValue = 0;
  const std::uint8_t* p = ObjAddr(nAxis, bOut, nSlot, pnErr);
  if (p == nullptr) return false;
  std::memcpy(pValue, p, sizeof(T));
  return true;
}

template <typename T>
T ReadIn(std::uint16_t nAxis, int nSlot, std::int32_t* pnErr) {
  T value{};
  ReadObj(nAxis, false, nSlot, &value, pnErr);
  return value;
}

// Read-back of an output object whose last written value is cached: the
// image when the object is mapped, else the cache with the error left in place.
template <typename T, typename C>
T ReadBackCached(std::uint16_t nAxis, int nSlot, C TServoAxis::*pCache, std::int32_t* pnErr) {
  T value{};
  if (ReadObj(nAxis, true, nSlot, &value, pnErr)) return value;
  if (!Servo_IsAxisMapped(nAxis)) return 0;
  return static_cast<T>(g_servoAxes[nAxis].*pCache);
}

// A scale of 0 means unscaled: 5000 pulses at 1000 per unit give 5, at 0 they stay 5000.
double Scaled(double fValue, double fScale) { return fScale != 0.0 ? fValue / fScale : fValue; }

// Counts in one turn of the raw counter. A full 32-bit counter has 4294967296 of them, more than
// 32 bits hold, so the sum is done in 64.
std::int64_t CounterRange(const TServoAxis& ax) {
  return std::int64_t{ax.nCounterMax} - ax.nCounterMin + 1;
}

// Width of the zone at each end of the counter that a step between two readings must leave and
// enter to count as a wrap.
std::int64_t WrapWindow(const TServoAxis& ax) {
  return static_cast<std::int64_t>(static_cast<double>(CounterRange(ax)) * SERVO_WRAP_WINDOW_FRACTION);
}

// A shift by a negative number or by 32 and more is undefined, so such a bit reads as off.
bool DiBit(std::uint32_t nInputs, int nBit) { return nBit >= 0 && nBit < 32 && ((nInputs >> nBit) & 1u) != 0; }

// A limit input: source 0 is the CiA 402 bit (its error passed on), any other
// source a manufacturer-specific bit (error ignored).
bool LimitInput(std::uint16_t nAxis, std::uint32_t nSource, int nStdBit, std::int32_t* pnErr) {
  if (!CheckAxis(nAxis, pnErr)) return false;
  std::int32_t nDiErr = FW_OK;
  const std::uint32_t nInputs = Servo_GetDigitalInputs(nAxis, &nDiErr);
  if (nSource == 0) {
    SetErr(pnErr, nDiErr);
    return DiBit(nInputs, nStdBit);
  }
  // The source number is added to a base that depends on the vendor; a sum outside 0 to 31 reads
  // as off.
  const int nBase = Servo_GetAxisVendorId(nAxis) == VENDOR_ID_66F ? DI_LIMIT_SRC_BASE_66F : DI_LIMIT_SRC_BASE_OTHER;
  return DiBit(nInputs, static_cast<int>(nSource) + nBase);
}

// A manufacturer-specific input bit (error of the digital inputs ignored).
bool VendorInput(std::uint16_t nAxis, int nBit, std::int32_t* pnErr) {
  if (!CheckAxis(nAxis, pnErr)) return false;
  return DiBit(Servo_GetDigitalInputs(nAxis), nBit);
}

}  // namespace

// ---- Output objects --------------------------------------------------------------

bool Servo_SetControlWord(std::uint16_t nAxis, std::uint16_t nValue, std::int32_t* pnErr) {
  return WriteObj(nAxis, OUT_SLOT_CONTROLWORD, nValue, pnErr);
}

bool Servo_SetControlWordBit(std::uint16_t nAxis, std::uint8_t nBit, bool bSet, std::int32_t* pnErr) {
  std::uint8_t* p = ObjAddr(nAxis, true, OUT_SLOT_CONTROLWORD, pnErr);
  if (p == nullptr) return false;
  if (nBit > kMaxControlWordBit) {
    SetErr(pnErr, ERR_INVALID_ARG);
    return false;
  }
  // Only the byte holding the bit is changed: bit 9 is bit 1 of byte 1, mask 0x02. The low byte
  // comes first, as EtherCAT lays out the object.
  std::uint8_t& byte = p[nBit / 8];
  const auto mask = static_cast<std::uint8_t>(1u << (nBit % 8));
  byte = static_cast<std::uint8_t>(bSet ? (byte | mask) : (byte & ~mask));
  return true;
}

std::uint16_t Servo_GetControlWord(std::uint16_t nAxis, std::int32_t* pnErr) {
  std::uint16_t value = 0;
  ReadObj(nAxis, true, OUT_SLOT_CONTROLWORD, &value, pnErr);
  return value;
}

bool Servo_WriteOpMode(std::uint16_t nAxis, std::int8_t nMode, std::int32_t* pnErr) {
  return WriteObj(nAxis, OUT_SLOT_OPMODE, nMode, pnErr);
}

std::int8_t Servo_ReadOpMode(std::uint16_t nAxis, std::int32_t* pnErr) {
  std::int8_t value = 0;
  ReadObj(nAxis, true, OUT_SLOT_OPMODE, &value, pnErr);
  return value;
}

bool Servo_SetTargetTorque(std::uint16_t nAxis, std::int16_t nValue, std::int32_t* pnErr) {
  if (!WriteObj(nAxis, OUT_SLOT_TARGET_TORQUE, nValue, pnErr)) return false;
  g_servoAxes[nAxis].nTargTorq = nValue;
  return true;
}

std::int16_t Servo_GetTargetTorque(std::uint16_t nAxis, std::int32_t* pnErr) {
  std::int16_t value = 0;
  if (ReadObj(nAxis, true, OUT_SLOT_TARGET_TORQUE, &value, pnErr)) return value;
  // An axis that is not mapped keeps its error; only a missing object is excused by the cache.
  if (!Servo_IsAxisMapped(nAxis)) return 0;
  SetErr(pnErr, FW_OK);  // the cache stands in for the object
  return static_cast<std::int16_t>(g_servoAxes[nAxis].nTargTorq);
}

bool Servo_SetTargetPosition(std::uint16_t nAxis, std::int32_t nValue, std::int32_t* pnErr) {
  return WriteObj(nAxis, OUT_SLOT_TARGET_POS, nValue, pnErr);
}

std::int32_t Servo_GetTargetPosition(std::uint16_t nAxis, std::int32_t* pnErr) {
  std::int32_t value = 0;
  ReadObj(nAxis, true, OUT_SLOT_TARGET_POS, &value, pnErr);
  return value;
}

bool Servo_SetTargetVelocity(std::uint16_t nAxis, std::int32_t nValue, std::int32_t* pnErr) {
  if (!WriteObj(nAxis, OUT_SLOT_TARGET_VEL, nValue, pnErr)) return false;
  g_servoAxes[nAxis].nTargVel = nValue;
  return true;
}

std::int32_t Servo_GetTargetVelocity(std::uint16_t nAxis, std::int32_t* pnErr) {
  return ReadBackCached<std::int32_t>(nAxis, OUT_SLOT_TARGET_VEL, &TServoAxis::nTargVel, pnErr);
}

bool Servo_SetMaxTorque(std::uint16_t nAxis, std::uint16_t nValue, std::int32_t* pnErr) {
  if (!WriteObj(nAxis, OUT_SLOT_MAX_TORQUE, nValue, pnErr)) return false;
  // The signed cache keeps the bit pattern: 40000 is stored as -25536, and the cast in
  // ReadBackCached makes it 40000 again.
  g_servoAxes[nAxis].nMaxTorq = static_cast<std::int16_t>(nValue);
  return true;
}

std::uint16_t Servo_GetMaxTorque(std::uint16_t nAxis, std::int32_t* pnErr) {
  return ReadBackCached<std::uint16_t>(nAxis, OUT_SLOT_MAX_TORQUE, &TServoAxis::nMaxTorq, pnErr);
}

bool Servo_SetMaxMotorSpeed(std::uint16_t nAxis, std::uint32_t nValue, std::int32_t* pnErr) {
  if (!WriteObj(nAxis, OUT_SLOT_MAX_MOTOR_SPEED, nValue, pnErr)) return false;
  g_servoAxes[nAxis].nMaxSpeed = static_cast<std::int32_t>(nValue);
  return true;
}

std::uint32_t Servo_GetMaxMotorSpeed(std::uint16_t nAxis, std::int32_t* pnErr) {
  return ReadBackCached<std::uint32_t>(nAxis, OUT_SLOT_MAX_MOTOR_SPEED, &TServoAxis::nMaxSpeed, pnErr);
}

bool Servo_SetMaxProfileVelocity(std::uint16_t nAxis, std::uint32_t nValue, std::int32_t* pnErr) {
  return WriteObj(nAxis, OUT_SLOT_MAX_PROFILE_VEL, nValue, pnErr);
}

std::uint32_t Servo_GetMaxProfileVelocity(std::uint16_t nAxis, std::int32_t* pnErr) {
  std::uint32_t value = 0;
  ReadObj(nAxis, true, OUT_SLOT_MAX_PROFILE_VEL, &value, pnErr);
  return value;
}

// ---- Input objects --------------------------------------------------------------------

std::uint16_t Servo_GetErrorCode(std::uint16_t nAxis, std::int32_t* pnErr) {
  return ReadIn<std::uint16_t>(nAxis, IN_SLOT_ERROR_CODE, pnErr);
}

std::uint16_t Servo_GetStatusWord(std::uint16_t nAxis, std::int32_t* pnErr) {
  return ReadIn<std::uint16_t>(nAxis, IN_SLOT_STATUSWORD, pnErr);
}

// The pointer leads into the live image and does not follow a later change of the axis's base or
// offset. It is null on failure.
const std::uint8_t* Servo_GetStatusWordAddr(std::uint16_t nAxis, std::int32_t* pnErr) {
  return ObjAddr(nAxis, false, IN_SLOT_STATUSWORD, pnErr);
}

std::int8_t Servo_GetOpModeDisplay(std::uint16_t nAxis, std::int32_t* pnErr) {
  return ReadIn<std::int8_t>(nAxis, IN_SLOT_OPMODE_DISPLAY, pnErr);
}

std::int32_t Servo_GetActualVelocity(std::uint16_t nAxis, std::int32_t* pnErr) {
  return ReadIn<std::int32_t>(nAxis, IN_SLOT_VEL_ACTUAL, pnErr);
}

std::int16_t Servo_GetActualTorque(std::uint16_t nAxis, std::int32_t* pnErr) {
  return ReadIn<std::int16_t>(nAxis, IN_SLOT_TORQUE_ACTUAL, pnErr);
}

std::uint16_t Servo_GetTouchProbeStatus(std::uint16_t nAxis, std::int32_t* pnProbe1Rise, std::int32_t* pnErr) {
  if (pnProbe1Rise != nullptr) *pnProbe1Rise = 0;
  if (!CheckAxis(nAxis, pnErr)) return 0;
  // The mapping errors of the two objects are dropped: a missing one reads as 0 while the error
  // stays 0.
  if (pnProbe1Rise != nullptr) *pnProbe1Rise = ReadIn<std::int32_t>(nAxis, IN_SLOT_PROBE1_RISE, nullptr);
  return ReadIn<std::uint16_t>(nAxis, IN_SLOT_PROBE_STATUS, nullptr);
}

std::int32_t Servo_GetTouchProbePos(std::uint16_t nAxis, std::uint8_t nEdge, std::int32_t* pnErr) {
  if (!CheckAxis(nAxis, pnErr) || nEdge > PROBE2_FALL) return 0;
  // The edge number is added to the slot of the first position, so the position slots must follow
  // each other in the order of the edge numbers. A number above PROBE2_FALL gives 0 without an
  // error.
  return ReadIn<std::int32_t>(nAxis, IN_SLOT_PROBE1_RISE + nEdge, nullptr);
}

std::uint32_t Servo_GetDigitalInputs(std::uint16_t nAxis, std::int32_t* pnErr) {
  return ReadIn<std::uint32_t>(nAxis, IN_SLOT_DIGITAL_INPUTS, pnErr);
}

// ---- Mode of operation ------------------------------------------------------------------

std::uint8_t Servo_GetOpMode(std::uint16_t nAxis, std::int32_t* pnErr) {
  if (!CheckAxis(nAxis, pnErr)) return 0;
  // The mode comes from the axis flags, so it is known even when the PDOs carry no mode object.
  return static_cast<std::uint8_t>((Servo_AxisFlags(g_servoAxes[nAxis]) & AXF_MODE_MASK) >> AXF_MODE_SHIFT);
}

// Prepares the target of the mode being entered before the switch, so the new mode does not start
// on an old target. Asking again for the current mode skips that preparation but still writes the
// flags and the object.
bool Servo_SetOpMode(std::uint16_t nAxis, std::uint8_t nMode, std::int32_t* pnErr) {
  if (!CheckAxis(nAxis, pnErr)) return false;
  TServoAxis& ax = g_servoAxes[nAxis];
  const std::uint8_t nOld = Servo_GetOpMode(nAxis);
  if (nMode == OPMODE_CSP && nOld != OPMODE_CSP) {
    const std::int64_t nCmd = Servo_GetCommandPulses(nAxis, true);
    const std::int64_t nAct = Servo_GetActualPulses(nAxis, true);
    // A gap above the limit would make the drive jump. With a command of 10000, an actual position
    // of 2000 and a limit of 5000, the gap of 8000 moves the command to 2000; a gap equal to the
    // limit leaves it.
    if (std::llabs(nCmd - nAct) > ax.nGapLimit) {
      Servo_SetCommandPulses(nAxis, nAct, true);
      EcatHook_SetMotionPosition(nAxis, Servo_GetCommandUnits(nAxis, true));
    }
  } else if (nMode == OPMODE_CSV && nOld != OPMODE_CSV) {
    Servo_SetTargetVelocity(nAxis, 0);
  } else if (nMode == OPMODE_CST && nOld != OPMODE_CST) {
    Servo_SetTargetTorque(nAxis, 0);
  }
  Servo_ChangeAxisFlags(ax, AXF_MODE_MASK, std::uint32_t{nMode} << AXF_MODE_SHIFT);
  // Without a mode object the flags still hold the new mode and the result is true; only the error
  // out tells.
  Servo_WriteOpMode(nAxis, static_cast<std::int8_t>(nMode), pnErr);
  return true;
}

// ---- Drive state ----------------------------------------------------------------------------

bool Servo_IsServoOn(std::uint16_t /*nAxis*/) { return true; }

bool Servo_GetStatusBit12(std::uint16_t nAxis, std::int32_t* pnErr) {
  if (!CheckAxis(nAxis, pnErr)) return false;
  if (Servo_GetAxisVendorId(nAxis) == VENDOR_ID_FA00) return true;
  return DiBit(Servo_GetStatusWord(nAxis, pnErr), kStatusBit12);
}

// ---- Actual position ---------------------------------------------------------------------------

void Servo_UpdateActualPosition(std::uint16_t nAxis, std::int32_t* pnErr) {
  if (!CheckAxis(nAxis, pnErr)) return;
  TServoAxis& ax = g_servoAxes[nAxis];
  std::int32_t nRaw = 0;
  if (!ReadObj(nAxis, false, IN_SLOT_POS_ACTUAL, &nRaw, pnErr)) {
    // Without position feedback the axis follows its command exactly.
    nRaw = Servo_GetTargetPosition(nAxis, pnErr);
  }
  // Each call moves the current count to the previous one, so a second call on the same reading
  // makes both equal and loses the step that Servo_PredictActualPulses needs.
  ax.nPrevRawPos = ax.nCurRawPos;
  ax.nCurRawPos = nRaw;
  const std::int64_t w = WrapWindow(ax);
  // With a counter from 0 to 65535 and a window of 16384, a step from 65000 to 200 starts above
  // 49151 and ends below 16384, so a turn is added and the position grows by 736. The mirrored
  // step takes a turn off. A step that starts or ends between the windows is taken as plain
  // movement, so a wrap is seen only if the readings on both sides of it fall inside them.
  if (nRaw < ax.nCounterMin + w && ax.nPrevRawPos > ax.nCounterMax - w) {
    ++ax.nActTurns;
  } else if (nRaw > ax.nCounterMax - w && ax.nPrevRawPos < ax.nCounterMin + w) {
    --ax.nActTurns;
  }
}

std::int64_t Servo_GetMultiTurnActual(std::uint16_t nAxis, bool bRelative) {
  if (nAxis >= SERVO_MAX_AXES) return 0;
  const TServoAxis& ax = g_servoAxes[nAxis];
  // Two turns of a 65536-count counter and a raw count of 100 give 131172; the origin is taken off
  // only for a relative position.
  std::int64_t p = CounterRange(ax) * ax.nActTurns + ax.nCurRawPos;
  if (bRelative) p -= ax.nOrigin;
  return p;
}

double Servo_GetMultiTurnActualUnits(std::uint16_t nAxis, bool bRelative) {
  if (nAxis >= SERVO_MAX_AXES) return 0.0;
  return Scaled(static_cast<double>(Servo_GetMultiTurnActual(nAxis, bRelative)), g_servoAxes[nAxis].fPosScale);
}

std::int64_t Servo_GetActualPulses(std::uint16_t nAxis, bool bCompensate, std::int32_t* pnErr) {
  if (!CheckAxis(nAxis, pnErr)) return 0;
  const std::int64_t p = Servo_GetMultiTurnActual(nAxis, true) + g_servoAxes[nAxis].nActOffset;
  return bCompensate ? Comp_InversePulses(nAxis, p) : p;
}

double Servo_GetActualUnits(std::uint16_t nAxis, bool bCompensate, std::int32_t* pnErr) {
  if (!CheckAxis(nAxis, pnErr)) return 0.0;
  return Scaled(static_cast<double>(Servo_GetActualPulses(nAxis, bCompensate)), g_servoAxes[nAxis].fPosScale);
}

std::int64_t Servo_PredictActualPulses(std::uint16_t nAxis, bool bCompensate, std::int32_t* pnErr) {
  if (!CheckAxis(nAxis, pnErr)) return 0;
  const TServoAxis& ax = g_servoAxes[nAxis];
  const std::int64_t w = WrapWindow(ax);
  std::int64_t t = ax.nActTurns;
  // Yields the position at the previous reading, not a later one: the tests of
  // Servo_UpdateActualPosition are repeated to undo the turn it added or took. With 65000 before,
  // 200 now and one turn, the turns go back to 0 and the result is 65000 before origin and offset.
  // Both places must use the same tests.
  if (ax.nCurRawPos < ax.nCounterMin + w && ax.nPrevRawPos > ax.nCounterMax - w) {
    t -= 1;
  } else if (ax.nCurRawPos > ax.nCounterMax - w && ax.nPrevRawPos < ax.nCounterMin + w) {
    t += 1;
  }
  const std::int64_t p = t * CounterRange(ax) + ax.nPrevRawPos - ax.nOrigin + ax.nActOffset;
  return bCompensate ? Comp_InversePulses(nAxis, p) : p;
}

double Servo_GetActualVelocityUnits(std::uint16_t nAxis, std::int32_t* pnErr) {
  if (!CheckAxis(nAxis, pnErr)) return 0.0;
  return Scaled(static_cast<double>(Servo_GetActualVelocity(nAxis, pnErr)), g_servoAxes[nAxis].fVelScale);
}

std::int32_t Servo_ReadPosDemand(std::uint16_t nAxis, std::int32_t* pnErr) {
  if (!CheckAxis(nAxis, pnErr)) return 0;
  // A mapped axis always gets this error: the image is not searched for a demand position.
  SetErr(pnErr, ERR_OBJ_NOT_MAPPED);
  return 0;
}

// ---- Digital inputs -----------------------------------------------------------------------------

bool Servo_GetNegLimitInput(std::uint16_t nAxis, std::int32_t* pnErr) {
  const std::uint32_t nSrc = (EcatHook_GetMioProp(nAxis) & MIO_NEG_LIMIT_SRC_MASK) >> MIO_NEG_LIMIT_SRC_SHIFT;
  return LimitInput(nAxis, nSrc, DI_BIT_NEG_LIMIT, pnErr);
}

bool Servo_GetPosLimitInput(std::uint16_t nAxis, std::int32_t* pnErr) {
  const std::uint32_t nSrc = (EcatHook_GetMioProp(nAxis) & MIO_POS_LIMIT_SRC_MASK) >> MIO_POS_LIMIT_SRC_SHIFT;
  return LimitInput(nAxis, nSrc, DI_BIT_POS_LIMIT, pnErr);
}

bool Servo_GetHomeInput(std::uint16_t nAxis, std::int32_t* pnErr) {
  return DiBit(Servo_GetDigitalInputs(nAxis, pnErr), DI_BIT_HOME);
}

bool Servo_GetDriveInPosition(std::uint16_t nAxis, std::int32_t* pnErr) {
  if (!CheckAxis(nAxis, pnErr)) return false;
  // Only this vendor's drives are asked for an in-position bit; the others count as in position,
  // so a wait on it does not hold them up.
  if (Servo_GetAxisVendorId(nAxis) != VENDOR_ID_66F) return true;
  return VendorInput(nAxis, DI_BIT_INPOS_66F, pnErr);
}

bool Servo_GetInterlockInput(std::uint16_t nAxis, std::int32_t* pnErr) {
  if (!CheckAxis(nAxis, pnErr)) return false;
  const std::uint32_t nVendor = Servo_GetAxisVendorId(nAxis);
  // Any other vendor uses the common bit. If the PDOs carry no digital inputs, the interlock reads
  // as off without an error.
  const int nBit = nVendor == VENDOR_ID_131   ? DI_BIT_INTERLOCK_131
                   : nVendor == VENDOR_ID_66F ? DI_BIT_INTERLOCK_66F
                                              : DI_BIT_INTERLOCK;
  return VendorInput(nAxis, nBit, pnErr);
}

bool Servo_GetProbeInput(std::uint16_t nAxis, std::uint8_t nProbe, std::int32_t* pnErr) {
  if (!CheckAxis(nAxis, pnErr)) return false;
  // A probe number above 1 gives false while the error stays 0. Probe 1 uses the bit after that of
  // probe 0.
  if (nProbe > 1) return false;
  const int nBase = Servo_GetAxisVendorId(nAxis) == VENDOR_ID_66F ? DI_BIT_PROBE_66F : DI_BIT_PROBE_OTHER;
  return VendorInput(nAxis, nBase + nProbe, pnErr);
}
