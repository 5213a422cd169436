// The interpolation commands of the emulated firmware.
//
// With these device commands a client maps axes to an interpolation group,
// sets the group's speed pattern, jerk ratio and master weights, starts lines,
// arcs, spline tables, continuous paths and via paths, manages the group's
// tables and stops the group. Each is a handler of the command engine
// (DspCmd.h) and calls the interpolation engine (firmware/interp).
//
// Payloads are little-endian and packed, at PciCmd::Payload; +0 is always a
// signed 32-bit group number. A group outside 0..31 answers ERR_INVALID_GROUP
// and changes nothing; a payload shorter than the fields a command reads
// answers ERR_INVALID_PARAM; a non-finite number, a weight of 0 or below and
// a radius below 0 answer ERR_INVALID_ARG. Engine codes pass through. The
// path, pool, table and stop commands clear the latched errors of the
// group's axes before they call the engine.
//
// Deferred (queued) and answered on a background pass: the line and arc
// starts (230-237) and the builds (229, 243). The rest runs at once on the
// requesting client's thread. Every handler does its engine work under the
// application lock (TFwAppLock, CmdSupport.h; the background pass holds it
// already), so nothing the 1 ms cycle uses is ended, freed or published
// halfway: not by a group stop, a mapping or a pool clear, and a table is
// never rebuilt or freed while a start reads it.
//
// Table handles: a table is named on the wire by a 32-bit handle, never 0,
// unique among the tables that exist and kept until the table is freed; it
// resolves only in the pool of the group named in the same command.
#pragma once

#include <cstddef>
#include <cstdint>

struct PciCmd;

inline constexpr std::uint16_t CMD_IX_MAP_AXES = 220;
inline constexpr std::uint16_t CMD_IX_UNMAP_AXES = 221;
inline constexpr std::uint16_t CMD_IX_SET_SPEED_PATT = 222;
inline constexpr std::uint16_t CMD_IX_GET_SPEED_PATT = 223;
inline constexpr std::uint16_t CMD_IX_SET_JERK_RATIO = 224;
inline constexpr std::uint16_t CMD_IX_GET_JERK_RATIO = 225;
inline constexpr std::uint16_t CMD_IX_SPLINE_CLEAR_POOL = 226;
inline constexpr std::uint16_t CMD_IX_SPLINE_ADD_TABLE = 227;
inline constexpr std::uint16_t CMD_IX_SPLINE_SET_POINT = 228;
inline constexpr std::uint16_t CMD_IX_SPLINE_BUILD = 229;
inline constexpr std::uint16_t CMD_IX_LINE_START_REL = 230;
inline constexpr std::uint16_t CMD_IX_LINE_START = 231;
inline constexpr std::uint16_t CMD_IX_ARC_ANG_START_REL = 232;
inline constexpr std::uint16_t CMD_IX_ARC_ANG_START = 233;
inline constexpr std::uint16_t CMD_IX_ARC_POS_START_REL = 234;
inline constexpr std::uint16_t CMD_IX_ARC_POS_START = 235;
inline constexpr std::uint16_t CMD_IX_ARC_3P_START_REL = 236;
inline constexpr std::uint16_t CMD_IX_ARC_3P_START = 237;
inline constexpr std::uint16_t CMD_IX_SPLINE_START = 238;
inline constexpr std::uint16_t CMD_IX_GROUP_STOP = 239;
inline constexpr std::uint16_t CMD_IX_CONT_CLEAR_POOL = 240;
inline constexpr std::uint16_t CMD_IX_CONT_ADD_TABLE = 241;
inline constexpr std::uint16_t CMD_IX_CONT_SET_POINT = 242;
inline constexpr std::uint16_t CMD_IX_CONT_BUILD = 243;
inline constexpr std::uint16_t CMD_IX_CONT_START = 244;
inline constexpr std::uint16_t CMD_IX_VIA_START = 245;
inline constexpr std::uint16_t CMD_IX_MAST_WEIGHT = 247;
inline constexpr std::uint16_t CMD_IX_SPLINE_OBJ_TYPE = 800;
inline constexpr std::uint16_t CMD_IX_SPLINE_OBJ_PARAM = 801;
inline constexpr std::uint16_t CMD_IX_SPLINE_AXIS_PARAM = 802;
inline constexpr std::uint16_t CMD_IX_SPLINE_TRIGGER = 820;
inline constexpr std::uint16_t CMD_IX_SPLINE_TRIG_POS = 821;

// Payload offsets.
inline constexpr std::size_t IXCMD_GROUP = 0;
inline constexpr std::size_t IXCMD_ARG = 4;      // first argument after the group
inline constexpr std::size_t IXCMD_MAP_AXES = 8; // command 220's axis numbers
inline constexpr std::size_t IXCMD_WEIGHTS = 8;  // command 247's weights
inline constexpr std::size_t IXCMD_SPEED_PATT_LEN = 28;  // commands 222 and 223

// Spline-table parameters of command 801.
inline constexpr std::int16_t IX_SPLINE_PARAM_ACC_TIME = 0;
inline constexpr std::int16_t IX_SPLINE_PARAM_SLOW_RATIO = 1;
inline constexpr std::int16_t IX_SPLINE_PARAM_SLOW_TIME = 2;
// Values of parameters 1 and 2 at or below this are ignored.
inline constexpr double IX_SPLINE_PARAM_MIN = 1e-8;
// Profile modes above this are ignored by command 222, so are working
// velocities at or below the minimum.
inline constexpr std::int16_t IX_PATT_MAX_PROF_MODE = 2;
inline constexpr float IX_PATT_MIN_WORK_SPD = 0.001f;

void DspCmd_MapAxes(PciCmd* pItem, bool bFirst);
void DspCmd_UnmapAxes(PciCmd* pItem, bool bFirst);
void DspCmd_SetGroupSpeedPattern(PciCmd* pItem, bool bFirst);
void DspCmd_GetGroupSpeedPattern(PciCmd* pItem, bool bFirst);
void DspCmd_SetGroupJerkRatio(PciCmd* pItem, bool bFirst);
void DspCmd_GetGroupJerkRatio(PciCmd* pItem, bool bFirst);
void DspCmd_MastWeight(PciCmd* pItem, bool bFirst);
void DspCmd_LineStartRel(PciCmd* pItem, bool bFirst);
void DspCmd_LineStart(PciCmd* pItem, bool bFirst);
void DspCmd_ArcAngStartRel(PciCmd* pItem, bool bFirst);
void DspCmd_ArcAngStart(PciCmd* pItem, bool bFirst);
void DspCmd_ArcPosStartRel(PciCmd* pItem, bool bFirst);
void DspCmd_ArcPosStart(PciCmd* pItem, bool bFirst);
void DspCmd_Arc3PStartRel(PciCmd* pItem, bool bFirst);
void DspCmd_Arc3PStart(PciCmd* pItem, bool bFirst);
void DspCmd_GroupStop(PciCmd* pItem, bool bFirst);
void DspCmd_SplineClearPool(PciCmd* pItem, bool bFirst);
void DspCmd_SplineAddTable(PciCmd* pItem, bool bFirst);
void DspCmd_SplineSetPoint(PciCmd* pItem, bool bFirst);
void DspCmd_SplineBuild(PciCmd* pItem, bool bFirst);
void DspCmd_SplineStart(PciCmd* pItem, bool bFirst);
void DspCmd_SplineObjType(PciCmd* pItem, bool bFirst);
void DspCmd_SplineObjParam(PciCmd* pItem, bool bFirst);
void DspCmd_SplineAxisParam(PciCmd* pItem, bool bFirst);
void DspCmd_SplineTrigger(PciCmd* pItem, bool bFirst);
void DspCmd_SplineTrigPos(PciCmd* pItem, bool bFirst);
void DspCmd_ContPathClearPool(PciCmd* pItem, bool bFirst);
void DspCmd_ContPathAddTable(PciCmd* pItem, bool bFirst);
void DspCmd_ContPathSetPoint(PciCmd* pItem, bool bFirst);
void DspCmd_ContPathBuild(PciCmd* pItem, bool bFirst);
void DspCmd_ContPathStart(PciCmd* pItem, bool bFirst);
void DspCmd_ViaPathStart(PciCmd* pItem, bool bFirst);
