// Axis guards: the Mio property word, the software limits, the error latch
// with its propagation to masters, the permission checks before a move and
// the per-cycle limit guard.
//
// Every axis carries a latched error code (nLatchedErr, 0 = none). A move may
// start or go on only while no guard refuses it: the hardware and software
// emergency stops (MotGuard.h), the positive and negative limit inputs of the
// drive, the drive's fault bit and the software limits. The motion tick runs
// Sx_CheckLimitsAndStop for every moving axis every cycle; the move starts ask
// CheckMotionAllowedCsp first.
//
// Threads: the per-cycle guard runs inside the motion tick (application lock
// held). The setters and Sx_ClearError run on command threads; the command
// handlers call them under the application lock. The Mio word is read and
// changed as one atomic step, so the drive layer's limit readers (which run
// outside the lock) never see half a change.
//
// Every error out-parameter may be null; it is set to 0 first.
#pragma once

#include <cstdint>

struct TMotAxis;
struct TMotSeg;

// Channel codes of the Mio property word.
inline constexpr std::uint16_t MIO_CODE_LIMIT_STOP = 0;     // bit 0: limit-input stop decelerates
inline constexpr std::uint16_t MIO_CODE_SWLIMIT_STOP = 10;  // bit 1: software-limit stop decelerates
inline constexpr std::uint16_t MIO_CODE_FAULT_STOP = 20;    // bit 2: drive-fault stop decelerates
inline constexpr std::uint16_t MIO_CODE_INPOS_SIGNAL = 30;  // bit 3: settle wait on the drive's signal
inline constexpr std::uint16_t MIO_CODE_SERVO_MOVING = 40;  // bit 4: servo on/off allowed while moving
inline constexpr std::uint16_t MIO_CODE_AUTO_RESET = 50;    // bit 11: automatic fault reset
inline constexpr std::uint16_t MIO_CODE_STATUS_TYPE = 60;   // answered by the command layer
inline constexpr std::uint16_t MIO_CODE_IGNORE_NEG = 70;    // bit 12: ignore the negative limit input
inline constexpr std::uint16_t MIO_CODE_IGNORE_POS = 71;    // bit 13: ignore the positive limit input
inline constexpr std::uint16_t MIO_CODE_NEG_SOURCE = 72;    // bits 5-7: source of the negative limit
inline constexpr std::uint16_t MIO_CODE_POS_SOURCE = 73;    // bits 8-10: source of the positive limit

inline constexpr std::uint32_t MIO_LIMIT_STOP_DEC = 1u << 0;
inline constexpr std::uint32_t MIO_SWLIMIT_STOP_DEC = 1u << 1;
inline constexpr std::uint32_t MIO_FAULT_STOP_DEC = 1u << 2;
inline constexpr std::uint32_t MIO_SERVO_WHILE_MOVING = 1u << 4;
inline constexpr std::uint32_t MIO_IGNORE_NEG_LIMIT = 1u << 12;
inline constexpr std::uint32_t MIO_IGNORE_POS_LIMIT = 1u << 13;

// ---- Mio properties --------------------------------------------------------------

// Stores value & 1 (codes 0 to 71) or value & 7 (codes 72, 73) into the field
// of the code; an unknown code changes nothing. Always true.
bool Mio_SetProp(std::uint16_t nAxis, std::uint16_t nCode, std::uint32_t nValue);
// The field of the code; 0 with ERR_INVALID_ARG for an unknown code.
std::uint8_t Mio_GetProp(std::uint16_t nAxis, std::uint16_t nCode, std::int32_t* pnErr = nullptr);
// Sets or clears bits of the axis's Mio word in one atomic step.
void Mio_UpdateBits(std::uint16_t nAxis, std::uint32_t nMask, bool bSet);

// ---- Software limits -------------------------------------------------------------

// Refused with ERR_INVALID_ARG (nothing stored) when the negative limit lies
// above the positive one, or either is not a finite number.
bool Sx_SetSoftLimit(std::uint16_t nAxis, std::int16_t nEnable, double fNeg, double fPos,
                     std::int32_t* pnErr = nullptr);
bool Sx_GetSoftLimit(std::uint16_t nAxis, std::int16_t* pnEnable, double* pfNeg, double* pfPos,
                     std::int32_t* pnErr = nullptr);

// ---- Errors ------------------------------------------------------------------------

void Sx_SetErrCode(std::uint16_t nAxis, std::int32_t nCode);
void Sx_SetCmdErrCode(std::uint16_t nAxis, std::int32_t nCode);
// Latches the code and, for a non-zero code, stops the axis (Sx_StopAxis with
// stop mode 2). A slave first stops the chain of its masters with
// ERR_LINKED_AXIS_STOPPED; every axis of the chain is visited once.
void Sx_StopWithError(std::uint16_t nAxis, bool bImmediate, std::int32_t nCode);
// Clears the latched error and the alarm-stop flag of the axis and of every
// active slave of it that has a latched error. The command error stays.
void Sx_ClearError(std::uint16_t nAxis);

// The record and the current segment of an axis below 64; null otherwise.
TMotAxis* Sx_GetAxis(std::uint16_t nAxis);
TMotSeg* Sx_GetMotSeg(std::uint16_t nAxis);

// ---- Permission checks -----------------------------------------------------------

// Permission of a position-mode axis to move in direction nDir (+1/-1; any
// other value skips the direction tests) at fPos. False with the stop mode (0
// immediate, 1 decelerating) and the refusal code when refused. nBypass is
// the axis's alarm-stop flag.
bool CheckMotionAllowedCsp(std::uint16_t nAxis, int nDir, double fPos, std::uint8_t nBypass,
                           std::uint8_t* pnStopMode, std::int32_t* pnErr);
// The same for torque-mode and velocity-mode axes, without the bypass.
bool CheckMotionAllowedCst(std::uint16_t nAxis, int nDir, double fPos, std::uint8_t* pnStopMode, std::int32_t* pnErr);
bool CheckMotionAllowedCsv(std::uint16_t nAxis, int nDir, double fPos, std::uint8_t* pnStopMode, std::int32_t* pnErr);

// The per-cycle guard of a moving axis (motion tick only); true when it
// issued a stop. The fourth argument is not used.
bool Sx_CheckLimitsAndStop(std::uint16_t nAxis, int nDir, double fPos, int nUnused);
