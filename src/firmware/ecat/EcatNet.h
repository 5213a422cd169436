// The emulated network room (firmware/ecat). It holds the emulated EtherCAT
// network: system configuration, process-data units and the 2048-byte process
// images, slave records with their PDO mapping lists, the servo-axis table
// and axis map, access to the drives' CiA 402 objects, axis positions and
// status records, and the compensation tables and PID stage. It includes only
// record/, common/ and platform/; what it needs of the motion engine above it
// it asks through the hooks of EcatHooks.h.
//
// The emulated EtherCAT network: system configuration, process-data units,
// slave records and auxiliary tables, the start-up of the network with its
// default four drives, and the resizing of the slave array.
//
// The records below are the payloads of the network-configuration commands
// (NetCfgCmd.h); the client library sends them byte for byte and reads them
// back the same way, so their layouts are fixed (little-endian, pinned below).
//
// Ownership: g_outUnits, g_inUnits, g_slaves, g_auxTables and the PDO mapping
// set g_escdList (SlavePdoMap.h) are heap arrays of the configuration. Each
// always has exactly the number of entries its count in g_sysConfig says (an
// array for a count of 0 is absent). A new system configuration replaces all
// of them; ResizeSlaveArray replaces the slave array and the mapping set.
//
// Lock: g_netCfgLock guards the array pointers, the counts of g_sysConfig and
// the contents of the arrays. Every replacement and every store takes it; so
// do the 1 ms cycle's copies (PdoImage.h), the axis map build and every
// reader that may run while a client reconfigures. It is taken after the
// application lock when both are needed, and nobody takes the application
// lock while holding it. g_reconfiguring (FirmwareEmul.h) additionally keeps
// the 1 ms cycle from starting while a configuration is under way.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "firmware/ecat/EmulState.h"
#include "record/MasterDevice.h"  // TPdoUnit

// ---- Limits of a system configuration --------------------------------------
inline constexpr std::uint16_t NET_MAX_SLAVES = 1000;
inline constexpr std::uint8_t NET_MAX_UNITS = 16;
inline constexpr std::uint16_t NET_MAX_AUX_ENTRIES = 256;
inline constexpr int NET_AUX_TABLES = 4;
inline constexpr std::uint32_t NET_MIN_CYCLE_US = 100;
inline constexpr std::uint32_t NET_MAX_CYCLE_US = 100000;
inline constexpr std::uint32_t NET_DEFAULT_CYCLE_US = 1000;

// Entry sizes of the auxiliary tables 0..3.
inline constexpr std::size_t NET_AUX_ENTRY_SIZE[NET_AUX_TABLES] = {8, 8, 16, 16};

// TPdoUnit.Type of a unit that carries the firmware's motion data.
inline constexpr std::uint8_t PDO_UNIT_MOTION = 4;

// ---- Records ---------------------------------------------------------------

struct TSysConfig {
  std::uint32_t nReserved;         // stored and returned
  std::uint32_t CycleTimeUs;       // cycle period the motion code assumes, 100..100000
  std::uint8_t OutUnitCount;       // at most 16
  std::uint8_t InUnitCount;        // at most 16
  std::uint16_t SlaveCount;        // at most 1000
  std::uint16_t AuxTableSize[NET_AUX_TABLES];  // at most 256 each
  std::uint8_t aClientData[56];    // stored and returned
};
static_assert(sizeof(TSysConfig) == 76);
static_assert(offsetof(TSysConfig, CycleTimeUs) == 4 && offsetof(TSysConfig, OutUnitCount) == 8 &&
              offsetof(TSysConfig, InUnitCount) == 9 && offsetof(TSysConfig, SlaveCount) == 10 &&
              offsetof(TSysConfig, AuxTableSize) == 12 && offsetof(TSysConfig, aClientData) == 20);

struct TSmEntry {
  std::uint16_t StartAddr;  // ESC address
  std::uint16_t Length;
  std::uint8_t Control;     // sync-manager control byte
  std::uint8_t Enable;      // 1 = enabled
  std::uint8_t aReserved[2];
};
static_assert(sizeof(TSmEntry) == 8);
static_assert(offsetof(TSmEntry, Length) == 2 && offsetof(TSmEntry, Control) == 4 &&
              offsetof(TSmEntry, Enable) == 5);

inline constexpr std::uint8_t PDO_DIR_OUT = 2;  // outputs, RxPDO
inline constexpr std::uint8_t PDO_DIR_IN = 1;   // inputs, TxPDO

struct TPdoArea {
  std::uint32_t ImageOffset;   // outputs plain, inputs biased (10000 + offset)
  std::uint16_t Size;
  std::uint16_t nReserved6;
  std::uint16_t SmStartAddr;
  std::uint8_t nReserved10;
  std::uint8_t Direction;      // PDO_DIR_OUT or PDO_DIR_IN
  std::uint8_t Valid;          // non-zero = in use
  std::uint8_t aReserved13[3];
};
static_assert(sizeof(TPdoArea) == 16);
static_assert(offsetof(TPdoArea, Size) == 4 && offsetof(TPdoArea, SmStartAddr) == 8 &&
              offsetof(TPdoArea, Direction) == 11 && offsetof(TPdoArea, Valid) == 12);

inline constexpr int SLAVE_SM_ENTRIES = 8;
inline constexpr int SLAVE_PDO_AREAS = 8;
inline constexpr std::size_t SLAVE_PDO_ASSIGN_BYTES = 138;

struct TSlaveConfig {
  std::uint32_t VendorId;
  std::uint32_t nReserved4;
  std::int16_t AutoIncAddr;    // 0, -1, -2 ...
  std::uint16_t StationAddr;   // low byte - 1 = the slave's first axis
  std::uint32_t TypeBits;      // bits 8-11 SlaveKind
  TSmEntry Sm[SLAVE_SM_ENTRIES];
  TPdoArea PdoArea[SLAVE_PDO_AREAS];
  std::uint32_t SlaveFlags;
  std::uint8_t SmPdoAssignCount;
  std::uint8_t nReserved213;
  // Packed entries: uint8 sync-manager index, uint8 count n, n uint16 PDO indexes.
  std::uint8_t SmPdoAssign[SLAVE_PDO_ASSIGN_BYTES];
};
static_assert(sizeof(TSlaveConfig) == 352);
static_assert(offsetof(TSlaveConfig, AutoIncAddr) == 8 && offsetof(TSlaveConfig, StationAddr) == 10 &&
              offsetof(TSlaveConfig, TypeBits) == 12 && offsetof(TSlaveConfig, Sm) == 16 &&
              offsetof(TSlaveConfig, PdoArea) == 80 && offsetof(TSlaveConfig, SlaveFlags) == 208 &&
              offsetof(TSlaveConfig, SmPdoAssignCount) == 212 && offsetof(TSlaveConfig, SmPdoAssign) == 214);

inline constexpr std::uint32_t SLAVE_KIND_MASK = 0x00000F00u;
inline constexpr int SLAVE_KIND_SHIFT = 8;
// SlaveKind 1 and 2: a drive whose channels become axes; any other: no axes.
inline constexpr std::uint32_t SLAVE_KIND_DRIVE_A = 1;
inline constexpr std::uint32_t SLAVE_KIND_DRIVE_B = 2;

inline std::uint32_t Slave_GetKind(const TSlaveConfig& slave) {
  return (slave.TypeBits & SLAVE_KIND_MASK) >> SLAVE_KIND_SHIFT;
}
inline bool Slave_IsDrive(const TSlaveConfig& slave) {
  const std::uint32_t kind = Slave_GetKind(slave);
  return kind == SLAVE_KIND_DRIVE_A || kind == SLAVE_KIND_DRIVE_B;
}

// ---- The configuration (guarded by g_netCfgLock) ---------------------------

extern std::recursive_mutex g_netCfgLock;
extern TSysConfig g_sysConfig;
extern TPdoUnit* g_outUnits;                       // OutUnitCount entries
extern TPdoUnit* g_inUnits;                        // InUnitCount entries
extern TSlaveConfig* g_slaves;                     // SlaveCount entries
extern std::uint8_t* g_auxTables[NET_AUX_TABLES];  // AuxTableSize[k] entries each

// Stored by the configuration commands, not interpreted.
extern std::atomic<std::uint8_t> g_cfgBeginArg;
extern std::atomic<std::uint32_t> g_lastCfgTickMs;

// Begin/end-of-configuration brackets. Several clients may configure at
// once: the cycle stays off (g_reconfiguring) from the first opened bracket
// until the last open one is closed, so no client's end re-enables the cycle
// inside another's bracket. Closing with none open lowers the flag too (an
// end-configuration without a begin). The start-up resets the count.
extern std::atomic<std::int32_t> g_cfgOpenBrackets;
void EcatNet_OpenCfgBracket();
void EcatNet_CloseCfgBracket();

// Raised by every change of the unit tables or the slave array, so that the
// cycle can report a bad configuration once per change instead of every cycle.
extern std::atomic<std::uint32_t> g_netCfgGeneration;

// ---- Start-up ----------------------------------------------------------------

// The network part of the emulation's start-up: the axis table, the network
// state, the default configuration (cycle 1000 us, one output and one input
// motion unit, four default drives) and the first axis map. Any configuration
// array left from an earlier start is freed first.
void EcatNet_Init();

// An empty start-up step; returns true.
bool FirmwareEmul_InitStub();

// Installs the four default drive slaves (ResizeSlaveArray to 4). False when
// the slave array could not be allocated.
bool BuildDefaultNetwork();

// Allocates the unit arrays for the current counts and fills entry 0 of each
// with the motion unit of the default network. False when an allocation failed;
// the arrays and counts are then 0.
bool CreateDefaultPdoUnits();

// Changes SlaveCount to n, keeping the first min(old, n) slave records and
// their PDO mapping lists; new records are zero with AutoIncAddr -i and
// StationAddr i. Raises g_reconfiguring for its duration. The axis map is not
// rebuilt. False, with nothing changed, when the new arrays cannot be allocated.
bool ResizeSlaveArray(std::uint16_t n);

// ---- System configuration ------------------------------------------------------

// FW_OK, or ERR_INVALID_PARAM when a count or the cycle time is out of its
// limits (checked in the order slaves, output units, input units, auxiliary
// tables, cycle time).
std::int32_t EcatNet_CheckSysConfig(const TSysConfig& cfg);

// Checks the configuration, then replaces every configuration array with a
// zero-filled one for the new counts and stores the 76 bytes. All new arrays
// are allocated before anything changes: ERR_INVALID_PARAM or ERR_ALLOC_FAILED
// leave the old configuration in place.
std::int32_t EcatNet_ApplySysConfig(const TSysConfig& cfg);

// ---- Readers -------------------------------------------------------------------

// CycleTimeUs, read as one atomic step (motion code reads it at every use).
std::uint32_t EcatNet_GetCycleTimeUs();
std::uint16_t EcatNet_GetSlaveCount();
// Copy of a slave record; false for a slave not below SlaveCount.
bool EcatNet_GetSlave(std::uint16_t nSlave, TSlaveConfig* pOut);
// VendorId of a slave; 0 for a slave not below SlaveCount.
std::uint32_t EcatNet_GetSlaveVendorId(std::uint16_t nSlave);
// Address of entry e of auxiliary table t, or null when t > 3 or e is not
// below the table's size. Call with g_netCfgLock held.
std::uint8_t* EcatNet_AuxEntryAddr(std::uint8_t t, std::uint16_t e);
