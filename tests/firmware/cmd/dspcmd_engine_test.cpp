// The command engine driven deterministically: the test thread plays the
// MainTaskThread and runs each background pass itself; requesters run on
// their own threads as the library connections' watch threads do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common/Utils.h"
#include "firmware/cmd/DspCmd.h"
#include "firmware/dspcmd_support.h"
#include "firmware/ecat/FwErrors.h"

using namespace dspcmdtest;

namespace {

std::mutex g_logLock;
std::vector<bool> g_firstFlags;                // bFirst of every dispatch of the multi-step handler
std::vector<std::thread::id> g_dispatchThreads;
std::map<std::uint16_t, int> g_passDispatches;  // CmdIdx -> background dispatches
std::atomic<int> g_neverFinishDispatches{0};

void ResetLog() {
  std::lock_guard<std::mutex> lock(g_logLock);
  g_firstFlags.clear();
  g_dispatchThreads.clear();
  g_passDispatches.clear();
  g_neverFinishDispatches = 0;
}

constexpr std::uint8_t kImmediateMark = 0xA5;
constexpr std::uint16_t kImmediateAnswerLen = 8;

void ImmediateHandler(PciCmd* pItem, bool) {
  pItem->Payload[0] = kImmediateMark;
  pItem->Head.DataLen = kImmediateAnswerLen;
  DspCmd_SetResult(pItem, true, true, FW_OK);
}

void RefuseHandler(PciCmd* pItem, bool) {
  DspCmd_SetResult(pItem, true, false, ERR_INVALID_PARAM);
}

// Three background steps; the answer byte is the step it finished in.
constexpr std::uint8_t kLastStep = 2;
void MultiStepHandler(PciCmd* pItem, bool bFirst) {
  {
    std::lock_guard<std::mutex> lock(g_logLock);
    g_firstFlags.push_back(bFirst);
    g_dispatchThreads.push_back(std::this_thread::get_id());
  }
  if (bFirst) {
    DspCmd_Queue(pItem);
    return;
  }
  if (DspCmd_GetStep(pItem) < kLastStep) {
    DspCmd_NextStep(pItem);
    return;
  }
  pItem->Payload[0] = DspCmd_GetStep(pItem);
  DspCmd_SetResult(pItem, true, true, FW_OK);
}

void FinishOnPassHandler(PciCmd* pItem, bool bFirst) {
  if (bFirst) {
    DspCmd_Queue(pItem);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(g_logLock);
    ++g_passDispatches[pItem->Head.CmdIdx];
  }
  DspCmd_SetResult(pItem, true, false, FW_OK);
}

void NeverFinishHandler(PciCmd* pItem, bool bFirst) {
  if (bFirst) {
    DspCmd_Queue(pItem);
    return;
  }
  ++g_neverFinishDispatches;
}

// Neither finishes nor queues: a faulty handler.
void StrayHandler(PciCmd*, bool) {}

int PassDispatches(std::uint16_t cmdIdx) {
  std::lock_guard<std::mutex> lock(g_logLock);
  auto it = g_passDispatches.find(cmdIdx);
  return it == g_passDispatches.end() ? 0 : it->second;
}

class DspCmdEngine : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ResetLog();
    Install(kIdImmediate, ImmediateHandler);
    Install(kIdRefuse, RefuseHandler);
    Install(kIdMultiStep, MultiStepHandler);
    Install(kIdFinishOnPass, FinishOnPassHandler);
    Install(kIdNeverFinish, NeverFinishHandler);
    Install(kIdStray, StrayHandler);
  }
};

// A requester that cannot finish without a pass is still waiting a while later.
void ExpectStillWaiting(const Requester& req) {
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(req.Done());
}

}  // namespace

// Commands answered on the requesting thread: nothing is listed, no pass is
// needed, and the header says how the command ended.
TEST_F(DspCmdEngine, CommandsAnsweredWithoutAPass) {
  struct Case {
    const char* name;
    std::uint16_t cmdId;
    std::int32_t result;
    bool doneFlag;    // CMDF_DONE in the answer
    bool passedFlag;  // CMDF_PASSED in the answer
    bool ownData;     // the request's data comes back unchanged
    std::uint16_t answerLen;
  };
  const std::uint16_t n = 12;
  const Case cases[] = {
      {"id above the map", 2003, ERR_INVALID_CMDID, true, false, true, n},
      {"largest id", 65535, ERR_INVALID_CMDID, true, false, true, n},
      {"last id, no handler", 2002, FW_OK, false, false, true, n},
      {"reserved range", 550, FW_OK, false, false, true, n},
      {"network information read", 501, FW_OK, false, false, true, n},
      {"network information write", 500, FW_OK, false, false, true, n},
      {"configuration id without handler", 19, FW_OK, false, false, true, n},
      {"immediate handler", kIdImmediate, FW_OK, true, true, false, kImmediateAnswerLen},
      {"refusing handler", kIdRefuse, ERR_INVALID_PARAM, true, false, true, n},
  };
  const std::uint32_t sentFlags[] = {0, CMDF_KEEP | CMDF_PASSED | CMDF_DONE, CMDF_ONEWAY | CMDF_NOMIRROR};
  for (const Case& c : cases) {
    for (std::uint32_t flags : sentFlags) {
      SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(flags));
      const auto data = Pattern(n);
      PciCmd item = MakeItem(c.cmdId, 500, data, flags, 4711, 3);
      DspCmd_ExecuteSync(&item);

      EXPECT_EQ(item.Head.Result, c.result);
      EXPECT_EQ(CmdHead_HasFlag(item.Head, CMDF_DONE), c.doneFlag);
      EXPECT_EQ(CmdHead_HasFlag(item.Head, CMDF_PASSED), c.passedFlag);
      EXPECT_TRUE(CmdHead_HasFlag(item.Head, CMDF_SYNC));
      EXPECT_FALSE(CmdHead_HasFlag(item.Head, CMDF_KEEP));
      EXPECT_EQ(item.Head.CtrlWord & (CMDF_ONEWAY | CMDF_NOMIRROR), flags & (CMDF_ONEWAY | CMDF_NOMIRROR));
      EXPECT_EQ(item.Head.CmdIdx, 4711);
      EXPECT_EQ(item.Head.CmdId, c.cmdId);
      EXPECT_EQ(CmdHead_GetObjIdx(item.Head), 3);
      EXPECT_EQ(item.Head.DataLen, c.answerLen);
      EXPECT_NE(item.CmdSts & CMDSTS_DONE, 0u);
      EXPECT_EQ(item.CmdSts & CMDSTS_LISTED, 0u);
      if (c.ownData) {
        EXPECT_TRUE(std::equal(data.begin(), data.end(), item.Payload));
      } else {
        EXPECT_EQ(item.Payload[0], kImmediateMark);
      }
      EXPECT_EQ(DspCmd_PendingCount(), 0);
    }
  }
}

// Command 0 is queued by its first dispatch and answered by the first
// background pass, for answered and one-way commands alike; the item is
// freed by the pass after the requester took it.
TEST_F(DspCmdEngine, CommandZeroAnswersOnTheFirstBackgroundPass) {
  const std::uint32_t flagSets[] = {0, CMDF_ONEWAY, CMDF_ONEWAY | CMDF_NOMIRROR, CMDF_NOMIRROR};
  std::uint16_t cmdIdx = 1;
  for (std::uint32_t flags : flagSets) {
    SCOPED_TRACE("flags " + std::to_string(flags));
    const auto data = Pattern(16);
    Requester req(MakeItem(0, 1000, data, flags, cmdIdx));
    ASSERT_TRUE(WaitUntil([] { return DspCmd_PendingCount() == 1; }));
    ExpectStillWaiting(req);

    DspCmd_ProcessPending();
    const PciCmd answer = req.Answer();

    EXPECT_EQ(answer.Head.Result, FW_OK);
    EXPECT_EQ(ReadU32Le(answer.Payload), DSPCMD_TEST_ANSWER);
    EXPECT_TRUE(std::equal(data.begin() + 4, data.end(), answer.Payload + 4)) << "only +0 is written";
    EXPECT_EQ(answer.Head.DataLen, 16);
    EXPECT_EQ(answer.Head.CmdIdx, cmdIdx);
    EXPECT_TRUE(CmdHead_HasFlag(answer.Head, CMDF_DONE));
    EXPECT_FALSE(CmdHead_HasFlag(answer.Head, CMDF_PASSED));
    EXPECT_TRUE(CmdHead_HasFlag(answer.Head, CMDF_SYNC));
    EXPECT_EQ(answer.Head.CtrlWord & (CMDF_ONEWAY | CMDF_NOMIRROR), flags);

    EXPECT_EQ(DspCmd_PendingCount(), 1) << "a listed item belongs to the list until a pass frees it";
    DspCmd_ProcessPending();
    EXPECT_EQ(DspCmd_PendingCount(), 0);
    ++cmdIdx;
  }
}

// A multi-step handler: first dispatch on the requester's thread, one step per
// pass on the pass's thread, answered when the last step finishes.
TEST_F(DspCmdEngine, MultiStepHandlerFinishesOnALaterPass) {
  const std::uint16_t cmdIdx = 900;
  Requester req(MakeItem(kIdMultiStep, 5000, Pattern(4), 0, cmdIdx));
  ASSERT_TRUE(WaitUntil([] { return DspCmd_PendingCount() == 1; }));
  PciCmd* listed = DspCmd_FindPending(0, cmdIdx, kIdMultiStep);
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(DspCmd_GetStep(listed), 0);

  for (std::uint8_t step = 1; step <= kLastStep; ++step) {
    const std::uint32_t before = GetTickMs();
    DspCmd_ProcessPending();
    EXPECT_EQ(DspCmd_GetStep(listed), step);
    EXPECT_LE(GetTickDiff32(before, listed->StepMs), GetTickDiff32(before, GetTickMs()));
    ExpectStillWaiting(req);
  }
  DspCmd_ProcessPending();
  const PciCmd answer = req.Answer();
  EXPECT_EQ(answer.Head.Result, FW_OK);
  EXPECT_EQ(answer.Payload[0], kLastStep);
  EXPECT_TRUE(CmdHead_HasFlag(answer.Head, CMDF_PASSED));
  EXPECT_TRUE(CmdHead_HasFlag(answer.Head, CMDF_DONE));

  std::lock_guard<std::mutex> lock(g_logLock);
  ASSERT_EQ(g_firstFlags.size(), 1u + kLastStep + 1u);
  EXPECT_TRUE(g_firstFlags[0]);
  EXPECT_NE(g_dispatchThreads[0], std::this_thread::get_id()) << "first dispatch on the requester";
  for (std::size_t i = 1; i < g_firstFlags.size(); ++i) {
    EXPECT_FALSE(g_firstFlags[i]);
    EXPECT_EQ(g_dispatchThreads[i], std::this_thread::get_id()) << "later dispatches on the pass";
  }
  DspCmd_ProcessPending();
}

// Time-outs count from StartMs; an expired item is finished with
// ERR_CMD_TIMEOUT before its handler runs in that pass.
TEST_F(DspCmdEngine, ListedItemTimesOut) {
  struct Case {
    std::uint16_t cmdId;
    std::uint16_t timeoutMs;
    bool handlerRunsInAPass;
  };
  const Case cases[] = {
      {kIdNeverFinish, 0, false},  // expires at the first pass
      {0, 0, false},               // command 0 too: its answer is never written
      {kIdNeverFinish, 40, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("id " + std::to_string(c.cmdId) + " time-out " + std::to_string(c.timeoutMs));
    g_neverFinishDispatches = 0;
    const auto data = Pattern(8);
    Requester req(MakeItem(c.cmdId, c.timeoutMs, data));
    ASSERT_TRUE(WaitUntil([] { return DspCmd_PendingCount() == 1; }));
    ASSERT_TRUE(WaitUntil([&] {
      DspCmd_ProcessPending();
      return req.Done();
    }));
    const PciCmd answer = req.Answer();
    const std::uint32_t endMs = GetTickMs();

    EXPECT_EQ(answer.Head.Result, ERR_CMD_TIMEOUT);
    EXPECT_TRUE(CmdHead_HasFlag(answer.Head, CMDF_DONE));
    EXPECT_FALSE(CmdHead_HasFlag(answer.Head, CMDF_PASSED));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), answer.Payload));
    EXPECT_GE(GetTickDiff32(answer.StartMs, endMs), c.timeoutMs);
    EXPECT_EQ(g_neverFinishDispatches > 0, c.handlerRunsInAPass);
    DrainPending();
  }
}

// Two listed items: removing the first in a pass moves the second into its
// place, so the second is serviced only in the next pass.
TEST_F(DspCmdEngine, RemovalLeavesTheNextItemToTheNextPass) {
  PciCmd* first = DspCmd_PostInternal(1, kIdFinishOnPass, 0, nullptr, false, 1000);
  PciCmd* second = DspCmd_PostInternal(2, kIdFinishOnPass, 0, nullptr, false, 1000);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const std::uint16_t firstIdx = first->Head.CmdIdx;
  const std::uint16_t secondIdx = second->Head.CmdIdx;
  EXPECT_EQ(static_cast<std::uint16_t>(firstIdx + 1), secondIdx) << "internal numbers run on";
  ASSERT_EQ(DspCmd_PendingCount(), 2);

  DspCmd_ProcessPending();
  EXPECT_EQ(PassDispatches(firstIdx), 1);
  EXPECT_EQ(PassDispatches(secondIdx), 0);
  EXPECT_EQ(DspCmd_PendingCount(), 1);

  DspCmd_ProcessPending();
  EXPECT_EQ(PassDispatches(secondIdx), 1);
  EXPECT_EQ(DspCmd_PendingCount(), 0);
}

// Internal items have no requester: freed in the pass that finishes them,
// unless kept; a kept one stays listed, finished, and is not dispatched again.
TEST_F(DspCmdEngine, InternalItemsAreFreedUnlessKept) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "keep" : "no keep");
    const std::uint8_t axis[2] = {5, 0};
    PciCmd* item = DspCmd_PostInternal(9, kIdFinishOnPass, 2, axis, keep, 3000);
    ASSERT_NE(item, nullptr);
    const std::uint16_t idx = item->Head.CmdIdx;
    EXPECT_EQ(CmdHead_GetObjIdx(item->Head), 9);
    EXPECT_FALSE(CmdHead_HasFlag(item->Head, CMDF_SYNC));
    EXPECT_EQ(item->Payload[0], 5);
    EXPECT_EQ(DspCmd_GetSts(item) & (CMDSTS_LISTED | CMDSTS_TAKEN), CMDSTS_LISTED | CMDSTS_TAKEN);

    DspCmd_ProcessPending();
    DspCmd_ProcessPending();
    EXPECT_EQ(PassDispatches(idx), 1);
    if (!keep) {
      EXPECT_EQ(DspCmd_PendingCount(), 0);
      EXPECT_EQ(DspCmd_FindPending(9, idx, kIdFinishOnPass), nullptr);
      continue;
    }
    EXPECT_EQ(DspCmd_PendingCount(), 1);
    ASSERT_EQ(DspCmd_FindPending(9, idx, kIdFinishOnPass), item);
    EXPECT_TRUE(DspCmd_IsDone(item));
    EXPECT_EQ(DspCmd_FindPending(8, idx, kIdFinishOnPass), nullptr);
    DspCmd_Remove(item);
    EXPECT_EQ(DspCmd_PendingCount(), 0);
  }
}

TEST_F(DspCmdEngine, InternalItemsThatCannotBeBuiltAreRefused) {
  DaemonCmdHeader head{};
  head.CmdId = kIdFinishOnPass;
  const std::uint8_t data[4] = {};
  EXPECT_EQ(DspCmd_CreateInternal(nullptr, data), nullptr);
  head.DataLen = 4;
  EXPECT_EQ(DspCmd_CreateInternal(&head, nullptr), nullptr);
  head.DataLen = PCICMD_PAYLOAD_SIZE + 1;
  std::vector<std::uint8_t> big(PCICMD_PAYLOAD_SIZE + 1);
  EXPECT_EQ(DspCmd_CreateInternal(&head, big.data()), nullptr);
  EXPECT_EQ(DspCmd_PendingCount(), 0);
}

// No pass runs (the run mode is RUNTIME): the requester does not wait for
// ever. It answers ERR_CMD_TIMEOUT with its own data after the time-out plus
// the margin, and leaves the item to the list, which frees it once passes
// resume. Passes that resume in time finish or time out the item normally.
TEST_F(DspCmdEngine, RequesterWaitIsBoundedWhenNoPassRuns) {
  struct Case {
    const char* name;
    std::uint16_t timeoutMs;
    int passesResumeAfterMs;
    std::int32_t result;
    bool answered;  // command 0's answer is in the payload
  };
  const int lateMs = 20 + static_cast<int>(DSPCMD_WAIT_MARGIN_MS) + 300;
  const Case cases[] = {
      {"passes resume before the time-out", 5000, 50, FW_OK, true},
      {"passes resume after the time-out", 20, 100, ERR_CMD_TIMEOUT, false},
      {"passes never resume in time", 20, lateMs, ERR_CMD_TIMEOUT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto data = Pattern(8, 0x11);
    Requester req(MakeItem(0, c.timeoutMs, data));
    ASSERT_TRUE(WaitUntil([] { return DspCmd_PendingCount() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(c.passesResumeAfterMs));
    ASSERT_TRUE(WaitUntil([&] {
      DspCmd_ProcessPending();
      return req.Done();
    }));
    const PciCmd answer = req.Answer();
    EXPECT_EQ(answer.Head.Result, c.result);
    EXPECT_TRUE(CmdHead_HasFlag(answer.Head, CMDF_DONE));
    EXPECT_TRUE(CmdHead_HasFlag(answer.Head, CMDF_SYNC));
    EXPECT_EQ(answer.Head.DataLen, 8);
    if (c.answered) {
      EXPECT_EQ(ReadU32Le(answer.Payload), DSPCMD_TEST_ANSWER);
    } else {
      EXPECT_TRUE(std::equal(data.begin(), data.end(), answer.Payload));
    }
    DrainPending();
  }
}

TEST_F(DspCmdEngine, RequesterGivesUpWithoutAnyPass) {
  const auto data = Pattern(8, 0x21);
  const std::uint16_t timeoutMs = 30;
  const auto start = std::chrono::steady_clock::now();
  Requester req(MakeItem(0, timeoutMs, data));
  const PciCmd answer = req.Answer();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(req.DoneAt() - start).count();

  EXPECT_EQ(answer.Head.Result, ERR_CMD_TIMEOUT);
  EXPECT_TRUE(CmdHead_HasFlag(answer.Head, CMDF_DONE));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), answer.Payload));
  // Whole milliseconds of the tick: the limit is reached up to 1 ms early.
  EXPECT_GE(waited + 1, timeoutMs + static_cast<long>(DSPCMD_WAIT_MARGIN_MS));

  // The item stays listed and taken; the first pass finishes and frees it.
  ASSERT_EQ(DspCmd_PendingCount(), 1);
  DspCmd_ProcessPending();
  EXPECT_EQ(DspCmd_PendingCount(), 0);
}

// The status word belongs to the engine: a caller's item that arrives with
// stale bits there (listed, taken, finished, a step) is run like a clean one,
// and its working copy is freed exactly once (the leak checker sees a copy
// that was taken for listed and never freed).
TEST_F(DspCmdEngine, StaleStatusBitsOfTheCallersItemAreIgnored) {
  struct Case {
    const char* name;
    std::uint16_t cmdId;
    bool deferred;
    std::int32_t result;
  };
  const Case cases[] = {
      {"id above the map", 2003, false, ERR_INVALID_CMDID},
      {"id without a handler", 2002, false, FW_OK},
      {"immediate handler", kIdImmediate, false, FW_OK},
      {"command 0", 0, true, FW_OK},
  };
  const std::uint32_t staleSets[] = {CMDSTS_LISTED, CMDSTS_LISTED | CMDSTS_TAKEN,
                                     CMDSTS_DONE | CMDSTS_LISTED | CMDSTS_TAKEN | 0x3u, CMDSTS_DONE};
  for (const Case& c : cases) {
    for (std::uint32_t stale : staleSets) {
      SCOPED_TRACE(std::string(c.name) + " stale " + std::to_string(stale));
      PciCmd request = MakeItem(c.cmdId, 5000, Pattern(8));
      request.CmdSts = stale;
      Requester req(request);
      if (c.deferred) {
        ASSERT_TRUE(WaitUntil([] { return DspCmd_PendingCount() == 1; }));
        ExpectStillWaiting(req);
        DspCmd_ProcessPending();
      }
      const PciCmd answer = req.Answer();
      EXPECT_EQ(answer.Head.Result, c.result);
      EXPECT_NE(answer.CmdSts & CMDSTS_DONE, 0u);
      EXPECT_EQ(answer.CmdSts & CMDSTS_LISTED, c.deferred ? CMDSTS_LISTED : 0u);
      if (c.deferred) {
        EXPECT_EQ(ReadU32Le(answer.Payload), DSPCMD_TEST_ANSWER);
        DspCmd_ProcessPending();  // frees the listed copy
      }
      EXPECT_EQ(DspCmd_PendingCount(), 0);
    }
  }
}

// A handler that neither finishes nor queues cannot leave its requester
// waiting: the command is answered at once with ERR_CMD_TIMEOUT.
TEST_F(DspCmdEngine, HandlerThatNeitherFinishesNorQueues) {
  PciCmd item = MakeItem(kIdStray, 60000, Pattern(4));
  DspCmd_ExecuteSync(&item);
  EXPECT_EQ(item.Head.Result, ERR_CMD_TIMEOUT);
  EXPECT_TRUE(CmdHead_HasFlag(item.Head, CMDF_DONE));
  EXPECT_EQ(DspCmd_PendingCount(), 0);
}

TEST_F(DspCmdEngine, DispatchRefusesWhatItCannotRoute) {
  EXPECT_FALSE(DspCmd_Dispatch(nullptr, true));
  PciCmd item = MakeItem(2003, 0, Pattern(4));
  EXPECT_FALSE(DspCmd_Dispatch(&item, true));
  EXPECT_EQ(item.CmdSts & CMDSTS_DONE, 0u);

  // A finished item is not handed to its handler again.
  item = MakeItem(kIdImmediate, 0, Pattern(4));
  DspCmd_SetResult(&item, true, false, ERR_AXIS_BUSY);
  EXPECT_TRUE(DspCmd_Dispatch(&item, true));
  EXPECT_EQ(item.Head.Result, ERR_AXIS_BUSY);
  EXPECT_NE(item.Payload[0], kImmediateMark);

  EXPECT_FALSE(DspCmd_SetHandler(2003, ImmediateHandler));
  EXPECT_FALSE(DspCmd_SetHandler(500, ImmediateHandler));
  EXPECT_FALSE(DspCmd_SetHandler(599, ImmediateHandler));
  EXPECT_EQ(DspCmd_GetHandler(500), nullptr);
  EXPECT_EQ(DspCmd_GetHandler(0), &DspCmd_Test);
}

// The client's data is copied into an item bounded by the payload and by
// what arrived; the answer never claims more than the payload holds.
TEST(PciCmdRequest, DataCopyIsBounded) {
  struct Case {
    std::uint16_t dataLen;
    std::size_t arrived;
    std::size_t copied;
  };
  const Case cases[] = {
      {4, 4, 4},     {10, 4, 4},     {4, 10, 4},     {0, 10, 0},
      {600, 600, PCICMD_PAYLOAD_SIZE}, {492, 1000, 492}, {493, 493, 492}, {65535, 100, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("DataLen " + std::to_string(c.dataLen) + " arrived " + std::to_string(c.arrived));
    // Exactly the bytes that arrived, on the heap, so a read past them is caught.
    auto source = std::make_unique<std::uint8_t[]>(c.arrived);
    for (std::size_t i = 0; i < c.arrived; ++i) source[i] = static_cast<std::uint8_t>(i + 1);
    DaemonCmdHeader head{CMDF_ONEWAY | (3u << 16), 17, 22, 250, c.dataLen, -1};
    PciCmd item;
    std::memset(&item, 0xEE, sizeof(item));

    EXPECT_EQ(PciCmd_FromRequest(&item, head, source.get(), c.arrived), c.copied);
    EXPECT_EQ(item.Head.DataLen, c.copied);
    EXPECT_EQ(item.Head.CtrlWord, head.CtrlWord);
    EXPECT_EQ(item.Head.CmdIdx, 17);
    EXPECT_EQ(item.Head.CmdId, 22);
    EXPECT_EQ(item.Head.TimeoutMs, 250);
    EXPECT_EQ(item.Head.Result, -1);
    EXPECT_EQ(item.CmdSts, 0u);
    EXPECT_EQ(item.StartMs, 0u);
    for (std::size_t i = 0; i < PCICMD_PAYLOAD_SIZE; ++i) {
      ASSERT_EQ(item.Payload[i], i < c.copied ? source[i] : 0) << "byte " << i;
    }
  }
  PciCmd item;
  DaemonCmdHeader head{0, 1, 2, 0, 8, 0};
  EXPECT_EQ(PciCmd_FromRequest(&item, head, nullptr, 0), 0u);
  EXPECT_EQ(item.Head.DataLen, 0);
}

TEST(PciCmdRequest, AnswerLengthNeverExceedsThePayload) {
  PciCmd item{};
  item.Head.CmdId = 2002;  // no handler: the engine hands the item back as it came
  item.Head.DataLen = 1000;
  EXPECT_EQ(PciCmd_AnswerLen(item), PCICMD_PAYLOAD_SIZE);
  DspCmd_ExecuteSync(&item);
  EXPECT_EQ(item.Head.DataLen, PCICMD_PAYLOAD_SIZE);
  EXPECT_EQ(PciCmd_AnswerLen(item), PCICMD_PAYLOAD_SIZE);
  item.Head.DataLen = 12;
  EXPECT_EQ(PciCmd_AnswerLen(item), 12u);
}
