// List motion, position-time streaming, the input shaper and the PID stage
// through the library server of a SIMULATION daemon, watched in the axis
// status records of the shared memory: queued moves run back to back, a
// channel pauses and resumes, the queue is bounded, position-time records
// end exactly and hold, the tuning commands, and hostile payloads answered
// with errors while the daemon goes on answering.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <limits>
#include <vector>

#include "axis_wire_support.h"
#include "firmware/ecat/FwErrors.h"

namespace {

using axiswire::AxisWire;
using axiswire::Field;
using axiswire::Payload;
using axiswire::SpeedPattern;
using axiswire::TRecord;

constexpr std::uint16_t kTrapezoid = 1;
constexpr std::uint8_t kAxis = 1;
// The masks carry one bit per axis index, so axis 1 is 0x2, not 0x1.
constexpr std::uint32_t kAxisBit = 1u << kAxis;
// Bits 1 and 2, mask 0x6. A channel opened with it takes two positions per point, the lower axis
// first.
constexpr std::uint32_t kPtAxes = (1u << 1) | (1u << 2);

Payload Chan(std::uint8_t ch, std::size_t n = 4) { return Payload(n).At<std::uint8_t>(0, ch); }
Payload Masks(std::uint8_t ch, std::uint32_t lo) { return Chan(ch, 12).At<std::uint32_t>(4, lo); }
// The type written by At follows its argument, so the double parameter makes this an eight-byte
// field at offset 4 even when a caller passes a whole number.
Payload Move(std::uint8_t axis, double d) { return Payload(12).At<std::uint8_t>(0, axis).At(4, d); }
Payload Delay(std::uint8_t ch, std::int32_t ms) { return Chan(ch, 8).At<std::int32_t>(4, ms); }

// The wire record of command 1010: kind, absolute, count and time in one word.
void PutRecord(std::vector<std::uint8_t>& area, std::uint32_t kind, bool abs, std::vector<double> pos,
               std::uint32_t time10us, std::uint32_t nClaimed = 0xFF) {
  // 0xFF means the true number of positions. Another value puts a false count in the header while
  // the doubles that follow stay as they are, which is how the hostile records are made.
  const std::uint32_t n = nClaimed == 0xFF ? static_cast<std::uint32_t>(pos.size()) : nClaimed;
  // Bits 0..1 hold the kind, bit 2 absolute, bits 3..6 the count and bits 7..31 the time. Kind 0,
  // absolute, two positions and time 2000 give 4 + 16 + 256000 = 0x3E814. Nothing is masked here,
  // so a count above 15 would run into the time.
  const std::uint32_t h = kind | (abs ? 0x4u : 0u) | (n << 3) | (time10us << 7);
  const auto* p = reinterpret_cast<const std::uint8_t*>(&h);
  area.insert(area.end(), p, p + 4);
  for (double d : pos) {
    const auto* q = reinterpret_cast<const std::uint8_t*>(&d);
    area.insert(area.end(), q, q + 8);
  }
}

// Byte 0 is the channel, byte 1 the number of records, bytes 2..3 the length of the area, and the
// area starts at byte 4. The length 0xFFFF stands for the real size; another value is sent as
// given, so a request can claim more or less than it carries.
Payload Records(std::uint8_t ch, std::uint8_t nRecords, const std::vector<std::uint8_t>& area,
                std::uint16_t nLen = 0xFFFF) {
  Payload p = Chan(ch).At<std::uint8_t>(1, nRecords).At<std::uint16_t>(2, nLen == 0xFFFF ? area.size() : nLen);
  for (std::size_t i = 0; i < area.size(); ++i) p.At<std::uint8_t>(4 + i, area[i]);
  return p;
}

// The two values of stateOrErr that these tests take as an axis at rest. Waiting for a position
// together with Idle makes sure the move has ended and is not just passing through.
bool Idle(const TRecord& r) { return r.stateOrErr == 0 || r.stateOrErr == 16; }

// Each test talks to the daemon through command numbers and raw payloads, then looks either at the
// answer or at the axis records. The helpers here read single answer fields by byte offset, so an
// offset in a test refers to the answer's data, not to the whole packet.
class LmPtmWire : public AxisWire {
 protected:
  // The axis with 1000 pulses per unit and a trapezoid of the given speed and rates.
  void Prepare(std::uint8_t axis, double work, double rate) {
    // A failed ASSERT leaves Prepare but not the test that called it; the failure is recorded and
    // the test body goes on.
    ASSERT_EQ(Code(112, Payload(12).At<std::uint16_t>(0, axis).At(4, 1000.0)), 0);
    ASSERT_EQ(Code(114, Payload(12).At<std::uint16_t>(0, axis).At(4, 1000.0)), 0);
    ASSERT_EQ(Code(102, SpeedPattern(axis, kTrapezoid, work, rate, rate)), 0);
  }
  std::int32_t Answer32(std::uint16_t cmdId, const Payload& p, std::size_t at) {
    return Field<std::int32_t>(Call(cmdId, p.Get()).data, at);
  }
  // The values the tests meet are 2 after opening, 1 while on hold, 4 once the queued points have
  // run out and 0 after closing.
  std::int32_t PtStatus(std::uint8_t ch) { return Answer32(1020, Chan(ch, 16), 4); }
  // Started plus remaining points of one status answer.
  std::int32_t Queued(std::uint8_t ch) {
    // Both numbers come from one answer. With two calls, a point that started in between could be
    // counted twice or missed.
    const auto r = Call(1020, Chan(ch, 16).Get());
    return Field<std::int32_t>(r.data, 8) + Field<std::int32_t>(r.data, 12);
  }
};

TEST_F(LmPtmWire, TwoQueuedMovesEndAtTwentyBackToBack) {
  Prepare(kAxis, 100.0, 1000.0);
  // After 620 the ordinary move command 161 adds a step to the channel's list instead of moving
  // the axis at once; 622 then starts the list.
  ASSERT_EQ(Code(620, Masks(0, kAxisBit)), 0);
  ASSERT_EQ(Code(161, Move(kAxis, 10.0)), 0);
  ASSERT_EQ(Code(161, Move(kAxis, 10.0)), 0);
  // Two steps still wait here, which shows that neither move ran before the start.
  EXPECT_EQ(Answer32(661, Chan(0, 8), 4), 2);
  ASSERT_EQ(Code(622, Chan(0)), 0);
  // Two moves of 10 units at 1000 pulses per unit: 20000. The moves are relative, so a lost step
  // would end at 10000.
  EXPECT_TRUE(WaitRecord(kAxis, [](const TRecord& r) { return r.cmdPos == 20000; }));
  // The list state is waited for separately, because the axis record and the list state are read
  // by different routes and need not change in the same instant.
  EXPECT_TRUE(tavitest::WaitFor([&] { return Answer32(662, Chan(0, 16), 12) == 3; }, axiswire::kWaitMs));
  const auto info = Call(662, Chan(0, 16).Get());
  EXPECT_EQ(Field<std::int32_t>(info.data, 4), 2) << "the second step changed last";
  EXPECT_EQ(Answer32(661, Chan(0, 8), 4), 0);
}

TEST_F(LmPtmWire, PauseMidMoveAndResume) {
  Prepare(kAxis, 100.0, 1000.0);
  ASSERT_EQ(Code(620, Masks(0, kAxisBit)), 0);
  ASSERT_EQ(Code(161, Move(kAxis, 30.0)), 0);
  ASSERT_EQ(Code(622, Chan(0)), 0);
  // Past 2000 of 30000 pulses the move is surely running and has most of its way left, so the
  // pause falls inside it.
  ASSERT_TRUE(WaitRecord(kAxis, [](const TRecord& r) { return r.cmdPos > 2000; }));
  ASSERT_EQ(Code(623, Chan(0, 8)), 0);  // no deceleration time: a pause
  EXPECT_EQ(Answer32(660, Chan(0, 8), 4), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the records of the cycles before the pause
  const std::int32_t fHeld = Record(kAxis).cmdPos;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Equal readings 50 ms apart show standstill; the check against 30000 shows that the axis
  // stopped on the way and not at its target.
  EXPECT_EQ(Record(kAxis).cmdPos, fHeld);
  EXPECT_LT(fHeld, 30000);
  // The same start command resumes a paused list. Ending at exactly 30000 shows that the rest of
  // the move was kept: a move begun again from the held position would end beyond it.
  ASSERT_EQ(Code(622, Chan(0)), 0);
  EXPECT_TRUE(WaitRecord(kAxis, [](const TRecord& r) { return r.cmdPos == 30000; }));
}

TEST_F(LmPtmWire, TheThousandAndFirstStepIsRefusedUntilTheQueueIsCleared) {
  ASSERT_EQ(Code(620, Masks(1, kAxisBit)), 0);
  // The list is filled but not started, so no step is consumed and the count is exact: 1000 fit
  // and the next one is refused.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(Code(670, Delay(1, 1000)), 0) << i;
  EXPECT_EQ(Code(670, Delay(1, 1000)), ERR_LM_QUEUE_FULL);
  ASSERT_EQ(Code(624, Chan(1)), 0);
  // Clearing leaves the channel open, since a step is accepted without another 620. The count of 1
  // below shows that the old steps are gone.
  EXPECT_EQ(Code(670, Delay(1, 5)), 0);
  EXPECT_EQ(Answer32(661, Chan(1, 8), 4), 1);
}

TEST_F(LmPtmWire, PositionTimeRecordsEndExactlyAndHold) {
  Prepare(1, 100.0, 1000.0);
  Prepare(2, 100.0, 1000.0);
  // The mask fixes the order of the positions: the first double of a point belongs to axis 1, the
  // second to axis 2.
  ASSERT_EQ(Code(1000, Masks(2, kPtAxes)), 0);
  EXPECT_EQ(PtStatus(2), 2);
  std::vector<std::uint8_t> area;
  PutRecord(area, 0, true, {1.25, -2.5}, 2000);   // 20 ms
  PutRecord(area, 1, true, {9.0, 9.0, 9.0}, 100);  // another kind: skipped
  // Relative to the point before it: axis 1 goes from 1.25 to 2.25, axis 2 from -2.5 to -1.5. The
  // long time leaves room to put the channel on hold on the way.
  PutRecord(area, 0, false, {1.0, 1.0}, 30000);    // 300 ms
  // The area holds 20 + 28 + 20 = 68 bytes. The skipped record still has to be stepped over by its
  // own count of three, or the third record would be read from the wrong place.
  ASSERT_EQ(Code(1010, Records(2, 3, area)), 0);
  EXPECT_EQ(Queued(2), 2) << "two points queued";
  // Axis 1 passes 1250 pulses only in the second point, so the hold below interrupts that point.
  ASSERT_TRUE(WaitRecord(1, [](const TRecord& r) { return r.cmdPos > 1250; }));
  ASSERT_EQ(Code(1002, Chan(2, 8).At<std::uint8_t>(4, 1)), 0);
  EXPECT_EQ(PtStatus(2), 1);
  EXPECT_EQ(Answer32(1021, Chan(2, 12), 8), 2) << "on hold";
  // Records of cycles from before the hold may still arrive; the held position is read after they
  // have passed.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::int32_t nHeld = Record(1).cmdPos;
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(Record(1).cmdPos, nHeld);
  ASSERT_EQ(Code(1002, Chan(2, 8).At<std::uint8_t>(4, 0)), 0);
  // Byte 2 marks the point as absolute, so the axes end at 4000 and -4000 pulses wherever the
  // relative point left them.
  ASSERT_EQ(Code(1011, Chan(2, 24).At<std::uint8_t>(2, 1).At<std::int32_t>(4, 1000).At(8, 4.0).At(16, -4.0)), 0);
  ASSERT_TRUE(tavitest::WaitFor([&] { return PtStatus(2) == 4; }, axiswire::kWaitMs));
  EXPECT_TRUE(WaitRecord(1, [](const TRecord& r) { return r.cmdPos == 4000; }));
  EXPECT_TRUE(WaitRecord(2, [](const TRecord& r) { return r.cmdPos == -4000; }));
  ASSERT_EQ(Code(1001, Chan(2)), 0);
  EXPECT_EQ(PtStatus(2), 0);
}

TEST_F(LmPtmWire, ShaperParametersAndThePidStage) {
  // The doubles stand at offsets 6 and 14, straight after the 16-bit field at 4, so the layout is
  // packed. Byte 2 is left alone in a set and is 1 in a get.
  const Payload set = Payload(22).At<std::uint8_t>(0, kAxis).At<std::uint16_t>(4, 0).At(6, 50.0).At(14, 0.0);
  ASSERT_EQ(Code(1071, set), 0);
  ASSERT_EQ(Code(1070, Payload(4).At<std::uint16_t>(0, kAxis).At<std::uint8_t>(3, 1)), 0);
  const auto got = Call(1071, Payload(22).At<std::uint8_t>(0, kAxis).At<std::uint8_t>(2, 1).Get());
  EXPECT_EQ(Field<std::uint16_t>(got.data, 4), 0);
  EXPECT_EQ(Field<double>(got.data, 6), 50.0);
  EXPECT_EQ(Field<double>(got.data, 14), 0.0);
  EXPECT_EQ(Field<std::uint8_t>(Call(1070, Payload(4).At<std::uint16_t>(0, kAxis).At<std::uint8_t>(2, 1).Get()).data, 3),
            1);
  // The same fields with 1.0 at offset 14 are refused, while 0.0 was accepted above.
  EXPECT_EQ(Code(1071, Payload(22).At<std::uint8_t>(0, kAxis).At(6, 20.0).At(14, 1.0)), ERR_INVALID_ARG);
  // The PID commands are refused here because of the axis's servo state, although the payloads
  // name a valid axis.
  EXPECT_EQ(Code(1075, Payload(4).At<std::uint16_t>(0, kAxis).At<std::uint8_t>(2, 1)), ERR_SERVO_ON);
  EXPECT_EQ(Code(1076, Payload(28).At<std::uint8_t>(0, kAxis).At(4, 1.0)), ERR_SERVO_ON);
  // A shaped axis still ends its move where it was sent.
  Prepare(kAxis, 100.0, 1000.0);
  ASSERT_EQ(Code(1070, Payload(4).At<std::uint16_t>(0, kAxis).At<std::uint8_t>(3, 0)), 0);
  ASSERT_EQ(Code(161, Move(kAxis, 2.0)), 0);
  EXPECT_TRUE(WaitRecord(kAxis, [](const TRecord& r) { return Idle(r) && r.cmdPos == 2000; }));
}

TEST_F(LmPtmWire, SlaveFollowsItsMasterThroughTheMasterSlaveCommands) {
  Prepare(1, 100.0, 1000.0);
  Prepare(2, 100.0, 1000.0);
  // The f suffix matters: the ratio is a four-byte float at offset 8, and a plain 0.0 would write
  // eight bytes. A ratio of 0 is refused and the valid request after it still works.
  EXPECT_EQ(Code(350, Payload(12).At<std::uint16_t>(0, 2).At<std::uint16_t>(4, 1).At(8, 0.0f)), ERR_INVALID_ARG);
  ASSERT_EQ(Code(350, Payload(12).At<std::uint16_t>(0, 2).At<std::uint16_t>(4, 1).At(8, 2.0f)), 0);
  const auto env = Call(351, Payload(2).At<std::uint16_t>(0, 2).Get());
  EXPECT_EQ(Field<std::uint32_t>(env.data, 4), 1u);
  EXPECT_EQ(Field<float>(env.data, 8), 2.0f);
  ASSERT_EQ(Code(352, Payload(2).At<std::uint16_t>(0, 2)), 0);
  ASSERT_EQ(Code(161, Move(1, 3.0)), 0);
  // The master's 3 units are 3000 pulses; with ratio 2 the slave ends at 6000.
  EXPECT_TRUE(WaitRecord(2, [](const TRecord& r) { return r.cmdPos == 6000; }));
  ASSERT_EQ(Code(353, Payload(2).At<std::uint16_t>(0, 2)), 0);
  ASSERT_EQ(Code(161, Move(1, -3.0)), 0);
  // The master has to finish its way back before the slave is looked at, or a slave that still
  // followed might not have moved yet.
  EXPECT_TRUE(WaitRecord(1, [](const TRecord& r) { return Idle(r) && r.cmdPos == 0; }));
  EXPECT_EQ(Record(2).cmdPos, 6000) << "a stopped slave no longer follows";
}

TEST_F(LmPtmWire, TheShaperOfAMovingAxisIsNotChanged) {
  Prepare(kAxis, 100.0, 1000.0);
  ASSERT_EQ(Code(161, Move(kAxis, 50.0)), 0);
  // Without this wait the next commands could arrive before the axis has left state 0 and be
  // accepted.
  ASSERT_TRUE(WaitRecord(kAxis, [](const TRecord& r) { return r.stateOrErr > 0; }));
  EXPECT_EQ(Code(1070, Payload(4).At<std::uint16_t>(0, kAxis).At<std::uint8_t>(3, 1)), ERR_AXIS_BUSY);
  EXPECT_EQ(Code(1071, Payload(22).At<std::uint8_t>(0, kAxis).At(6, 20.0).At(14, 0.1)), ERR_AXIS_BUSY);
  const auto got = Call(1071, Payload(22).At<std::uint8_t>(0, kAxis).At<std::uint8_t>(2, 1).Get());
  // 1.0 is the value from before the refused set of 20.0.
  EXPECT_EQ(Field<double>(got.data, 6), 1.0) << "a get never refuses, and nothing was stored";
  ASSERT_TRUE(WaitRecord(kAxis, [](const TRecord& r) { return Idle(r) && r.cmdPos == 50000; }));
  // The same request that was refused during the move is accepted at rest, so the refusal depended
  // on the motion alone.
  EXPECT_EQ(Code(1070, Payload(4).At<std::uint16_t>(0, kAxis).At<std::uint8_t>(3, 1)), 0);
}

TEST_F(LmPtmWire, ChannelEightAndAxisSixtyFourAreRefused) {
  // Each command gets 40 bytes, so that the channel number and not a short payload is the reason
  // for the refusal.
  for (std::uint16_t id : {620, 621, 622, 623, 624, 625, 640, 641, 660, 661, 662, 663, 670, 672, 1000, 1001, 1002, 1010,
                           1011, 1020, 1021}) {
    EXPECT_EQ(Code(id, Chan(8, 40)), ERR_INVALID_GROUP) << id;
  }
  // Written as 16 bits, 64 reads the same for a command that takes the axis from one byte and for
  // one that takes it from two.
  for (std::uint16_t id : {350, 351, 352, 353, 1070, 1071, 1075, 1076}) {
    EXPECT_EQ(Code(id, Payload(40).At<std::uint16_t>(0, 64)), ERR_AXIS_NOT_MAPPED) << id;
  }
}

TEST_F(LmPtmWire, HostilePayloadsAreAnsweredWithErrorsAndAddNothing) {
  ASSERT_EQ(Code(1000, Masks(3, kPtAxes)), 0);
  std::vector<std::uint8_t> good;
  PutRecord(good, 0, true, {1.0, 1.0}, 100);
  std::vector<std::uint8_t> nine;
  PutRecord(nine, 0, true, std::vector<double>(9, 1.0), 100);
  std::vector<std::uint8_t> claimsMore;
  // Two doubles follow a header that claims 15; believing it would mean reading 13 x 8 = 104 bytes
  // past the record.
  PutRecord(claimsMore, 0, true, {1.0, 1.0}, 100, 15);
  std::vector<std::uint8_t> two = good;
  PutRecord(two, 0, true, {2.0, 2.0}, 100);
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  // The length of 400 stands against an area of 20 bytes. The batch cut short keeps 37 of its 40
  // bytes: its first record is whole and only the second is broken, yet the entire batch has to be
  // refused.
  struct {
    const char* what;
    std::uint16_t id;
    Payload p;
    std::int32_t code;
  } const cases[] = {
      {"record area beyond the request", 1010, Records(3, 1, good, 400), ERR_INVALID_ARG},
      {"record with nine doubles", 1010, Records(3, 1, nine), ERR_INVALID_ARG},
      {"record claiming more than it carries", 1010, Records(3, 1, claimsMore), ERR_INVALID_ARG},
      {"second record cut short", 1010, Records(3, 2, two, static_cast<std::uint16_t>(two.size() - 3)), ERR_INVALID_ARG},
      {"point with a negative time", 1011, Chan(3, 24).At<std::int32_t>(4, -100).At(8, 1.0).At(16, 1.0), ERR_INVALID_ARG},
      {"point not a number", 1011, Chan(3, 24).At<std::int32_t>(4, 100).At(8, kNaN).At(16, 1.0), ERR_INVALID_ARG},
      {"point shorter than its positions", 1011, Chan(3, 16).At<std::int32_t>(4, 100).At(8, 1.0), ERR_INVALID_ARG},
      {"empty channel command", 622, Payload(0), ERR_INVALID_ARG},
      {"speed ratio 0", 625, Chan(0, 8).At(4, 0.0f), ERR_INVALID_ARG},
      {"negative speed ratio", 625, Chan(0, 8).At(4, -1.0f), ERR_INVALID_ARG},
      {"speed ratio not a number", 625, Chan(0, 8).At(4, std::numeric_limits<float>::quiet_NaN()), ERR_INVALID_ARG},
      {"negative delay", 670, Delay(0, -1), ERR_INVALID_ARG},
      {"run before begin", 622, Chan(5), ERR_LM_NOT_BEGUN},
      {"hold of a closed channel", 1002, Chan(6, 8).At<std::uint8_t>(4, 1), ERR_PTM_NOT_OPEN},
  };
  for (const auto& c : cases) EXPECT_EQ(Code(c.id, c.p), c.code) << c.what;
  EXPECT_EQ(Answer32(1020, Chan(3, 16), 12), 0) << "nothing was queued";
  EXPECT_EQ(Code(1010, Records(3, 2, two)), 0);
  // Started and remaining points are added, so a point taken from a refused request would show
  // here even if it had already run.
  EXPECT_EQ(Queued(3), 2);
  EXPECT_EQ(Code(0, Payload(4)), 0) << "the daemon still answers";
}

TEST_F(LmPtmWire, RecordsThatWouldOverflowTheQueueAreAllRefused) {
  ASSERT_EQ(Code(1000, Masks(4, 1u << 1)), 0);
  // The hold comes before the filling, otherwise points would be used up meanwhile and the limit
  // could not be met exactly.
  ASSERT_EQ(Code(1002, Chan(4, 8).At<std::uint8_t>(4, 1)), 0);  // on hold: nothing runs
  for (int i = 0; i < 996; ++i) {
    ASSERT_EQ(Code(1011, Chan(4, 16).At<std::int32_t>(4, 100).At(8, 1.0)), 0) << i;
  }
  std::vector<std::uint8_t> five;
  for (int i = 0; i < 5; ++i) PutRecord(five, 0, false, {1.0}, 100);
  // 996 + 5 = 1001 is one more than the queue takes. The batch goes in whole or not at all, and
  // the four records further down fill it to exactly 1000.
  EXPECT_EQ(Code(1010, Records(4, 5, five)), ERR_PTM_QUEUE_FULL);
  EXPECT_EQ(Answer32(1020, Chan(4, 16), 12), 996) << "none of the five was added";
  std::vector<std::uint8_t> four;
  for (int i = 0; i < 4; ++i) PutRecord(four, 0, false, {1.0}, 100);
  EXPECT_EQ(Code(1010, Records(4, 4, four)), 0);
}

TEST_F(LmPtmWire, ChannelsEditedWhileTheyRunNeverHurtTheDaemon) {
  Prepare(kAxis, 100.0, 1000.0);
  // A second connection lets requests for two channels reach the daemon at the same time. The
  // streamer uses channel 6 with axis 2, the test itself channel 0 with axis 1, so they do not
  // compete for an axis.
  tavitest::LibClient other;
  ASSERT_TRUE(other.Connect(m_daemon.LibPort()));
  std::atomic<bool> stop{false};
  std::thread streamer([&] {
    std::vector<std::uint8_t> area;
    // The two relative points cancel out, so axis 2 does not wander off however often the loop
    // runs.
    PutRecord(area, 0, false, {0.5}, 200);
    PutRecord(area, 0, false, {-0.5}, 200);
    while (!stop.load()) {
      for (const auto& [id, p] : {std::pair{1000, Masks(6, 1u << 2)}, std::pair{1010, Records(6, 2, area)},
                                  std::pair{1001, Chan(6)}}) {
        // The answers are dropped on purpose: the streamer is there for load, and the checks are
        // made on the other connection.
        other.CallReply(tavitest::DspRequest(
            {.devId = 0, .cmdId = static_cast<std::uint16_t>(id), .timeoutMs = axiswire::kTimeoutMs, .data = p.Get()}));
      }
    }
  });
  for (int i = 0; i < 60; ++i) {
    // These are EXPECTs because an ASSERT would return with the thread still joinable, and
    // destroying such a thread ends the whole program.
    EXPECT_EQ(Code(620, Masks(0, kAxisBit)), 0);
    EXPECT_EQ(Code(161, Move(kAxis, i % 2 == 0 ? 1.0 : -1.0)), 0);
    EXPECT_EQ(Code(622, Chan(0)), 0);
    // A short run, so that the stop with deceleration time 5 meets a list in motion; clearing and
    // closing then follow at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(Code(623, Chan(0, 8).At<std::int32_t>(4, 5)), 0);
    EXPECT_EQ(Code(624, Chan(0)), 0);
    EXPECT_EQ(Code(621, Chan(0)), 0);
  }
  // The flag has to be set before the join, since the streamer's loop has no other end.
  stop.store(true);
  streamer.join();
  EXPECT_EQ(Code(0, Payload(4)), 0) << "the daemon still answers";
}

}  // namespace
