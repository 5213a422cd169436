// Helpers for driving the command engine from tests: building client items,
// a requester on its own thread, and stand-in handlers in free slots of the
// command-id map.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "firmware/cmd/DspCmd.h"

namespace dspcmdtest {

// Ids that no firmware command uses; the tests put their stand-ins there.
inline constexpr std::uint16_t kIdImmediate = 1900;
inline constexpr std::uint16_t kIdRefuse = 1901;
inline constexpr std::uint16_t kIdMultiStep = 1902;
inline constexpr std::uint16_t kIdFinishOnPass = 1903;
inline constexpr std::uint16_t kIdNeverFinish = 1904;
inline constexpr std::uint16_t kIdStray = 1905;

// Polls every millisecond until pred holds or the time-out passes.
inline bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline PciCmd MakeItem(std::uint16_t cmdId, std::uint16_t timeoutMs, const std::vector<std::uint8_t>& data,
                       std::uint32_t flags = 0, std::uint16_t cmdIdx = 7, std::uint16_t objIdx = 0) {
  DaemonCmdHeader head{};
  head.CtrlWord = flags;
  CmdHead_SetObjIdx(head, objIdx);
  head.CmdIdx = cmdIdx;
  head.CmdId = cmdId;
  head.TimeoutMs = timeoutMs;
  head.DataLen = static_cast<std::uint16_t>(data.size());
  PciCmd item;
  PciCmd_FromRequest(&item, head, data.data(), data.size());
  return item;
}

inline std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed = 0x31) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = static_cast<std::uint8_t>(seed + 7 * i);
  }
  return v;
}

inline std::uint32_t ReadU32Le(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// A client connection's watch thread: runs DspCmd_ExecuteSync on its own thread.
class Requester {
 public:
  explicit Requester(const PciCmd& item) : m_item(item) {
    m_thread = std::thread([this] {
      DspCmd_ExecuteSync(&m_item);
      m_doneAt = std::chrono::steady_clock::now();
      m_done.store(true);
    });
  }
  ~Requester() {
    if (m_thread.joinable()) {
      m_thread.join();
    }
  }
  Requester(const Requester&) = delete;
  Requester& operator=(const Requester&) = delete;

  bool Done() const { return m_done.load(); }
  // Waits for the answer (generously) and returns it.
  PciCmd Answer() {
    EXPECT_TRUE(WaitUntil([this] { return Done(); }, 30000)) << "requester never returned";
    if (m_thread.joinable()) {
      m_thread.join();
    }
    return m_item;
  }
  std::chrono::steady_clock::time_point DoneAt() const { return m_doneAt; }

 private:
  PciCmd m_item;
  std::atomic<bool> m_done{false};
  std::chrono::steady_clock::time_point m_doneAt{};
  std::thread m_thread;
};

// Installs stand-in handlers and takes them out again; checks that nothing is
// left on the pending list.
class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    DspCmd_InitPendingList();
    ASSERT_EQ(DspCmd_PendingCount(), 0);
  }
  void TearDown() override {
    for (auto& [id, prev] : m_installed) {
      DspCmd_SetHandler(id, prev);
    }
    EXPECT_EQ(DspCmd_PendingCount(), 0) << "items left on the pending list";
  }
  void Install(std::uint16_t id, DspCmdHandler handler) {
    DspCmdHandler prev = nullptr;
    ASSERT_TRUE(DspCmd_SetHandler(id, handler, &prev));
    m_installed.emplace_back(id, prev);
  }
  // Background passes until the list is empty (bounded).
  static void DrainPending() {
    WaitUntil([] {
      DspCmd_ProcessPending();
      return DspCmd_PendingCount() == 0;
    });
  }

 private:
  std::vector<std::pair<std::uint16_t, DspCmdHandler>> m_installed;
};

}  // namespace dspcmdtest
