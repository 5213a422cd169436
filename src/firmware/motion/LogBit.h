// Single bits of the emulated process images, addressed by a LogBitAddr: the
// byte offset in bits 0-13, the area in bits 14-15 and the bit number in bits
// 16-31 (0xFFFF: no input configured).
//
// Threads: read and written in the 1 ms motion tick under the application
// lock, and by commands on the MainTaskThread under the same lock.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t LOGBIT_BYTE_MASK = 0x3FFFu;
inline constexpr std::uint32_t LOGBIT_AREA_MASK = 0xC000u;
inline constexpr int LOGBIT_AREA_SHIFT = 14;
inline constexpr int LOGBIT_BIT_SHIFT = 16;
inline constexpr std::uint32_t LOGBIT_NO_BIT = 0xFFFFu;

inline std::uint32_t LogBit_Area(std::uint32_t nAddr) { return (nAddr & LOGBIT_AREA_MASK) >> LOGBIT_AREA_SHIFT; }

// The input-image bit (0 for an address outside the image or without a bit),
// negated when bInvert: an inverted unconfigured input reads 1.
std::uint8_t GetInputBit(std::uint32_t nAddr, bool bInvert);
// Sets or clears the output-image bit; nothing outside the image.
void SetOutputBit(std::uint32_t nAddr, bool bValue);
// The output-image bit; 0 outside the image.
std::uint8_t GetOutputBit(std::uint32_t nAddr);
