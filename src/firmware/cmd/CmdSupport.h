// What the axis command handlers share: reading and writing payload fields
// within the bytes that arrived, the axis test, finishing an item, and the
// application lock on a client's thread.
//
// A field is read only when it lies wholly inside the request's DataLen (the
// engine has already cut DataLen to the bytes that arrived, at most 492), and
// written only inside the 492-byte payload. A request too short for what a
// command reads is refused with ERR_INVALID_ARG and changes nothing.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "firmware/cmd/DspCmd.h"
#include "firmware/cmd/FirmwareEmul.h"

static_assert(std::endian::native == std::endian::little, "payload fields are copied as little-endian");

// Holds the application lock for its lifetime (FirmwareEmul.h). Handlers
// take it before they touch an axis's motion record, sections or flags on a
// client's thread; on the background pass the engine already holds it (the
// lock is recursive).
class TFwAppLock {
 public:
  TFwAppLock() : m_lock(FirmwareEmul_AppLock()) {}

 private:
  std::lock_guard<std::recursive_mutex> m_lock;
};

// The request carries at least nBytes of payload.
inline bool Cmd_Has(const PciCmd* pItem, std::size_t nBytes) { return pItem->Head.DataLen >= nBytes; }

// Copies the field at nOffset out of the payload; false (and *pValue
// untouched) when it does not lie wholly inside DataLen.
template <typename T>
bool Cmd_Get(const PciCmd* pItem, std::size_t nOffset, T* pValue) {
  if (!Cmd_Has(pItem, nOffset + sizeof(T))) return false;
  std::memcpy(pValue, pItem->Payload + nOffset, sizeof(T));
  return true;
}

// The field at nOffset, or a zero value when it does not lie inside DataLen.
template <typename T>
T Cmd_Field(const PciCmd* pItem, std::size_t nOffset) {
  T value{};
  Cmd_Get(pItem, nOffset, &value);
  return value;
}

// Writes a field into the payload (never beyond its 492 bytes).
template <typename T>
void Cmd_Put(PciCmd* pItem, std::size_t nOffset, const T& value) {
  if (nOffset + sizeof(T) <= PCICMD_PAYLOAD_SIZE) std::memcpy(pItem->Payload + nOffset, &value, sizeof(T));
}

// Writes an answer field and extends DataLen to cover it, so the answer
// carries the field even when the request was shorter.
template <typename T>
void Cmd_PutAnswer(PciCmd* pItem, std::size_t nOffset, const T& value) {
  if (nOffset + sizeof(T) > PCICMD_PAYLOAD_SIZE) return;
  std::memcpy(pItem->Payload + nOffset, &value, sizeof(T));
  if (pItem->Head.DataLen < nOffset + sizeof(T)) pItem->Head.DataLen = static_cast<std::uint16_t>(nOffset + sizeof(T));
}

inline void Cmd_Finish(PciCmd* pItem, bool bPassed, std::int32_t nCode) { DspCmd_SetResult(pItem, true, bPassed, nCode); }

// A finite double or float; NaN and the infinities never reach the engine.
inline bool Cmd_IsFinite(double x) { return std::isfinite(x); }

// The axis test of the axis commands: FW_OK for an axis below 64 that the
// axis map placed on a drive, else ERR_AXIS_NOT_MAPPED.
std::int32_t Cmd_CheckAxis(std::uint16_t nAxis);

// The busy check of the configuration commands that must not change a moving
// axis: ERR_AXIS_BUSY when the drive is on and the axis (or, for a following
// slave, its master) is in motion; FW_OK otherwise. Call with the
// application lock held.
std::int32_t Cmd_CheckAxisIdle(std::uint16_t nAxis);

// Reads the axis number (uint8 or uint16 at +0) and tests it. False when the
// item was refused (short payload: ERR_INVALID_ARG; axis test: its code).
bool Cmd_TakeAxis8(PciCmd* pItem, std::uint16_t* pnAxis);
bool Cmd_TakeAxis16(PciCmd* pItem, std::uint16_t* pnAxis);
