// The interpolation commands through the library server of a SIMULATION
// daemon, watched in the axis status records of the shared memory: the
// worked figures end exactly where they should, refusals answer their codes,
// a decelerating group stop keeps the members in proportion, and hostile
// geometry is refused while the daemon goes on answering.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "axis_wire_support.h"
#include "firmware/ecat/FwErrors.h"

namespace {

using axiswire::AxisWire;
using axiswire::Field;
using axiswire::Payload;
using axiswire::TRecord;

constexpr std::int32_t kGroup = 0;
constexpr double kPulses = 1000.0;  // pulses per unit of the test axes
constexpr std::uint16_t kNoProfile = 0;
constexpr std::uint16_t kTrapezoid = 1;

// A payload of n bytes with the group as a 32-bit number in front. n has to cover every field a
// caller adds after it.
Payload Group(std::size_t n, std::int32_t g = kGroup) { return Payload(n).At(0, static_cast<std::int32_t>(g)); }

// The single rate goes into both rate fields, +20 and +24. Speeds and rates travel as 4-byte
// floats, unlike the 8-byte coordinates of the path commands.
Payload Pattern(std::uint16_t mode, float work, float rate) {
  return Group(28).At(4, static_cast<std::int16_t>(0)).At(6, static_cast<std::int16_t>(static_cast<std::int16_t>(mode))).At(8, 0.0f).At(12, 0.0f).At(
      16, work).At(20, rate).At(24, rate);
}

// Command 230 takes the two values as distances and 231 takes them as a target, so the same
// payload moves the axes with one and may leave them standing with the other.
Payload Line(double x, double y) { return Group(20).At(4, x).At(12, y); }

// The corner point is (x2, y2) and the end point (x3, y3), with the round radius at +36. With abs
// 0 both points count from where the axes stand.
Payload Via(double x2, double y2, double x3, double y3, double r, double rmin, std::uint8_t abs) {
  return Group(54).At(4, x2).At(12, y2).At(20, x3).At(28, y3).At(36, r).At(44, rmin).At(52, static_cast<std::uint8_t>(abs)).At(53, static_cast<std::int8_t>(0));
}

// Gives each test a group of axes 0 and 1 at 1000 pulses per unit. Commands take units while the
// status records show pulses, so expected positions are the commanded ones times kPulses.
class IxWire : public AxisWire {
 protected:
  using AxisWire::Call;
  // This overload would hide the base class's Call, which is why that one is brought in by name
  // above, and why the call inside is qualified.
  tavitest::Reply Call(std::uint16_t cmdId, const Payload& p) { return AxisWire::Call(cmdId, p.Get()); }
  void SetUp() override {
    AxisWire::SetUp();
    for (std::uint16_t a : {0, 1}) {
      ASSERT_EQ(Code(112, Payload(12).At(0, static_cast<std::uint16_t>(a)).At(4, kPulses)), 0);
      ASSERT_EQ(Code(114, Payload(12).At(0, static_cast<std::uint16_t>(a)).At(4, kPulses)), 0);
    }
    // The member count is at +4 and the axis numbers follow from +8. Their order decides which
    // coordinate drives which axis: the first value of a point goes to axis 0, the second to axis
    // 1.
    ASSERT_EQ(Code(220, Group(10).At(4, static_cast<std::uint8_t>(2)).At(8, static_cast<std::uint8_t>(0)).At(9, static_cast<std::uint8_t>(1))), 0);
  }
  // The command positions and motion states of axes 0 and 1 from one copy of
  // the block, so that both belong to the same cycle.
  struct TPair {
    std::int32_t x, y;
    // 0 at rest, above 0 while moving; an axis error shows as a negative code, so a failed axis
    // never counts as arrived.
    std::int16_t sx, sy;
  };
  // The records start 4 bytes into the image and are 24 bytes long, with the state at +2 and the
  // command position at +8. The position of axis 1 is therefore at 4 + 24 + 8 = 36.
  TPair Pair() {
    const tavitest::Bytes b = m_shm.CopyBlock(0);
    const std::size_t at = tavitest::shm::kInImage + 4;
    return {Field<std::int32_t>(b, at + 8), Field<std::int32_t>(b, at + 24 + 8), Field<std::int16_t>(b, at + 2),
            Field<std::int16_t>(b, at + 24 + 2)};
  }
  // Waits until both axes rest on the exact pulse; passing through the point while moving does not
  // count. If the axes already stand there it succeeds at once, so it proves a move only when the
  // target differs from the start.
  bool WaitAt(std::int32_t x, std::int32_t y) {
    return tavitest::WaitFor(
        [&] {
          const TPair p = Pair();
          return p.sx == 0 && p.sy == 0 && p.x == x && p.y == y;
        },
        axiswire::kWaitMs);
  }
  // Moves both axes to (x, y) with a fast line.
  void GoTo(double x, double y) {
    // This replaces the group's speed pattern, so a test has to set its own pattern after calling
    // GoTo, not before.
    ASSERT_EQ(Code(222, Pattern(kNoProfile, 1000.0f, 1e6f)), 0);
    ASSERT_EQ(Code(231, Line(x, y)), 0);
    // The casts drop any fraction of a pulse, so targets should be whole pulses, as 10.0 * 1000 =
    // 10000 is.
    ASSERT_TRUE(WaitAt(static_cast<std::int32_t>(x * kPulses), static_cast<std::int32_t>(y * kPulses)));
  }
  // Creates a table and stores its points in order, returning the handle; building it is left to
  // the caller. Every point needs four values, since they are indexed without a check, and the
  // fourth is sent as a single byte. The checks are EXPECT because a fatal gtest assertion cannot
  // be used in a function that returns a value.
  std::uint32_t NewContTable(std::initializer_list<std::vector<double>> pts, std::uint8_t abs) {
    const auto r = Call(241, Group(9).At<std::uint32_t>(4, static_cast<std::uint32_t>(pts.size())).At(8, static_cast<std::uint8_t>(abs)));
    EXPECT_GT(r.status, 0);
    // The answer is longer than the 9 bytes sent: the handle stands at +12.
    const auto h = Field<std::uint32_t>(r.data, 12);
    EXPECT_NE(h, 0u);
    std::int32_t k = 0;
    for (const auto& p : pts) {
      EXPECT_EQ(Code(242, Group(37).At(4, h).At(8, k++).At(12, p[0]).At(20, p[1]).At(28, p[2]).At(
                              36, static_cast<std::uint8_t>(static_cast<std::uint8_t>(p[3])))),
                0);
    }
    return h;
  }
};

TEST_F(IxWire, QuarterArcRunsOnItsCircleAndEndsExactlyOnTheAxis) {
  GoTo(10.0, 0.0);
  ASSERT_EQ(Code(222, Pattern(kNoProfile, 20.0f, 1e6f)), 0);
  // Centre (0, 0) and 90 degrees take the axes from (10, 0) to (0, 10), a path of about 15.7
  // units. The speed of 20 keeps the move slow enough to collect samples on the way.
  ASSERT_EQ(Code(233, Group(24).At(4, 0.0).At(12, 0.0).At(20, 90.0f)), 0);
  std::vector<double> radii;
  ASSERT_TRUE(tavitest::WaitFor(
      [&] {
        const TPair p = Pair();
        if (p.sx > 0) radii.push_back(std::hypot(p.x, p.y) / kPulses);
        // Requiring more than 20 samples keeps the wait from ending before the move has begun,
        // when axis 0 is still at rest.
        return radii.size() > 20 && p.sx == 0;
      },
      axiswire::kWaitMs));
  // Two pulses, or 0.002 units, leave room for the rounding of both coordinates to whole pulses.
  for (double r : radii) EXPECT_NEAR(r, 10.0, 2.0 / kPulses);
  EXPECT_TRUE(WaitAt(0, 10000));
}

TEST_F(IxWire, LineOf30ByMinus40EndsOnItsTarget) {
  ASSERT_EQ(Code(222, Pattern(kNoProfile, 1000.0f, 1e6f)), 0);
  ASSERT_EQ(Code(230, Line(30.0, -40.0)), 0);
  EXPECT_TRUE(WaitAt(30000, -40000));
  // A line to where the axes stand answers 0 and moves nothing.
  ASSERT_EQ(Code(231, Line(30.0, -40.0)), 0);
  EXPECT_TRUE(WaitAt(30000, -40000));
}

TEST_F(IxWire, ContinuousPathBuildAnswersItsEndPointAndRunsThere) {
  ASSERT_EQ(Code(222, Pattern(kNoProfile, 100.0f, 1e6f)), 0);
  // A table goes through a fixed order: create, store points, build with 243, run with 244. The
  // middle point is the corner, carrying the value 2 for its rounding.
  const std::uint32_t h = NewContTable({{0, 0, 0, 0}, {10, 0, 2, 1}, {10, 10, 0, 0}}, 0);
  const auto r = Call(243, Group(8).At(4, h));
  ASSERT_GT(r.status, 0);
  EXPECT_EQ(Field<double>(r.data, 8), 10.0);
  EXPECT_EQ(Field<double>(r.data, 16), 10.0);
  ASSERT_EQ(Code(244, Group(9).At(4, h).At(8, static_cast<std::uint8_t>(0))), 0);
  EXPECT_TRUE(WaitAt(10000, 10000));
  // A 1 at +8 runs the built path backwards from its end, so the axes return to the start without
  // a new build.
  ASSERT_EQ(Code(244, Group(9).At(4, h).At(8, static_cast<std::uint8_t>(1))), 0);
  EXPECT_TRUE(WaitAt(0, 0));
  ASSERT_EQ(Code(240, Group(4)), 0);
  EXPECT_EQ(Code(244, Group(9).At(4, h)), ERR_INVALID_OBJ_HANDLE) << "a cleared table's handle is gone";
}

TEST_F(IxWire, RelativeViaPathFrom100And50EndsAt110And60) {
  GoTo(100.0, 50.0);
  ASSERT_EQ(Code(222, Pattern(kNoProfile, 100.0f, 1e6f)), 0);
  // Both points count from the start, not from one another: the end is 100 + 10 and 50 + 10.
  // Chained offsets would end at x = 120.
  ASSERT_EQ(Code(245, Via(10, 0, 10, 10, 2, 0, 0)), 0);
  EXPECT_TRUE(WaitAt(110000, 60000));
}

TEST_F(IxWire, SplineTableRunsForwardsAndBack) {
  ASSERT_EQ(Code(222, Pattern(kNoProfile, 100.0f, 1e6f)), 0);
  const auto r = Call(227, Group(9).At(4, static_cast<std::uint32_t>(3)).At(8, static_cast<std::uint8_t>(0)));
  ASSERT_GT(r.status, 0);
  const auto h = Field<std::uint32_t>(r.data, 12);
  ASSERT_NE(h, 0u);
  const double pts[3][2] = {{0, 0}, {5, 3}, {10, 0}};
  for (std::uint32_t k = 0; k < 3; ++k) {
    ASSERT_EQ(Code(228, Group(32).At(4, h).At(8, k).At(12, static_cast<std::int32_t>(2)).At(16, pts[k][0]).At(24, pts[k][1])), 0);
  }
  // A point index of N or more than 8 values store nothing and answer 0.
  EXPECT_EQ(Code(228, Group(32).At(4, h).At(8, 3u).At(12, 2).At(16, 99.0).At(24, 99.0)), 0);
  // Nine values need 16 + 9 * 8 = 88 bytes, which this payload has, so the count alone makes the
  // command drop them.
  EXPECT_EQ(Code(228, Group(88).At(4, h).At(8, 1u).At(12, 9)), 0);
  // One value is too few for a group of two members, and unlike the two cases above this is an
  // error.
  EXPECT_EQ(Code(228, Group(24).At(4, h).At(8, 1u).At(12, 1).At(16, 1.0)), ERR_INVALID_INDEX);
  // Storing the points is not enough; the table can run only after command 229 has prepared it.
  EXPECT_EQ(Code(238, Group(9).At(4, h)), ERR_IX_TABLE_NOT_READY);
  ASSERT_EQ(Code(229, Group(8).At(4, h)), 0);
  ASSERT_EQ(Code(238, Group(9).At(4, h)), 0);
  // The end at (10, 0) also shows that the point (99, 99) was not stored.
  EXPECT_TRUE(WaitAt(10000, 0));
  ASSERT_EQ(Code(238, Group(9).At(4, h).At(8, static_cast<std::uint8_t>(1))), 0);
  EXPECT_TRUE(WaitAt(0, 0));
  // Settings of the table: an unknown parameter, an ignored value, an unset trigger.
  EXPECT_EQ(Code(801, Group(20).At(4, h).At(8, static_cast<std::int16_t>(0)).At(10, static_cast<std::int16_t>(3)).At(12, 1.0)), ERR_INVALID_PARAM);
  // At +8 a 0 sets and a 1 reads, and +10 picks the parameter. The value 0.0 is answered with 0
  // but not taken, and the read below still finds 0.4.
  EXPECT_EQ(Code(801, Group(20).At(4, h).At(8, static_cast<std::int16_t>(0)).At(10, static_cast<std::int16_t>(1)).At(12, 0.0)), 0);
  const auto g = Call(801, Group(20).At(4, h).At(8, static_cast<std::int16_t>(1)).At(10, static_cast<std::int16_t>(1)));
  EXPECT_NEAR(Field<double>(g.data, 12), 0.4, 1e-7);
  // Reading a trigger that was never set leaves the request's 77.0 in place, so a caller must not
  // take the value for a stored one.
  const auto t = Call(821, Group(20).At(4, h).At(8, static_cast<std::uint16_t>(0)).At(10, static_cast<std::uint16_t>(1)).At(12, 77.0));
  EXPECT_EQ(Field<double>(t.data, 12), 77.0);
}

TEST_F(IxWire, RefusalsAnswerTheirCodes) {
  // Every command with a group refuses 32 and -1.
  for (std::uint16_t id : {220, 222, 223, 224, 225, 226, 227, 228, 229, 230, 231, 232, 233, 234, 235, 236, 237, 238, 239,
                           240, 241, 242, 243, 244, 245, 247, 800, 801, 802, 820, 821}) {
    // -1 would pass a check of the upper bound alone, so both sides are tried. The 60 bytes exceed
    // even the 54 of a via path.
    for (std::int32_t g : {32, -1}) {
      SCOPED_TRACE(testing::Message() << "command " << id << " group " << g);
      EXPECT_EQ(Code(id, Group(60, g)), ERR_INVALID_GROUP);
    }
  }
  // Command 221 is missing from the list above because it answers 0 even for a group number that
  // is out of range.
  EXPECT_EQ(Code(221, Group(4, 99)), 0);
  EXPECT_EQ(Code(220, Group(10).At(4, static_cast<std::uint8_t>(2)).At(8, static_cast<std::uint8_t>(1)).At(9, static_cast<std::uint8_t>(1))), ERR_INVALID_AXIS);
  // The payload has room for all 33 axis numbers, so the refusal is for the count and not for the
  // length.
  EXPECT_EQ(Code(220, Group(8 + 33).At(4, static_cast<std::uint8_t>(33))), ERR_INVALID_AXIS_COUNT);
  EXPECT_EQ(Code(228, Group(32).At(4, static_cast<std::uint32_t>(0))), ERR_INVALID_OBJ_HANDLE);
  const auto r = Call(241, Group(9).At(4, static_cast<std::uint32_t>(3)));
  const auto h = Field<std::uint32_t>(r.data, 12);
  EXPECT_EQ(Code(242, Group(37, 1).At(4, h)), ERR_INVALID_OBJ_HANDLE) << "another group's table";
  EXPECT_EQ(Code(244, Group(9).At(4, h)), ERR_IX_TABLE_NOT_READY);
  // A moving member makes the group busy.
  ASSERT_EQ(Code(222, Pattern(kTrapezoid, 10.0f, 100.0f)), 0);
  // At a speed of 10 this line runs for several seconds, which leaves the group moving while the
  // next two starts are tried.
  ASSERT_EQ(Code(230, Line(50.0, 50.0)), 0);
  EXPECT_EQ(Code(230, Line(1.0, 1.0)), ERR_AXIS_BUSY);
  EXPECT_EQ(Code(245, Via(10, 0, 10, 10, 2, 0, 0)), ERR_AXIS_BUSY);
  EXPECT_EQ(Code(239, Group(5).At(4, static_cast<std::uint8_t>(0))), 0);
}

TEST_F(IxWire, DeceleratingGroupStopKeepsTheMembersInProportion) {
  ASSERT_EQ(Code(222, Pattern(kTrapezoid, 20.0f, 40.0f)), 0);
  ASSERT_EQ(Code(230, Line(40.0, 20.0)), 0);
  // Reaching speed 20 at rate 40 takes 20 * 20 / (2 * 40) = 5 units, so beyond 10 units the group
  // runs at working speed. Stopping takes about as far again, which ends the move well before 40.
  ASSERT_TRUE(WaitRecord(0, [](const TRecord& r) { return r.cmdPos > 10000; }));
  ASSERT_EQ(Code(239, Group(5).At(4, static_cast<std::uint8_t>(1))), 0);
  TPair p{};
  // The comma takes one sample and tests that same sample, so p holds the resting positions for
  // the checks below.
  ASSERT_TRUE(tavitest::WaitFor([&] { return p = Pair(), p.sx == 0 && p.sy == 0; }, axiswire::kWaitMs));
  EXPECT_LT(p.x, 40000);
  EXPECT_GT(p.x, 10000);
  // The line goes 40 by 20, so y must stay half of x wherever the stop ends. One pulse covers
  // rounding: x = 14321 would ask for y = 7160.5.
  EXPECT_NEAR(p.y, p.x / 2.0, 1.0);
}

// The rows rely on the axes standing at (0, 0): that makes (10, 10) and (20, 20) collinear with
// the start and puts the arc's centre on the current point. No row may start a move, or the later
// ones would lose that position.
TEST_F(IxWire, HostileGeometryIsRefusedAndTheDaemonGoesOnAnswering) {
  const double nan = std::nan("");
  struct {
    const char* name;
    std::uint16_t id;
    Payload p;
  } cases[] = {
      {"three points in line", 237, Group(40).At(4, 10.0).At(12, 10.0).At(20, 20.0).At(28, 20.0).At(36, 0.0f)},
      {"centre on the current point", 233, Group(24).At(4, 0.0).At(12, 0.0).At(20, 90.0f)},
      {"a line to nowhere", 230, Line(nan, 1.0)},
      {"an arc end at infinity", 235, Group(38).At(4, 5.0).At(12, 0.0).At(20, std::numeric_limits<double>::infinity()).At(28, 0.0)},
      {"a via point that is not a number", 245, Via(nan, 0, 10, 10, 2, 0, 0)},
      {"a negative round radius", 245, Via(10, 0, 10, 10, -2, 0, 0)},
      {"a master weight of 0", 247, Group(24).At(4, static_cast<std::int32_t>(0)).At(8, 1.0).At(16, 0.0)},
      {"a pattern that is not a number", 222, Pattern(kTrapezoid, std::nanf(""), 10.0f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Code(c.id, c.p), ERR_INVALID_ARG);
  }
  // The points themselves are accepted; the refusal comes when the build tries to round a corner
  // that bends by almost nothing.
  const std::uint32_t h = NewContTable({{0, 0, 0, 0}, {10, 1e-12, 2, 2}, {20, 0, 0, 0}}, 1);
  EXPECT_EQ(Code(243, Group(8).At(4, h)), ERR_INVALID_ARG) << "a nearly straight corner with a fillet";
  const auto p = Call(223, Group(28));
  EXPECT_GT(p.status, 0);
  EXPECT_EQ(Field<std::int16_t>(p.data, 6), 2) << "the refused pattern left the reset S-curve";
  EXPECT_EQ(Record(0).cmdPos, 0);
  EXPECT_EQ(Record(1).cmdPos, 0);
}

TEST_F(IxWire, PatternAndJerkRatioSettings) {
  ASSERT_EQ(Code(222, Pattern(2, 0.001f, 10.0f)), 0);  // ignored
  ASSERT_EQ(Code(222, Pattern(3, 50.0f, 10.0f)), 0);   // ignored
  auto p = Call(223, Group(28));
  // Both patterns above were answered with 0, so this read is what shows that they were dropped:
  // the speed is still the one from the reset.
  EXPECT_EQ(Field<float>(p.data, 16), 100000.0f);
  // Just above the ignored 0.001, so the two requests enclose the smallest working speed that is
  // taken.
  ASSERT_EQ(Code(222, Pattern(2, 0.0011f, 10.0f)), 0);
  p = Call(223, Group(28));
  EXPECT_EQ(Field<float>(p.data, 16), 0.0011f);
  EXPECT_EQ(Field<std::int16_t>(p.data, 6), 2);
  ASSERT_EQ(Code(224, Group(8).At(4, 0.25f)), 0);
  EXPECT_EQ(Field<float>(Call(225, Group(8)).data, 4), 0.25f);
}

}  // namespace
