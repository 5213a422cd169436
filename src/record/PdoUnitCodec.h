// The offsets of process-data units as the client configures them.
//
// Output-unit offsets are image offsets. Input-unit and input-area offsets are
// stored as 10000 plus the image offset; the emulation and the user interface
// decode them with the same functions.
#pragma once

#include <cstdint>

// Input unit and area offsets are stored as 10000 + image offset.
inline constexpr std::uint16_t IN_OFFSET_BIAS = 10000;

// Conversions (16-bit).
constexpr std::uint16_t Pdo_OutUnitOffsetToImage(std::uint16_t n) { return n; }
constexpr std::uint16_t Pdo_OutImageOffsetToUnit(std::uint16_t n) { return n; }
constexpr std::uint16_t Pdo_InUnitOffsetDecode(std::uint16_t n) {
  return n >= IN_OFFSET_BIAS ? static_cast<std::uint16_t>(n - IN_OFFSET_BIAS) : 0;
}
constexpr std::uint16_t Pdo_InUnitOffsetEncode(std::uint16_t n) {
  return static_cast<std::uint16_t>(n + IN_OFFSET_BIAS);
}
