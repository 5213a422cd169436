// Emergency stops, collision-avoidance pairs and single bits of the process
// images.
//
// The hardware emergency stop (g_hemg) filters up to eight configured inputs;
// the software emergency stop (g_semg) is a state of two bytes. Both refuse
// every move while active (AxisGuard.h) and appear in the header of the
// motion block of the input image. Sixteen collision-avoidance pairs guard
// the sum or difference of two axes' positions against a limit.
//
// Nothing in the emulated firmware configures the emergency-stop inputs or a
// collision pair and the cycle runs neither the scan nor the pair check, so
// both stops stay inactive and no pair stops an axis; the operations are
// complete so that a later configuration command finds them ready.
//
// Process-image bits are addressed by a logical bit address (LogBitAddr):
// bits 0-13 the byte offset, bits 16-31 the bit number 0..7, a high half of
// 0xFFFF for "no input configured".
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int HEMG_MAX_INPUTS = 8;
inline constexpr int COLLA_PAIRS = 16;
inline constexpr std::uint32_t LOGBIT_BYTE_MASK = 0x3FFFu;
inline constexpr int LOGBIT_BIT_SHIFT = 16;
inline constexpr std::uint32_t LOGBIT_NONE = 0xFFFFu;  // bit number of an unconfigured input

struct THemgInput {
  std::uint32_t nAddr;  // LogBitAddr
  std::uint8_t bInvert;
};

struct THemgBlock {
  std::uint8_t nState;        // filtered state, 1 = active
  std::uint8_t bEnable;       // enforced only when non-zero
  std::uint8_t nStopMode;     // 0 immediate, 1 decelerating
  std::uint16_t nFilterCount; // scans a changed level must persist beyond
  std::uint16_t nFilterCounter;
  std::uint8_t nInputCount;   // at most HEMG_MAX_INPUTS
  THemgInput aInputs[HEMG_MAX_INPUTS];
};

struct TSemgState {
  std::uint8_t bActive;
  std::uint8_t nStopMode;
};
static_assert(sizeof(TSemgState) == 2);

struct TCollAPair {
  std::uint8_t nAxisA;
  std::uint8_t nAxisB;
  std::uint8_t bEnable;
  std::uint8_t bSumMode;   // 1: A + B, otherwise A - B
  std::uint8_t bUpper;     // non-zero: must not exceed the limit
  std::uint8_t bDecelA;    // stop mode of a position-mode axis: non-zero decelerating
  std::uint8_t bDecelB;
  std::uint8_t bLatched;
  double fLimit;
};
static_assert(sizeof(TCollAPair) == 16 && offsetof(TCollAPair, fLimit) == 8);

extern THemgBlock g_hemg;
extern TSemgState g_semg;
extern TCollAPair g_collAPair[COLLA_PAIRS];

// ---- Emergency stops --------------------------------------------------------------

void Hemg_Reset();
void Semg_Reset();
// Debounced scan of the configured inputs; returns the filter counter.
std::uint16_t Hemg_ScanInputs();
// Filtered state of the hardware emergency stop (1 = active).
std::uint8_t Hemg_GetState();
// Active byte of the software emergency stop (1 = active).
std::uint8_t Semg_GetActive();

// ---- Collision-avoidance pairs ----------------------------------------------------

// Zero every pair (limit included).
void CollA_ClearLimits();
bool CollA_SetPair(std::uint16_t nIndex, std::uint8_t nAxisA, std::uint8_t nAxisB, std::uint8_t bSumMode,
                   std::uint8_t bUpper, double fLimit, std::int32_t* pnErr = nullptr);
bool CollA_GetPair(std::uint16_t nIndex, std::uint8_t* pnAxisA, std::uint8_t* pnAxisB, std::uint8_t* pbSumMode,
                   std::uint8_t* pbUpper, double* pfLimit, std::int32_t* pnErr = nullptr);
bool CollA_SetPairEnable(std::uint16_t nIndex, std::uint8_t bEnable, std::int32_t* pnErr = nullptr);
std::uint8_t CollA_GetPairEnable(std::uint16_t nIndex, std::int32_t* pnErr = nullptr);
void CollA_CheckPair(std::uint16_t nIndex);
void CollA_CheckAll();

// ---- Process-image bits -------------------------------------------------------------

// One input-image bit, negated when bInvert; an address outside the image or
// without a valid bit reads 0 (1 when inverted).
std::uint8_t GetInputBit(std::uint32_t nAddr, bool bInvert);
// Sets or clears one output-image bit; an invalid address changes nothing.
void SetOutputBit(std::uint32_t nAddr, bool bValue);
std::uint8_t GetOutputBit(std::uint32_t nAddr);
