// The RUNTIME pass of the MainTaskThread: probes of the absent device ids, the
// heartbeat on every master connection with device binding and loss
// detection, and the slave-state poll.
//
// Master devices connect on their own; a connection is bound to the device id
// its heartbeat answer names. Binding keeps three things true:
//  - a device is active only while one open master connection holds its id
//    (a device whose connection is gone, or was stopped with its server, is
//    unbound quietly at the start of the next pass);
//  - two connections never hold the same id: an answer naming an id that
//    another open connection holds is refused with a log line, until that
//    connection is lost or closed;
//  - a connection that answers a new id gives up its old id quietly.
// A connection that fails max(COMM_RETRY_NUM, 1) heartbeat tries in a row is
// lost: its device gets DSPF_LOST and one more disconnect, the connection is
// closed and the master server made to listen again. Tries that fail because
// our own side stopped the master server meanwhile are no loss: the device is
// unbound quietly and the stopped server stays stopped.
//
// Threads: everything here runs on the MainTaskThread (RUNTIME only), once a
// second, probes first. Exchanges go through CSocketManager::Transact, so they
// are serialised with the device-command relay. The bound id of a master
// socket and the record's DevId and flags are written here and by the server
// stops; each is one atomic value, which the relay reads without a lock. The
// slave words of a record are changed under the shared-memory mutex (when one
// is open), the same lock SyncSharedMemory copies them under.
#pragma once

#include <cstdint>

class CSocketManager;
struct TMasterDevice;

// The heartbeat request and its answer: "HEARTBEAT", then one id byte.
constexpr std::uint32_t HB_TIMEOUT_MS = 1000;

// Sends one output datagram to every device id 0..7 that is not active (to
// MASTER_IP with the id added to its last octet, parsed afresh, never looked up
// as a name); returns the number of active ids. First unbinds the devices that
// no open master connection holds any more.
int ProbeInactiveDevices();

// One heartbeat exchange on master socket nIndex (0..9), binding or losing the
// device it answers for. Returns the last exchange's code (0, ctmERR_SEND_FRAME,
// ctmERR_RECV_FRAME, ...), or 0 when no exchange ran (no connection, the
// listener, or an index outside 0..9).
int CheckMasterHeartbeat(int nIndex);

// Reads the slaves' EtherCAT states of the device bound to pSock (commands 2000
// and 2001) into half nDspIdx of the record. The slave count comes from the
// record's status image, bounded by the 1000 slave entries. Nothing without a
// socket or for a half other than 0 and 1.
void PollSlaveStates(TMasterDevice* pDev, CSocketManager* pSock, int nDspIdx);

// When the record's device is active and bound to a master connection, asks it
// for a value (command 2002 with the selector); on success the answer becomes
// the record's control mode. Returns the exchange's code, or
// ctmERR_INVALID_MASTER_SOCKET when there is no bound connection.
int QueryDspValue(TMasterDevice* pDev, std::uint32_t nSelector);

// Unbinds, without a log line, a count or DSPF_LOST, every active device that
// no open master connection (other than the listener) holds. Returns how many
// were unbound. ProbeInactiveDevices calls it; a server stop may call it too.
int UnbindDevicesWithoutConnection();
