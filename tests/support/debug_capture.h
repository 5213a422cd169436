// Collects what goes to the debug output while it lives (one at a time).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/debug_output.h"

namespace tavitest {

class DebugCapture {
 public:
  DebugCapture() { plat::SetDebugSink(&DebugCapture::Take, this); }
  ~DebugCapture() { plat::SetDebugSink(nullptr, nullptr); }
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_lines;
  }
  // The lines that contain part.
  std::vector<std::string> Lines(const std::string& part) const {
    std::vector<std::string> out;
    for (const std::string& l : Lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m_lock);
    m_lines.clear();
  }

 private:
  static void Take(std::string_view text, void* ctx) {
    auto* self = static_cast<DebugCapture*>(ctx);
    std::lock_guard<std::mutex> g(self->m_lock);
    self->m_lines.emplace_back(text);
  }

  mutable std::mutex m_lock;
  std::vector<std::string> m_lines;
};

// The number of lines that end with tail.
inline int CountEndingWith(const std::vector<std::string>& lines, const std::string& tail) {
  int n = 0;
  for (const std::string& l : lines) {
    if (l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0) ++n;
  }
  return n;
}

}  // namespace tavitest
