// The daemon's two peers, as the daemon relies on them: the standalone master
// devices (master server and datagram ports) and the client library (library
// server, client shared memory, settings file). Neither is part of this
// program; what they do is fixed here once so that the modules that meet them,
// and the test peers that stand in for them, agree.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// The standalone master device.
//
// 1. It connects by TCP to the master server (DAEMON_IP:DAEMON_PORT_M) and
//    speaks control frames there, answering each request frame with one answer
//    frame, in order.
// 2. Heartbeat: it answers the 9-byte payload "HEARTBEAT" (no terminator) with
//    the same 9 bytes followed by one byte, its device id 0..7, within 1000 ms.
//    That answer binds the connection to the id. Further bytes are ignored.
// 3. Slave states: command 2000 (argument: block of 128 slaves) answers the
//    change mask of that block, command 2001 (argument: group of 4 slaves) the
//    four AL status bytes of the group; its status block carries its slave
//    count (uint16 at offset 50, MSTAT_SLAVE_COUNT_OFFSET).
// 4. Device commands: a master-wire request (+0 DspIdx, +4 DaemonCmdHeader,
//    +20 data) is answered with a master-wire answer of the same shape whose
//    header carries the result (0 or a negative code), CMDF_DONE and
//    CMDF_NOMIRROR as the device chooses and DataLen bytes of data, within
//    RX_TIMEOUT_M. A one-way request (CMDF_ONEWAY) gets no answer.
// 5. Device information: command 501 answers the 168-byte FwuFileInfo;
//    command 500 with sub-command 3 takes a changed one.
// 6. Process data: it receives output datagrams at MASTER_IP with its id added
//    to the last octet, port OUT_PORT, and sends input datagrams to
//    DAEMON_IP:IN_PORT carrying its id, its status and statistics blocks, its
//    request block and its input image, in at most two segments.
// Its inner working and the meaning of its status, statistics and FwuFileInfo
// bytes are its own; the daemon passes them through unchanged.

inline constexpr char MASTER_HEARTBEAT_TEXT[] = "HEARTBEAT";
constexpr std::size_t MASTER_HEARTBEAT_LEN = 9;           // request length
constexpr std::size_t MASTER_HEARTBEAT_ANSWER_LEN = 10;   // text + device id byte
constexpr std::uint32_t MASTER_HEARTBEAT_TIMEOUT_MS = 1000;
static_assert(sizeof(MASTER_HEARTBEAT_TEXT) == MASTER_HEARTBEAT_LEN + 1);

constexpr std::uint16_t MASTER_CMD_SLAVE_CHANGE_MASK = 2000;  // argument: block number
constexpr std::uint16_t MASTER_CMD_SLAVE_AL_STATES = 2001;    // argument: group number
constexpr std::uint16_t MASTER_CMD_QUERY_VALUE = 2002;        // argument: selector
constexpr int MASTER_SLAVES_PER_BLOCK = 128;
constexpr int MASTER_SLAVES_PER_GROUP = 4;
constexpr int MASTER_MAX_POLLED_SLAVES = 1024;
constexpr std::uint16_t MASTER_SLAVE_POLL_TIMEOUT_MS = 1000;  // header time-out of a poll request
constexpr std::size_t MASTER_SLAVE_POLL_REQUEST_LEN = 24;     // DspIdx + header + argument

constexpr std::uint16_t MASTER_CMD_READ_DEVICE_INFO = 501;
constexpr std::uint16_t MASTER_CMD_WRITE_DEVICE_INFO = 500;   // with sub-command 3
constexpr std::uint8_t MASTER_WRITE_DEVICE_INFO_SUBCMD = 3;
constexpr std::size_t FWU_FILE_INFO_SIZE = 168;

constexpr std::size_t MASTER_WIRE_HEADER_OFFSET = 4;   // DaemonCmdHeader after the DspIdx word
constexpr std::size_t MASTER_WIRE_DATA_OFFSET = 20;
constexpr int MASTER_MAX_INPUT_SEGMENTS = 2;

// ---------------------------------------------------------------------------
// The client library.
//
// 1. It connects by TCP to the library server (DAEMON_IP:DAEMON_PORT_L), sends
//    control frames carrying TLibRequest (device commands of message type 500
//    and application commands) and reads one TLibReply per request, except for
//    the application commands that are answered with nothing.
// 2. It opens the client shared memory by its mapping and mutex names
//    (SHM_MAPPING_NAME, SHM_MUTEX_NAME in ClientShm.h), or creates the mapping
//    before the daemon does. Under the mutex it reads the regions the daemon
//    owns and writes its own (kDspRegions in MasterDevice.h: among them the
//    output image, the axis table, the client entries and blocks, the client
//    flag bits and the acknowledge byte of the request block), and it clears
//    DSPF_LOST in its block after it has seen it.
// 3. It stores input unit offsets as 10000 plus the image offset and reads the
//    motion block of the input image.
// 4. It sends the device-command payloads of the firmware's commands and reads
//    their answers.
// 5. It shares the settings file (sections [DEBUG LOGGING], [MEMORY LOG
//    OPTIONS] and [LIB_TUNES]) and the memory log's mutex and mapping.
// Its inner working and the meaning of the regions it owns are its own: the
// daemon only copies them.

// ---------------------------------------------------------------------------
// The settings file, changed by both sides.
//
// Every read-modify-write of the settings file (by the daemon and by the
// client library alike) holds flock(LOCK_EX) on the sibling file
// "<file>.lock" (beside the file a symbolic link points to), created when
// missing, from before it reads the file until the new file is in place. The
// new content goes to a temporary file in the same folder, is fsynced and
// renamed over the file (a link is written through to its target, never
// replaced), and the folder is fsynced. A file that is not writable is left
// alone and the write fails. Readers take no lock: the file is only ever
// replaced whole. plat::FileUpdateLock and plat::ReplaceFileContent are the
// daemon's side of this rule.

constexpr std::uint32_t CLIENT_MSG_DSP_COMMAND = 500;     // message type of a device command
constexpr std::uint16_t CLIENT_IN_OFFSET_BIAS = 10000;    // input unit offsets as the client stores them

// ---------------------------------------------------------------------------
// The client library: where the bytes of a user-value write come from.
//
// Application command 703 (write bytes of an output-initialisation entry's
// user value) carries at +28 a 4-byte reference to the value in the client's
// own process; the daemon never reads memory through it. The value bytes
// follow the reference in the same request, from +32 on. With n =
// min(length at +24, entry size - offset at +20), the request must carry at
// least n bytes from +32; a shorter one is refused with -70 (LIBERR_BAD_REQUEST)
// and writes nothing. Bytes after the first n are ignored.

constexpr std::size_t OUTPDO_VALUE_REF_OFFSET = 28;    // the client's value reference (never read through)
constexpr std::size_t OUTPDO_VALUE_BYTES_OFFSET = 32;  // the value bytes
static_assert(OUTPDO_VALUE_BYTES_OFFSET == OUTPDO_VALUE_REF_OFFSET + sizeof(std::uint32_t));
