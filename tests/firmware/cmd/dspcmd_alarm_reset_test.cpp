// The internal alarm reset that a drive's automatic alarm reset posts: it is
// listed for the axis's slave with the axis as its payload and runs on the
// background passes like any listed item; an axis without a drive posts
// nothing.
#include <gtest/gtest.h>

#include <vector>

#include "firmware/cmd/DspCmd.h"
#include "firmware/ecat/ServoAxis.h"
#include "firmware/test_net_support.h"

namespace {

struct TSeenItem {
  std::uint16_t objIdx;
  std::uint32_t flags;
  std::uint16_t timeoutMs;
  std::uint16_t dataLen;
  std::uint16_t axis;
  bool bFirst;
};
std::vector<TSeenItem> g_seen;

void RecordingAlarmReset(PciCmd* pItem, bool bFirst) {
  g_seen.push_back({CmdHead_GetObjIdx(pItem->Head), pItem->Head.CtrlWord & CMDHEAD_FLAGS_MASK,
                    pItem->Head.TimeoutMs, pItem->Head.DataLen,
                    static_cast<std::uint16_t>(pItem->Payload[0] | pItem->Payload[1] << 8), bFirst});
  DspCmd_SetResult(pItem, true, false, 0);
}

class AlarmResetPost : public nettest::NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    g_seen.clear();
    ASSERT_TRUE(DspCmd_SetHandler(DSPCMD_ALARM_RESET_CMDID, RecordingAlarmReset, &m_previous));
  }
  void TearDown() override {
    DspCmd_SetHandler(DSPCMD_ALARM_RESET_CMDID, m_previous);
    EXPECT_EQ(DspCmd_PendingCount(), 0);
  }
  DspCmdHandler m_previous = nullptr;
};

TEST_F(AlarmResetPost, ListedForTheAxisSlaveAndRunOnTheNextPass) {
  // The default network places axes 0 to 2 on its drives; no other axis has one.
  struct Case {
    std::uint16_t axis;
    bool bPosted;
  };
  const Case cases[] = {{0, true}, {1, true}, {2, true}, {3, false}, {63, false}, {64, false}, {65535, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.axis);
    g_seen.clear();
    EXPECT_EQ(DspCmd_PostAlarmReset(c.axis), c.bPosted);
    ASSERT_EQ(DspCmd_PendingCount(), c.bPosted ? 1 : 0);
    EXPECT_TRUE(g_seen.empty()) << "the handler runs on a background pass only";
    DspCmd_ProcessPending();
    EXPECT_EQ(DspCmd_PendingCount(), 0) << "freed in the pass that finished it";
    if (!c.bPosted) {
      EXPECT_TRUE(g_seen.empty());
      continue;
    }
    ASSERT_EQ(g_seen.size(), 1u);
    const TSeenItem& seen = g_seen[0];
    EXPECT_EQ(seen.objIdx, Servo_GetAxisSlave(c.axis));
    EXPECT_EQ(seen.flags, 0u) << "internal, not kept";
    EXPECT_EQ(seen.timeoutMs, DSPCMD_ALARM_RESET_TIMEOUT_MS);
    EXPECT_EQ(seen.dataLen, 2);
    EXPECT_EQ(seen.axis, c.axis);
    EXPECT_FALSE(seen.bFirst);
  }
}

}  // namespace
