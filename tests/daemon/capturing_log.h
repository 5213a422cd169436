// Log lists for the daemon's tests: one that keeps every line the sockets and
// servers append (the main window's log list) and can be waited on, and one
// that holds a line's writer at a known point.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/LogList.h"
#include "support/test_client.h"

namespace daemontest {

// A log list that keeps every line.
class CapturingLog final : public ILogList {
 public:
  void AppendLine(const std::string& line) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_lines.push_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_lines;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_lines.clear();
  }
  // Lines whose text (after the time prefix) contains `part`.
  int Count(const std::string& part) const {
    std::lock_guard<std::mutex> lock(m_lock);
    int n = 0;
    for (const std::string& l : m_lines) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  bool WaitCount(const std::string& part, int n, int ms = 5000) const {
    return tavitest::WaitFor([&] { return Count(part) >= n; }, ms);
  }

 private:
  mutable std::mutex m_lock;
  std::vector<std::string> m_lines;
};

// Passes every line on to a CapturingLog, and holds the first thread whose
// line contains `trigger` inside AppendLine until Release: a test so stops an
// exchange at a known point.
class GateLog final : public ILogList {
 public:
  GateLog(CapturingLog& inner, std::string trigger) : m_inner(inner), m_trigger(std::move(trigger)) {}
  ~GateLog() override { Release(); }
  void AppendLine(const std::string& line) override {
    m_inner.AppendLine(line);
    if (line.find(m_trigger) == std::string::npos) return;
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_used) return;
    m_used = true;
    m_held = true;
    m_cv.notify_all();
    m_cv.wait(lock, [this] { return m_released; });
    m_held = false;
  }
  bool WaitHeld(int ms = 5000) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_held; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_released = true;
    }
    m_cv.notify_all();
  }

 private:
  CapturingLog& m_inner;
  const std::string m_trigger;
  std::mutex m_lock;
  std::condition_variable m_cv;
  bool m_used = false;
  bool m_held = false;
  bool m_released = false;
};

}  // namespace daemontest
