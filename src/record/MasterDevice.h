// The record room (record/). It holds the contract between the daemon core,
// the firmware emulation, the window and the client library: the device
// records, the client shared-memory block, the device-command header, the
// process-data unit offsets, the digital-input latch lists that live in the
// records, and the run mode. It includes only common/ and platform/.
//
// Device records: one TMasterDevice per device id 0..7.
//
// A record holds everything the daemon knows about one standalone master
// device: the bound device id, the device-state image the client library sees
// (TDspImage, two halves selected by DspIdx), the output and input process
// images, the status and statistics blocks of its datagrams, the single-bit
// request block and the digital-input latch lists. In SIMULATION device 0 is
// the emulated device.
//
// TDspImage is an external format: the first 354,740 bytes of each device block
// of the client shared memory (ClientShm.h) are a copy of it, region by region,
// as the ownership table kDspRegions below says. Every offset is pinned by a
// static_assert.
//
// Guarding: the copies between a record and its shared-memory block are
// serialised by the shared-memory mutex (ClientShm.h), and so is every daemon
// write into a region that the copy reads or writes (the mirroring, the
// emulation's process-image exchange, the input datagrams). Single words that
// several threads touch without that mutex (DevId, the counters, the flags
// word, SlaveCount and the fields the window shows) are read and written as
// one atomic step (DspFlags_*, DspSlaveCount_* and Record_Load below).
//
// Construction order: the eight records are built explicitly by
// MasterDevices_Construct() (main() calls it after the diagnostics objects and
// before the application object; tests call it in their fixture) and destroyed
// by MasterDevices_Destroy() after the application's shut-down.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "record/DiLatchList.h"

// ---------------------------------------------------------------------------
// Limits
constexpr int MAX_MASTER_DEVICES = 8;   // device ids 0..7
constexpr int DSP_HALF_COUNT = 2;       // DspIdx 0 and 1
constexpr int DSP_MAX_SLAVES = 1000;    // slave status entries in a TDspImage
constexpr int DSP_MAX_AXES = 64;
constexpr int DSP_MAX_GROUPS = 32;
constexpr int DSP_MAX_PDO_UNITS = 16;   // input and output unit tables
constexpr int DSP_AUX_ENTRIES = 256;    // entries of each auxiliary table
constexpr int DSP_CLIENT_ENTRIES = 16;  // 84-byte client entries
constexpr int PDO_IMAGE_SIZE = 2048;    // output and input process images
constexpr int SLAVE_UNIT_WORDS = 8;     // unit words 3..10 of a slave entry
constexpr int OUT_PDO_DESC_ENTRIES = 8;

constexpr std::uint16_t DSP_MODEL_MARKER = 0x7C36;  // 31798

// Error code of a missing device image (GetDspImage).
constexpr int ERR_NO_DSP_IMAGE = -70;

// ---------------------------------------------------------------------------
// Flags word of TDspImage (offset 61256). Owner of each bit: see kFlagBitOwners.
constexpr std::uint32_t DSPF_LINK_MASK = 0x00000003u;   // bits 0-1 link state (daemon)
constexpr std::uint32_t DSPF_LINK_UP = 0x00000001u;     // link value 1
constexpr std::uint32_t DSPF_BIT2 = 0x00000004u;        // daemon, never set
constexpr std::uint32_t DSPF_ACTIVE = 0x00000008u;      // bit 3 (daemon)
constexpr std::uint32_t DSPF_CLIENT_BIT4 = 0x00000010u; // bit 4 (client)
constexpr std::uint32_t DSPF_LOST = 0x00000020u;        // bit 5 (daemon to client, once)
constexpr std::uint32_t DSPF_CLIENT_BIT6 = 0x00000040u; // bit 6 (client), cleared by the constructor
constexpr std::uint32_t DSPF_REFRESH_AL = 0x00000080u;  // bit 7 (daemon)
constexpr std::uint32_t DSPF_CLIENT_BIT8 = 0x00000100u; // bit 8 (client)
constexpr std::uint32_t DSPF_CLIENT_BIT9 = 0x00000200u; // bit 9 (client), preset by the constructor
constexpr std::uint32_t DSPF_MEMLOG_RECREATE = 0x00000400u;  // bit 10 (not copied): memory-log re-create signal
constexpr std::uint32_t DSPF_ATTACHED = 0x00004000u;    // bit 14 (daemon): shared memory attached

// The ownership of the 32 flag bits, as SyncSharedMemory merges them.
constexpr std::uint32_t DSPF_DAEMON_MASK = 0xFFFFC08Fu;  // bits 0-3, 7, 14-31: record to block
constexpr std::uint32_t DSPF_CLIENT_MASK = 0x00000350u;  // bits 4, 6, 8, 9: block to record
constexpr std::uint32_t DSPF_HANDOVER_MASK = DSPF_LOST;  // bit 5: handed to the client once
constexpr std::uint32_t DSPF_UNCOPIED_MASK = 0x00003C00u;  // bits 10-13: never copied
static_assert((DSPF_DAEMON_MASK | DSPF_CLIENT_MASK | DSPF_HANDOVER_MASK | DSPF_UNCOPIED_MASK) == 0xFFFFFFFFu);
static_assert((DSPF_DAEMON_MASK & DSPF_CLIENT_MASK) == 0 && (DSPF_DAEMON_MASK & DSPF_UNCOPIED_MASK) == 0 &&
              (DSPF_CLIENT_MASK & DSPF_UNCOPIED_MASK) == 0 &&
              ((DSPF_DAEMON_MASK | DSPF_CLIENT_MASK | DSPF_UNCOPIED_MASK) & DSPF_HANDOVER_MASK) == 0);

// ---------------------------------------------------------------------------
// Slave status entry, word 0 (the status word)
constexpr std::uint32_t SLVS_KIND_MASK = 0x00000007u;      // bits 0-2 slave kind (daemon)
constexpr std::uint32_t SLVS_AL_MASK = 0x00000FF0u;        // bits 4-11 AL status byte (daemon)
constexpr int SLVS_AL_SHIFT = 4;
constexpr std::uint32_t SLVS_AL_FELL_TO_0 = 0x00001000u;   // bit 12, written into both sides by the poll
constexpr std::uint32_t SLVS_REACHED_OP = 0x00002000u;     // bit 13, likewise
constexpr std::uint32_t SLVS_CLIENT_MASK = 0x0000C000u;    // bits 14-15 (client)
constexpr std::uint32_t SLVS_STATION_MASK = 0xFFFF0000u;   // bits 16-31 station address (daemon)
constexpr int SLVS_STATION_SHIFT = 16;
// The merge masks of the status word.
constexpr std::uint32_t SLVS_DAEMON_MASK = SLVS_KIND_MASK | SLVS_AL_MASK | SLVS_STATION_MASK;  // record to block
constexpr std::uint32_t SLVS_UNCOPIED_MASK = 0x00003008u;  // bits 3, 12, 13
static_assert((SLVS_DAEMON_MASK | SLVS_CLIENT_MASK | SLVS_UNCOPIED_MASK) == 0xFFFFFFFFu);
static_assert((SLVS_DAEMON_MASK & SLVS_CLIENT_MASK) == 0 && (SLVS_DAEMON_MASK & SLVS_UNCOPIED_MASK) == 0 &&
              (SLVS_CLIENT_MASK & SLVS_UNCOPIED_MASK) == 0);

// Slave unit words (words 3..10), client-owned except bit 31.
constexpr std::uint32_t SLVU_OFFSET_MASK = 0x00003FFFu;  // bits 0-13 byte offset in the image
constexpr std::uint32_t SLVU_SIZE_MASK = 0x0FFFC000u;    // bits 14-27 size in bytes
constexpr int SLVU_SIZE_SHIFT = 14;
constexpr std::uint32_t SLVU_DIR_MASK = 0x30000000u;     // bits 28-29 direction
constexpr int SLVU_DIR_SHIFT = 28;
constexpr std::uint32_t SLVU_DIR_OUT = 2;
constexpr std::uint32_t SLVU_VALID = 0x40000000u;        // bit 30
constexpr std::uint32_t SLVU_CLIENT_MASK = 0x7FFFFFFFu;  // bits 0-30: block to record; bit 31 stays

// Axis entry status word.
constexpr std::uint32_t AXS_ENABLED = 0x00000001u;
constexpr std::uint32_t AXS_BUSY = 0x00000002u;
constexpr std::uint32_t AXS_STAMP_MASK = 0x00FFFF00u;    // bits 8-23
constexpr int AXS_STAMP_SHIFT = 8;
constexpr std::uint32_t AXS_PRESET_MASK = 0x1F000000u;   // bits 24-28, set by the constructor

// ---------------------------------------------------------------------------
// Records of the TDspImage

// A process-data unit descriptor (the emulation's configuration uses the same
// record). Input-unit offsets carry 10000 plus the image offset.
struct TPdoUnit {
  std::uint8_t Type;        // 4 = PDO_UNIT_MOTION, any other: plain unit
  std::uint8_t aReserved[3];
  std::uint16_t Offset;
  std::uint16_t Size;
};
static_assert(sizeof(TPdoUnit) == 8);
static_assert(offsetof(TPdoUnit, Type) == 0 && offsetof(TPdoUnit, Offset) == 4 && offsetof(TPdoUnit, Size) == 6);

// One slave's status entry: eleven words.
struct TSlaveStatusEntry {
  std::uint32_t nStatus;                       // word 0, see SLVS_*
  std::uint32_t nClientWord1;                  // word 1 (client)
  std::uint32_t nNameWord;                     // word 2 (client): the slave's name word
  std::uint32_t aUnitWords[SLAVE_UNIT_WORDS];  // words 3..10, see SLVU_*
};
static_assert(sizeof(TSlaveStatusEntry) == 44);
static_assert(offsetof(TSlaveStatusEntry, nClientWord1) == 4 && offsetof(TSlaveStatusEntry, nNameWord) == 8 &&
              offsetof(TSlaveStatusEntry, aUnitWords) == 12);

// One axis entry (the table is client-owned).
struct TDspAxisEntry {
  std::uint32_t nStatus;           // see AXS_*
  std::uint16_t nInStatusOffset;   // byte offset of the axis's status record in the input image
  std::uint8_t aClient[18];        // +6..+23, not read by the daemon
};
static_assert(sizeof(TDspAxisEntry) == 24);
static_assert(offsetof(TDspAxisEntry, nInStatusOffset) == 4 && offsetof(TDspAxisEntry, aClient) == 6);

// One interpolation-group entry.
struct TDspGroupEntry {
  std::uint8_t nDefined;      // 1 when defined
  std::uint8_t nAxisCount;
  std::uint8_t aReserved[2];
  std::uint8_t aAxes[32];
};
static_assert(sizeof(TDspGroupEntry) == 36);
static_assert(offsetof(TDspGroupEntry, nAxisCount) == 1 && offsetof(TDspGroupEntry, aAxes) == 4);

// One 84-byte client entry; the daemon presets the uint32 at +4.
struct TDspClientEntry {
  std::uint32_t nClient0;
  std::uint32_t nPreset;      // 50000 for entries 0-7, 100000 for entries 8-15
  std::uint8_t aClient[76];
};
static_assert(sizeof(TDspClientEntry) == 84);
static_assert(offsetof(TDspClientEntry, nPreset) == 4);

constexpr std::uint32_t DSP_CLIENT_PRESET_LOW = 50000;    // entries 0..7
constexpr std::uint32_t DSP_CLIENT_PRESET_HIGH = 100000;  // entries 8..15

// The device-state image, 354,740 bytes. Owners: see kDspRegions.
struct TDspImage {
  std::uint32_t CycleTimeUs;                          //      0 daemon
  std::uint16_t CmdIdx;                               //      4 daemon
  std::uint16_t AxisStamp;                            //      6 daemon
  std::uint16_t SlaveCount;                           //      8 daemon (client data: at most 1000 is used)
  std::uint8_t InUnitCount;                           //     10 daemon
  std::uint8_t OutUnitCount;                          //     11 daemon
  std::uint16_t AuxTableSize[4];                      //     12 daemon
  std::uint8_t aReserved20[2004];                     //     20 daemon (zero)
  TPdoUnit aInUnits[DSP_MAX_PDO_UNITS];               //   2024 daemon
  TPdoUnit aOutUnits[DSP_MAX_PDO_UNITS];              //   2152 daemon
  TSlaveStatusEntry aSlaves[DSP_MAX_SLAVES];          //   2280 per field
  std::uint8_t aAuxTable0[DSP_AUX_ENTRIES][8];        //  46280 daemon
  std::uint8_t aAuxTable1[DSP_AUX_ENTRIES][8];        //  48328 daemon
  std::uint8_t aAuxTable2[DSP_AUX_ENTRIES][16];       //  50376 daemon
  std::uint8_t aAuxTable3[DSP_AUX_ENTRIES][16];       //  54472 daemon
  TDspAxisEntry aAxes[DSP_MAX_AXES];                  //  58568 client
  TDspGroupEntry aGroups[DSP_MAX_GROUPS];             //  60104 daemon
  std::uint32_t nFlags;                               //  61256 per bit (DSPF_*)
  std::uint16_t nInImageSize;                         //  61260 daemon (2048)
  std::uint16_t nOutImageSize;                        //  61262 daemon (2048)
  TDspClientEntry aClientEntries[DSP_CLIENT_ENTRIES]; //  61264 client
  std::uint16_t aSlaveRxErrors[DSP_MAX_SLAVES];       //  62608 client
  std::uint8_t aReserved64608[36000];                 //  64608 not copied
  std::uint16_t nClientWord;                          // 100608 client
  std::uint8_t aClientValue1[4];                      // 100610 client (a uint32, unaligned)
  std::uint8_t aClientValue2[4];                      // 100614 client (a uint32, unaligned)
  std::uint8_t nClientByte;                           // 100618 client
  std::uint8_t nReserved100619;                       // 100619 not copied
  std::uint8_t aClientBlock100620[128];               // 100620 client
  std::uint16_t nModelMarker;                         // 100748 daemon (0x7C36)
  std::uint8_t aReserved100750[5362];                 // 100750 not copied
  std::uint8_t aClientBlock106112[248628];            // 106112 client
};

constexpr std::size_t DSP_IMAGE_SIZE = 354740;
static_assert(sizeof(TDspImage) == DSP_IMAGE_SIZE);
static_assert(offsetof(TDspImage, CycleTimeUs) == 0);
static_assert(offsetof(TDspImage, CmdIdx) == 4);
static_assert(offsetof(TDspImage, AxisStamp) == 6);
static_assert(offsetof(TDspImage, SlaveCount) == 8);
static_assert(offsetof(TDspImage, InUnitCount) == 10);
static_assert(offsetof(TDspImage, OutUnitCount) == 11);
static_assert(offsetof(TDspImage, AuxTableSize) == 12);
static_assert(offsetof(TDspImage, aReserved20) == 20);
static_assert(offsetof(TDspImage, aInUnits) == 2024);
static_assert(offsetof(TDspImage, aOutUnits) == 2152);
static_assert(offsetof(TDspImage, aSlaves) == 2280);
static_assert(offsetof(TDspImage, aAuxTable0) == 46280);
static_assert(offsetof(TDspImage, aAuxTable1) == 48328);
static_assert(offsetof(TDspImage, aAuxTable2) == 50376);
static_assert(offsetof(TDspImage, aAuxTable3) == 54472);
static_assert(offsetof(TDspImage, aAxes) == 58568);
static_assert(offsetof(TDspImage, aGroups) == 60104);
static_assert(offsetof(TDspImage, nFlags) == 61256);
static_assert(offsetof(TDspImage, nInImageSize) == 61260);
static_assert(offsetof(TDspImage, nOutImageSize) == 61262);
static_assert(offsetof(TDspImage, aClientEntries) == 61264);
static_assert(offsetof(TDspImage, aSlaveRxErrors) == 62608);
static_assert(offsetof(TDspImage, aReserved64608) == 64608);
static_assert(offsetof(TDspImage, nClientWord) == 100608);
static_assert(offsetof(TDspImage, aClientValue1) == 100610);
static_assert(offsetof(TDspImage, aClientValue2) == 100614);
static_assert(offsetof(TDspImage, nClientByte) == 100618);
static_assert(offsetof(TDspImage, nReserved100619) == 100619);
static_assert(offsetof(TDspImage, aClientBlock100620) == 100620);
static_assert(offsetof(TDspImage, nModelMarker) == 100748);
static_assert(offsetof(TDspImage, aReserved100750) == 100750);
static_assert(offsetof(TDspImage, aClientBlock106112) == 106112);

// ---------------------------------------------------------------------------
// The one table of region ownership. SyncSharedMemory follows it: Daemon
// regions go from the record into the block, Client regions from the block into
// the record, NotCopied regions are never copied after the start-up copy, and
// the two PerField regions (the slave table and the flags word) are merged word
// by word with the SLVS_*/SLVU_* and DSPF_* masks above.
enum class TRegionOwner : std::uint8_t { Daemon, Client, PerField, NotCopied };

struct TDspRegion {
  std::uint32_t nOffset;
  std::uint32_t nSize;
  TRegionOwner owner;
  const char* szName;
};

inline constexpr TDspRegion kDspRegions[] = {
    {0, 20, TRegionOwner::Daemon, "configuration words"},
    {20, 2004, TRegionOwner::Daemon, "reserved (zero)"},
    {2024, 128, TRegionOwner::Daemon, "input units"},
    {2152, 128, TRegionOwner::Daemon, "output units"},
    {2280, 44000, TRegionOwner::PerField, "slave status entries"},
    {46280, 2048, TRegionOwner::Daemon, "auxiliary table 0"},
    {48328, 2048, TRegionOwner::Daemon, "auxiliary table 1"},
    {50376, 4096, TRegionOwner::Daemon, "auxiliary table 2"},
    {54472, 4096, TRegionOwner::Daemon, "auxiliary table 3"},
    {58568, 1536, TRegionOwner::Client, "axis table"},
    {60104, 1152, TRegionOwner::Daemon, "interpolation groups"},
    {61256, 4, TRegionOwner::PerField, "flags word"},
    {61260, 4, TRegionOwner::Daemon, "image sizes"},
    {61264, 1344, TRegionOwner::Client, "client entries"},
    {62608, 2000, TRegionOwner::Client, "slave receive-error counters"},
    {64608, 36000, TRegionOwner::NotCopied, "reserved"},
    {100608, 2, TRegionOwner::Client, "client word"},
    {100610, 4, TRegionOwner::Client, "client value"},
    {100614, 4, TRegionOwner::Client, "client value"},
    {100618, 1, TRegionOwner::Client, "client byte"},
    {100619, 1, TRegionOwner::NotCopied, "reserved"},
    {100620, 128, TRegionOwner::Client, "client block"},
    {100748, 2, TRegionOwner::Daemon, "model marker"},
    {100750, 5362, TRegionOwner::NotCopied, "reserved"},
    {106112, 248628, TRegionOwner::Client, "client block"},
};

// The table covers the image exactly, region after region, without a gap.
constexpr bool DspRegionsTileImage() {
  std::uint32_t nEnd = 0;
  for (const TDspRegion& r : kDspRegions) {
    if (r.nOffset != nEnd || r.nSize == 0) return false;
    nEnd = r.nOffset + r.nSize;
  }
  return nEnd == DSP_IMAGE_SIZE;
}
static_assert(DspRegionsTileImage());

// Flag-bit owners, one entry per bit, for readers and tests.
inline constexpr TRegionOwner kFlagBitOwners[32] = {
    TRegionOwner::Daemon,    TRegionOwner::Daemon,    TRegionOwner::Daemon,    TRegionOwner::Daemon,     // 0-3
    TRegionOwner::Client,    TRegionOwner::PerField,  TRegionOwner::Client,    TRegionOwner::Daemon,     // 4-7 (5: lost hand-over)
    TRegionOwner::Client,    TRegionOwner::Client,    TRegionOwner::NotCopied, TRegionOwner::NotCopied,  // 8-11
    TRegionOwner::NotCopied, TRegionOwner::NotCopied, TRegionOwner::Daemon,    TRegionOwner::Daemon,     // 12-15
    TRegionOwner::Daemon,    TRegionOwner::Daemon,    TRegionOwner::Daemon,    TRegionOwner::Daemon,     // 16-19
    TRegionOwner::Daemon,    TRegionOwner::Daemon,    TRegionOwner::Daemon,    TRegionOwner::Daemon,     // 20-23
    TRegionOwner::Daemon,    TRegionOwner::Daemon,    TRegionOwner::Daemon,    TRegionOwner::Daemon,     // 24-27
    TRegionOwner::Daemon,    TRegionOwner::Daemon,    TRegionOwner::Daemon,    TRegionOwner::Daemon,     // 28-31
};

constexpr bool FlagOwnersMatchMasks() {
  for (int i = 0; i < 32; ++i) {
    const std::uint32_t bit = 1u << i;
    const TRegionOwner want = (DSPF_DAEMON_MASK & bit)   ? TRegionOwner::Daemon
                              : (DSPF_CLIENT_MASK & bit) ? TRegionOwner::Client
                              : (DSPF_UNCOPIED_MASK & bit) ? TRegionOwner::NotCopied
                                                           : TRegionOwner::PerField;
    if (kFlagBitOwners[i] != want) return false;
  }
  return true;
}
static_assert(FlagOwnersMatchMasks());

// ---------------------------------------------------------------------------
// Blocks that the device sends in its input datagrams; stored and forwarded
// unchanged. Fields are read by byte offset (little-endian).
struct TMasterStatusImage {
  std::uint8_t aData[1108];
  std::uint16_t U16At(std::size_t nOffset) const;  // 0 when out of range
  std::uint32_t U32At(std::size_t nOffset) const;
};
static_assert(sizeof(TMasterStatusImage) == 1108);
constexpr std::size_t MSTAT_SLAVE_COUNT_OFFSET = 50;  // uint16: the device's slave count

struct TMasterStatsImage {
  std::uint8_t aData[1840];
  std::uint16_t U16At(std::size_t nOffset) const;
  std::uint32_t U32At(std::size_t nOffset) const;
};
static_assert(sizeof(TMasterStatsImage) == 1840);

// The single-output-bit request exchanged with the device and the client.
struct TIoRequestBlock {
  std::uint8_t nRequest;      // 1 = set or clear one bit of the client's output image
  std::uint8_t nAck;          // written by the client
  std::uint8_t aReserved[2];  // not copied
  std::uint32_t nBitAddr;     // bits 0-13 byte offset, bits 16-31 bit number
  std::uint32_t nValue;       // non-zero sets the bit, 0 clears it
};
static_assert(sizeof(TIoRequestBlock) == 12);
static_assert(offsetof(TIoRequestBlock, nAck) == 1 && offsetof(TIoRequestBlock, nBitAddr) == 4 &&
              offsetof(TIoRequestBlock, nValue) == 8);
constexpr std::uint32_t IOREQ_BYTE_MASK = 0x00003FFFu;
constexpr int IOREQ_BIT_SHIFT = 16;

// Applies a single-bit request to a 2048-byte output image: the byte at bits
// 0-13 of the bit address, the bit number at bits 16-31 taken modulo 32 (8 to
// 31 leave the byte unchanged). A byte offset outside the image is ignored.
void ApplyIoBitRequest(std::uint8_t* pOutImage, std::uint32_t nBitAddr, std::uint32_t nValue);

// ---------------------------------------------------------------------------
// Per-slave output initialisation (in-memory; the mirroring module fills it).
struct TOutPdoInitEntry {
  std::uint8_t nUnit;        // 0..7, the unit word it came from
  std::uint8_t nInitMode;    // 0 none, 1 zeros, 2 user value
  std::uint16_t nSize;       // bytes
  std::uint8_t* pUserValue;  // heap, nSize bytes, or null
};
struct TOutPdoDescriptor {
  std::uint8_t nUnitCount;
  TOutPdoInitEntry aEntries[OUT_PDO_DESC_ENTRIES];
};
static_assert(sizeof(void*) != 8 || (sizeof(TOutPdoInitEntry) == 16 && offsetof(TOutPdoInitEntry, pUserValue) == 8));
static_assert(sizeof(void*) != 8 || (sizeof(TOutPdoDescriptor) == 136 && offsetof(TOutPdoDescriptor, aEntries) == 8));

// Frees a table and every user-value buffer in it.
void FreeOutPdoDescriptors(TOutPdoDescriptor* pTable, std::uint32_t nCount);

// Guards the output-initialisation tables of all records (apOutPdoDesc,
// anOutPdoCount and the entries with their user values).
extern std::recursive_mutex g_outPdoDescLock;

// ---------------------------------------------------------------------------
// The device record.
struct TMasterDevice {
  TMasterDevice();   // the presets below
  ~TMasterDevice();  // removes every latch entry, frees the initialisation tables
  TMasterDevice(const TMasterDevice&) = delete;
  TMasterDevice& operator=(const TMasterDevice&) = delete;

  std::atomic<std::int32_t> DevId;              // -1 when no device answers to this record
  std::atomic<std::uint32_t> nDisconnectCount;  // raised each time the heartbeat loses the device
  std::atomic<std::int32_t> nControlMode;       // 0
  alignas(8) TDspImage aDspImage[DSP_HALF_COUNT];
  std::atomic<std::uint32_t> anOutLength[DSP_HALF_COUNT];  // length L of the last output stream
  std::atomic<std::uint32_t> anInLength[DSP_HALF_COUNT];   // "Cfg. InPDO Size"
  alignas(8) std::uint8_t aOutImage[DSP_HALF_COUNT][PDO_IMAGE_SIZE];  // client-owned (from the shared memory)
  alignas(8) std::uint8_t aInImage[DSP_HALF_COUNT][PDO_IMAGE_SIZE];   // from datagrams or the emulation
  TOutPdoDescriptor* apOutPdoDesc[DSP_HALF_COUNT];  // heap, one per slave, or null
  std::uint32_t anOutPdoCount[DSP_HALF_COUNT];
  TMasterStatusImage StatusImage;
  TMasterStatsImage StatsImage;
  TIoRequestBlock IoRequest;
  std::atomic<std::uint32_t> anHeartbeatUs[DSP_HALF_COUNT];  // round trip of the last heartbeat
  std::atomic<std::uint32_t> anDatagramRate[DSP_HALF_COUNT]; // input datagrams of the last window
  TDiLatchList aLatchList[DSP_HALF_COUNT];                    // bound to their halves (DiLatchList.h)
};

// ---------------------------------------------------------------------------
// The records and the fixed indexes.
extern TMasterDevice (&g_masterDevices)[MAX_MASTER_DEVICES];
constexpr int g_curDspIdx = 0;  // the half every path without a request uses
constexpr int g_simDevIdx = 0;  // the emulated device

// Builds the eight records in array order (no-op when built). Not thread-safe:
// called once before any thread of the daemon starts.
void MasterDevices_Construct();
// Destroys them in reverse order (no-op when not built, and while the
// application object still exists: a thread of it that ran on past the
// shut-down may still use them).
void MasterDevices_Destroy();
bool MasterDevices_IsConstructed();

// For both halves: clears the latch list and frees the output-initialisation table.
void ResetMasterDevice(TMasterDevice* pDevice);
// Frees both halves' tables (count 0), under g_outPdoDescLock.
void FreeOutPdoTables(TMasterDevice* pDev);

// The owner of the daemon's threads says whether one of them may still use the
// records (a thread that outlived its end wait); MasterDevices_Destroy then
// keeps them. Without a check the records are destroyed.
void MasterDevices_SetInUseCheck(bool (*pfnInUse)());

// The device's TDspImage at g_curDspIdx, or null (error ERR_NO_DSP_IMAGE) for
// an id outside 0..7 or before the records are built. The error out is set to
// 0 on success.
TDspImage* GetDspImage(int nDevId, int* pnErr = nullptr);

// 0 <= id <= 7.
inline bool IsValidDevId(int nId) { return nId >= 0 && nId < MAX_MASTER_DEVICES; }
// DSPF_ACTIVE of the device's image at g_curDspIdx; false for an invalid id.
bool IsDeviceActive(int nId);
// Number of active ids 0..7.
int CountActiveDevices();

// The flags word, each access one atomic step.
std::uint32_t DspFlags_Load(const TDspImage& image);
void DspFlags_Set(TDspImage& image, std::uint32_t nBits);
void DspFlags_Clear(TDspImage& image, std::uint32_t nBits);
// Replaces the link bits with nLink (0 or 1).
void DspFlags_SetLink(TDspImage& image, std::uint32_t nLink);

// SlaveCount: written by the mirroring (library threads, under the
// shared-memory mutex) and read by the MainTaskThread's SIMULATION pass and
// the window without it, so every access is one atomic 16-bit step.
std::uint16_t DspSlaveCount_Load(const TDspImage& image);
void DspSlaveCount_Store(TDspImage& image, std::uint16_t nCount);

// One field of a record read or written as one relaxed atomic step: for the
// words that the window shows while the SharedMemoryThread copies them (slave
// words, unit counts, receive-error counters). Only the value itself is
// whole; nothing is ordered around it.
template <class T>
T Record_Load(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}
template <class T>
void Record_Store(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

// Replaces the bits of mask in a slave's status word with those of nBits, as
// one atomic step: the SharedMemoryThread merges the client's bits into the
// same word while the MainTaskThread writes the AL state.
void SlaveStatus_Update(TSlaveStatusEntry& slave, std::uint32_t nMask, std::uint32_t nBits);
