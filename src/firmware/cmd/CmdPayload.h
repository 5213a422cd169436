// Small helpers of the command handlers: little-endian fields of a command's
// payload read and written in place, the length checks, and the answer.
//
// Every payload offset is relative to PciCmd::Payload (item offset 48). A
// field is read only when the request carried it (HasPayload); an answer
// field written beyond the request's own data extends DataLen to cover it,
// so the client always gets back the fields the command answers.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "firmware/cmd/DspCmd.h"

static_assert(std::endian::native == std::endian::little, "payloads are read in place as little-endian");

namespace cmdpl {

inline bool HasPayload(const PciCmd* pItem, std::size_t nBytes) { return pItem->Head.DataLen >= nBytes; }

template <typename T>
T Get(const PciCmd* pItem, std::size_t nOffset) {
  static_assert(sizeof(T) <= PCICMD_PAYLOAD_SIZE);
  T value{};
  if (nOffset + sizeof(T) <= PCICMD_PAYLOAD_SIZE) std::memcpy(&value, pItem->Payload + nOffset, sizeof(T));
  return value;
}

template <typename T>
void Put(PciCmd* pItem, std::size_t nOffset, T value) {
  if (nOffset + sizeof(T) > PCICMD_PAYLOAD_SIZE) return;
  std::memcpy(pItem->Payload + nOffset, &value, sizeof(T));
  if (pItem->Head.DataLen < nOffset + sizeof(T)) pItem->Head.DataLen = static_cast<std::uint16_t>(nOffset + sizeof(T));
}

// Finishes the item with the code (CMDF_PASSED when bPassed).
inline void Answer(PciCmd* pItem, bool bPassed, std::int32_t nCode) { DspCmd_SetResult(pItem, true, bPassed, nCode); }

}  // namespace cmdpl
