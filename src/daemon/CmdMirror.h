// Mirroring of device commands into the device record.
//
// Part of a master device's state is never reported by the device: the
// configuration the client sent (unit tables, slave words, auxiliary tables,
// axis groups) and the fact that a motion command was just issued. The relay
// therefore applies each device command's expected effect to the TDspImage of
// the request's DspIdx before the command is sent (MirrorDspCommand), and the
// read-back commands' answers after a finished answer (MirrorDspAnswer).
//
// The same module keeps the per-slave output-initialisation tables
// (TOutPdoDescriptor) and writes zeros or client-defined values into the
// slaves' output areas when the network goes operational (InitSlaveOutPdo).
//
// Every index taken from a command (unit, axis, group, slave, table entry,
// offsets into the images) is bounded by its table, and only data bytes that
// arrived are read: a command too short for the fields its mirror reads is not
// mirrored. Counts are stored as sent, but every loop over them is clamped
// (slaves 1000, units 16, table entries 256, group axes 32).
//
// Locks:
//  - g_outPdoDescLock (MasterDevice.h) guards the output-initialisation tables of every record
//    (apOutPdoDesc, anOutPdoCount and the entries with their user values). It
//    is taken by the mirroring (library watch threads), by the application
//    commands 701 to 704 and by InitSlaveOutPdo (also the heartbeat's slave
//    poll on the MainTaskThread).
//  - Writes into the image's daemon-owned tables, the busy marks of the axis
//    table and the reads of the slaves' unit words take the shared-memory
//    mutex (when one is open, waiting at most SHM_MUTEX_WAIT_MS), so the
//    SharedMemoryThread never copies a half-written entry and no table is
//    built from half-merged words.
//  - Order: where both are held (a rebuild, an initialisation), g_outPdoDescLock
//    is taken first and the shared-memory mutex inside it; nothing takes them
//    the other way round, and no other lock is taken inside either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "record/DaemonCmdHeader.h"
#include "record/MasterDevice.h"

// Command ids the mirroring acts on.
enum : std::uint16_t {
  DSPCMD_END_CONFIG = 2,
  DSPCMD_SET_SYS_CONFIG = 3,
  DSPCMD_GET_SYS_CONFIG = 4,
  DSPCMD_SET_OUT_UNIT = 5,
  DSPCMD_GET_OUT_UNIT = 6,
  DSPCMD_SET_IN_UNIT = 7,
  DSPCMD_GET_IN_UNIT = 8,
  DSPCMD_SET_SLAVE = 9,
  DSPCMD_GET_SLAVE = 10,
  DSPCMD_SET_AUX_ENTRY = 11,
  DSPCMD_GET_AUX_ENTRY = 12,
  DSPCMD_SET_NET_STATE = 20,
  DSPCMD_GET_SLAVE_COUNT = 22,
  DSPCMD_SET_SLAVE_COUNT = 23,
  DSPCMD_SET_BYTE_SETTING = 25,
  DSPCMD_VMOVE_START = 160,
  DSPCMD_MOVE_START = 161,
  DSPCMD_MOVE_TO_START = 162,
  DSPCMD_STOP = 166,
  DSPCMD_MULTI_VMOVE_START = 200,
  DSPCMD_MULTI_MOVE_START = 201,
  DSPCMD_MULTI_MOVE_TO_START = 202,
  DSPCMD_MULTI_STOP = 203,
  DSPCMD_MAP_AXES = 220,
  DSPCMD_IX_START_FIRST = 230,
  DSPCMD_IX_START_LAST = 238,
  DSPCMD_GROUP_STOP = 239,
  DSPCMD_CONT_PATH_START = 244,
  DSPCMD_VIA_PATH_START = 245,
  DSPCMD_AXIS_START_300 = 300,
  DSPCMD_DRIVE_MODE = 690,
  DSPCMD_AXIS_START_788 = 788,
  DSPCMD_AXIS_STOP_789 = 789,
};

// The network state "operational".
constexpr std::uint8_t AL_STATE_OP = 8;
// The motion state an axis shows right after a start was mirrored.
constexpr std::uint16_t MOTION_STATE_STARTING = 14;
// Initialisation modes of an output-initialisation entry.
constexpr std::uint8_t OUTPDO_INIT_NONE = 0;
constexpr std::uint8_t OUTPDO_INIT_ZEROS = 1;
constexpr std::uint8_t OUTPDO_INIT_USER = 2;

// Applies the command's expected effect to the image of nDspIdx; pData holds
// nDataLen bytes (the command's data as it arrived). Does nothing for a
// DspIdx other than 0 and 1 or a null record. Returns 0.
int MirrorDspCommand(TMasterDevice* pDev, int nDspIdx, const DaemonCmdHeader& head, const std::uint8_t* pData,
                     std::size_t nDataLen);
// The same for a finished answer (read-back commands). Returns 0.
int MirrorDspAnswer(TMasterDevice* pDev, int nDspIdx, const DaemonCmdHeader& headRet, const std::uint8_t* pData,
                    std::size_t nDataLen);

// Slave k = the header's object index (k < 1000): status bits 0-2 := bits 8-10
// of the uint32 at data +12, bits 16-31 := the uint16 at data +10.
void MirrorSlaveWord(TMasterDevice* pDev, int nDspIdx, const DaemonCmdHeader& head, const std::uint8_t* pData,
                     std::size_t nDataLen);
// Group g = int32 at data +0 (0 <= g < 32): defined, count := low byte of the
// uint32 at +4, axis numbers := that many bytes from +8 (at most 32, and at
// most what arrived).
void MirrorAxisGroup(TMasterDevice* pDev, int nDspIdx, const std::uint8_t* pData, std::size_t nDataLen);
// Axis status word: bits 8-23 := the image's axis stamp, busy set; the motion
// state (uint16 at the axis's input offset + 2 of the input image) := 14 when
// it is 0. Axes 64 and above, and input offsets whose motion state would lie
// outside the image, are left alone. Made under the shared-memory mutex, and
// for the mirrored half in the block's axis word as well: the axis table is
// the client's, so the next copy carries the mark instead of undoing it (a
// stop clears the busy bit the same way).
void MarkAxisBusy(TMasterDevice* pDev, int nDspIdx, int nAxis);

// Frees the half's table (with every user value) and builds a new one of
// min(nSlaveCount, 1000) zeroed descriptors from the slaves' unit words: every
// word with direction 2 and the valid bit gets the next entry (unit number and
// size from the word). Takes g_outPdoDescLock.
void RebuildOutPdoDescriptors(TMasterDevice* pDev, int nDspIdx, std::uint32_t nSlaveCount);
// For a slave below the half's table count: mode 1 entries zero their area of
// the half's output image, mode 2 entries with a user value copy it there
// (areas clamped to the image). Takes g_outPdoDescLock.
void InitSlaveOutPdo(TMasterDevice* pDev, int nDspIdx, int nSlave);
