// The command-id map: CmdId 0..2002 -> handler.
//
// Every id has a slot. A slot without a handler finishes its command with
// result 0 and the client's own data (see DspCmd_Dispatch).
#include <array>

#include "firmware/cmd/AxisMotionCmd.h"
#include "firmware/cmd/AxisParamCmd.h"
#include "firmware/cmd/DspCmd.h"
#include "firmware/cmd/IxCmd.h"
#include "firmware/cmd/LmCmd.h"
#include "firmware/cmd/MsCmd.h"
#include "firmware/cmd/NetCfgCmd.h"
#include "firmware/cmd/PtmCmd.h"
#include "firmware/cmd/TuneCmd.h"

namespace {

// The command table becomes a flat array of handlers indexed directly by command id, so a lookup
// is one bounds test and one array read. The sparse list is checked and expanded while compiling,
// and the resulting array is ready before any run-time initialiser executes. At run time the array
// is read through DspCmd_GetHandler and changed through DspCmd_SetHandler, which applies the same
// id limits as the compile-time check. Neither function takes a lock, so replacing a handler
// relies on no command running at that moment.
struct TCmdMapEntry {
  std::uint16_t nCmdId;
  DspCmdHandler pfnHandler;
};

// The order of the rows has no effect, since each row is placed by its id and not by its position.
// A gap such as 14 to 19 needs no row: those slots stay null. A new command needs one row with an
// unused id outside the reserved range.
constexpr TCmdMapEntry kCmdMapEntries[] = {
    // 0-19 network configuration
    {0, DspCmd_Test},
    {1, DspCmd_BeginConfig},
    {2, DspCmd_EndConfig},
    {3, DspCmd_SetSysConfig},
    {4, DspCmd_GetSysConfig},
    {5, DspCmd_SetOutUnit},
    {6, DspCmd_GetOutUnit},
    {7, DspCmd_SetInUnit},
    {8, DspCmd_GetInUnit},
    {9, DspCmd_SetSlave},
    {10, DspCmd_GetSlave},
    {11, DspCmd_SetAuxEntry},
    {12, DspCmd_GetAuxEntry},
    {13, DspCmd_SlavePdoConfig},
    // 20-99 network state, slave count and slave descriptors
    {20, DspCmd_SetNetState},
    {21, DspCmd_GetSlaveCountQ},
    {22, DspCmd_GetSlaveCount},
    {23, DspCmd_SetSlaveCount},
    {25, DspCmd_SetByteSetting},
    {26, DspCmd_GetByteSetting},
    {61, DspCmd_GetMultiAxisDesc},
    // 100-219 axis parameters and axis motion
    {100, DspCmd_SetMioProp},
    {101, DspCmd_GetMioProp},
    {102, DspCmd_SetSpeedPattern},
    {103, DspCmd_GetSpeedPattern},
    {104, DspCmd_SetJerkRatio},
    {105, DspCmd_GetJerkRatio},
    {108, DspCmd_SetStartCondEnv},
    {109, DspCmd_GetStartCondEnv},
    {110, DspCmd_SetStartCondEnable},
    {111, DspCmd_GetStartCondEnable},
    {112, DspCmd_SetUnitDist},
    {113, DspCmd_GetUnitDist},
    {114, DspCmd_SetUnitSpeed},
    {115, DspCmd_GetUnitSpeed},
    {120, DspCmd_SpeedRatio},
    {121, DspCmd_MinAccDecTime},
    {122, DspCmd_InPosCheck},
    {130, DspCmd_ServoOnOff},
    {132, DspCmd_AlarmReset},
    {136, DspCmd_NoOp136},
    {160, DspCmd_VMoveStart},
    {161, DspCmd_MoveStart},
    {162, DspCmd_MoveToStart},
    {163, DspCmd_OverrideSpeed},
    {164, DspCmd_OverrideMove},
    {165, DspCmd_OverrideMoveTo},
    {166, DspCmd_Stop},
    {167, DspCmd_SetPosition},
    {168, DspCmd_GetPosition},
    {169, DspCmd_GetModeDisplay},
    {200, DspCmd_MultiVMoveStart},
    {201, DspCmd_MultiMoveStart},
    {202, DspCmd_MultiMoveToStart},
    {203, DspCmd_MultiStop},
    // 220-499 interpolation and master/slave following
    {220, DspCmd_MapAxes},
    {221, DspCmd_UnmapAxes},
    {222, DspCmd_SetGroupSpeedPattern},
    {223, DspCmd_GetGroupSpeedPattern},
    {224, DspCmd_SetGroupJerkRatio},
    {225, DspCmd_GetGroupJerkRatio},
    {226, DspCmd_SplineClearPool},
    {227, DspCmd_SplineAddTable},
    {228, DspCmd_SplineSetPoint},
    {229, DspCmd_SplineBuild},
    {230, DspCmd_LineStartRel},
    {231, DspCmd_LineStart},
    {232, DspCmd_ArcAngStartRel},
    {233, DspCmd_ArcAngStart},
    {234, DspCmd_ArcPosStartRel},
    {235, DspCmd_ArcPosStart},
    {236, DspCmd_Arc3PStartRel},
    {237, DspCmd_Arc3PStart},
    {238, DspCmd_SplineStart},
    {239, DspCmd_GroupStop},
    {240, DspCmd_ContPathClearPool},
    {241, DspCmd_ContPathAddTable},
    {242, DspCmd_ContPathSetPoint},
    {243, DspCmd_ContPathBuild},
    {244, DspCmd_ContPathStart},
    {245, DspCmd_ViaPathStart},
    {247, DspCmd_MastWeight},
    {350, DspCmd_MsSetSlaveEnv},
    {351, DspCmd_MsGetSlaveEnv},
    {352, DspCmd_MsStartSlave},
    {353, DspCmd_MsStopSlave},
    // 500-599 none (the master devices' network-information block travels as 500 and 501)
    // 600-679 list motion
    {620, DspCmd_LmBegin},
    {621, DspCmd_LmEnd},
    {622, DspCmd_LmRun},
    {623, DspCmd_LmStop},
    {624, DspCmd_LmClearQueue},
    {625, DspCmd_LmSpeedRatio},
    {640, DspCmd_LmStepId},
    {641, DspCmd_LmStepParam},
    {660, DspCmd_LmRunState},
    {661, DspCmd_LmRemStepCount},
    {662, DspCmd_LmRunStepInfo},
    {663, DspCmd_LmRunStepParam},
    {670, DspCmd_LmAddDelay},
    {672, DspCmd_LmAddOutput},
    // 680-999 further axis parameters and spline-table settings
    {680, DspCmd_RingEnable},
    {681, DspCmd_RingRange},
    {682, DspCmd_RingDirMode},
    {690, DspCmd_DriveMode},
    {697, DspCmd_SoftLimit},
    {800, DspCmd_SplineObjType},
    {801, DspCmd_SplineObjParam},
    {802, DspCmd_SplineAxisParam},
    {820, DspCmd_SplineTrigger},
    {821, DspCmd_SplineTrigPos},
    {940, DspCmd_SxSdInputEnv},
    {941, DspCmd_SxSdSpeed},
    {942, DspCmd_SxSdLatch},
    {943, DspCmd_SxSdKeep},
    {944, DspCmd_SxSdEnable},
    {945, DspCmd_OverrideSpeedB},
    // 1000-2002 position-time streaming, input shaper and PID stage
    {1000, DspCmd_PtmBegin},
    {1001, DspCmd_PtmEnd},
    {1002, DspCmd_PtmSetHold},
    {1010, DspCmd_PtmAddItemsPT},
    {1011, DspCmd_PtmAddItemPT},
    {1020, DspCmd_PtmRunStatus},
    {1021, DspCmd_PtmRunStepInfo},
    {1070, DspCmd_ZvisEnable},
    {1071, DspCmd_ZvisParam},
    {1075, DspCmd_AxisPidEnable},
    {1076, DspCmd_AxisPidGains},
};

using TCmdMap = std::array<DspCmdHandler, DSPCMD_MAX_CMDID + 1>;

// Both ends belong to the range: 500 and 599 are reserved, 499 and 600 are not. The table check
// and DspCmd_SetHandler share this test, so an id refused at compile time is refused at run time
// too.
constexpr bool IsReservedRange(std::uint16_t nCmdId) {
  return nCmdId >= 500 && nCmdId <= 599;
}

// The empty braces set every slot to null first, and that null is what marks an id without a
// handler. A repeated id would quietly let the later row win here, which is why EntriesAreValid
// looks for duplicates separately.
constexpr TCmdMap BuildCmdMap() {
  TCmdMap map{};
  for (const TCmdMapEntry& entry : kCmdMapEntries) {
    map[entry.nCmdId] = entry.pfnHandler;
  }
  return map;
}

// Keeps one flag per id and stops at the first bad row. With two rows for id 160, the first sets
// seen[160] and the second finds it set, so the result is false and the build stops at the
// assertion below.
constexpr bool EntriesAreValid() {
  std::array<bool, DSPCMD_MAX_CMDID + 1> seen{};
  for (const TCmdMapEntry& entry : kCmdMapEntries) {
    // The bounds test has to come first: the other tests are skipped once it holds, so seen is not
    // indexed past its end.
    if (entry.nCmdId > DSPCMD_MAX_CMDID || IsReservedRange(entry.nCmdId) || seen[entry.nCmdId]) {
      return false;
    }
    seen[entry.nCmdId] = true;
  }
  return true;
}
static_assert(EntriesAreValid(), "each id at most once, 0..2002, none in 500..599");

// Written only by DspCmd_SetHandler while no command runs.
constinit TCmdMap g_cmdMap = BuildCmdMap();

}  // namespace

// Null has two sources that the caller cannot tell apart here: an id above the limit, such as
// 2003, and an empty slot, such as 14. The bounds test must stay ahead of the array read.
DspCmdHandler DspCmd_GetHandler(std::uint16_t nCmdId) {
  return nCmdId > DSPCMD_MAX_CMDID ? nullptr : g_cmdMap[nCmdId];
}

// On false neither the map nor *pPrevious has been touched. A null pfnHandler is accepted and
// empties the slot. To undo a replacement, pass the saved handler back under the same id; an id
// that had no handler saves null and so becomes empty again.
bool DspCmd_SetHandler(std::uint16_t nCmdId, DspCmdHandler pfnHandler, DspCmdHandler* pPrevious) {
  if (nCmdId > DSPCMD_MAX_CMDID || IsReservedRange(nCmdId)) {
    return false;
  }
  // The old handler must be read before the slot is overwritten. For id 160 in the initial map the
  // caller receives DspCmd_VMoveStart.
  if (pPrevious != nullptr) {
    *pPrevious = g_cmdMap[nCmdId];
  }
  g_cmdMap[nCmdId] = pfnHandler;
  return true;
}
