// The servo-on and alarm-reset step machines on a drive whose statusword,
// digital inputs and controlword a test controls, pass by pass; and the
// begin/end-of-configuration brackets of two clients.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "firmware/cmd/DspCmd.h"
#include "firmware/cmd/FirmwareEmul.h"
#include "firmware/cmd/NetCfgCmd.h"
#include "firmware/dspcmd_support.h"
#include "firmware/ecat/Cia402.h"
#include "firmware/ecat/FwErrors.h"
#include "firmware/ecat/PdoImage.h"
#include "firmware/motion/MotAxis.h"
#include "firmware/test_net_support.h"

namespace {

using dspcmdtest::MakeItem;
using dspcmdtest::Requester;

constexpr std::uint16_t kInBase = 200;
constexpr std::uint16_t kOutBase = 300;
constexpr std::uint32_t kOperational = 8u << 5;

class ServoSteps : public nettest::NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    MotFw_Reset();
    TServoAxis& d = g_servoAxes[0];
    d.nInBase = kInBase;
    d.aInObjOfs[IN_SLOT_STATUSWORD] = 0;
    d.nOutBase = kOutBase;
    d.aOutObjOfs[OUT_SLOT_CONTROLWORD] = 0;
    d.nStateWord = kOperational;
  }
  static void SetStatus(std::uint16_t sw) { std::memcpy(g_inPdoImage + kInBase, &sw, 2); }
  static std::uint16_t Control() { return Servo_GetControlWord(0); }
  // Runs one background pass (the requester lists the item on its first dispatch).
  static void Pass() { DspCmd_ProcessPending(); }
  static void WaitListed() {
    ASSERT_TRUE(dspcmdtest::WaitUntil([] { return DspCmd_PendingCount() >= 1; }));
  }
};

TEST_F(ServoSteps, ServoOnRunsItsStepsAndWaits) {
  SetStatus(0x3);  // ready to switch on and switched on at once
  Requester req(MakeItem(130, 5000, {0, 0, 1}));
  WaitListed();
  for (int step = 0; step < 3; ++step) {
    Pass();  // steps 0, 1 and 2 take one pass each
    EXPECT_FALSE(req.Done());
  }
  EXPECT_EQ(Control() & 0x8F, 0x07) << "switch on written, operation not yet enabled";
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  Pass();  // step 3 -> 4 after 10 ms
  Pass();  // step 4 -> 5
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  Pass();  // step 5 -> 6
  Pass();  // step 6: enable operation
  EXPECT_EQ(Control() & 0x8F, 0x0F);
  Pass();  // step 7: the servo counts as on
  ASSERT_TRUE(dspcmdtest::WaitUntil([&] { return req.Done(); }));
  EXPECT_EQ(req.Answer().Head.Result, FW_OK);
  Pass();
}

TEST_F(ServoSteps, ServoOnWithAFaultLatchesItAndOffAnswersAtOnce) {
  SetStatus(1u << 3);
  PciCmd on = MakeItem(130, 1000, {0, 0, 1});
  DspCmd_ExecuteSync(&on);
  EXPECT_EQ(on.Head.Result, ERR_SERVO_FAULT);
  EXPECT_EQ(g_motAxis[0].nLatchedErr, ERR_SERVO_FAULT);
  Servo_SetControlWordBit(0, 3, true);
  PciCmd off = MakeItem(130, 1000, {0, 0, 0});
  DspCmd_ExecuteSync(&off);
  EXPECT_EQ(off.Head.Result, FW_OK);
  EXPECT_EQ(Control() & 0x8, 0) << "operation disabled";
  EXPECT_EQ(g_motAxis[0].nLatchedErr, 0) << "servo off clears the error";
  g_servoAxes[0].nStateWord = 0;
  PciCmd notReady = MakeItem(130, 1000, {0, 0, 0});
  DspCmd_ExecuteSync(&notReady);
  EXPECT_EQ(notReady.Head.Result, ERR_SERVO_NOT_READY);
}

TEST_F(ServoSteps, AlarmResetPulsesTheFaultResetBit) {
  PciCmd quiet = MakeItem(132, 1000, {0});
  DspCmd_ExecuteSync(&quiet);
  EXPECT_EQ(quiet.Head.Result, FW_OK) << "neither fault nor warning: done at once";

  SetStatus(1u << 3);
  Requester req(MakeItem(132, 5000, {0}));
  WaitListed();
  Pass();
  EXPECT_NE(Control() & 0x80, 0) << "fault reset set in the first pass";
  SetStatus(0);
  Pass();
  EXPECT_FALSE(req.Done());
  Pass();
  ASSERT_TRUE(dspcmdtest::WaitUntil([&] { return req.Done(); }));
  EXPECT_EQ(Control() & 0x80, 0) << "and cleared in the third";
  EXPECT_EQ(req.Answer().Head.Result, FW_OK);
  Pass();
}

// A command that edits an axis on a client's thread waits while the cycle
// (or the background pass) holds the application lock; so does the axis-map
// rebuild of the end-configuration command.
TEST_F(ServoSteps, AxisEditsOnAClientThreadTakeTheApplicationLock) {
  struct Case {
    const char* name;
    std::uint16_t cmdId;
    std::vector<std::uint8_t> data;
  } const cases[] = {
      {"velocity start", 160, {1, 0, 0, 0, 1, 0}},
      {"stop", 166, {1, 1}},
      {"set position", 167, {1, 0, 0, 0, 100, 0, 0, 0}},
      {"speed pattern", 102, std::vector<std::uint8_t>(44, 0)},
      {"end of configuration", CMD_END_CONFIG, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_lock<std::recursive_mutex> lock(FirmwareEmul_AppLock());
    Requester req(MakeItem(c.cmdId, 5000, c.data));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(req.Done());
    EXPECT_EQ(DspCmd_PendingCount(), 0) << "not even listed while the lock is held";
    lock.unlock();
    if (c.cmdId == CMD_END_CONFIG) {
      ASSERT_TRUE(dspcmdtest::WaitUntil([] { return DspCmd_PendingCount() >= 1; }));
      Pass();
    }
    ASSERT_TRUE(dspcmdtest::WaitUntil([&] { return req.Done(); }));
    Pass();
  }
}

// Two clients configure at once: the first end does not start the cycle in
// the middle of the second's bracket.
TEST_F(ServoSteps, ConfigurationBracketsOfTwoClientsNest) {
  nettest::BackgroundPasses passes;
  EXPECT_EQ(nettest::Exec(CMD_BEGIN_CONFIG, {0}).Head.Result, FW_OK);
  EXPECT_EQ(nettest::Exec(CMD_BEGIN_CONFIG, {0}).Head.Result, FW_OK);
  EXPECT_EQ(nettest::Exec(CMD_END_CONFIG, {}).Head.Result, FW_OK);
  EXPECT_TRUE(g_reconfiguring.load()) << "the other client's bracket is still open";
  EXPECT_EQ(nettest::Exec(CMD_END_CONFIG, {}).Head.Result, FW_OK);
  EXPECT_FALSE(g_reconfiguring.load());
  EXPECT_EQ(nettest::Exec(CMD_END_CONFIG, {}).Head.Result, FW_OK);
  EXPECT_FALSE(g_reconfiguring.load()) << "an end without a begin leaves the cycle on";
}

}  // namespace
