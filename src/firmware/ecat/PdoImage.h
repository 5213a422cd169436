// The emulated network's process images and their cyclic exchange with the
// device record.
//
// g_outPdoImage holds what the master sends to the slaves (controlwords,
// targets), g_inPdoImage what the slaves return. Both are 2048 bytes, zero at
// process start and never cleared; the emulated slaves produce no inputs, so
// the input image stays zero unless Pdo_WriteInImage writes into it.
//
// Once per emulated cycle, on the 1 ms timer thread:
//   PdoImage_CopyOutFromDevice  copies the plain output units from the device
//                               output image (device 0, DspIdx 0) into g_outPdoImage;
//   (motion tick under the application lock)
//   PdoImage_StageMotionRecords at the tick's end, still under the application
//                               lock: refreshes every active axis's actual
//                               position and builds the motion block's header
//                               bits and one status record per active axis;
//   PdoImage_PublishInToDevice  copies the plain input units back into the
//                               device input image and writes the motion block
//                               as last staged: a 4-byte header and the records.
// The publish step runs outside the application lock, so it reads no axis or
// drive record itself. All three hold g_netCfgLock (EcatNet.h) while they
// read the unit tables, so a configuration command never replaces a table
// under them. Copies that would leave a 2048-byte image are not made; each
// such case is logged once per configuration change.
//
// The images themselves carry no lock: the drive layer writes and reads them
// from the timer thread and from command threads, byte by byte as a device's
// process image is.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "record/MasterDevice.h"
#include "record/PdoUnitCodec.h"

inline constexpr std::uint16_t EMU_PDO_IMAGE_SIZE = 2048;
static_assert(EMU_PDO_IMAGE_SIZE == PDO_IMAGE_SIZE, "the device record's images have the same size");


extern std::uint8_t g_outPdoImage[EMU_PDO_IMAGE_SIZE];
extern std::uint8_t g_inPdoImage[EMU_PDO_IMAGE_SIZE];

// Header of the motion block: bit 0 hardware emergency-stop state, bit 1
// software emergency stop active, all other bits zero while the records of
// all active axes fit the 2048-byte image. When they do not, the records are
// written back to back only while they fit (a record is never cut, and none
// after a left-out one is written, so the records present belong to the
// leading part of the active-axis list); the header then says so with
// MOTIN_RECORDS_CUT and gives the number of records present in bits 16-23.
struct TMotInPDOHeader {
  std::uint32_t nBits;
};
static_assert(sizeof(TMotInPDOHeader) == 4);
inline constexpr std::uint32_t MOTIN_HEMG_STATE = 0x1;
inline constexpr std::uint32_t MOTIN_SEMG_ACTIVE = 0x2;
inline constexpr std::uint32_t MOTIN_RECORDS_CUT = 0x8000u;
inline constexpr std::uint32_t MOTIN_RECORD_COUNT_MASK = 0x00FF0000u;
inline constexpr int MOTIN_RECORD_COUNT_SHIFT = 16;

// Room for the largest status record.
inline constexpr std::size_t AXIS_PDODAT_BUFFER = 64;

// ---- Image access ------------------------------------------------------------------

// Address of byte n of an image; null for n at or beyond 2048. The caller
// keeps the whole access inside the image.
std::uint8_t* Pdo_OutImageAddr(std::uint16_t n);
std::uint8_t* Pdo_InImageAddr(std::uint16_t n);

// Bounded copies: false, copying nothing, when offset + length > 2048;
// otherwise length bytes (none for 0) and true.
bool Pdo_WriteOutImage(std::uint16_t nOffset, std::uint16_t nLength, const void* pSrc);
bool Pdo_ReadOutImage(std::uint16_t nOffset, std::uint16_t nLength, void* pDst);
bool Pdo_WriteInImage(std::uint16_t nOffset, std::uint16_t nLength, const void* pSrc);
bool Pdo_ReadInImage(std::uint16_t nOffset, std::uint16_t nLength, void* pDst);

// ---- Unit-table queries (g_outUnits / g_inUnits) -------------------------------------

// Largest offset + size over the output units; 0 without units.
std::uint32_t Pdo_GetOutImageSize();
// Offset of the last motion-type output unit in table order; 0 when none.
std::uint16_t Pdo_GetMotionOutOffset();
// Sets the size of every motion-type output unit.
void Pdo_SetMotionOutSize(std::uint16_t nSize);
// Decoded offset + size of the last input unit in table order; 0 without units.
std::uint32_t Pdo_GetInImageEnd();
// The first motion-type input unit: stored offset, decoded offset, size; 0 when none.
std::uint16_t Pdo_GetMotionInOffsetRaw();
std::uint16_t Pdo_GetMotionInOffset();
std::uint16_t Pdo_GetMotionInSize();
// Sets the size of the first motion-type input unit, if any.
void Pdo_SetMotionInSize(std::uint16_t nSize);

// ---- Slave areas (g_slaves) -----------------------------------------------------------

// Stored ImageOffset of the slave's first valid output (input) area; -1 for a
// slave not below SlaveCount or without such an area.
std::int32_t Pdo_GetSlaveRxAreaOffset(std::uint16_t nSlave);
std::int32_t Pdo_GetSlaveTxAreaOffset(std::uint16_t nSlave);
// Image offsets of those areas: the low 16 bits converted (0xFFFF for no
// output area; the decoded 0xFFFF for no input area, which lies beyond the image).
std::uint16_t Pdo_GetSlaveRxImageOffset(std::uint16_t nSlave);
std::uint16_t Pdo_GetSlaveTxImageOffset(std::uint16_t nSlave);

// ---- Firmware tick ---------------------------------------------------------------------

std::uint32_t FwTick_Get();
std::uint32_t FwTick_Set(std::uint32_t t);
std::uint32_t FwTick_Add(std::uint32_t d);
// g_fwTick - stamp, wrap-around safe.
std::uint32_t FwTick_Elapsed(std::uint32_t nStamp);

// ---- The cyclic copies (1 ms timer thread) ---------------------------------------------

bool PdoImage_CopyOutFromDevice();
bool PdoImage_PublishInToDevice();
// Call with the application lock held (end of the motion tick).
void PdoImage_StageMotionRecords();
