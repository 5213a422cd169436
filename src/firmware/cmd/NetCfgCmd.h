// The network configuration commands of the emulated firmware.
//
// With these device commands the client library configures the emulated
// EtherCAT network: the begin and end of a configuration, the system
// configuration, the process-data units, the slave records, the auxiliary
// tables, the PDO mapping objects and multi-axis descriptors, the requested
// network state, the slave count and one byte setting. Each is a handler of
// the command engine (DspCmd.h). Payloads are the records of EcatNet.h and
// SlavePdoMap.h, byte for byte, at the start of PciCmd::Payload; unit and
// slave numbers come from the object index of the control word.
//
// Every command finishes without CMDF_PASSED. A refusal answers at once with
// the code below. Deferred commands (Q) answer on the first background pass.
// Only commands 4, 5 to 8 and 10 set DataLen; all others answer with the
// request's own length.
//
// A request whose payload is shorter than the record or the arguments the
// command reads is refused with ERR_INVALID_PARAM and changes nothing.
//
// Threads: first dispatches on the requesting client's thread, background
// passes on the MainTaskThread under the application lock. Every change of
// the configuration arrays is made under g_netCfgLock (EcatNet.h); commands 2,
// 3 and 23 also raise g_reconfiguring for the work they do, so the 1 ms cycle
// never starts on a half-changed network even outside a begin/end bracket.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct PciCmd;

// Command ids.
inline constexpr std::uint16_t CMD_BEGIN_CONFIG = 1;
inline constexpr std::uint16_t CMD_END_CONFIG = 2;
inline constexpr std::uint16_t CMD_SET_SYS_CONFIG = 3;
inline constexpr std::uint16_t CMD_GET_SYS_CONFIG = 4;
inline constexpr std::uint16_t CMD_SET_OUT_UNIT = 5;
inline constexpr std::uint16_t CMD_GET_OUT_UNIT = 6;
inline constexpr std::uint16_t CMD_SET_IN_UNIT = 7;
inline constexpr std::uint16_t CMD_GET_IN_UNIT = 8;
inline constexpr std::uint16_t CMD_SET_SLAVE = 9;
inline constexpr std::uint16_t CMD_GET_SLAVE = 10;
inline constexpr std::uint16_t CMD_SET_AUX_ENTRY = 11;
inline constexpr std::uint16_t CMD_GET_AUX_ENTRY = 12;
inline constexpr std::uint16_t CMD_SLAVE_PDO_CONFIG = 13;
inline constexpr std::uint16_t CMD_SET_NET_STATE = 20;
inline constexpr std::uint16_t CMD_GET_SLAVE_COUNT_Q = 21;
inline constexpr std::uint16_t CMD_GET_SLAVE_COUNT = 22;
inline constexpr std::uint16_t CMD_SET_SLAVE_COUNT = 23;
inline constexpr std::uint16_t CMD_SET_BYTE_SETTING = 25;
inline constexpr std::uint16_t CMD_GET_BYTE_SETTING = 26;
inline constexpr std::uint16_t CMD_GET_MULTI_AXIS_DESC = 61;

// Kinds of command 13 (uint16 at +0; the object or descriptor follows at +4).
inline constexpr std::uint16_t PDOCFG_KIND_RXPDO = 0;
inline constexpr std::uint16_t PDOCFG_KIND_TXPDO = 1;
inline constexpr std::uint16_t PDOCFG_KIND_MULTI_AXIS = 2;
inline constexpr std::size_t PDOCFG_OBJ_OFFSET = 4;
// Offsets of command 11 and 12's arguments.
inline constexpr std::size_t AUXCMD_TABLE_OFFSET = 0;
inline constexpr std::size_t AUXCMD_ENTRY_OFFSET = 2;
inline constexpr std::size_t AUXCMD_DATA_OFFSET = 4;

// The object index that commands 1, 2 and 3 give their answer.
inline constexpr std::uint16_t NETCFG_ANSWER_OBJIDX = 0xFFFF;

// Written by command 25, returned by command 26; nothing else reads it.
extern std::atomic<std::uint8_t> g_fwByteSetting;

// Command 1: opens a configuration bracket (g_reconfiguring = 1),
// g_cfgBeginArg = +0, g_netState = 1. Q.
void DspCmd_BeginConfig(PciCmd* pItem, bool bFirst);
// Command 2: rebuilds the axis map under the application lock; the pass that
// finishes it closes a bracket (g_reconfiguring falls with the last). Q.
void DspCmd_EndConfig(PciCmd* pItem, bool bFirst);
// Command 3: a new TSysConfig (76 bytes at +0); every configuration array
// replaced. Out-of-limit configurations: ERR_INVALID_PARAM at once;
// no memory: ERR_ALLOC_FAILED at once. Q.
void DspCmd_SetSysConfig(PciCmd* pItem, bool bFirst);
// Command 4: g_sysConfig at +0, DataLen 76.
void DspCmd_GetSysConfig(PciCmd* pItem, bool bFirst);
// Commands 5 to 8: output / input unit k (object index); k < count, else ERR_INVALID_PARAM.
void DspCmd_SetOutUnit(PciCmd* pItem, bool bFirst);
void DspCmd_GetOutUnit(PciCmd* pItem, bool bFirst);
void DspCmd_SetInUnit(PciCmd* pItem, bool bFirst);
void DspCmd_GetInUnit(PciCmd* pItem, bool bFirst);
// Command 9: slave record k (352 bytes at +0). Q. Command 10: its read-back, DataLen 352.
void DspCmd_SetSlave(PciCmd* pItem, bool bFirst);
void DspCmd_GetSlave(PciCmd* pItem, bool bFirst);
// Commands 11 and 12: entry e (uint16 at +2) of auxiliary table t (uint8 at +0), data at +4.
void DspCmd_SetAuxEntry(PciCmd* pItem, bool bFirst);
void DspCmd_GetAuxEntry(PciCmd* pItem, bool bFirst);
// Command 13: kind 0 adds an RxPDO object, 1 a TxPDO object, 2 sets the
// multi-axis descriptor of slave k; other kinds change nothing. Q.
void DspCmd_SlavePdoConfig(PciCmd* pItem, bool bFirst);
// Command 20: the requested network state (uint8 at +0); a new state above 4
// rebuilds the active-axis list at once. Q.
void DspCmd_SetNetState(PciCmd* pItem, bool bFirst);
// Command 21: uint32 SlaveCount at +0, on the background pass. Q.
void DspCmd_GetSlaveCountQ(PciCmd* pItem, bool bFirst);
// Command 22: uint32 SlaveCount at +0.
void DspCmd_GetSlaveCount(PciCmd* pItem, bool bFirst);
// Command 23: uint32 n at +0. 0 answers at once and changes nothing; 1..1000
// resizes the slave array (Q); above 1000 ERR_INVALID_PARAM.
void DspCmd_SetSlaveCount(PciCmd* pItem, bool bFirst);
// Commands 25 and 26: g_fwByteSetting (uint8 at +0 in, uint32 at +0 out).
void DspCmd_SetByteSetting(PciCmd* pItem, bool bFirst);
void DspCmd_GetByteSetting(PciCmd* pItem, bool bFirst);
// Command 61: slave k's TMultiAxisDesc at +0, or 12 zero bytes without one.
void DspCmd_GetMultiAxisDesc(PciCmd* pItem, bool bFirst);
