// Axis positions between the motion engine's user units and the drive's
// 32-bit position counter, and the per-axis status records of the input image.
//
// The command-position core (target and command pulses with the counter-turn
// split), the feed-back of the actual position into the command, the rebase
// of the set-position command, and the status record TAxisPdoDat that the
// cycle builds for every active axis after the motion tick, under the
// application lock (PdoImage.h). The
// record's motion part comes from the status view that the motion engine
// leaves at the end of each tick (EcatHooks.h); positions in it are the
// commanded ones, the actual position is what the drive layer reads back.
// The drive state word and the automatic alarm reset are in ServoState.h.
#pragma once

#include <cstddef>
#include <cstdint>

// The status record, little-endian and packed, as the client library reads
// it from the motion block. Its size is 24, 26, 30 or 42 bytes by type
// (Servo_GetStatusRecordType): type 0 ends after nActVel, type 1 after
// nActTorq, type 2 after nProbe1Rise, type 3 after nProbe2Fall.
#pragma pack(push, 1)
struct TAxisPdoDat {
  std::uint16_t wTypeFlags;   // bits 0-7 type; 8-10 probe 1 status; 11-13 probe 2; 14 speed-change input
  std::int16_t nStateOrErr;   // motion state, drive error code or latched error
  std::uint16_t wStatusWord;  // 6041h; 14, 9, 15 from the alarm word; 8 = latched error reported
  std::uint16_t wInputs;      // 0 neg limit, 1 pos limit, 2 home, 3 in position, 4-14 drive inputs, 15 interlock
  std::int32_t nCmdPos;       // pulses
  std::int32_t nActPos;       // pulses
  std::int32_t nCmdVel;       // pulses/s
  std::int32_t nActVel;       // pulses/s
  std::int16_t nActTorq;      // 6077h
  std::int32_t nProbe1Rise;
  std::int32_t nProbe1Fall;
  std::int32_t nProbe2Rise;
  std::int32_t nProbe2Fall;
};
#pragma pack(pop)
static_assert(sizeof(TAxisPdoDat) == 42);
static_assert(offsetof(TAxisPdoDat, nStateOrErr) == 2 && offsetof(TAxisPdoDat, wStatusWord) == 4 &&
              offsetof(TAxisPdoDat, wInputs) == 6 && offsetof(TAxisPdoDat, nCmdPos) == 8 &&
              offsetof(TAxisPdoDat, nActPos) == 12 && offsetof(TAxisPdoDat, nCmdVel) == 16 &&
              offsetof(TAxisPdoDat, nActVel) == 20 && offsetof(TAxisPdoDat, nActTorq) == 24 &&
              offsetof(TAxisPdoDat, nProbe1Rise) == 26 && offsetof(TAxisPdoDat, nProbe1Fall) == 30 &&
              offsetof(TAxisPdoDat, nProbe2Rise) == 34 && offsetof(TAxisPdoDat, nProbe2Fall) == 38);

// The counter range (nCounterMax - nCounterMin + 1) of the emulated drives.
inline constexpr std::int64_t SERVO_COUNTER_RANGE = 4294967296LL;

// Commands a target of x pulses (x + nOrigin split into counter turns and the
// raw 607Ah value). True for a good axis; an unmapped 607Ah is ignored.
bool Servo_CommandTargetPulses(std::uint16_t nAxis, double fPulses, std::int32_t* pnErr = nullptr);
// T = nCmdTurns x 2^32 + raw target, minus nOrigin when bRelative.
std::int64_t Servo_GetTargetPulses(std::uint16_t nAxis, bool bRelative, std::int32_t* pnErr = nullptr);
// C = relative T + nCmdOffset, through the inverse compensation when bCompensate.
std::int64_t Servo_GetCommandPulses(std::uint16_t nAxis, bool bCompensate, std::int32_t* pnErr = nullptr);
double Servo_GetCommandUnits(std::uint16_t nAxis, bool bCompensate, std::int32_t* pnErr = nullptr);
// Commands C = nPulses (through the forward compensation when bCompensate).
bool Servo_SetCommandPulses(std::uint16_t nAxis, std::int64_t nPulses, bool bCompensate,
                            std::int32_t* pnErr = nullptr);

// Fills the axis's status record into pBuffer (at least 64 bytes) and returns
// its size: 24, 26, 30 or 42 by the record type (Servo_GetStatusRecordType).
std::uint16_t Servo_BuildStatusRecord(std::uint16_t nAxis, std::uint8_t* pBuffer);
