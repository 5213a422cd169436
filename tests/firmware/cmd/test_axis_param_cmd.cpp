// The axis parameter commands through the library server of a SIMULATION
// daemon: every set is read back by its get, and hostile requests (bad axes,
// short payloads, values that are no numbers, data lengths beyond what
// arrived) are answered with errors while the daemon goes on answering.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "axis_wire_support.h"

namespace {

using axiswire::AxisWire;
using axiswire::Bytes;
using axiswire::Payload;
using axiswire::SpeedPattern;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The axis fills one byte here and two in Axis16, so a payload must be built with the width its
// command reads. 257 sent through Axis16 arrives whole, whereas cut to one byte it would be 1, the
// number of a real axis.
Payload Axis8(std::size_t n, std::uint8_t axis = 1) { return Payload(n).At<std::uint8_t>(0, axis); }
Payload Axis16(std::size_t n, std::uint16_t axis = 1) { return Payload(n).At<std::uint16_t>(0, axis); }
// A set/get command's payload with the selector byte at +sel.
Payload Sel(std::size_t n, std::size_t sel, std::uint8_t value) { return Axis8(n).At<std::uint8_t>(sel, value); }

// One set and the get that must return it. Where setId and getId are the same command, the
// selector byte decides: the set payload carries 0 there and the get payload 1, so mixing them up
// would turn a read into a write.
struct TRoundTrip {
  const char* name;
  std::uint16_t setId;
  Payload set;
  std::uint16_t getId;
  Payload get;
  // The answer carries the request's axis, code and selector back, so a row builds it like the get
  // payload and adds the values to it.
  Payload expected;  // the get's whole answer
};

// The rows run in order on one daemon, so a setting stays in force for the rows after it: the ramp
// times are set while the velocity scale is already 250. What comes back is not always what was
// sent: record type 3 reads as 0, pattern byte 0x12 as 2, input word 0x12345 as its low 16 bits
// 0x2345, and offset -3.0 as 3.0.
TEST_F(AxisWire, ParameterSetsAreReadBackByTheirGets) {
  const TRoundTrip cases[] = {
      {"Mio property", 100, Axis16(8).At<std::uint16_t>(2, 71).At<std::uint32_t>(4, 1), 101,
       Axis16(8).At<std::uint16_t>(2, 71), Axis16(8).At<std::uint16_t>(2, 71).At<std::uint32_t>(4, 1)},
      {"Mio code 60 reads the record type", 100, Axis16(8).At<std::uint16_t>(2, 60).At<std::uint32_t>(4, 3), 101,
       Axis16(8).At<std::uint16_t>(2, 60), Axis16(8).At<std::uint16_t>(2, 60).At<std::uint32_t>(4, 0)},
      {"speed pattern keeps the profile-mode nibble", 102, SpeedPattern(1, 0x12, 500.0, 2000.0, 3000.0), 103, Axis8(44),
       SpeedPattern(1, 2, 500.0, 2000.0, 3000.0)},
      {"jerk ratio", 104, Axis8(8).At(4, 0.25f), 105, Axis8(8), Axis8(8).At(4, 0.25f)},
      {"start condition", 108,
       Axis8(16).At<std::uint16_t>(2, 2).At<std::uint16_t>(4, 5).At<std::uint16_t>(6, 3).At(8, 7.5), 109, Axis8(16),
       Axis8(16).At<std::uint16_t>(2, 2).At<std::uint16_t>(4, 5).At<std::uint16_t>(6, 3).At(8, 7.5)},
      {"start condition enable", 110, Axis8(4).At<std::uint8_t>(2, 1).At<std::uint8_t>(3, 1), 111, Axis8(4),
       Axis8(4).At<std::uint8_t>(2, 1).At<std::uint8_t>(3, 1)},
      {"position scale", 112, Axis16(12).At(4, 2000.0), 113, Axis16(12), Axis16(12).At(4, 2000.0)},
      {"velocity scale", 114, Axis16(12).At(4, 250.0), 115, Axis16(12), Axis16(12).At(4, 250.0)},
      {"speed ratio", 120, Sel(8, 2, 0).At(4, 0.5f), 120, Sel(8, 2, 1), Sel(8, 2, 1).At(4, 0.5f)},
      {"minimum ramp times, threshold through the velocity scale", 121, Sel(20, 2, 0).At(4, 0.1f).At(8, 0.2f).At(12, 2.5),
       121, Sel(20, 2, 1), Sel(20, 2, 1).At(4, 0.1f).At(8, 0.2f).At(12, 2.5)},
      {"in-position check", 122, Sel(12, 2, 0).At<std::uint8_t>(3, 1).At(4, 0.5), 122, Sel(12, 2, 1),
       Sel(12, 2, 1).At<std::uint8_t>(3, 1).At(4, 0.5)},
      {"ring axis", 680, Sel(4, 2, 0).At<std::uint8_t>(3, 1), 680, Sel(4, 2, 1), Sel(4, 2, 1).At<std::uint8_t>(3, 1)},
      {"ring range", 681, Sel(12, 2, 0).At(4, 360.0), 681, Sel(12, 2, 1), Sel(12, 2, 1).At(4, 360.0)},
      {"ring direction mode", 682, Sel(4, 2, 0).At<std::uint8_t>(3, 1), 682, Sel(4, 2, 1), Sel(4, 2, 1).At<std::uint8_t>(3, 1)},
      {"software limits", 697, Sel(20, 1, 0).At<std::uint8_t>(2, 1).At<std::uint8_t>(3, 1).At(4, -100.0).At(12, 100.0), 697,
       Sel(20, 1, 1), Sel(20, 1, 1).At<std::uint8_t>(2, 1).At<std::uint8_t>(3, 1).At(4, -100.0).At(12, 100.0)},
      {"speed-change input", 940, Sel(12, 2, 0).At<std::uint8_t>(3, 1).At<std::uint32_t>(4, 0x30010).At<std::uint32_t>(8, 0x12345),
       940, Sel(12, 2, 1), Sel(12, 2, 1).At<std::uint8_t>(3, 1).At<std::uint32_t>(4, 0x30010).At<std::uint32_t>(8, 0x2345)},
      {"speed-change speed", 941, Sel(12, 2, 0).At(4, 42.0), 941, Sel(12, 2, 1), Sel(12, 2, 1).At(4, 42.0)},
      {"speed-change latch keeps the offset's size", 942, Sel(12, 2, 0).At<std::uint8_t>(3, 2).At(4, -3.0), 942,
       Sel(12, 2, 1), Sel(12, 2, 1).At<std::uint8_t>(3, 2).At(4, 3.0)},
      {"speed-change keep", 943, Sel(4, 2, 0).At<std::uint8_t>(3, 0), 943, Sel(4, 2, 1), Sel(4, 2, 1).At<std::uint8_t>(3, 0)},
      {"speed-change enable", 944, Sel(4, 2, 0).At<std::uint8_t>(3, 1), 944, Sel(4, 2, 1), Sel(4, 2, 1).At<std::uint8_t>(3, 1)},
  };
  for (const TRoundTrip& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed expectation does not end the loop, so one broken parameter does not hide the
    // results of the rows after it.
    EXPECT_EQ(Code(c.setId, c.set), 0);
    const auto r = Call(c.getId, c.get.Get());
    EXPECT_GT(r.status, 0);
    // Comparing the whole answer checks its length and the bytes around the value too, not just
    // the value that was set.
    EXPECT_EQ(r.data, c.expected.Get());
  }
}

// At 1000 pulses per unit, 10000 pulses are 10 units. Had the axis kept its 10 units, scale 2000
// would turn them into 20000 pulses; keeping the pulses makes the position 5 units instead.
TEST_F(AxisWire, ScaleChangeKeepsThePositionInPulses) {
  ASSERT_EQ(Code(112, Axis16(12, 0).At(4, 1000.0)), 0);
  ASSERT_EQ(Code(167, Axis16(8, 0).At<std::int32_t>(4, 10000)), 0);
  ASSERT_EQ(Code(112, Axis16(12, 0).At(4, 2000.0)), 0);
  ASSERT_TRUE(WaitRecord(0, [](const axiswire::TRecord& r) { return r.cmdPos == 10000; }));
  // The same position is read through a command as well, so the record in shared memory and the
  // daemon's own answer must agree. The value stands at +4 of the answer, in pulses.
  const auto r = Call(168, Axis16(8, 0).At<std::uint16_t>(2, 2).Get());
  EXPECT_EQ(axiswire::Field<std::int32_t>(r.data, 4), 10000);
}

// The first n bytes of a payload. n must not exceed its size, since nothing checks it here; the
// speed pattern cut to 30 of its 44 bytes loses its last fields.
Bytes Cut(const Payload& p, std::size_t n) { return Bytes(p.Get().begin(), p.Get().begin() + n); }

// One request and its result code. The data is held as plain bytes so that a row can also be empty
// or cut short.
struct TRefusal {
  const char* name;
  std::uint16_t cmdId;
  Bytes data;
  // Can be 0: the row that stores speed ratio 0 succeeds and sets up the refusal in the row after
  // it.
  std::int32_t code;
};

// Row order matters where the speed ratio is set to 0, because the next row's move is refused for
// the working speed that results. The 61-axis row sets 32 + 29 mask bits; with 8 bytes of mask and
// 8 per value it would need 8 + 61 * 8 = 496 bytes but brings 492. Likewise two selected axes need
// 24 bytes, not 16.
TEST_F(AxisWire, HostileRequestsAreRefusedAndTheDaemonAnswersOn) {
  const TRefusal cases[] = {
      {"axis 64", 102, SpeedPattern(64, 1, 1.0, 1.0, 1.0).Get(), -20250},
      {"axis without a drive", 113, Axis16(12, 3).Get(), -20250},
      {"16-bit axis above 255", 112, Axis16(12, 257).At(4, 1.0).Get(), -20250},
      {"empty payload", 100, {}, -21010},
      {"pattern cut short", 102, Cut(SpeedPattern(1, 1, 1.0, 1.0, 1.0), 30), -21010},
      {"working velocity NaN", 102, SpeedPattern(1, 1, kNaN, 1.0, 1.0).Get(), -21010},
      {"jerk ratio infinite", 104, Axis8(8).At(4, HUGE_VALF).Get(), -21010},
      {"reference axis 70", 108, Axis8(16).At<std::uint16_t>(2, 70).Get(), -20250},
      {"software limit NaN", 697, Sel(20, 1, 0).At(4, kNaN).Get(), -21010},
      {"Mio code without a field", 101, Axis16(8).At<std::uint16_t>(2, 61).Get(), -21010},
      {"drive mode on a drive without 6060h", 690, Sel(3, 1, 0).At<std::uint8_t>(2, 9).Get(), -21150},
      {"get answer beyond the payload", 113, Axis16(4).Get(), -21010},
      {"position read cut short", 168, Axis16(4, 0).Get(), -21010},
      {"speed ratio 0 is stored", 120, Sel(8, 2, 0).At(4, 0.0f).Get(), 0},
      {"and a move at working speed 0 is refused", 162, Axis8(12).At(4, 1.0).Get(), -21010},
      {"distance NaN", 161, Axis8(12).At(4, kNaN).Get(), -21010},
      {"target infinite", 162, Axis8(12).At(4, -HUGE_VAL).Get(), -21010},
      {"move of axis 64", 162, Axis8(12, 64).At(4, 1.0).Get(), -20250},
      {"servo on, drive not operational", 130, Axis16(3, 0).At<std::uint8_t>(2, 1).Get(), -20280},
      {"servo off, drive not operational", 130, Axis16(3, 0).Get(), -20280},
      {"alarm reset, drive not operational", 132, Axis8(1, 0).Get(), -20280},
      {"61 axes selected: their values do not fit", 201,
       Payload(492).At<std::uint32_t>(0, 0xFFFFFFFFu).At<std::uint32_t>(4, 0x1FFFFFFFu).Get(), -21010},
      {"fewer values than selected axes", 202, Payload(16).At<std::uint32_t>(0, 0x3).Get(), -21010},
      {"multi-axis value NaN", 201, Payload(16).At<std::uint32_t>(0, 0x1).At(8, kNaN).Get(), -21010},
  };
  for (const TRefusal& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Code(c.cmdId, c.data), c.code);
  }
  // Axis 64 (as an 8-bit and a 16-bit number) for every axis command.
  const std::uint16_t kAxisCmds[] = {100, 101, 102, 103, 104, 105, 108, 109, 110, 111, 112, 113, 114, 115, 120,
                                     121, 122, 130, 132, 136, 160, 161, 162, 163, 164, 165, 166, 167, 168, 169,
                                     680, 681, 682, 690, 697, 940, 941, 942, 943, 944, 945};
  // 492 bytes are long enough that no command can refuse the request for its length before it
  // looks at the axis, so the code must be that of the axis.
  for (std::uint16_t id : kAxisCmds) EXPECT_EQ(Code(id, Payload(492).At<std::uint8_t>(0, 64)), -20250) << id;
  // A data length beyond the bytes that came: the command sees only those.
  Bytes req = tavitest::DspRequest({.devId = 0, .cmdId = 162, .timeoutMs = axiswire::kTimeoutMs, .data = {1, 0, 0, 0}});
  // The length field now claims 12 bytes while 4 follow. The target of an absolute move lies at +4
  // to +11, so it would have to come from bytes that never arrived.
  tavitest::Set16(req, 22, 12);
  const auto r = m_client.CallReply(req);
  ASSERT_TRUE(r.has_value());
  // A negative status is enough here; which error it is stays open.
  EXPECT_LT(r->status, 0);
  // An out-of-range start-condition type is ignored: nothing stored, result 0.
  EXPECT_EQ(Code(108, Axis8(16).At<std::uint16_t>(2, 2).At<std::uint16_t>(4, 6)), 0);
  // The result 0 cannot tell an ignored request from a stored one, so the condition is read back.
  // The request named reference axis 2, and a 0 at +2 shows that it was dropped. Type 5 is still
  // accepted, as the round trip shows, and 6 is not.
  const auto env = Call(109, Axis8(16).Get());
  EXPECT_EQ(axiswire::Field<std::uint16_t>(env.data, 2), 0) << "the start condition is unchanged";
  // And the daemon still answers.
  EXPECT_EQ(axiswire::Field<double>(Call(113, Axis16(12).Get()).data, 4), 1.0);
}

}  // namespace
