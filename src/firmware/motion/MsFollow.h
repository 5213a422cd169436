// Master/slave following and the multi-axis starts and stop.
//
// A slave follows its master with a gear ratio: every cycle the motion tick
// moves it by the master's position change times the ratio (MotAxis.cpp,
// pass C). The operations here configure, start, stop and resynchronise a
// slave, and start positioning or velocity moves on a list of axes so that
// they all begin in the same cycle.
//
// Threads: the callers (command handlers) run on the MainTaskThread under the
// application lock, or take it; the multi-axis starts additionally hold every
// listed axis (MAF_HELD) until the last is planned, so that the tick starts
// none of them before all are ready.
//
// Out errors are signed 32-bit and may be null; they are set to 0 first.
#pragma once

#include <cstdint>

struct TSpdPatt;

// Stores master and ratio. ERR_INVALID_ARG for a master of 64 or above, a
// ratio below 1e-7 in magnitude or a ratio that is not a finite number.
bool Ms_SetSlaveEnv(std::uint16_t nSlave, std::uint16_t nMaster, float fRatio, std::int32_t* pnErr = nullptr);
void Ms_GetSlaveEnv(std::uint16_t nSlave, std::uint16_t* pnMaster, float* pfRatio, std::int32_t* pnErr = nullptr);
// Begins following: ERR_INVALID_MASTER for a master out of range or not
// mapped; ERR_AXIS_BUSY (also stored as the command error) for a moving slave.
bool Ms_StartSlave(std::uint16_t nSlave, std::int32_t* pnErr = nullptr);
// Ends following (the second argument is not read). Always true.
bool Ms_StopSlave(std::uint16_t nSlave, int nUnused = 0);
// Moves the slave to (master position + offset) x ratio, then follows again.
bool Ms_SyncSlave(std::uint16_t nSlave, double fOffset, std::int32_t* pnErr = nullptr);
// Zeroes the torque-following state of the slave; answers 0.
int ClearSlaveState(std::uint16_t nSlave);

// Simultaneous starts: each listed axis is held and started in turn; the
// first failing start ends the motions of all listed axes and answers its
// code. Axis numbers of 64 or above fail with ERR_INVALID_AXIS.
bool Mx_MoveStart(std::uint16_t nCount, const std::uint16_t* pAxes, const TSpdPatt* pPatts, const double* pPositions,
                  bool bAbsolute, std::int32_t* pnErr = nullptr);
bool Mx_VMoveStart(std::uint16_t nCount, const std::uint16_t* pAxes, const TSpdPatt* pPatts, const std::int16_t* pDirs,
                   std::int32_t* pnErr = nullptr);
// Sx_Stop on each axis in order; the last call's code stays in the out error. True.
bool Mx_Stop(std::uint16_t nCount, const std::int16_t* pAxes, bool bImmediate, std::int32_t* pnErr = nullptr);

bool MotionFwStub1();
bool MotionFwStub2();
int MotionFwStub3();
