// Emergency stops, collision-avoidance pairs and process-image bits.
#include "firmware/motion/MotGuard.h"

#include <atomic>
#include <cstring>

#include "firmware/ecat/Cia402.h"
#include "firmware/ecat/FwErrors.h"
#include "firmware/ecat/PdoImage.h"
#include "firmware/ecat/ServoAxis.h"
#include "firmware/motion/AxisGuard.h"
#include "firmware/motion/MotAxis.h"

// Keeps three guards in plain global blocks: a debounced emergency-stop input, a software stop
// state and a table of axis pairs. The input scan ORs the configured input bits into one level and
// publishes it only after it has persisted. The pair check derives each axis's direction, compares
// the combined command positions with the limit and stops only an axis that drives further into
// the violation. The bit accessors at the end share one address decoder, and the emergency-stop
// scan reads its inputs through them.
THemgBlock g_hemg;
TSemgState g_semg;
TCollAPair g_collAPair[COLLA_PAIRS];

namespace {

using U8Ref = std::atomic_ref<std::uint8_t>;

void SetErr(std::int32_t* pnErr, std::int32_t nCode) {
  if (pnErr != nullptr) *pnErr = nCode;
}

// Writes FW_OK first, so a caller's old error code does not survive a successful call.
bool ValidPair(std::uint16_t nIndex, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  if (nIndex < COLLA_PAIRS) return true;
  SetErr(pnErr, ERR_INVALID_ARG);
  return false;
}

// Byte and bit of a logical bit address; false when it names no bit of an image.
bool SplitBitAddr(std::uint32_t nAddr, std::uint16_t* pnByte, std::uint8_t* pnBit) {
  // For example, 0x00030010 names bit 3 of byte 16. Address bits 14 and 15 are masked off and have
  // no effect.
  const std::uint32_t nBit = nAddr >> LOGBIT_BIT_SHIFT;
  const std::uint32_t nByte = nAddr & LOGBIT_BYTE_MASK;
  if (nBit == LOGBIT_NONE || nBit > 7 || nByte >= EMU_PDO_IMAGE_SIZE) return false;
  *pnByte = static_cast<std::uint16_t>(nByte);
  *pnBit = static_cast<std::uint8_t>(nBit);
  return true;
}

// Moving direction of a pair's axis.
int PairAxisDir(std::uint16_t a) {
  const TMotAxis& x = g_motAxis[a];
  const std::uint8_t nMode = MotAxis_DriveOpMode(&x);
  // In torque and velocity mode the sign of the drive target gives the direction, because nMotType
  // and nMoveDir are consulted only in the other modes.
  if (nMode == OPMODE_CST) {
    const std::int16_t t = Servo_GetTargetTorque(a);
    return (t > 0) - (t < 0);
  }
  if (nMode == OPMODE_CSV) {
    const std::int32_t v = Servo_GetTargetVelocity(a);
    return (v > 0) - (v < 0);
  }
  if (x.nMotType == MOT_TYPE_IDLE) return 0;
  // An axis that is not idle never yields 0 here: a nMoveDir of 0 counts as negative.
  return x.nMoveDir <= 0 ? -1 : 1;
}

// The range test must come first, and it also covers the unchecked g_motAxis indexing in
// PairAxisDir and IsPosMode.
bool PairAxisOk(std::uint8_t a) { return a < MOT_MAX_AXES && Servo_IsAxisMapped(a); }

bool IsPosMode(std::uint8_t a) {
  const std::uint8_t nMode = MotAxis_DriveOpMode(&g_motAxis[a]);
  return nMode != OPMODE_CST && nMode != OPMODE_CSV;
}

// Stops the axis of a violated pair when it moves in its dangerous direction;
// true when it was a position-mode stop.
bool StopPairAxis(std::uint8_t a, int nDir, int nDanger, std::uint8_t bDecel) {
  if (nDir != nDanger) return false;
  const bool bPosMode = IsPosMode(a);
  // bDecel matters only in position mode; the other modes pass true, the same value that a bDecel
  // of 0 gives.
  Sx_StopWithError(a, bPosMode ? bDecel == 0 : true, ERR_COLLA_INTERLOCK);
  return bPosMode;
}

}  // namespace

// ---- Emergency stops --------------------------------------------------------------

void Hemg_Reset() { std::memset(&g_hemg, 0, sizeof(g_hemg)); }

void Semg_Reset() { std::memset(&g_semg, 0, sizeof(g_semg)); }

std::uint16_t Hemg_ScanInputs() {
  // The clamp keeps the loop inside aInputs even if nInputCount is larger than the array.
  const int n = g_hemg.nInputCount < HEMG_MAX_INPUTS ? g_hemg.nInputCount : HEMG_MAX_INPUTS;
  std::uint8_t nLevel = 0;
  for (int i = 0; i < n && nLevel == 0; ++i) {
    // One active input is enough, so the loop ends at the first 1. An inverted input whose address
    // names no bit also reads 1.
    nLevel = GetInputBit(g_hemg.aInputs[i].nAddr, g_hemg.aInputs[i].bInvert != 0);
  }
  if (nLevel == g_hemg.nState) {
    g_hemg.nFilterCounter = 0;
  } else if (++g_hemg.nFilterCounter > g_hemg.nFilterCount) {
    U8Ref(g_hemg.nState).store(nLevel);
    g_hemg.nFilterCounter = 0;
  }
  return g_hemg.nFilterCounter;
}

std::uint8_t Hemg_GetState() { return U8Ref(g_hemg.nState).load(std::memory_order_relaxed); }

std::uint8_t Semg_GetActive() { return U8Ref(g_semg.bActive).load(std::memory_order_relaxed); }

// ---- Collision-avoidance pairs ----------------------------------------------------

void CollA_ClearLimits() { std::memset(g_collAPair, 0, sizeof(g_collAPair)); }

// Leaves bEnable, the stop modes and the latch as they were. Axis numbers are stored unchecked;
// CollA_CheckPair tests them before use.
bool CollA_SetPair(std::uint16_t nIndex, std::uint8_t nAxisA, std::uint8_t nAxisB, std::uint8_t bSumMode,
                   std::uint8_t bUpper, double fLimit, std::int32_t* pnErr) {
  if (!ValidPair(nIndex, pnErr)) return false;
  TCollAPair& p = g_collAPair[nIndex];
  p.nAxisA = nAxisA;
  p.nAxisB = nAxisB;
  p.bSumMode = bSumMode;
  p.bUpper = bUpper;
  p.fLimit = fLimit;
  return true;
}

bool CollA_GetPair(std::uint16_t nIndex, std::uint8_t* pnAxisA, std::uint8_t* pnAxisB, std::uint8_t* pbSumMode,
                   std::uint8_t* pbUpper, double* pfLimit, std::int32_t* pnErr) {
  if (!ValidPair(nIndex, pnErr)) return false;
  const TCollAPair& p = g_collAPair[nIndex];
  if (pnAxisA != nullptr) *pnAxisA = p.nAxisA;
  if (pnAxisB != nullptr) *pnAxisB = p.nAxisB;
  if (pbSumMode != nullptr) *pbSumMode = p.bSumMode;
  if (pbUpper != nullptr) *pbUpper = p.bUpper;
  if (pfLimit != nullptr) *pfLimit = p.fLimit;
  return true;
}

bool CollA_SetPairEnable(std::uint16_t nIndex, std::uint8_t bEnable, std::int32_t* pnErr) {
  if (!ValidPair(nIndex, pnErr)) return false;
  g_collAPair[nIndex].bEnable = bEnable;
  return true;
}

// 0 means either disabled or a bad index; only pnErr tells them apart.
std::uint8_t CollA_GetPairEnable(std::uint16_t nIndex, std::int32_t* pnErr) {
  return ValidPair(nIndex, pnErr) ? g_collAPair[nIndex].bEnable : 0;
}

void CollA_CheckPair(std::uint16_t nIndex) {
  if (nIndex >= COLLA_PAIRS) return;
  TCollAPair& p = g_collAPair[nIndex];
  if (p.bEnable == 0 || !PairAxisOk(p.nAxisA) || !PairAxisOk(p.nAxisB)) return;
  const int nDirA = PairAxisDir(p.nAxisA);
  const int nDirB = PairAxisDir(p.nAxisB);
  if (nDirA == 0 && nDirB == 0) return;
  const int nDangerA = p.bUpper != 0 ? 1 : -1;
  // In a difference B acts with the opposite sign. With an upper limit of 100, A at 80 and B at
  // -30 give 110, so A moving up or B moving down is dangerous; in a sum, both are dangerous
  // moving up.
  const int nDangerB = p.bSumMode == 1 ? nDangerA : -nDangerA;
  const double a = g_motAxis[p.nAxisA].fCmdPos;
  const double b = g_motAxis[p.nAxisB].fCmdPos;
  const double q = p.bSumMode == 1 ? a + b : a - b;
  // Both comparisons are strict, so a value exactly on the limit is allowed.
  const bool bViolated = p.bUpper != 0 ? q > p.fLimit : q < p.fLimit;
  if (!bViolated) {
    p.bLatched = 0;
  } else if (p.bLatched == 0) {
    bool bPosStop = StopPairAxis(p.nAxisA, nDirA, nDangerA, p.bDecelA);
    // The call stands left of the || so that B is still stopped when A already returned true.
    bPosStop = StopPairAxis(p.nAxisB, nDirB, nDangerB, p.bDecelB) || bPosStop;
    // Only a position-mode stop sets the latch, and while it is set a violated check issues no
    // further stop.
    p.bLatched = bPosStop ? 1 : 0;
  } else {
    if (!(IsPosMode(p.nAxisA) && g_motAxis[p.nAxisB].nMotType != MOT_TYPE_IDLE)) p.bLatched = 0;
  }
}

void CollA_CheckAll() {
  for (std::uint16_t i = 0; i < COLLA_PAIRS; ++i) {
    if (g_collAPair[i].bEnable != 0) CollA_CheckPair(i);
  }
}

// ---- Process-image bits -------------------------------------------------------------

std::uint8_t GetInputBit(std::uint32_t nAddr, bool bInvert) {
  std::uint16_t nByte = 0;
  std::uint8_t nBit = 0;
  std::uint8_t v = 0;
  if (SplitBitAddr(nAddr, &nByte, &nBit)) v = (g_inPdoImage[nByte] >> nBit) & 1u;
  return bInvert ? static_cast<std::uint8_t>(v ^ 1u) : v;
}

void SetOutputBit(std::uint32_t nAddr, bool bValue) {
  std::uint16_t nByte = 0;
  std::uint8_t nBit = 0;
  if (!SplitBitAddr(nAddr, &nByte, &nBit)) return;
  // The atomic read-modify-write keeps changes that other threads make atomically to neighbouring
  // bits of the same byte. For bit 3 the masks are 0x08 to set and 0xF7 to clear.
  U8Ref b(g_outPdoImage[nByte]);
  const auto nMask = static_cast<std::uint8_t>(1u << nBit);
  if (bValue) {
    b.fetch_or(nMask);
  } else {
    b.fetch_and(static_cast<std::uint8_t>(~nMask));
  }
}

std::uint8_t GetOutputBit(std::uint32_t nAddr) {
  std::uint16_t nByte = 0;
  std::uint8_t nBit = 0;
  if (!SplitBitAddr(nAddr, &nByte, &nBit)) return 0;
  return (g_outPdoImage[nByte] >> nBit) & 1u;
}
