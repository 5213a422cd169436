// The memory log (named shared memory and mutex, shared between processes) and
// the temporary debug log.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>
#include <atomic>

#include "common/DbgObjects.h"
#include "common/Dlog.h"
#include "common/LibCfg.h"
#include "platform/clock.h"
#include "platform/name_policy.h"
#include "platform/shared_memory.h"
#include "support/test_env.h"

namespace fs = std::filesystem;

namespace {

// Makes printable text in which each character differs from the 89 before it, since 7 and 90 share
// no factor. Characters 100 apart differ too (700 % 90 = 70), so a byte from the wrong lap of a
// 100-byte ring shows up.
std::string Stream(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('!' + (i * 7) % 90);
  return s;
}

// A failed dump is recorded but does not stop the test. A successful one also empties the log, so
// two calls in a row do not give the same text.
std::string DumpOf(CMemLog& log, const tavitest::TempDir& dir, const char* name) {
  const std::string path = dir.File(name);
  EXPECT_TRUE(log.DumpToFile(path.c_str()));
  return tavitest::ReadFile(path);
}

// Runs body in a child process; returns its exit status (0 = success).
template <typename Body>
int RunChild(Body body) {
  pid_t pid = fork();
  // _exit skips the exit handlers and static destructors copied from the parent, so the child does
  // not run the test program's teardown. A child ended by a signal is reported as 100.
  if (pid == 0) _exit(body());
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// One KB counts as 1000 bytes here, and 256000 is the largest setting accepted. Anything negative
// or above gives 0, including INT64_MAX, whose product with 1000 would not fit in 64 bits.
TEST(MemLogSize, SettingsAreComputedIn64BitsAndBounded) {
  struct Case {
    std::int64_t kb;
    std::uint64_t bytes;
  } cases[] = {
      {0, 0},         {-5, 0},     {1, 1000},       {2000, 2'000'000},  {40000, 40'000'000},
      {256000, 256'000'000},       {256001, 0},     {INT32_MAX, 0},     {INT64_MAX, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(MemLogSizeFromKB(c.kb), c.bytes) << c.kb;
}

class MemLogTest : public ::testing::Test {
 protected:
  tavitest::IsolatedEnv m_env;
  tavitest::TempDir m_out;
};

TEST_F(MemLogTest, HeaderLayoutAndAWrappedRingDumpsOldestFirst) {
  CMemLog log;
  // The header takes 28 bytes, which leaves 128 - 28 = 100 for the ring. The fields are read as
  // raw bytes, because other processes depend on the offsets and not only on the member names.
  ASSERT_TRUE(log.Create(128));  // ring capacity 100
  ASSERT_TRUE(log.IsOpen());
  const auto* raw = reinterpret_cast<const std::uint8_t*>(log.Header());
  std::uint64_t capacity = 0;
  std::memcpy(&capacity, raw + 0, 8);
  EXPECT_EQ(capacity, 100u);

  const std::string s = Stream(130);
  // Ten appends of 13 bytes; the eighth covers bytes 91 to 103 and so is split across the end of
  // the ring.
  for (std::size_t i = 0; i < s.size(); i += 13) log.Append(s.substr(i, 13).c_str(), 0);
  std::uint64_t total = 0;
  std::memcpy(&total, raw + 8, 8);
  // The total counts everything appended since the last dump and is not cut to the capacity; the
  // write position follows from it, here 130 % 100 = 30.
  EXPECT_EQ(total, 130u);
  // Bytes 30..129 of the stream sit at positions 30..99 and 0..29.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw) + 28 + 30, 70), s.substr(30, 70));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw) + 28, 30), s.substr(100, 30));

  EXPECT_EQ(DumpOf(log, m_out, "dump1.txt"), s.substr(30));  // 100 bytes, oldest first
  EXPECT_EQ(log.Header()->nTotal, 0u);
  EXPECT_EQ(log.Header()->nFlags, 0u);

  // After the dump the ring starts over, so none of the older 100 bytes may show up behind the new
  // text.
  log.Append("short", 0);
  EXPECT_EQ(DumpOf(log, m_out, "dump2.txt"), "short");
}

// Of 250 bytes only the last 100 fit, which are bytes 150 to 249, yet the total still counts all
// 250.
TEST_F(MemLogTest, ALineLongerThanTheRingKeepsItsEnd) {
  CMemLog log;
  ASSERT_TRUE(log.Create(128));
  const std::string s = Stream(250);
  log.Append(s.c_str(), 0);
  EXPECT_EQ(log.Header()->nTotal, 250u);
  EXPECT_EQ(DumpOf(log, m_out, "d.txt"), s.substr(150));
}

TEST_F(MemLogTest, FrozenEmptyAndClosedAppendsChangeNothing) {
  CMemLog log;
  // Before Create there is no mapping, so the append must do nothing and the dump must report
  // failure.
  log.Append("no view", 0);
  EXPECT_FALSE(log.DumpToFile(m_out.File("none.txt").c_str()));
  ASSERT_TRUE(log.Create(128));
  log.Append("", 0);
  EXPECT_EQ(log.Header()->nTotal, 0u);
  auto* pHeader = const_cast<TMemLogHeader*>(log.Header());
  // The flag is set by hand to stand for a dump in progress in some process; appends are dropped
  // while it is up.
  pHeader->nFlags |= MEMLOG_DUMPING;
  log.Append("while dumping", 0);
  EXPECT_EQ(log.Header()->nTotal, 0u);
  pHeader->nFlags = 0;
  log.Append("abc", 0);
  EXPECT_EQ(log.Header()->nTotal, 3u);
  // An empty path and a path without a folder are both refused.
  EXPECT_FALSE(log.DumpToFile(""));
  EXPECT_FALSE(log.DumpToFile("nofolder"));
}

TEST_F(MemLogTest, AHeaderClaimingMoreThanTheMappingIsNotTrusted) {
  CMemLog log;
  ASSERT_TRUE(log.Create(128));
  auto* pHeader = const_cast<TMemLogHeader*>(log.Header());
  // The three values are one byte more than the ring has, a size far beyond the mapping, and zero,
  // which would also be a zero divisor for the write position. An unchanged total shows that the
  // append was dropped.
  for (std::uint64_t lie : {std::uint64_t{101}, std::uint64_t{1} << 40, std::uint64_t{0}}) {
    pHeader->nCapacity = lie;
    pHeader->nTotal = 5000;
    log.Append(Stream(64).c_str(), 0);  // would write past the mapping
    EXPECT_EQ(pHeader->nTotal, 5000u);
    EXPECT_FALSE(log.DumpToFile(m_out.File("x.txt").c_str()));
  }
  // With the true capacity back the same object works again, so the refusals above left no lasting
  // state.
  pHeader->nCapacity = 100;
  pHeader->nTotal = 0;
  log.Append("ok", 0);
  EXPECT_EQ(DumpOf(log, m_out, "ok.txt"), "ok");

  // A writer never maps a mapping whose header disagrees with its size.
  pHeader->nCapacity = 50;
  CMemLog writer;
  EXPECT_FALSE(writer.Open(128));
}

TEST_F(MemLogTest, CreateRefusesSizesOutsideTheBounds) {
  CMemLog log;
  // 28 bytes would hold the header alone and leave no ring.
  EXPECT_FALSE(log.Create(28));
  EXPECT_FALSE(log.Create(kMemLogMaxBytes + 1));
  EXPECT_FALSE(log.IsOpen());
  EXPECT_FALSE(log.Open(0));
}

TEST_F(MemLogTest, WriterOpenNeedsACreatorOfTheSameSize) {
  // On Linux a POSIX shared memory object appears as a file under /dev/shm, which lets the test
  // see whether one exists.
  const std::string object = "/dev/shm" + plat::ShmObjectName(kMemLogMappingName);
  CMemLog writer;
  EXPECT_FALSE(writer.Open(128));
  EXPECT_FALSE(writer.IsOpen());
  EXPECT_FALSE(fs::exists(object));  // the failed open leaves no object behind

  CMemLog creator;
  ASSERT_TRUE(creator.Create(128));
  // The size must match the creator's exactly. The refused attempt does not spoil the writer,
  // which opens with the right size next.
  EXPECT_FALSE(writer.Open(256));
  EXPECT_TRUE(writer.Open(128));
  writer.Append("via writer", 0);
  EXPECT_EQ(DumpOf(creator, m_out, "w.txt"), "via writer");
  writer.Close(true);
  creator.Close(true);
  EXPECT_FALSE(fs::exists(object));  // the last holder removed it
}

TEST_F(MemLogTest, TwoProcessesShareTheRing) {
  CMemLog creator;
  ASSERT_TRUE(creator.Create(4096));
  creator.Append("parent 1\n", 0);
  // RunChild waits for the child, so the order of the lines is fixed. The text is 9 + 50 * 11 + 9
  // = 568 bytes, well within the ring, and nothing is overwritten.
  const int rc = RunChild([] {
    CMemLog writer;
    if (!writer.Open(4096)) return 1;
    for (int i = 0; i < 50; ++i) writer.Append("child line\n", 0);
    return 0;
  });
  ASSERT_EQ(rc, 0);
  creator.Append("parent 2\n", 0);
  std::string expected = "parent 1\n";
  for (int i = 0; i < 50; ++i) expected += "child line\n";
  expected += "parent 2\n";
  EXPECT_EQ(DumpOf(creator, m_out, "two.txt"), expected);
}

TEST_F(MemLogTest, ConcurrentWritersInTwoProcessesLoseNoBytes) {
  CMemLog creator;
  // The ring holds 200000 bytes and both writers together produce 2 * 2000 * 11 = 44000, so a
  // missing byte can only come from a lost append, not from wrapping.
  ASSERT_TRUE(creator.Create(200'028));
  constexpr int kLines = 2000;
  pid_t pid = fork();
  if (pid == 0) {
    CMemLog writer;
    if (!writer.Open(200'028)) _exit(1);
    for (int i = 0; i < kLines; ++i) writer.Append("cccccccccc\n", 0);
    _exit(0);
  }
  for (int i = 0; i < kLines; ++i) creator.Append("pppppppppp\n", 0);
  int status = -1;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string dump = DumpOf(creator, m_out, "c.txt");
  ASSERT_EQ(dump.size(), 2u * kLines * 11);
  // Lines stay whole: each append is atomic with respect to the other process.
  for (std::size_t i = 0; i < dump.size(); i += 11) {
    const std::string line = dump.substr(i, 11);
    ASSERT_TRUE(line == "cccccccccc\n" || line == "pppppppppp\n") << line;
  }
}

// Appends run while the mapping is taken away and replaced; they may be dropped, but must neither
// crash nor leave part of a line.
TEST_F(MemLogTest, AppendsOnOtherThreadsSurviveCloseAndCreate) {
  CMemLog log;
  ASSERT_TRUE(log.Create(4096));
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&] {
      while (!stop.load()) log.Append("racing line\n", 0);
    });
  }
  for (int i = 0; i < 30; ++i) {
    log.Close(true);
    // The last pass (i = 29) creates 4096 bytes, a ring of 4068 = 339 * 12. Only because this is a
    // whole number of lines does the check for multiples of 12 also hold for a ring that has
    // wrapped.
    ASSERT_TRUE(log.Create(i % 2 == 0 ? 2048 : 4096));
  }
  stop = true;
  for (auto& w : writers) w.join();
  const std::string dump = DumpOf(log, m_out, "race.txt");
  EXPECT_EQ(dump.size() % 12, 0u);
}

// The re-create flag lives in a word both processes see, as device 0's image
// word does through the client shared memory.
std::uint32_t* g_sharedFlags = nullptr;
std::uint32_t* SharedFlags() { return g_sharedFlags; }

TEST_F(MemLogTest, RecreateMakesTheOtherHoldersLetGo) {
  plat::SharedMemory flags;
  ASSERT_EQ(flags.Open(plat::ShmObjectName("memlog_flags"), sizeof(std::uint32_t)), 0);
  g_sharedFlags = static_cast<std::uint32_t*>(flags.Data());
  // Set before the fork, so the child inherits both the accessor and the shared mapping behind it.
  MemLog_SetFlagsWordAccess(&SharedFlags);

  CMemLog creator;
  ASSERT_TRUE(creator.Create(1000));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // Each side closes the pipe end it does not use. If the child died early, the parent's read
    // would then return 0 instead of waiting forever.
    close(ready[0]);
    CMemLog writer;
    bool opened = writer.Open(1000);
    char c = opened ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    if (!opened) _exit(1);
    // The child polls the flag once per millisecond. Its exit code tells the cases apart: 1 if it
    // could not open the log, 2 if it never let go, 0 if it closed.
    for (int i = 0; i < 20000 && writer.IsOpen(); ++i) {  // up to about 20 s
      writer.CloseIfRecreating();
      plat::SleepMs(1);
    }
    _exit(writer.IsOpen() ? 2 : 0);
  }
  close(ready[1]);
  char c = 0;
  // The re-create must not start until the child really holds the old mapping, or the test would
  // prove nothing.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  ASSERT_EQ(c, 'y');

  EXPECT_TRUE(creator.Create(2000));  // another size: the child must let go first
  EXPECT_EQ(creator.Capacity(), 2000u);
  // 2000 bytes less the 28-byte header; Capacity() above gives the size of the whole mapping
  // instead.
  EXPECT_EQ(creator.Header()->nCapacity, 1972u);
  EXPECT_EQ(*g_sharedFlags & MEMLOG_RECREATE_FLAG, 0u);
  int status = -1;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The accessor and the pointer outlive the test, while the word they lead to goes away with the
  // mapping, so both are reset.
  MemLog_SetFlagsWordAccess(nullptr);
  g_sharedFlags = nullptr;
}

TEST_F(MemLogTest, RecreateFlagWithoutAnImageDoesNothing) {
  MemLog_SetFlagsWordAccess(nullptr);
  CMemLog log;
  log.SetRecreateFlag(true);
  EXPECT_FALSE(log.IsRecreateFlag());
  // The flag is bit 0x400. The other bits of the word belong to someone else and must survive both
  // setting and clearing: 0x4001 becomes 0x4401 and then 0x4001 again.
  std::uint32_t word = 0x4001;
  g_sharedFlags = &word;
  MemLog_SetFlagsWordAccess(&SharedFlags);
  log.SetRecreateFlag(true);
  EXPECT_EQ(word, 0x4401u);
  EXPECT_TRUE(log.IsRecreateFlag());
  log.SetRecreateFlag(false);
  EXPECT_EQ(word, 0x4001u);
  MemLog_SetFlagsWordAccess(nullptr);
  g_sharedFlags = nullptr;
}

TEST_F(MemLogTest, DebugLogTargetThreeAndTheDumpFile) {
  fs::create_directories(m_env.ConfigDir() + "/TAVRIDE");
  const std::string cfg = m_env.ConfigDir() + "/TAVRIDE/TaviEcatLibCfg.ini";
  // The configuration path is cached in the process, so it is dropped here to pick up this test's
  // folder, and again at the end for the tests that follow.
  LibCfg_ResetPathCache();
  Dlog_Init();
  DbgObjects_Construct();
  ASSERT_NE(g_memLog, nullptr);
  ASSERT_NE(g_tempDbgLog, nullptr);

  struct Case {
    const char* sizeKB;
    bool open;
    std::uint64_t capacity;
  } cases[] = {
      {"1", true, 1000}, {"2 ; bigger", true, 2000}, {"0", false, 0}, {"999999999", false, 0}, {"1", true, 1000},
  };
  // The rows run in order on the same log object: it opens, grows with a comment behind the
  // number, closes for zero and for a size over the limit, and opens again. The last row matters,
  // as the print below needs an open log.
  for (const auto& c : cases) {
    tavitest::WriteFile(cfg, std::string("[DEBUG LOGGING]\nLogFilePath=c:\\dumps\\Mem.log\nLogType=3\n"
                                         "LogLevel=2\n[MEMORY LOG OPTIONS]\nMemorySize(KB)=") + c.sizeKB + "\n");
    EXPECT_TRUE(Dlog_LoadSettings(true));
    EXPECT_EQ(g_memLog->IsOpen(), c.open) << c.sizeKB;
    EXPECT_EQ(g_memLog->Capacity(), c.capacity) << c.sizeKB;
  }
  Dlog_Print("into memory %d\n", 7);
  ASSERT_TRUE(g_memLog->DumpToLogFile());
  std::string found;
  for (const auto& e : fs::directory_iterator(m_env.ConfigDir() + "/dumps")) found = e.path().string();
  EXPECT_TRUE(std::regex_match(found, std::regex(".*/Mem_Daemon_\\d{6}_\\d{6}\\.log"))) << found;
  const std::string text = tavitest::ReadFile(found);
  // The whole dump must be this one line, with its time stamp in front; text from the earlier
  // settings must not remain.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[\d\d:\d\d:\d\d:\d\d\d\] into memory 7\n)"))) << text;

  // Another log type closes the memory log even though the object still exists.
  tavitest::WriteFile(cfg, "[DEBUG LOGGING]\nLogType=1\nLogLevel=2\n");
  EXPECT_TRUE(Dlog_LoadSettings(true));
  EXPECT_FALSE(g_memLog->IsOpen());
  DbgObjects_Destroy();
  EXPECT_EQ(g_memLog, nullptr);
  Dlog_Print("after the memory log is gone\n");  // harmless
  Dlog_Exit();
  LibCfg_ResetPathCache();
}

// ---- temporary debug log ---------------------------------------------------

class TempDbgLogTest : public ::testing::Test {
 protected:
  std::string CfgFile() const { return m_env.ConfigDir() + "/TEcatTempDbgCfg.ini"; }
  tavitest::IsolatedEnv m_env;
};

// Without a configuration file the defaults apply, writes create no file, and looking up an
// unknown axis returns an entry of zeros.
TEST_F(TempDbgLogTest, MissingConfigLeavesItDisabled) {
  CTempDbgLog log;
  EXPECT_FALSE(log.IsEnabled());
  EXPECT_EQ(log.FilePath(), "c:\\TecatTempDbg.log");
  EXPECT_EQ(log.Axis(), 0u);
  log.WriteFile("nothing %d\n", 1);
  log.Print("nothing\n");
  EXPECT_FALSE(fs::exists(log.CurrentFileName()));
  TSenStopLog e = log.FindEntry(3);
  EXPECT_EQ(e.nAxis, 0);
  EXPECT_EQ(e.nValue1, 0);
  EXPECT_EQ(e.nValue2, 0);
}

TEST_F(TempDbgLogTest, ConfigFromTheUsersFolderEnablesHourlyFiles) {
  tavitest::WriteFile(CfgFile(),
                      "[GENERAL]\r\nFilePath=c:\\tmpdbg\\Tmp.log\r\nIsLogEnable=1\r\n[LIN_MOTOR_DBG]\r\nLinMotAxis=5\r\n");
  CTempDbgLog log;
  EXPECT_TRUE(log.IsEnabled());
  EXPECT_EQ(log.Axis(), 5u);
  const std::string name = log.CurrentFileName();
  EXPECT_TRUE(std::regex_match(name, std::regex(m_env.ConfigDir() + R"(/tmpdbg/Tmp_\d{6}_\d\d\.log)"))) << name;
  log.WriteFile("x=%d\n", 3);
  log.Print("p%s\n", "q");
  log.WriteFile("%s", std::string(10000, 'L').c_str());
  // The file name contains the hour. If it changes between the writes, the text is spread over two
  // files, so the current one is read as well when its name differs.
  const std::string text = tavitest::ReadFile(name) + tavitest::ReadFile(log.CurrentFileName() == name ? "" : log.CurrentFileName());
  // WriteFile puts the text down as it is, while Print adds a time stamp in front.
  EXPECT_EQ(text.substr(0, 4), "x=3\n");
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] pq\n)")));
  // Of the 10000 characters exactly 4095 in a row must arrive: that many are found, one more is
  // not.
  EXPECT_NE(text.find(std::string(4095, 'L')), std::string::npos);
  EXPECT_EQ(text.find(std::string(4096, 'L')), std::string::npos);  // bounded

  log.Entries().push_back(TSenStopLog{7, 1, 2});
  EXPECT_TRUE(log.HasAxis(7));
  EXPECT_FALSE(log.HasAxis(8));
  EXPECT_EQ(log.FindEntry(7).nValue2, 2);
  // Loading the configuration again also empties the entries collected so far.
  log.LoadConfig();
  EXPECT_TRUE(log.Entries().empty());
}

}  // namespace
