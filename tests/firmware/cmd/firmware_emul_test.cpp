// Start-up of the emulation: it becomes ready once, with an empty
// pending-command list, and its command engine answers from then on.
#include <gtest/gtest.h>

#include "firmware/cmd/DspCmd.h"
#include "firmware/cmd/FirmwareEmul.h"
#include "firmware/dspcmd_support.h"
#include "firmware/ecat/FwErrors.h"
#include "firmware/motion/ListMotion.h"

using namespace dspcmdtest;

TEST(FirmwareEmul, InitMakesTheEmulationReadyOnce) {
  FirmwareEmul_Init();
  EXPECT_TRUE(g_fwReady.load());
  EXPECT_FALSE(g_reconfiguring.load());
  EXPECT_EQ(g_netState.load(), 0);
  EXPECT_EQ(DspCmd_PendingCount(), 0);

  // A second start-up leaves a listed command alone; it is still answered.
  Requester req(MakeItem(0, 2000, Pattern(4)));
  ASSERT_TRUE(WaitUntil([] { return DspCmd_PendingCount() == 1; }));
  g_netState.store(8);
  FirmwareEmul_Init();
  EXPECT_EQ(g_netState.load(), 8);
  ASSERT_EQ(DspCmd_PendingCount(), 1);

  DspCmd_ProcessPending();
  const PciCmd answer = req.Answer();
  EXPECT_EQ(answer.Head.Result, FW_OK);
  EXPECT_EQ(ReadU32Le(answer.Payload), DSPCMD_TEST_ANSWER);
  DspCmd_ProcessPending();
  EXPECT_EQ(DspCmd_PendingCount(), 0);
}

TEST(FirmwareEmul, StartUpClearsTheListMotionOutputRequest) {
  g_lmDoReqPending = 1;
  g_lmDoReqFlag = 1;
  g_lmDoReqAddr = 0x8005;
  g_lmDoReqValue = 1;
  g_lmDoReqAck = 1;
  FirmwareEmul_Init();
  EXPECT_EQ(g_lmDoReqPending, 0);
  EXPECT_EQ(g_lmDoReqFlag, 0);
  EXPECT_EQ(g_lmDoReqAddr, 0u);
  EXPECT_EQ(g_lmDoReqValue, 0u);
  EXPECT_EQ(g_lmDoReqAck, 0);
}
