// The debug output sink: one write of the whole line to standard error.
#include "platform/debug_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Nothing reads the pipe until the writers are done, so it must hold all their output: a full pipe
// would block the write, and the test with it.
constexpr int kPipeBytes = 1 << 20;

// Points standard error at a pipe while it lives and collects what arrives.
class StderrPipe {
 public:
  StderrPipe() {
    if (pipe(m_fds) != 0) return;
    // The write end stays open until the destructor, so Drain would never see an end of file. With
    // a non-blocking read end, read fails once the pipe is empty, and that ends the loop.
    fcntl(m_fds[0], F_SETFL, O_NONBLOCK);
    fcntl(m_fds[1], F_SETPIPE_SZ, kPipeBytes);  // room for a whole test's output
    m_saved = dup(STDERR_FILENO);
    dup2(m_fds[1], STDERR_FILENO);
  }
  ~StderrPipe() {
    Restore();
    close(m_fds[0]);
    close(m_fds[1]);
  }
  // The tests call this before their checks and the destructor calls it again; m_saved = -1 turns
  // the second call into a no-op.
  void Restore() {
    if (m_saved < 0) return;
    dup2(m_saved, STDERR_FILENO);
    close(m_saved);
    m_saved = -1;
  }
  std::string Drain() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(m_fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int m_fds[2] = {-1, -1};
  int m_saved = -1;
};

void Collect(std::string_view text, void* ctx) { static_cast<std::vector<std::string>*>(ctx)->emplace_back(text); }

TEST(DebugOutputTest, TextGoesToStandardErrorAsGiven) {
  StderrPipe pipe;
  plat::DebugOutput("SharedMemoryThread Run...\n");
  plat::DebugOutput(std::string_view("no line end"));
  // The length is given because a construction from the bare literal would stop at the NUL: 4
  // letters, the NUL, 3 letters and the line end make 9 bytes.
  plat::DebugOutput(std::string("with\0nul\n", 9));
  pipe.Restore();
  EXPECT_EQ(pipe.Drain(), std::string("SharedMemoryThread Run...\n") + "no line end" + std::string("with\0nul\n", 9));
}

TEST(DebugOutputTest, TraceCarriesFileAndLine) {
  std::vector<std::string> lines;
  plat::SetDebugSink(&Collect, &lines);
  plat::DebugTrace("Servers.cpp", 123, "Checksum Error : Invalid Control Message \r\n");
  plat::DebugTrace(nullptr, 0, "x");
  // This must stay directly above the macro call, since the expected line number is this one plus
  // 1.
  const int line = __LINE__ + 1;
  TAVI_TRACE("macro\n");
  // The sink holds a pointer to the local vector, so it has to be removed before the test returns.
  plat::SetDebugSink(nullptr, nullptr);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Servers.cpp(123): Checksum Error : Invalid Control Message \r\n");
  EXPECT_EQ(lines[1], "?(0): x");
  EXPECT_EQ(lines[2], std::string(__FILE__) + "(" + std::to_string(line) + "): macro\n");
}

// Lines from many threads arrive whole: each is one write, never interleaved.
TEST(DebugOutputTest, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;  // about 130 KB in all: fits the pipe
  StderrPipe pipe;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        plat::DebugOutput("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                          std::string(60, static_cast<char>('a' + t)) + "\n");
      }
    });
  }
  for (auto& th : threads) th.join();
  pipe.Restore();
  const std::string received = pipe.Drain();
  std::set<std::string> seen;
  std::size_t start = 0;
  while (start < received.size()) {
    const std::size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = received.substr(start, end - start);
    start = end + 1;
    int t = -1;
    int i = -1;
    ASSERT_EQ(sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
    // The letter run has to fit the thread number at the head of the line: thread 2 ends in 60
    // times 'c'. Pieces of two threads' lines joined together would break this.
    EXPECT_EQ(line.substr(line.size() - 60), std::string(60, static_cast<char>('a' + t))) << line;
    seen.insert(line);
  }
  // The thread and line numbers make each text unique, so 8 * 200 = 1600 different lines mean that
  // none was lost.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST(DebugOutputTest, SinkCapturesUntilRemoved) {
  std::vector<std::string> lines;
  StderrPipe pipe;
  plat::SetDebugSink(&Collect, &lines);
  plat::DebugOutput("captured\n");
  plat::SetDebugSink(nullptr, nullptr);
  plat::DebugOutput("to stderr\n");
  pipe.Restore();
  EXPECT_EQ(lines, std::vector<std::string>{"captured\n"});
  EXPECT_EQ(pipe.Drain(), "to stderr\n");
}

}  // namespace
