#include "platform/debug_output.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

namespace plat {
namespace {

// Guards the installed capture sink. The sink is called with the lock held, so
// once SetDebugSink returns the previous sink is never called again.
std::mutex g_sinkLock;
DebugSink g_sink = nullptr;
void* g_sinkContext = nullptr;
std::atomic<bool> g_hasSink{false};

void WriteToStderr(std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void DebugOutput(std::string_view text) {
  if (g_hasSink.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(g_sinkLock);
    if (g_sink != nullptr) {
      g_sink(text, g_sinkContext);
      return;
    }
  }
  WriteToStderr(text);
}

void DebugTrace(const char* file, int line, std::string_view text) {
  std::string out;
  out.reserve(text.size() + 64);
  out += (file != nullptr ? file : "?");
  out += '(';
  out += std::to_string(line);
  out += "): ";
  out += text;
  DebugOutput(out);
}

void SetDebugSink(DebugSink sink, void* context) {
  std::lock_guard<std::mutex> lock(g_sinkLock);
  g_sink = sink;
  g_sinkContext = context;
  g_hasSink.store(sink != nullptr, std::memory_order_release);
}

}  // namespace plat
