// Single bits of the emulated process images.
#include "firmware/motion/LogBit.h"

#include "firmware/ecat/PdoImage.h"

namespace {

// Splits a bit address into a byte offset and a bit number, then shifts that bit out of the input
// or output image or masks it into the output image. An address that does not fit reads as 0 and
// writes nothing.
constexpr std::uint32_t kBitsPerByte = 8;

// The byte offset and bit of an address inside the images, or false.
bool Locate(std::uint32_t nAddr, std::uint32_t* pByte, std::uint32_t* pBit) {
  *pByte = nAddr & LOGBIT_BYTE_MASK;
  *pBit = nAddr >> LOGBIT_BIT_SHIFT;
  // Bits 14-15 are already masked off. Example: 0x00030005 gives byte 5 and bit 3. The bit number
  // 0xFFFF of an unconfigured input is not below 8, so it fails here.
  return *pBit < kBitsPerByte && *pByte < EMU_PDO_IMAGE_SIZE;
}

}  // namespace

std::uint8_t GetInputBit(std::uint32_t nAddr, bool bInvert) {
  std::uint32_t nByte = 0;
  std::uint32_t nBit = 0;
  std::uint8_t v = 0;
  if (Locate(nAddr, &nByte, &nBit)) v = static_cast<std::uint8_t>((g_inPdoImage[nByte] >> nBit) & 1u);
  return bInvert ? static_cast<std::uint8_t>(v ^ 1u) : v;
}

void SetOutputBit(std::uint32_t nAddr, bool bValue) {
  std::uint32_t nByte = 0;
  std::uint32_t nBit = 0;
  if (!Locate(nAddr, &nByte, &nBit)) return;
  const auto nMask = static_cast<std::uint8_t>(1u << nBit);
  g_outPdoImage[nByte] = bValue ? static_cast<std::uint8_t>(g_outPdoImage[nByte] | nMask)
                                : static_cast<std::uint8_t>(g_outPdoImage[nByte] & ~nMask);
}

std::uint8_t GetOutputBit(std::uint32_t nAddr) {
  std::uint32_t nByte = 0;
  std::uint32_t nBit = 0;
  if (!Locate(nAddr, &nByte, &nBit)) return 0;
  return static_cast<std::uint8_t>((g_outPdoImage[nByte] >> nBit) & 1u);
}
