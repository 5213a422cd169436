// The axis table and the axis map of the drive layer.
#include "firmware/ecat/ServoAxis.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "firmware/ecat/Cia402.h"
#include "firmware/ecat/EcatNet.h"
#include "firmware/ecat/PdoImage.h"
#include "firmware/ecat/SlavePdoMap.h"

// Places each axis on one channel of a drive slave and caches at which bytes of the process images
// its objects lie. A map build clears every record's placement, walks the slaves' PDO assignments
// to set slave and channel in nAxisFlags, then derives image bases and object offsets, and last
// writes the initial outputs. The order matters, since each step reads what the one before it
// stored. The getters decode nAxisFlags and return a marker value for an axis that is not mapped.
TServoAxis g_servoAxes[SERVO_MAX_AXES];
std::atomic<std::uint8_t> g_axisMapBuilt{0};
std::atomic<std::int16_t> g_maxMappedAxis{-1};

// A slot number indexes this table, g_outObjWidth and aOutObjOfs alike, so a new object must take
// the same place in both tables and in TOutObjSlot.
const std::uint16_t g_outObjTable[OUT_OBJ_SLOTS] = {0x6040, 0x6060, 0x6071, 0x607A, 0x60FF,
                                                    0x60B8, 0x6072, 0x607F, 0x6080};
const std::uint8_t g_outObjWidth[OUT_OBJ_SLOTS] = {2, 1, 2, 4, 4, 2, 2, 4, 4};
// Slots 8 to 10 hold the touch-probe edges and slot 12 the digital inputs, as
// their readers (Cia402.h) take them; the following error sits at slot 11.
const std::uint16_t g_inObjTable[IN_OBJ_SLOTS] = {0x603F, 0x6041, 0x6061, 0x6064, 0x606C, 0x6077, 0x60B9,
                                                  0x60BA, 0x60BB, 0x60BC, 0x60BD, 0x60F4, 0x60FD};
const std::uint8_t g_inObjWidth[IN_OBJ_SLOTS] = {2, 2, 1, 4, 4, 2, 2, 4, 4, 4, 4, 4, 4};

namespace {

using CfgGuard = std::lock_guard<std::recursive_mutex>;

// The vendor 106 objects are looked up under the slot of the object they replace, so that slot's
// width of 4 bytes applies to them too.
constexpr std::uint16_t kVendor106TargetPos = 0x60C1;
constexpr std::uint16_t kVendor106ActualPos = 0x6063;
constexpr std::uint16_t kNoSlave1023 = 1023;

// Slave 5, channel 2, mapped gives 0x500 + 0x400000 + 0x800000 = 0x00C00500. The change mask
// leaves out the mode bits, so the cached mode of operation survives a rebuild, and all three
// fields change in one atomic step.
void SetAxisPlacement(TServoAxis& ax, std::uint16_t nSlave, std::int32_t nChannel, bool bMapped) {
  std::uint32_t f = (std::uint32_t{nSlave} << AXF_SLAVE_SHIFT) & AXF_SLAVE_MASK;
  f |= (static_cast<std::uint32_t>(nChannel) << AXF_CHANNEL_SHIFT) & AXF_CHANNEL_MASK;
  if (bMapped) f |= AXF_MAPPED;
  Servo_ChangeAxisFlags(ax, AXF_SLAVE_MASK | AXF_CHANNEL_MASK | AXF_MAPPED, f);
}

// The fill with memset works because the offsets are single bytes and OBJ_UNMAPPED is 255.
void ForgetImagePlacement(TServoAxis& ax) {
  ax.nOutBase = AXIS_NO_IMAGE_BASE;
  ax.nInBase = AXIS_NO_IMAGE_BASE;
  std::memset(ax.aOutObjOfs, OBJ_UNMAPPED, sizeof(ax.aOutObjOfs));
  std::memset(ax.aInObjOfs, OBJ_UNMAPPED, sizeof(ax.aInObjOfs));
}

// Places the axes of one drive slave (step 2 of the map).
void PlaceSlaveAxes(std::uint16_t s, std::int16_t* pnMaxAxis) {
  const TSlaveConfig& slave = g_slaves[s];
  if (!Slave_IsDrive(slave)) return;
  const std::uint16_t nFirst = Servo_GetSlaveFirstAxis(s);
  // Also turns away the 0xFFFF that Servo_GetSlaveFirstAxis returns when there is no first axis.
  if (nFirst >= SERVO_MAX_AXES) return;
  std::size_t pos = 0;
  // Each assignment entry is two bytes, the second being the number of PDOs, followed by that many
  // 16-bit PDO indexes, low byte first: the bytes 0x00 0x16 give 0x1600.
  for (std::uint8_t e = 0; e < slave.SmPdoAssignCount; ++e) {
    if (pos + 2 > SLAVE_PDO_ASSIGN_BYTES) return;
    const std::uint8_t nPdos = slave.SmPdoAssign[pos + 1];
    pos += 2;
    for (std::uint8_t j = 0; j < nPdos; ++j) {
      if (pos + 2 > SLAVE_PDO_ASSIGN_BYTES) return;  // an entry running past the record ends the walk
      const auto nPdo = static_cast<std::uint16_t>(slave.SmPdoAssign[pos] | slave.SmPdoAssign[pos + 1] << 8);
      pos += 2;
      const std::int32_t c = Servo_GetPdoChannel(s, nPdo);
      // A PDO that belongs to no usable channel is skipped without ending the walk, as later PDOs
      // may still place an axis.
      if (c < 0 || c >= SERVO_MAX_CHANNELS) continue;
      const std::int32_t a = nFirst + c;
      if (a >= SERVO_MAX_AXES) continue;
      TServoAxis& ax = g_servoAxes[a];
      // Several PDOs can lead to the same axis, and the first placement stays. If one slave
      // already took axis 1 as its second channel, a later slave whose first axis is 1 does not
      // take it over.
      if ((Servo_AxisFlags(ax) & AXF_MAPPED) == 0) SetAxisPlacement(ax, s, c, true);
      *pnMaxAxis = std::max<std::int16_t>(*pnMaxAxis, static_cast<std::int16_t>(a));
    }
  }
}

// The offset of one object within the axis's data, or OBJ_UNMAPPED when the
// PDOs do not carry it or it would reach past the image.
std::uint8_t ObjOffset(std::uint16_t nBase, std::uint16_t nOfs, std::uint8_t nWidth) {
  // Offsets are cached in one byte with 255 reserved as the marker, so 254 is the largest usable
  // one. Without this test an offset of 300 would be stored as 44 and point at another object.
  if (nOfs >= OBJ_UNMAPPED) return OBJ_UNMAPPED;
  // The sum is formed in 32 bits so it cannot wrap. In a 2048-byte image a 4-byte object at base
  // 2040 fits at offset 4 (end 2048) but not at offset 5.
  if (std::uint32_t{nBase} + nOfs + nWidth > EMU_PDO_IMAGE_SIZE) return OBJ_UNMAPPED;
  return static_cast<std::uint8_t>(nOfs);
}

// The image offset where the axis's data of one direction begin, or -1 when
// its slave has no valid area of that direction, the area's stored offset
// does not fit the 16 bits of a unit offset, or the data begin beyond the image.
std::int32_t AxisImageBase(std::uint16_t a, bool bOut) {
  const std::uint16_t s = Servo_GetAxisSlave(a);
  const std::int32_t nArea = bOut ? Pdo_GetSlaveRxAreaOffset(s) : Pdo_GetSlaveTxAreaOffset(s);
  if (nArea < 0 || nArea > 0xFFFF) return -1;
  const std::int32_t nBase = bOut ? SlvMap_AxisRxImageOffset(a) : SlvMap_AxisTxImageOffset(a);
  // A base inside the image fits the 16-bit field and cannot be mistaken for AXIS_NO_IMAGE_BASE.
  return nBase >= 0 && nBase < EMU_PDO_IMAGE_SIZE ? nBase : -1;
}

// Image bases and object offsets of one placed axis (step 3 of the map). A
// drive without a usable area of a direction has no base there, and all its
// objects of that direction count as not mapped.
void PlaceAxisObjects(std::uint16_t a) {
  TServoAxis& ax = g_servoAxes[a];
  ForgetImagePlacement(ax);
  const std::uint32_t nVendor = EcatNet_GetSlaveVendorId(Servo_GetAxisSlave(a));
  const std::int32_t nOut = AxisImageBase(a, true);
  if (nOut >= 0) {
    ax.nOutBase = static_cast<std::uint16_t>(nOut);
    for (int k = 0; k < OUT_OBJ_SLOTS; ++k) {
      const std::uint16_t nOfs = SlvMap_AxisRxObjOffset(a, Servo_OutObjIndex(nVendor, k), 0);
      ax.aOutObjOfs[k] = ObjOffset(ax.nOutBase, nOfs, g_outObjWidth[k]);
    }
  }
  const std::int32_t nIn = AxisImageBase(a, false);
  if (nIn >= 0) {
    ax.nInBase = static_cast<std::uint16_t>(nIn);
    for (int k = 0; k < IN_OBJ_SLOTS; ++k) {
      const std::uint16_t nIndex = Servo_InObjIndex(nVendor, k);
      const std::uint16_t nOfs = nIndex == 0 ? SLVMAP_NO_OFFSET : SlvMap_AxisTxObjOffset(a, nIndex, 0);
      ax.aInObjOfs[k] = ObjOffset(ax.nInBase, nOfs, g_inObjWidth[k]);
    }
  }
}

}  // namespace

// Only the target position slot depends on the vendor. A slot outside the table gives 0, which is
// not an index in the table.
std::uint16_t Servo_OutObjIndex(std::uint32_t nVendorId, int nSlot) {
  if (nSlot < 0 || nSlot >= OUT_OBJ_SLOTS) return 0;
  if (nVendorId == VENDOR_ID_106 && nSlot == OUT_SLOT_TARGET_POS) return kVendor106TargetPos;
  return g_outObjTable[nSlot];
}

std::uint16_t Servo_InObjIndex(std::uint32_t nVendorId, int nSlot) {
  if (nSlot < 0 || nSlot >= IN_OBJ_SLOTS) return 0;
  if (nVendorId == VENDOR_ID_106 && nSlot == IN_SLOT_POS_ACTUAL) return kVendor106ActualPos;
  return g_inObjTable[nSlot];
}

void Servo_InitAxisTable() {
  for (TServoAxis& ax : g_servoAxes) {
    // This overwrites the compensation table pointers without freeing them, hence the rule that it
    // runs before any table exists.
    std::memset(&ax, 0, sizeof(ax));
    // With a scale of 1 one user unit is one pulse until a real scale is set.
    ax.fPosScale = 1.0;
    ax.fVelScale = 1.0;
    // Mode 8 and slave 0x3FF give 0x0003FF80: position mode, no slave, channel 0 and the mapped
    // bit clear.
    ax.nAxisFlags = (std::uint32_t{OPMODE_CSP} << AXF_MODE_SHIFT) | (std::uint32_t{AXIS_NO_SLAVE} << AXF_SLAVE_SHIFT);
    ax.nGapLimit = SERVO_DEFAULT_GAP_LIMIT;
    ax.nMaxTorq = SERVO_DEFAULT_MAX_TORQUE;
    ax.nMaxSpeed = SERVO_DEFAULT_MAX_SPEED;
    ax.nCounterMin = SERVO_COUNTER_MIN;
    ax.nCounterMax = SERVO_COUNTER_MAX;
    ForgetImagePlacement(ax);
    ax.Comp2DCfg.fXPitch = 1.0f;
    ax.Comp2DCfg.fYPitch = 1.0f;
  }
  g_maxMappedAxis.store(-1);
}

void Servo_BuildAxisMap() {
  // The mutex has to be recursive, because Servo_GetSlaveFirstAxis takes it again further down on
  // the same thread.
  CfgGuard guard(g_netCfgLock);
  g_axisMapBuilt.store(0);
  // Every axis is released first because PlaceSlaveAxes leaves mapped axes alone; otherwise an
  // axis would stay on the slave it had before the reconfiguration.
  for (TServoAxis& ax : g_servoAxes) {
    SetAxisPlacement(ax, AXIS_NO_SLAVE, 0, false);
    ForgetImagePlacement(ax);
  }
  std::int16_t nMaxAxis = -1;
  // Slaves are taken in ascending order, so the lowest index wins a contested axis. Without slave
  // records the loop does not run, no axis is mapped and the highest axis stays -1.
  for (std::uint16_t s = 0; g_slaves != nullptr && s < g_sysConfig.SlaveCount; ++s) PlaceSlaveAxes(s, &nMaxAxis);
  g_maxMappedAxis.store(nMaxAxis);
  for (std::uint16_t a = 0; a < SERVO_MAX_AXES; ++a) {
    if (Servo_IsAxisMapped(a) && Servo_GetAxisSlave(a) < g_sysConfig.SlaveCount) PlaceAxisObjects(a);
  }
  // Outputs come after all offsets are known, since the writes go through them. Each mapped axis
  // starts with raw target 0.
  for (std::uint16_t a = 0; a < SERVO_MAX_AXES; ++a) {
    if (Servo_IsAxisMapped(a)) Servo_ResetAxisOutputs(a);
  }
  // Set last, so that a reader seeing 1 finds placement, offsets and initial outputs finished.
  g_axisMapBuilt.store(1);
}

std::uint8_t Servo_IsAxisMapBuilt() { return g_axisMapBuilt.load(); }

std::int16_t Servo_GetMaxMappedAxis() { return g_maxMappedAxis.load(); }

// The low address byte counts axes from 1: 0x1003 gives axis 2. A low byte of 0 gives -1, which
// becomes 0xFFFF, the same answer as for a bad slave, so callers need only one range check.
std::uint16_t Servo_GetSlaveFirstAxis(std::uint16_t nSlave) {
  CfgGuard guard(g_netCfgLock);
  if (g_slaves == nullptr || nSlave >= g_sysConfig.SlaveCount) return 0xFFFF;
  return static_cast<std::uint16_t>((g_slaves[nSlave].StationAddr & 0xFF) - 1);
}

bool Servo_IsAxisMapped(std::uint16_t nAxis) {
  // The range test must come first, as it keeps the table from being indexed past its end.
  return nAxis < SERVO_MAX_AXES && (Servo_AxisFlags(g_servoAxes[nAxis]) & AXF_MAPPED) != 0;
}

// The flags are loaded twice. If a rebuild releases the axis in between, the slave field reads
// AXIS_NO_SLAVE, which is 1023 as well.
std::uint16_t Servo_GetAxisSlave(std::uint16_t nAxis) {
  if (!Servo_IsAxisMapped(nAxis)) return kNoSlave1023;
  return static_cast<std::uint16_t>((Servo_AxisFlags(g_servoAxes[nAxis]) & AXF_SLAVE_MASK) >> AXF_SLAVE_SHIFT);
}

std::int32_t Servo_GetAxisChannel(std::uint16_t nAxis) {
  if (!Servo_IsAxisMapped(nAxis)) return -1;
  return static_cast<std::int32_t>((Servo_AxisFlags(g_servoAxes[nAxis]) & AXF_CHANNEL_MASK) >> AXF_CHANNEL_SHIFT);
}

std::int32_t Servo_GetAxisIndexStep(std::uint16_t nAxis) {
  if (!Servo_IsAxisMapped(nAxis)) return -1;
  return Servo_GetChannelIndexStep(Servo_GetAxisSlave(nAxis), Servo_GetAxisChannel(nAxis));
}

// The 0 of an unmapped axis equals none of the VENDOR_ID constants, so comparisons with them take
// the default path.
std::uint32_t Servo_GetAxisVendorId(std::uint16_t nAxis) {
  if (!Servo_IsAxisMapped(nAxis)) return 0;
  return EcatNet_GetSlaveVendorId(Servo_GetAxisSlave(nAxis));
}

std::uint8_t Servo_GetStatusRecordType(std::uint16_t nAxis, std::uint16_t* pnSize) {
  std::uint8_t nType = 0;
  if (nAxis < SERVO_MAX_AXES) {
    const std::uint8_t* pIn = g_servoAxes[nAxis].aInObjOfs;
    // The richest type is tested first because each record type contains the shorter ones. An axis
    // with only 60BAh of the probe edges gets type 2, whose 30 bytes include the torque field even
    // if 6077h is not mapped.
    if (pIn[IN_SLOT_PROBE1_FALL] != OBJ_UNMAPPED || pIn[IN_SLOT_PROBE2_RISE] != OBJ_UNMAPPED ||
        pIn[IN_SLOT_PROBE2_FALL] != OBJ_UNMAPPED) {
      nType = 3;
    } else if (pIn[IN_SLOT_PROBE1_RISE] != OBJ_UNMAPPED) {
      nType = 2;
    } else if (pIn[IN_SLOT_TORQUE_ACTUAL] != OBJ_UNMAPPED) {
      nType = 1;
    }
  }
  if (pnSize != nullptr) *pnSize = STATUS_RECORD_SIZES[nType];
  return nType;
}

void Servo_SetMioProp60(std::uint16_t /*nAxis*/, std::uint32_t /*nValue*/) {}

void Servo_ResetAxisOutputs(std::uint16_t nAxis) {
  if (nAxis < SERVO_MAX_AXES) Servo_InitAxisOutputs(nAxis, 0);
}

// Mode, torque and speed limits come from the axis record and not from the image, so after a
// rebuild has moved the offsets the values last set are written at their new places.
void Servo_InitAxisOutputs(std::uint16_t nAxis, std::int32_t nRawTarget) {
  if (nAxis >= SERVO_MAX_AXES) return;
  const TServoAxis& ax = g_servoAxes[nAxis];
  const std::uint16_t nCtlWord = SERVO_INIT_CONTROLWORD;
  Servo_SetControlWord(nAxis, nCtlWord);
  Servo_WriteOpMode(nAxis, static_cast<std::int8_t>(Servo_GetOpMode(nAxis)));
  Servo_SetTargetPosition(nAxis, nRawTarget);
  Servo_SetTargetTorque(nAxis, static_cast<std::int16_t>(ax.nTargTorq));
  Servo_SetMaxTorque(nAxis, static_cast<std::uint16_t>(ax.nMaxTorq));
  Servo_SetMaxMotorSpeed(nAxis, static_cast<std::uint32_t>(ax.nMaxSpeed));
}
