// Result codes of the emulated firmware.
//
// Every code is a negative 32-bit integer. It is reported in the result of a
// command item (PciCmd) and, inside the emulation, through the error
// out-parameters and the latched axis errors. The -20xxx codes come from the
// command layer and the drive layer, the -21xxx codes from the motion and
// interpolation engines. 0 means success.
#pragma once

#include <cstdint>

inline constexpr std::int32_t FW_OK = 0;

// Command layer and drive layer.
inline constexpr std::int32_t ERR_ALLOC_FAILED = -20010;     // no memory for a motion object
inline constexpr std::int32_t ERR_INVALID_INDEX = -20040;    // index or size out of range
inline constexpr std::int32_t ERR_NULL_OBJECT = -20041;      // object missing
inline constexpr std::int32_t ERR_CMD_TIMEOUT = -20210;      // a queued command did not finish in time
inline constexpr std::int32_t ERR_INVALID_CMDID = -20220;    // CmdId above 2002
inline constexpr std::int32_t ERR_INVALID_PARAM = -20230;    // configuration index, table or limit out of range
inline constexpr std::int32_t ERR_AXIS_NOT_MAPPED = -20250;  // axis >= 64, not mapped, or drive object unreachable
inline constexpr std::int32_t ERR_INVALID_GROUP = -20260;    // group >= 32 or list/streaming channel >= 8 (command)
inline constexpr std::int32_t ERR_SERVO_NOT_READY = -20280;  // servo on/off or alarm reset while drive state is not 8

// Motion and interpolation engines.
inline constexpr std::int32_t ERR_INVALID_ARG = -21010;          // invalid argument
inline constexpr std::int32_t ERR_INVALID_AXIS = -21011;         // axis >= 64, absent, or named twice in a map
inline constexpr std::int32_t ERR_INVALID_IX_GROUP = -21013;     // interpolation group above 31 (engine)
inline constexpr std::int32_t ERR_INVALID_LM_CHANNEL = -21014;   // list-motion channel 8 or above
inline constexpr std::int32_t ERR_INVALID_PTM_CHANNEL = -21015;  // position-time channel 8 or above
inline constexpr std::int32_t ERR_INVALID_AXIS_COUNT = -21016;   // axis count of a group or table out of range
inline constexpr std::int32_t ERR_INVALID_MASTER = -21017;       // master of a following axis not present
inline constexpr std::int32_t ERR_ZERO_PATH_LENGTH = -21019;     // spline table whose points are all equal
inline constexpr std::int32_t ERR_IX_NOT_RUNNING = -21021;       // on-the-fly change with no such item running
inline constexpr std::int32_t ERR_IX_NOT_MAPPED = -21030;        // group without an axis map
inline constexpr std::int32_t ERR_IX_TOO_MANY_TABLES = -21035;   // group already holds 100 tables
inline constexpr std::int32_t ERR_INVALID_OBJ_HANDLE = -21036;   // table handle not in the group's pool
inline constexpr std::int32_t ERR_IX_TABLE_NOT_READY = -21037;   // table not built, or too few points
inline constexpr std::int32_t ERR_COLLA_INTERLOCK = -21047;      // collision-avoidance pair limit crossed
inline constexpr std::int32_t ERR_HEMG_ACTIVE = -21048;          // hardware emergency-stop input active
inline constexpr std::int32_t ERR_SEMG_ACTIVE = -21049;          // software emergency stop active
inline constexpr std::int32_t ERR_SOFT_LIMIT_POS = -21050;       // positive software limit
inline constexpr std::int32_t ERR_SOFT_LIMIT_NEG = -21051;       // negative software limit
inline constexpr std::int32_t ERR_LIMIT_INPUT_POS = -21052;      // positive limit input
inline constexpr std::int32_t ERR_LIMIT_INPUT_NEG = -21053;      // negative limit input
inline constexpr std::int32_t ERR_SERVO_FAULT = -21054;          // drive reports a fault (statusword bit 3)
inline constexpr std::int32_t ERR_LINKED_AXIS_STOPPED = -21056;  // a linked axis stopped with an error
inline constexpr std::int32_t ERR_AXIS_BUSY = -21060;            // the axis (or a group member) is busy
inline constexpr std::int32_t ERR_SERVO_CHANGE_MOVING = -21063;  // servo on/off while moving in cyclic-position mode
inline constexpr std::int32_t ERR_SERVO_ON = -21064;             // PID enable or gains while the servo is on
inline constexpr std::int32_t ERR_LM_QUEUE_FULL = -21110;        // list-motion queue holds 1000 items
inline constexpr std::int32_t ERR_LM_NOT_BEGUN = -21111;         // list-motion channel not begun
inline constexpr std::int32_t ERR_PTM_QUEUE_FULL = -21130;       // position-time queue would exceed 1000 items
inline constexpr std::int32_t ERR_PTM_NOT_OPEN = -21131;         // position-time channel not open
inline constexpr std::int32_t ERR_OBJ_NOT_MAPPED = -21150;       // CiA 402 object not mapped in the axis's PDOs
