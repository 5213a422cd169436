// The drive layer's axis table: 64 TServoAxis records, one per axis, and the
// axis map that places each axis on one channel of a CiA 402 drive slave.
//
// The map is built from the slave records and their PDO mapping lists at
// start-up and at the end of every network configuration. For every mapped
// axis it caches where the axis's process data begin in the two images
// (nOutBase, nInBase) and at which byte of that data each CiA 402 object of
// interest lies (aOutObjOfs, aInObjOfs; OBJ_UNMAPPED when the PDOs do not
// carry it or it would not lie wholly inside its 2048-byte image). The
// accessors of Cia402.h read and write the objects through these offsets.
//
// Threads: the map is built on the MainTaskThread at start-up and on the
// client thread of the end-configuration command, with g_reconfiguring raised
// and g_netCfgLock held. The records are read and written by the 1 ms cycle
// (motion tick and status records, under the application lock), by command
// handlers and by queued command steps; they carry no lock of their own. Readers take each field once into a
// local and check it before use, so a record that changes under them never
// leads them outside an image.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

inline constexpr int SERVO_MAX_AXES = 64;
inline constexpr int SERVO_MAX_CHANNELS = 4;        // channels (axes) of one drive slave
inline constexpr std::uint8_t OBJ_UNMAPPED = 255;   // object offset: not carried by the PDOs
inline constexpr std::uint16_t AXIS_NO_SLAVE = 0x3FF;
inline constexpr std::uint16_t AXIS_NO_IMAGE_BASE = 0xFFFF;

// nAxisFlags
inline constexpr std::uint32_t AXF_MODE_MASK = 0x000000F0u;     // cached mode of operation
inline constexpr int AXF_MODE_SHIFT = 4;
inline constexpr std::uint32_t AXF_SLAVE_MASK = 0x0003FF00u;    // slave index, AXIS_NO_SLAVE = none
inline constexpr int AXF_SLAVE_SHIFT = 8;
inline constexpr std::uint32_t AXF_CHANNEL_MASK = 0x00600000u;  // channel 0..3 on the slave
inline constexpr int AXF_CHANNEL_SHIFT = 21;
inline constexpr std::uint32_t AXF_MAPPED = 0x00800000u;        // the axis lies on a drive

// CiA 402 modes of operation used by the drive layer.
inline constexpr std::uint8_t OPMODE_CSP = 8;   // cyclic synchronous position
inline constexpr std::uint8_t OPMODE_CSV = 9;   // cyclic synchronous velocity
inline constexpr std::uint8_t OPMODE_CST = 10;  // cyclic synchronous torque

// Defaults of a fresh record.
inline constexpr std::uint16_t SERVO_DEFAULT_GAP_LIMIT = 10;
inline constexpr std::int16_t SERVO_DEFAULT_MAX_TORQUE = 5000;
inline constexpr std::int32_t SERVO_DEFAULT_MAX_SPEED = 5000;
inline constexpr std::int32_t SERVO_COUNTER_MIN = -2147483647 - 1;
inline constexpr std::int32_t SERVO_COUNTER_MAX = 2147483647;
inline constexpr std::uint16_t SERVO_INIT_CONTROLWORD = 6;  // written by Servo_InitAxisOutputs

// Vendor ids the drive layer treats specially.
inline constexpr std::uint32_t VENDOR_ID_106 = 106;       // other position objects (60C1h, 6063h)
inline constexpr std::uint32_t VENDOR_ID_131 = 131;       // interlock input at bit 25
inline constexpr std::uint32_t VENDOR_ID_360 = 360;       // position demand read from 6064h
inline constexpr std::uint32_t VENDOR_ID_66F = 0x66F;     // manufacturer inputs at bits 19..29
inline constexpr std::uint32_t VENDOR_ID_FA00 = 0x0FA00000u;  // statusword bit 12 always reported

// Slots of the output objects (RxPDO), in table order.
enum TOutObjSlot : int {
  OUT_SLOT_CONTROLWORD = 0,     // 6040h
  OUT_SLOT_OPMODE = 1,          // 6060h
  OUT_SLOT_TARGET_TORQUE = 2,   // 6071h
  OUT_SLOT_TARGET_POS = 3,      // 607Ah (60C1h for vendor 106)
  OUT_SLOT_TARGET_VEL = 4,      // 60FFh
  OUT_SLOT_PROBE_FUNC = 5,      // 60B8h
  OUT_SLOT_MAX_TORQUE = 6,      // 6072h
  OUT_SLOT_MAX_PROFILE_VEL = 7, // 607Fh
  OUT_SLOT_MAX_MOTOR_SPEED = 8, // 6080h
  OUT_OBJ_SLOTS = 9
};

// Slots of the input objects (TxPDO), in table order. Slots 8 to 12 hold the
// objects that their readers take: the touch-probe edges 60BBh to 60BDh in 8
// to 10, the following error 60F4h in 11 and the digital inputs 60FDh in 12.
// The limit, home and interlock inputs rest on slot 12, and the status
// record's type and size follow from slots 5, 7 and 8 to 10
// (Servo_GetStatusRecordType).
enum TInObjSlot : int {
  IN_SLOT_ERROR_CODE = 0,      // 603Fh
  IN_SLOT_STATUSWORD = 1,      // 6041h
  IN_SLOT_OPMODE_DISPLAY = 2,  // 6061h
  IN_SLOT_POS_ACTUAL = 3,      // 6064h (6063h for vendor 106)
  IN_SLOT_VEL_ACTUAL = 4,      // 606Ch
  IN_SLOT_TORQUE_ACTUAL = 5,   // 6077h
  IN_SLOT_PROBE_STATUS = 6,    // 60B9h
  IN_SLOT_PROBE1_RISE = 7,     // 60BAh
  IN_SLOT_PROBE1_FALL = 8,     // 60BBh
  IN_SLOT_PROBE2_RISE = 9,     // 60BCh
  IN_SLOT_PROBE2_FALL = 10,    // 60BDh
  IN_SLOT_FOLLOWING_ERR = 11,  // 60F4h
  IN_SLOT_DIGITAL_INPUTS = 12, // 60FDh
  IN_OBJ_SLOTS = 13
};

// The object index of each slot (subindex 0 throughout) and its width in bytes.
extern const std::uint16_t g_outObjTable[OUT_OBJ_SLOTS];
extern const std::uint16_t g_inObjTable[IN_OBJ_SLOTS];
extern const std::uint8_t g_outObjWidth[OUT_OBJ_SLOTS];
extern const std::uint8_t g_inObjWidth[IN_OBJ_SLOTS];

// The object looked up for a slot on a slave of the given vendor.
std::uint16_t Servo_OutObjIndex(std::uint32_t nVendorId, int nSlot);
std::uint16_t Servo_InObjIndex(std::uint32_t nVendorId, int nSlot);

// One entry of a 1-D position compensation table (pulses).
struct TComp1DEntry {
  std::int32_t nCmdPos;
  std::int32_t nCompPos;
};

// Geometry of a 2-D position compensation grid.
struct TComp2DConfig {
  double fX0;             // grid origin on this axis, user units
  float fXPitch;          // may be negative
  std::uint32_t nXCount;
  std::uint16_t nYAxis;   // the second axis
  double fY0;
  float fYPitch;
  std::uint32_t nYCount;
};

struct TServoAxis {
  double fPosScale;                 // pulses per user unit of position
  double fVelScale;                 // pulses per user unit of velocity
  std::uint32_t nAxisFlags;         // AXF_*
  std::uint16_t nGapLimit;          // largest command/actual gap taken over on entering CSP
  std::uint16_t nOutBase;           // output-image offset of the axis's RxPDO data
  std::uint16_t nInBase;            // input-image offset of the axis's TxPDO data
  std::int32_t nOrigin;             // pulses, subtracted by the relative position forms
  std::int32_t nCmdOffset;          // command pulses = relative target pulses + nCmdOffset
  std::int32_t nActOffset;          // actual pulses = relative multi-turn actual + nActOffset
  std::int32_t nCurRawPos;          // raw actual position of this cycle
  std::int32_t nPrevRawPos;         // raw actual position of the previous cycle
  std::int32_t nCmdTurns;           // counter turns of the commanded target
  std::int32_t nActTurns;           // counter turns of the actual position
  std::int32_t nCounterMin;         // lowest value of the drive's position counter
  std::int32_t nCounterMax;         // highest value of the drive's position counter
  std::int32_t nTargTorq;           // last target torque written (6071h)
  std::int32_t nTargVel;            // last target velocity written (60FFh)
  std::int16_t nMaxTorq;            // last max torque written (6072h)
  std::int32_t nMaxSpeed;           // last max motor speed written (6080h)
  std::uint8_t aOutObjOfs[OUT_OBJ_SLOTS];  // offset within the RxPDO data, OBJ_UNMAPPED = absent
  std::uint8_t aInObjOfs[IN_OBJ_SLOTS];    // offset within the TxPDO data
  std::uint8_t bComp1DEnabled;
  std::uint8_t bComp1DSorted;
  std::uint16_t nComp1DCount;
  TComp1DEntry* pComp1DTable;       // owned, nComp1DCount entries
  std::uint8_t bComp2DEnabled;
  TComp2DConfig Comp2DCfg;
  float** pComp2DGrid;              // owned: nYCount rows of nXCount values
  std::uint32_t nStateWord;         // drive state word
  std::uint32_t nAlarmResetStamp;   // firmware tick of the last state change taken
};

extern TServoAxis g_servoAxes[SERVO_MAX_AXES];

// nAxisFlags is rewritten by the end of a configuration (client thread) and by
// mode changes while the MainTaskThread and the cycle read it: every read is
// one atomic load, every change one atomic read-modify-write of the bits of
// nMask, so that neither a reader nor another change sees half of it.
inline std::uint32_t Servo_AxisFlags(const TServoAxis& ax) {
  return std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(ax.nAxisFlags)).load(std::memory_order_relaxed);
}
inline void Servo_ChangeAxisFlags(TServoAxis& ax, std::uint32_t nMask, std::uint32_t nBits) {
  std::atomic_ref<std::uint32_t> flags(ax.nAxisFlags);
  std::uint32_t nOld = flags.load(std::memory_order_relaxed);
  while (!flags.compare_exchange_weak(nOld, (nOld & ~nMask) | (nBits & nMask), std::memory_order_relaxed)) {
  }
}
extern std::atomic<std::uint8_t> g_axisMapBuilt;    // 0 while the map is being built
extern std::atomic<std::int16_t> g_maxMappedAxis;   // highest axis placed, -1 when none

// Status record types and their sizes.
inline constexpr std::uint16_t STATUS_RECORD_SIZES[4] = {24, 26, 30, 42};

// Zero-fills all 64 records and sets their defaults; no axis is mapped. Runs
// at start-up, before any compensation table exists.
void Servo_InitAxisTable();

// Builds the axis map from the slave records and the PDO mapping lists, then
// writes the initial outputs of every mapped axis.
void Servo_BuildAxisMap();

std::uint8_t Servo_IsAxisMapBuilt();
std::int16_t Servo_GetMaxMappedAxis();

// (StationAddr AND 0xFF) - 1 as 16 bits; 0xFFFF for a slave not below SlaveCount.
std::uint16_t Servo_GetSlaveFirstAxis(std::uint16_t nSlave);

// True for an axis below 64 that the map placed on a drive.
bool Servo_IsAxisMapped(std::uint16_t nAxis);
// The slave index of a mapped axis; 1023 for an axis of 64 or above or not mapped.
std::uint16_t Servo_GetAxisSlave(std::uint16_t nAxis);
// The channel of a mapped axis; -1 otherwise.
std::int32_t Servo_GetAxisChannel(std::uint16_t nAxis);
// The object-index step of the axis's channel; -1 for a bad or unmapped axis.
std::int32_t Servo_GetAxisIndexStep(std::uint16_t nAxis);
// The VendorId of the axis's slave; 0 for a bad or unmapped axis or a slave
// that is no longer below SlaveCount.
std::uint32_t Servo_GetAxisVendorId(std::uint16_t nAxis);

// The type (0..3) of the axis's status record and, through pnSize, its size
// (24, 26, 30 or 42 bytes): 3 when an input slot 8, 9 or 10 is mapped, else 2
// when slot 7 is, else 1 when slot 5 is, else 0. Type 0 for an axis of 64 or above.
std::uint8_t Servo_GetStatusRecordType(std::uint16_t nAxis, std::uint16_t* pnSize = nullptr);

// Property 60 of the set-property command: nothing to do on the emulated drives.
void Servo_SetMioProp60(std::uint16_t nAxis, std::uint32_t nValue);

// Servo_InitAxisOutputs (axis, 0) for an axis below 64.
void Servo_ResetAxisOutputs(std::uint16_t nAxis);
// Writes controlword 6, the cached mode of operation, the given raw target
// position, and the cached target torque, max torque and max motor speed.
// Objects the axis's PDOs do not carry are skipped.
void Servo_InitAxisOutputs(std::uint16_t nAxis, std::int32_t nRawTarget);
