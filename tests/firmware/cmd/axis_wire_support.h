// A SIMULATION daemon with its real library server and shared memory, and a
// client that sends the axis commands and reads the axis status records from
// the motion block of device 0's input image, as a client library does.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "daemon/test_lib_request_peer.h"
#include "support/test_client.h"

namespace axiswire {

using tavitest::Bytes;

// Queued commands wait for a MainTaskThread pass: generous on a loaded machine.
constexpr std::uint16_t kTimeoutMs = 30000;
constexpr int kWaitMs = 20000;

// A payload built field by field at byte offsets (little-endian).
class Payload {
 public:
  explicit Payload(std::size_t n) : m_bytes(n, 0) {}
  template <typename T>
  Payload& At(std::size_t offset, T value) {
    if (offset + sizeof(T) > m_bytes.size()) m_bytes.resize(offset + sizeof(T), 0);
    std::memcpy(m_bytes.data() + offset, &value, sizeof(T));
    return *this;
  }
  const Bytes& Get() const { return m_bytes; }

 private:
  Bytes m_bytes;
};

template <typename T>
T Field(const Bytes& b, std::size_t offset) {
  T v{};
  if (offset + sizeof(T) <= b.size()) std::memcpy(&v, b.data() + offset, sizeof(T));
  return v;
}

// What the client reads of an axis's status record (type 0, default network).
struct TRecord {
  std::uint16_t typeFlags = 0;
  std::int16_t stateOrErr = 0;
  std::uint16_t statusWord = 0;
  std::uint16_t inputs = 0;
  std::int32_t cmdPos = 0;
  std::int32_t actPos = 0;
  std::int32_t cmdVel = 0;
  std::int32_t actVel = 0;
};

class AxisWire : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_daemon.Start());
    ASSERT_TRUE(m_client.Connect(m_daemon.LibPort()));
    ASSERT_TRUE(m_shm.Open());
  }

  // One device command; the reply's status is the command number on success
  // and the firmware's code on failure.
  tavitest::Reply Call(std::uint16_t cmdId, const Bytes& data) {
    auto r = m_client.CallReply(tavitest::DspRequest({.devId = 0, .cmdId = cmdId, .timeoutMs = kTimeoutMs, .data = data}));
    EXPECT_TRUE(r.has_value()) << "command " << cmdId << " got no answer";
    return r.value_or(tavitest::Reply{-1, {}});
  }
  std::int32_t Code(std::uint16_t cmdId, const Bytes& data) {
    const std::int32_t s = Call(cmdId, data).status;
    return s > 0 ? 0 : s;
  }
  std::int32_t Code(std::uint16_t cmdId, const Payload& p) { return Code(cmdId, p.Get()); }

  // Axis k's record of the default network (axes 0..2, 24 bytes each).
  TRecord Record(int k) {
    const Bytes block = m_shm.CopyBlock(0);
    const std::size_t at = tavitest::shm::kInImage + 4 + 24 * static_cast<std::size_t>(k);
    TRecord r;
    r.typeFlags = Field<std::uint16_t>(block, at);
    r.stateOrErr = Field<std::int16_t>(block, at + 2);
    r.statusWord = Field<std::uint16_t>(block, at + 4);
    r.inputs = Field<std::uint16_t>(block, at + 6);
    r.cmdPos = Field<std::int32_t>(block, at + 8);
    r.actPos = Field<std::int32_t>(block, at + 12);
    r.cmdVel = Field<std::int32_t>(block, at + 16);
    r.actVel = Field<std::int32_t>(block, at + 20);
    return r;
  }
  template <class Cond>
  bool WaitRecord(int k, Cond cond, int ms = kWaitMs) {
    return tavitest::WaitFor([&] { return cond(Record(k)); }, ms);
  }

  relaytest::Daemon m_daemon{relaytest::DaemonOptions{.simulation = true}};
  tavitest::LibClient m_client;
  tavitest::ShmClient m_shm;
};

// Payload of command 102: axis, mode, start, end, working velocity, rates.
inline Payload SpeedPattern(std::uint8_t axis, std::uint16_t mode, double work, double acc, double dec) {
  return Payload(44).At<std::uint8_t>(0, axis).At<std::uint16_t>(2, mode).At(4, 0.0).At(12, 0.0).At(20, work).At(28, acc).At(
      36, dec);
}

}  // namespace axiswire
