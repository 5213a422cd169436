// The debug log: line format, targets, trace records and the viewer connection.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/Dlog.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "support/debug_capture.h"
#include "support/test_client.h"
#include "support/test_env.h"

namespace fs = std::filesystem;

namespace {

// Captures the debugger output sink.
class DlogTest : public ::testing::Test {
 protected:
  void SetUp() override { Dlog_Init(); }
  void TearDown() override { Dlog_Exit(); }
  // Packs the names as NUL-terminated strings one after another and closes the list with an empty
  // one: {"A", "BC"} puts A at 0, BC at 2 and the closing NUL at 5. There is no bound check, so
  // the array must hold the length of each name plus one, and one byte more.
  static void SetList(char* list, const std::vector<std::string>& names) {
    std::size_t at = 0;
    for (const std::string& n : names) {
      std::memcpy(list + at, n.c_str(), n.size() + 1);
      at += n.size() + 1;
    }
    list[at] = '\0';
  }

  // Declared before the sink, so it is built first and destroyed last. Both exist before SetUp
  // starts the log and outlive TearDown, which ends it.
  tavitest::IsolatedEnv m_env;
  tavitest::DebugCapture m_sink;
};

// [^]* also matches line ends, which a dot would not, so a logged line that closes with \n still
// matches as a whole.
const std::regex kPrefixed(R"(\[\d\d:\d\d:\d\d:\d\d\d\] [^]*)");

TEST_F(DlogTest, PrintWritesATimestampedLineWhateverTheLevel) {
  // Level 0 would stop a levelled line, so the two lines below show that Dlog_Print does not
  // consult the level.
  ASSERT_EQ(g_dlogSettings.LogType.load(), DLOG_TYPE_DEBUGGER);
  ASSERT_EQ(g_dlogSettings.LogLevel.load(), 0);
  Dlog_Print("MainTaskThread Activated...\n");
  Dlog_Print("value %d and %s", 42, "text");
  auto lines = m_sink.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The time prefix is 15 characters: two brackets, twelve for the time with milliseconds, and a
  // space. Other tests cut it off with substr(15) as well.
  EXPECT_TRUE(std::regex_match(lines[0].substr(0, 15), std::regex(R"(\[\d\d:\d\d:\d\d:\d\d\d\] )")));
  EXPECT_EQ(lines[0].substr(15), "MainTaskThread Activated...\n");
  EXPECT_EQ(lines[1].substr(15), "value 42 and text");  // no line end added
}

TEST_F(DlogTest, LongTextsAreCutToTheLine) {
  const std::string big(5000, 'z');
  Dlog_Print("%s", big.c_str());
  Dlog_PrintLevel(0, "%s", big.c_str());  // level 0 never passes with logging off
  g_dlogSettings.LogLevel.store(1);
  Dlog_PrintLevel(1, "%s", big.c_str());
  auto lines = m_sink.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The time prefix counts towards the limit, so Dlog_Print keeps fewer of the z's than
  // Dlog_PrintLevel, whose line has no prefix and is filled with text alone.
  EXPECT_EQ(lines[0].size(), static_cast<std::size_t>(kDlogLineSize - 1));
  EXPECT_EQ(lines[1], std::string(kDlogLineSize - 1, 'z'));
}

// A line passes when logging is on and its level is not above the set one: with 2, levels 1 and 2
// are written and 3 is not. The row {0, 0} shows that 0 means off, and is not just a comparison
// that 0 <= 0 would pass.
TEST_F(DlogTest, PrintLevelFiltersByTheLevel) {
  struct Case {
    std::uint8_t logLevel;
    int level;
    bool written;
  } cases[] = {
      {0, 1, false}, {0, 0, false}, {2, 1, true}, {2, 2, true}, {2, 3, false}, {4, 4, true}, {4, 5, false},
  };
  for (const auto& c : cases) {
    // Without this the count would include the lines of earlier rows.
    m_sink.Clear();
    g_dlogSettings.LogLevel.store(c.logLevel);
    Dlog_PrintLevel(c.level, "L%d", c.level);
    auto lines = m_sink.Lines();
    // The cast makes a failure print the level as a number; a std::uint8_t would be streamed as a
    // character.
    EXPECT_EQ(lines.size(), c.written ? 1u : 0u) << int(c.logLevel) << "/" << c.level;
    if (c.written) {
      EXPECT_EQ(lines[0], "L" + std::to_string(c.level));  // no time prefix
    }
  }
}

TEST_F(DlogTest, UnknownTargetsWriteNowhere) {
  // Neither a type number without a target nor the memory type without its object falls back to
  // the debugger sink.
  g_dlogSettings.LogType.store(7);
  Dlog_Print("lost\n");
  g_dlogSettings.LogType.store(DLOG_TYPE_MEMORY);  // no memory log object
  Dlog_Print("lost\n");
  EXPECT_TRUE(m_sink.Lines().empty());
}

TEST_F(DlogTest, FileTargetWritesHourlyFiles) {
  // Row by row: a plain path is used as it stands; a drive path is mapped into the configuration
  // folder, c:\sub becoming its sub folder; a name without a point and an empty path both give no
  // file.
  struct Case {
    std::string logPath;
    std::string folder;   // where the file must appear ("" = nowhere)
    std::string title, ext;
  } cases[] = {
      {m_env.Dir().Path() + "/logs/App.txt", m_env.Dir().Path() + "/logs", "App", "txt"},
      {"c:\\sub\\TaviECAT.log", m_env.ConfigDir() + "/sub", "TaviECAT", "log"},
      {m_env.Dir().Path() + "/plain/NoPoint", "", "", ""},
      {"", "", "", ""},
  };
  g_dlogSettings.LogType.store(DLOG_TYPE_FILE);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logPath);
    std::snprintf(g_dlogSettings.LogFilePath, sizeof(g_dlogSettings.LogFilePath), "%s", c.logPath.c_str());
    // The name depends on the clock, so it is taken on both sides of the prints. If the two
    // differ, the hour turned in between and the lines may be spread over two files.
    const std::string before = Dlog_CurrentLogFileName();
    Dlog_Print("first\n");
    Dlog_Print("second\n");
    const std::string after = Dlog_CurrentLogFileName();
    // With an unusable path the name is empty and the folder is not even created, although two
    // lines were printed.
    if (c.folder.empty()) {
      EXPECT_EQ(before, "");
      EXPECT_FALSE(fs::exists(m_env.Dir().Path() + "/plain"));
      continue;
    }
    // The file name is built from the title, _Daemon_, six digits, two digits and the extension,
    // so App.txt becomes App_Daemon_, the digits and .txt.
    const std::regex shape(c.folder + "/" + c.title + R"(_Daemon_\d{6}_\d\d\.)" + c.ext);
    EXPECT_TRUE(std::regex_match(before, shape)) << before;
    // Both lines went to this hour's file (or, at an hour's turn, to the next one's).
    std::string text = tavitest::ReadFile(before) + tavitest::ReadFile(before == after ? "" : after);
    EXPECT_NE(text.find("] first\n"), std::string::npos);
    EXPECT_NE(text.find("] second\n"), std::string::npos);
  }
  // Checked after the loop, so it also covers the rows without a file: their lines are dropped and
  // not sent to the debugger.
  EXPECT_TRUE(m_sink.Lines().empty());
}

// ---- trace records ---------------------------------------------------------

TEST_F(DlogTest, TraceRecordsAreNullWithLoggingOff) {
  // With level 0 no record is made. The calls below take the null pointer, so traced code can pass
  // on what it got without testing it.
  EXPECT_EQ(TraceRec_New(2, "Func"), nullptr);
  TraceRec_Enter(nullptr, "x");
  TraceRec_End(nullptr, true);
  EXPECT_TRUE(m_sink.Lines().empty());
}

TEST_F(DlogTest, LiveRecordsWriteEachLine) {
  g_dlogSettings.LogLevel.store(DLOG_LEVEL_ALL);
  TTraceRec* pRec = TraceRec_New(DLOG_LEVEL_COMMANDS, "AxisMove");
  ASSERT_NE(pRec, nullptr);
  // A live record writes at each call; one that is not live collects its text until TraceRec_End.
  EXPECT_EQ(pRec->Live, 1);
  TraceRec_Enter(pRec, "axis %d", 3);
  TraceRec_Param(pRec, "vel=%.1f\n", 2.5);
  TraceRec_Exit(pRec, "ret=%d\n", 0);
  TraceRec_Print(pRec, "plain");
  TraceRec_End(pRec, true);  // live: nothing is flushed again
  auto lines = m_sink.Lines();
  ASSERT_EQ(lines.size(), 4u);
  // Takes the nine digits out of the first line, so that the later lines can be checked to carry
  // the same number.
  const std::string seq = std::regex_replace(lines[0], std::regex(R"(^.*<(\d{9})>.*\n$)"), "$1");
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[\d\d:\d\d:\d\d:\d\d\d\] <\d{9}> <ENTER> axis 3\n)")));
  // A parameter line has no time, just an indent and the number. It needs the \n from its caller,
  // while TraceRec_Enter added one to "axis 3" by itself.
  EXPECT_EQ(lines[1], "   <" + seq + ">  vel=2.5\n");
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(\[\d\d:\d\d:\d\d:\d\d\d\] <)" + seq +
                                                    R"(> <EXIT > AxisMove\(\): ret=0\n)")));
  EXPECT_EQ(lines[3], "plain");
  // Sequence numbers rise per record.
  TTraceRec* pNext = TraceRec_New(2, "Other");
  // std::stoi reads decimal whatever the leading zeros, so "000000012" would give 12. The check
  // relies on no other record being made between the two.
  EXPECT_EQ(pNext->Seq, std::stoi(seq) + 1);
  TraceRec_End(pNext, false);
}

// A buffered record is written when the call failed, its function is not excluded and ErrLogType
// reaches its level: 1 covers level 2, 2 covers level 3 as well, and 0 covers neither.
TEST_F(DlogTest, BufferedRecordsFlushOnFailureByErrLogType) {
  struct Case {
    const char* name;
    std::uint8_t errLogType;
    int level;
    bool failed;
    const char* func;
    bool flushed;
  } cases[] = {
      {"err 1, level 3 failed", 1, 3, true, "F", false},
      {"err 2, level 3 failed", 2, 3, true, "F", true},
      {"err 1, level 2 failed", 1, 2, true, "F", true},
      {"err 1, level 2 succeeded", 1, 2, false, "F", false},
      {"err 0, level 2 failed", 0, 2, true, "F", false},
      {"err 2, excluded", 2, 2, true, "Hidden", false},
  };
  // The stored name has blanks around it and still excludes "Hidden", so entries are compared
  // trimmed.
  SetList(g_dlogSettings.Exclude, {" Hidden "});
  for (const auto& c : cases) {
    m_sink.Clear();
    g_dlogSettings.LogLevel.store(DLOG_LEVEL_ERRORS);  // records of level 2 and above are buffered
    g_dlogSettings.ErrLogType.store(c.errLogType);
    TTraceRec* pRec = TraceRec_New(c.level, c.func);
    ASSERT_NE(pRec, nullptr);
    EXPECT_EQ(pRec->Live, 0) << c.name;
    TraceRec_Enter(pRec, "in");
    TraceRec_Param(pRec, "p\n");
    EXPECT_TRUE(m_sink.Lines().empty()) << c.name;
    TraceRec_End(pRec, c.failed);
    auto lines = m_sink.Lines();
    // Enter and Param come out as one piece of output, hence one line and not two. The assert also
    // keeps lines[0] below from being read when nothing was written.
    ASSERT_EQ(lines.size(), c.flushed ? 1u : 0u) << c.name;
    if (c.flushed) {
      // Searched for and not compared whole, because the time and sequence number in front change
      // from run to run.
      EXPECT_NE(lines[0].find("<ENTER> in\n"), std::string::npos);
      EXPECT_NE(lines[0].find(">  p\n"), std::string::npos);
    }
  }
}

TEST_F(DlogTest, IncludeAndExcludeListsDecideLiveness) {
  SetList(g_dlogSettings.Include, {"  Wanted  ", "Also"});
  SetList(g_dlogSettings.Exclude, {"Never"});
  EXPECT_TRUE(Dlog_IsIncluded("Wanted"));
  EXPECT_FALSE(Dlog_IsIncluded("wanted"));  // case-sensitive
  EXPECT_TRUE(Dlog_IsIncluded("Also"));
  EXPECT_FALSE(Dlog_IsIncluded("Never"));
  EXPECT_TRUE(Dlog_IsExcluded("Never"));
  EXPECT_FALSE(Dlog_IsIncluded(nullptr));

  g_dlogSettings.LogLevel.store(DLOG_LEVEL_COMMANDS);
  // At this level an unlisted function is live at 2 and buffered at 3. Being included makes it
  // live even at 3 or 4, and being excluded takes liveness away at 2 and sets the Excluded mark.
  struct Case {
    int level;
    const char* func;
    std::uint8_t live, excluded;
  } cases[] = {
      {2, "Any", 1, 0}, {3, "Any", 0, 0}, {3, "Wanted", 1, 0}, {2, "Never", 0, 1}, {4, "Also", 1, 0},
  };
  for (const auto& c : cases) {
    TTraceRec* pRec = TraceRec_New(c.level, c.func);
    ASSERT_NE(pRec, nullptr);
    EXPECT_EQ(pRec->Live, c.live) << c.func << c.level;
    EXPECT_EQ(pRec->Excluded, c.excluded) << c.func << c.level;
    EXPECT_STREQ(pRec->FuncName, c.func);
    TraceRec_End(pRec, false);
  }
}

TEST_F(DlogTest, RecordTextStopsAt1023Characters) {
  g_dlogSettings.LogLevel.store(DLOG_LEVEL_ERRORS);
  TTraceRec* pRec = TraceRec_New(4, "F");
  ASSERT_NE(pRec, nullptr);
  // 1000 a's leave room for 23 of the 100 b's. Index 1022 is therefore the last b and index 1023
  // the terminator.
  TraceRec_Append(pRec, std::string(1000, 'a').c_str());
  TraceRec_Append(pRec, std::string(100, 'b').c_str());
  EXPECT_EQ(std::strlen(pRec->Text), 1023u);
  EXPECT_EQ(pRec->Text[1022], 'b');
  // Appending to a full record changes nothing; the earlier text is kept and the new text is lost.
  TraceRec_Append(pRec, "more");
  EXPECT_EQ(std::strlen(pRec->Text), 1023u);
  TraceRec_Enter(pRec, "%s", std::string(3000, 'c').c_str());  // a long line is bounded too
  EXPECT_EQ(std::strlen(pRec->Text), 1023u);
  TraceRec_End(pRec, false);
}

// ---- the log viewer connection ---------------------------------------------

// A log viewer: accepts one connection, reads NUL-terminated lines and answers
// each with one byte (unless silent).
class Viewer {
 public:
  // The socket is bound and listening before the thread starts, so the log can connect as soon as
  // the constructor returns. A failure is kept in m_bound for the test to assert, and the path
  // comes from the log itself so that both ends agree.
  explicit Viewer(bool silent) : m_silent(silent) {
    m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = Dlog_ViewerPath();
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    m_bound = ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(m_listen, 4) == 0;
    m_thread = std::thread([this] { Run(); });
  }
  // The flag is set first, then the shutdowns wake a thread blocked in accept or recv. The
  // descriptors are closed after the join, because until then Run may still use them.
  ~Viewer() {
    m_stop = true;
    ::shutdown(m_listen, SHUT_RDWR);
    if (m_conn >= 0) ::shutdown(m_conn, SHUT_RDWR);
    // Must come before the members go: destroying a thread that is still joinable calls
    // std::terminate.
    m_thread.join();
    ::close(m_listen);
    if (m_conn >= 0) ::close(m_conn);
  }
  bool Bound() const { return m_bound; }
  // Returns a copy made under the lock, since Run may append while the test looks at the result.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_lines;
  }

 private:
  void Run() {
    // One accept per viewer: a later connection stays in the listen queue, where nobody reads or
    // answers it.
    int c = ::accept(m_listen, nullptr, nullptr);
    if (c < 0) return;
    // Stored before m_stop is read, while the destructor sets m_stop before it reads m_conn. So
    // either the destructor sees this socket and shuts it down, or the loop sees the flag; recv
    // cannot block for good.
    m_conn = c;
    // Lives across the recv calls, because a stream does not keep line borders. Receiving "he" and
    // then "llo\0hi\0" gives the two lines "hello" and "hi", and two answers.
    std::string cur;
    char buf[256];
    while (!m_stop) {
      ssize_t n = ::recv(c, buf, sizeof(buf), 0);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\0') {
          cur += buf[i];
          continue;
        }
        {
          std::lock_guard<std::mutex> g(m_lock);
          m_lines.push_back(cur);
        }
        cur.clear();
        // Sent after the line is stored, so a writer that has its answer can rely on the line
        // being in Lines(). MSG_NOSIGNAL keeps a peer that has closed from ending the test process
        // by SIGPIPE.
        if (!m_silent) ::send(c, "A", 1, MSG_NOSIGNAL);
      }
    }
  }

  bool m_silent;
  int m_listen = -1;
  std::atomic<int> m_conn{-1};
  bool m_bound = false;
  std::atomic<bool> m_stop{false};
  std::mutex m_lock;
  std::vector<std::string> m_lines;
  std::thread m_thread;
};

using tavitest::WaitFor;

// How long a test waits for the viewer (up to 20 s on a loaded machine).
constexpr int kWaitMs = 20000;

TEST_F(DlogTest, ViewerReceivesLinesWithTheirTerminator) {
  Viewer viewer(false);
  ASSERT_TRUE(viewer.Bound());
  g_dlogSettings.LogType.store(DLOG_TYPE_VIEWER);
  Dlog_Print("dropped while connecting\n");
  // hPipe is -1 until the connect thread succeeds. Lines printed before that are not queued, which
  // is why exactly two arrive below.
  ASSERT_TRUE(WaitFor([] { return g_dlogSettings.hPipe.load() >= 0; }, kWaitMs));
  Dlog_Print("hello %d\n", 1);
  Dlog_Print("hello %d\n", 2);
  ASSERT_TRUE(WaitFor([&] { return viewer.Lines().size() == 2; }, kWaitMs));
  auto lines = viewer.Lines();
  EXPECT_TRUE(std::regex_match(lines[0], kPrefixed));
  EXPECT_EQ(lines[0].substr(15), "hello 1\n");
  EXPECT_EQ(lines[1].substr(15), "hello 2\n");
  // The answers kept the connection open, in contrast to the silent viewer of the next test.
  EXPECT_GE(g_dlogSettings.hPipe.load(), 0);
  EXPECT_TRUE(m_sink.Lines().empty());
}

TEST_F(DlogTest, ASilentViewerIsDropped) {
  Viewer viewer(true);
  ASSERT_TRUE(viewer.Bound());
  g_dlogSettings.LogType.store(DLOG_TYPE_VIEWER);
  // Connects without printing, so the line below is the first one the viewer gets.
  Dlog_StartPipeConnect();
  ASSERT_TRUE(WaitFor([] { return g_dlogSettings.hPipe.load() >= 0; }, kWaitMs));
  Dlog_Print("no answer comes\n");
  // Needs no waiting: Dlog_Print itself gives up on the answer and closes the connection before it
  // returns.
  EXPECT_EQ(g_dlogSettings.hPipe.load(), -1);
  // The line was sent before the drop and can still be read from the socket, but the viewer's
  // thread may need a moment to store it.
  EXPECT_TRUE(WaitFor([&] { return !viewer.Lines().empty(); }, kWaitMs));
  EXPECT_EQ(viewer.Lines()[0].substr(15), "no answer comes\n");
  // Writers on two threads keep logging against the silent viewer; each wait
  // is bounded, so both finish.
  std::thread other([] {
    for (int i = 0; i < 5; ++i) Dlog_Print("other %d\n", i);
  });
  for (int i = 0; i < 5; ++i) Dlog_Print("main %d\n", i);
  other.join();
}

TEST_F(DlogTest, ExitJoinsAConnectThreadThatFindsNoViewer) {
  g_dlogSettings.LogType.store(DLOG_TYPE_VIEWER);
  Dlog_Print("nobody listens\n");  // starts the connect thread
  // Gives the connect thread time to start searching, so that Dlog_Exit has a running thread to
  // stop.
  plat::SleepMs(30);
  EXPECT_TRUE(Dlog_Exit());
  EXPECT_EQ(g_dlogSettings.hPipe.load(), -1);
  // Closing with no pipe open still reports success.
  EXPECT_EQ(Dlog_ClosePipe(), 1);
  EXPECT_TRUE(Dlog_Exit());  // with no pipe and no thread it returns at once
}

// A connect thread still looking for a viewer when the process ends is
// stopped and joined: the process ends normally, not by std::terminate.
TEST(DlogExit, AProcessEndingWithAConnectThreadEndsCleanly) {
  // In this style the child starts the test program afresh and runs this one test, instead of
  // going on from a fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  tavitest::IsolatedEnv env;
  // std::terminate would end the child by a signal and not with exit code 0, so a connect thread
  // left unjoined fails the test.
  EXPECT_EXIT(
      {
        Dlog_Init();
        g_dlogSettings.LogType.store(DLOG_TYPE_VIEWER);
        Dlog_Print("nobody listens\n");  // starts the connect thread, no Dlog_Exit follows
        plat::SleepMs(30);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A viewer that answers every line and hangs up after every few, so that
// writers keep meeting reconnects.
class HangingUpViewer {
 public:
  HangingUpViewer() {
    m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", Dlog_ViewerPath().c_str());
    m_bound = ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(m_listen, 8) == 0;
    m_thread = std::thread([this] { Run(); });
  }
  // Here Run closes connections while it is going, so m_conn is shut down under the lock: the
  // number cannot be closed and reused in between.
  ~HangingUpViewer() {
    m_stop = true;
    ::shutdown(m_listen, SHUT_RDWR);
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (m_conn >= 0) ::shutdown(m_conn, SHUT_RDWR);
    }
    m_thread.join();
    ::close(m_listen);
  }
  bool Bound() const { return m_bound; }
  int Lines() const { return m_lines.load(); }

 private:
  void Run() {
    while (!m_stop) {
      const int c = ::accept(m_listen, nullptr, nullptr);
      // Reached when the destructor shuts the listening socket down.
      if (c < 0) return;
      {
        std::lock_guard<std::mutex> g(m_lock);
        m_conn = c;
      }
      // Counted per connection and tested between recv calls, so a block that carries several
      // lines is answered in full even if that goes past three.
      for (int answered = 0; answered < 3 && !m_stop;) {
        char buf[256];
        const ssize_t n = ::recv(c, buf, sizeof(buf), 0);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
          // Counting the terminators is enough; a line split over two recv calls still counts
          // once.
          if (buf[i] != '\0') continue;
          ++m_lines;
          ++answered;
          ::send(c, "A", 1, MSG_NOSIGNAL);
        }
      }
      // Held to the end of the loop body, so clearing m_conn and closing the socket are one step
      // for the destructor.
      std::lock_guard<std::mutex> g(m_lock);
      m_conn = -1;
      ::close(c);
    }
  }

  int m_listen = -1;
  std::mutex m_lock;  // m_conn
  int m_conn = -1;
  bool m_bound = false;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_lines{0};
  std::thread m_thread;
};

// The shut-down of the log while socket threads still print: Dlog_Exit joins
// the connect thread without holding a lock that a printing thread needs, so
// it always returns.
TEST_F(DlogTest, ExitWhileOtherThreadsPrintToAViewerAlwaysReturns) {
  HangingUpViewer viewer;
  ASSERT_TRUE(viewer.Bound());
  for (int round = 0; round < 30; ++round) {
    Dlog_Init();
    g_dlogSettings.LogType.store(DLOG_TYPE_VIEWER);
    std::atomic<bool> stop{false};
    std::vector<std::thread> printers;
    for (int t = 0; t < 3; ++t) {
      // t is copied because the loop variable changes. stop is shared by reference and outlives
      // the threads, which are joined within the round.
      printers.emplace_back([&stop, t] {
        while (!stop.load()) Dlog_Print("printer %d\n", t);
      });
    }
    // The pause runs from 5 to 11 ms and starts over after seven rounds, so the exit meets the
    // printers and reconnects at varying moments.
    plat::SleepMs(5 + round % 7);
    // Called before stop is set, so the printers are still writing while the log shuts down.
    EXPECT_TRUE(Dlog_Exit()) << "round " << round;
    stop = true;
    for (auto& p : printers) p.join();
  }
  // Lines printed after an exit may have connected again: end that too.
  g_dlogSettings.LogType.store(DLOG_TYPE_DEBUGGER);
  EXPECT_TRUE(Dlog_Exit());
  EXPECT_EQ(g_dlogSettings.hPipe.load(), -1);
  // Shows that lines really reached the viewer, so the rounds did not pass merely because no
  // connection was made.
  EXPECT_GT(viewer.Lines(), 0);
}

TEST_F(DlogTest, LoadSettingsTakesTheFileValues) {
  fs::create_directories(m_env.ConfigDir() + "/TAVRIDE");
  // The text mixes in what the reader must cope with: a remark after a semicolon, blanks around a
  // value and a list split at commas. LogLevel must come out as 3 and Exclude as "C".
  tavitest::WriteFile(m_env.ConfigDir() + "/TAVRIDE/TaviEcatLibCfg.ini",
                      "[DEBUG LOGGING]\nLogFilePath=c:\\x\\L.log\nLogType=0\nLogLevel=3 ; get\n"
                      "ErrLogType=2\nInclude=A, B\nExclude= C \n[MEMORY LOG OPTIONS]\nMemorySize(KB)=12\n");
  EXPECT_TRUE(Dlog_LoadSettings(false));
  EXPECT_EQ(g_dlogSettings.LogType.load(), DLOG_TYPE_FILE);
  EXPECT_EQ(g_dlogSettings.LogLevel.load(), 3);
  EXPECT_EQ(g_dlogSettings.ErrLogType.load(), 2);
  // The drive path is kept as written; it is mapped to a real folder when a log file is named.
  EXPECT_STREQ(g_dlogSettings.LogFilePath, "c:\\x\\L.log");
  EXPECT_EQ(g_dlogSettings.MemorySizeKB, 12);
  EXPECT_TRUE(Dlog_IsIncluded("B"));
  EXPECT_TRUE(Dlog_IsExcluded("C"));
  Dlog_Print("to the file\n");
  // The loaded target and path take effect at the next print, without another Dlog_Init.
  EXPECT_NE(tavitest::ReadFile(Dlog_CurrentLogFileName()).find("to the file"), std::string::npos);
}

}  // namespace
