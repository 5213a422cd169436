// The command engine with real threads on both sides: several library
// connections executing at once against a live background thread that plays
// the MainTaskThread (application lock, one pass per millisecond). Every item
// must be answered as its kind says and freed exactly once (AddressSanitizer
// reports a double free or a use after free; the list must end empty).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <iterator>
#include <utility>
#include <thread>
#include <vector>

#include "firmware/cmd/DspCmd.h"
#include "firmware/dspcmd_support.h"
#include "firmware/ecat/FwErrors.h"

using namespace dspcmdtest;

namespace {

// Requests are sent from many threads through DspCmd_ExecuteSync while one further thread runs the
// passes that finish queued items. In the first test Build chooses a request per Kind and Check
// asserts the outcome of that same Kind, so the two switches must change together. The second test
// sends only command 0 while the passes are paused and resumed, and sorts each outcome into
// answered, timed out or wrong. Both join their requesters while the pass thread still lives,
// because answered items stay listed until a later pass frees them.
constexpr std::uint8_t kImmediateMark = 0x5A;

void Immediate(PciCmd* pItem, bool) {
  pItem->Payload[0] = kImmediateMark;
  DspCmd_SetResult(pItem, true, true, FW_OK);
}

// The step starts at 0, so background dispatches move it 0 to 1, then 1 to 2, and the third finds
// 2 and finishes.
void ThreeSteps(PciCmd* pItem, bool bFirst) {
  if (bFirst) {
    DspCmd_Queue(pItem);
  } else if (DspCmd_GetStep(pItem) < 2) {
    DspCmd_NextStep(pItem);
  } else {
    DspCmd_SetResult(pItem, true, true, FW_OK);
  }
}

// Later dispatches do nothing, so only the engine's time-out can end this item.
void NeverFinish(PciCmd* pItem, bool bFirst) {
  if (bFirst) {
    DspCmd_Queue(pItem);
  }
}

// The MainTaskThread stand-in. While paused it runs no pass, as in RUNTIME.
class BackgroundPasses {
 public:
  BackgroundPasses() {
    m_thread = std::thread([this] {
      while (!m_stop.load()) {
        if (!m_paused.load()) {
          std::lock_guard<std::recursive_mutex> lock(m_appLock);
          DspCmd_ProcessPending();
        }
        // Sleeping outside the lock's scope, and also while paused, keeps the loop from spinning
        // and lets it notice a resume about a millisecond later.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~BackgroundPasses() {
    // The flag must be set before the join, or the loop would never end and the join would hang.
    m_stop.store(true);
    m_thread.join();
  }
  // Takes effect at the loop's next check; a pass already running still completes.
  void SetPaused(bool paused) { m_paused.store(paused); }

 private:
  std::recursive_mutex m_appLock;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_paused{false};
  std::thread m_thread;
};

// Count is only the modulus for cycling through the kinds, so a new kind goes before it and needs
// its own case, or it is treated as BadId.
enum class Kind { Test, Immediate, ThreeSteps, TimeoutZero, NoHandler, BadId, Count };

PciCmd Build(Kind kind, std::uint16_t cmdIdx, const std::vector<std::uint8_t>& data) {
  switch (kind) {
    case Kind::Test: return MakeItem(0, 5000, data, 0, cmdIdx);
    case Kind::Immediate: return MakeItem(kIdImmediate, 5000, data, 0, cmdIdx);
    case Kind::ThreeSteps: return MakeItem(kIdMultiStep, 5000, data, CMDF_ONEWAY, cmdIdx);
    case Kind::TimeoutZero: return MakeItem(kIdNeverFinish, 0, data, 0, cmdIdx);
    case Kind::NoHandler: return MakeItem(2002, 5000, data, 0, cmdIdx);
    default: return MakeItem(2003, 5000, data, 0, cmdIdx);
  }
}

// A failed ASSERT returns from this function only, so the caller has to ask for the failure
// itself.
void Check(Kind kind, const PciCmd& answer, std::uint16_t cmdIdx, const std::vector<std::uint8_t>& data) {
  ASSERT_EQ(answer.Head.CmdIdx, cmdIdx);
  ASSERT_TRUE(CmdHead_HasFlag(answer.Head, CMDF_SYNC));
  const bool ownData = std::equal(data.begin(), data.end(), answer.Payload);
  switch (kind) {
    case Kind::Test:
      ASSERT_EQ(answer.Head.Result, FW_OK);
      ASSERT_EQ(ReadU32Le(answer.Payload), DSPCMD_TEST_ANSWER);
      break;
    case Kind::Immediate:
      ASSERT_EQ(answer.Head.Result, FW_OK);
      ASSERT_EQ(answer.Payload[0], kImmediateMark);
      break;
    case Kind::ThreeSteps:
      ASSERT_EQ(answer.Head.Result, FW_OK);
      ASSERT_TRUE(CmdHead_HasFlag(answer.Head, CMDF_PASSED));
      ASSERT_TRUE(CmdHead_HasFlag(answer.Head, CMDF_ONEWAY));
      break;
    case Kind::TimeoutZero:
      ASSERT_EQ(answer.Head.Result, ERR_CMD_TIMEOUT);
      ASSERT_TRUE(ownData);
      break;
    case Kind::NoHandler:
      ASSERT_EQ(answer.Head.Result, FW_OK);
      ASSERT_FALSE(CmdHead_HasFlag(answer.Head, CMDF_DONE));
      ASSERT_TRUE(ownData);
      // Returns instead of breaking, since the CMDF_DONE assertion after the switch contradicts
      // this kind.
      return;
    default:
      ASSERT_EQ(answer.Head.Result, ERR_INVALID_CMDID);
      ASSERT_TRUE(ownData);
      break;
  }
  ASSERT_TRUE(CmdHead_HasFlag(answer.Head, CMDF_DONE));
}

class DspCmdConcurrency : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    Install(kIdImmediate, Immediate);
    Install(kIdMultiStep, ThreeSteps);
    Install(kIdNeverFinish, NeverFinish);
  }
};

}  // namespace

TEST_F(DspCmdConcurrency, ManyConnectionsAgainstALiveBackgroundThread) {
  constexpr int kThreads = 8;
  constexpr int kCommandsPerThread = 150;
  std::atomic<int> failures{0};
  {
    BackgroundPasses passes;
    std::vector<std::thread> connections;
    for (int t = 0; t < kThreads; ++t) {
      connections.emplace_back([t, &failures] {
        for (int i = 0; i < kCommandsPerThread; ++i) {
          // Thread t starts at kind t % 6, so in the same round neighbouring threads send
          // different kinds.
          const auto kind = static_cast<Kind>((t + i) % static_cast<int>(Kind::Count));
          // Unique across threads because i stays below 1000: t = 7, i = 149 gives 7150.
          const auto cmdIdx = static_cast<std::uint16_t>(t * 1000 + i + 1);
          const auto data = Pattern(8 + (i % 24), static_cast<std::uint8_t>(t * 16 + i));
          PciCmd item = Build(kind, cmdIdx, data);
          DspCmd_ExecuteSync(&item);
          Check(kind, item, cmdIdx, data);
          // The fatal-failure state belongs to the whole test, so one thread's failure also stops
          // the others after their next command.
          if (::testing::Test::HasFatalFailure()) {
            ++failures;
            return;
          }
        }
      });
    }
    for (auto& c : connections) c.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(WaitUntil([] { return DspCmd_PendingCount() == 0; }));
  }
}

// The background pass stops and resumes (mode switches) for spells shorter
// and longer than a requester's bounded wait. Command 0 then ends either
// answered or timed out, consistently; requesters caught by a long spell give
// up on their own; and nothing is lost or freed twice.
TEST_F(DspCmdConcurrency, PassesStoppingAndResumingWhileRequestersWait) {
  constexpr int kThreads = 6;
  constexpr int kCommandsPerThread = 8;
  // {paused, ms}: the first spell outlasts every requester's bounded wait.
  const std::pair<bool, int> schedule[] = {
      {true, 2500}, {false, 20}, {true, 100}, {false, 5}, {true, 1300}, {false, 50}, {true, 30}, {false, 10},
  };
  std::atomic<int> answered{0};
  std::atomic<int> timedOut{0};
  std::atomic<int> gaveUp{0};
  std::atomic<int> wrong{0};
  std::atomic<bool> done{false};
  {
    BackgroundPasses passes;
    // Paused before any requester starts, so early commands cannot be answered before the switcher
    // reaches its first entry.
    passes.SetPaused(true);
    std::thread modeSwitcher([&] {
      for (std::size_t k = 0; !done.load(); k = (k + 1) % std::size(schedule)) {
        passes.SetPaused(schedule[k].first);
        // Sleeps in 5 ms slices so that done cuts a long spell short.
        for (int waited = 0; waited < schedule[k].second && !done.load(); waited += 5) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      // The cut spell may have been a paused one; without this, leftover items would never be
      // freed and the wait for an empty list would fail.
      passes.SetPaused(false);
    });
    std::vector<std::thread> connections;
    for (int t = 0; t < kThreads; ++t) {
      connections.emplace_back([&, t] {
        for (int i = 0; i < kCommandsPerThread; ++i) {
          const auto data = Pattern(8, static_cast<std::uint8_t>(t * 32 + i));
          // Spreads time-outs over 0 to 59 ms: t = 5, i = 7 gives 126 % 60 = 6.
          const auto timeoutMs = static_cast<std::uint16_t>((t * 7 + i * 13) % 60);
          PciCmd item = MakeItem(0, timeoutMs, data, 0, static_cast<std::uint16_t>(t * 100 + i));
          const auto start = std::chrono::steady_clock::now();
          DspCmd_ExecuteSync(&item);
          const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start).count();
          const bool own = std::equal(data.begin(), data.end(), item.Payload);
          if (item.Head.Result == FW_OK && ReadU32Le(item.Payload) == DSPCMD_TEST_ANSWER) {
            ++answered;
          } else if (item.Head.Result == ERR_CMD_TIMEOUT && own) {
            ++timedOut;
            // Separates requesters that ran out their full wait from items a pass timed out
            // earlier; the 1 allows for whole-millisecond ticks.
            if (waited + 1 >= static_cast<long>(timeoutMs + DSPCMD_WAIT_MARGIN_MS)) ++gaveUp;
          } else {
            ++wrong;
          }
          if (!CmdHead_HasFlag(item.Head, CMDF_DONE)) ++wrong;
        }
      });
    }
    for (auto& c : connections) c.join();
    // Set only after the requesters are joined, so the schedule runs as long as they do, and
    // before the switcher's join, which would otherwise never return.
    done.store(true);
    modeSwitcher.join();
    EXPECT_TRUE(WaitUntil([] { return DspCmd_PendingCount() == 0; }));
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(answered.load() + timedOut.load(), kThreads * kCommandsPerThread);
  EXPECT_GE(gaveUp.load(), 1) << "the first spell outlasts every bounded wait";
}
