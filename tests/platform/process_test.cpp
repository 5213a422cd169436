// Process launch with an argument vector and no shell.
#include "platform/process.h"

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "support/test_env.h"

namespace {

using Clock = std::chrono::steady_clock;

// A launched program runs on its own, so the tests poll for the file it creates; after 30 seconds
// the result is false.
bool WaitForFile(const std::string& path) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    if (access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A folder that cannot be opened gives an empty set, the same as an empty folder.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
  }
  return names;
}

// Shell syntax in an argument is just bytes: touch gets one file name that
// contains it, and nothing else runs.
TEST(ProcessTest, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  tavitest::TempDir dir;
  const std::string tricky = "a b; touch pwned $(touch pwned2) `touch pwned3` > c";
  ASSERT_TRUE(plat::LaunchProcess({"touch", dir.File(tricky)}));
  ASSERT_TRUE(WaitForFile(dir.File(tricky)));
  // Leaves time for a stray further entry to appear before the folder is listed.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The whole set is compared: an argument split at its first blank would have left a file named a
  // instead.
  EXPECT_EQ(Entries(dir.Path()), std::set<std::string>{tricky});
}

TEST(ProcessTest, WorkingDirectoryIsHonoured) {
  tavitest::TempDir dir;
  ASSERT_TRUE(plat::LaunchProcess({"/usr/bin/touch", "relative-file"}, dir.Path()));
  EXPECT_TRUE(WaitForFile(dir.File("relative-file")));
}

TEST(ProcessTest, FailedStartsReportFalse) {
  tavitest::TempDir dir;
  EXPECT_FALSE(plat::LaunchProcess({}));
  EXPECT_FALSE(plat::LaunchProcess({""}));
  EXPECT_FALSE(plat::LaunchProcess({"tavi-no-such-program-xyz"}));
  EXPECT_FALSE(plat::LaunchProcess({dir.File("missing.exe")}));
  EXPECT_FALSE(plat::LaunchProcess({"touch", std::string("a\0b", 3)}));
  // The program exists here and only the folder is missing, so a failure to enter the folder must
  // reach the return value too.
  EXPECT_FALSE(plat::LaunchProcess({"touch", "x"}, dir.File("no-such-folder")));
  EXPECT_TRUE(Entries(dir.Path()).empty());
}

TEST(ProcessTest, ChildrenAreReaped) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(plat::LaunchProcess({"true"}));
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  // Starts true so that /proc is scanned at least once; if the deadline passes with a zombie still
  // there it stays true and the test fails.
  bool zombies = true;
  while (zombies && Clock::now() < deadline) {
    zombies = false;
    const std::string self = std::to_string(getpid());
    for (const std::string& pid : Entries("/proc")) {
      const std::string stat = tavitest::ReadFile("/proc/" + pid + "/stat");
      // The program name stands in parentheses and may itself hold blanks or a ')', so the last
      // one is the anchor. In "42 (a) b) Z 7 " it is at index 8, the state Z at 10 and the parent
      // id 7 from 12.
      const std::size_t close = stat.rfind(')');
      if (close == std::string::npos || close + 4 >= stat.size()) continue;
      const char state = stat[close + 2];
      std::size_t ppidAt = close + 4;
      const std::string ppid = stat.substr(ppidAt, stat.find(' ', ppidAt) - ppidAt);
      // Zombies of other parents on the machine do not count.
      if (state == 'Z' && ppid == self) zombies = true;
    }
    if (zombies) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(zombies);
}

// Backslashes become slashes in the program name only: the later argument \b stays as it is.
// Quotes join with the text they touch, an empty pair gives an empty argument, and an unclosed
// quote runs to the end of the line.
TEST(ProcessTest, CommandLinesSplitAtBlanksWithQuotesGrouping) {
  struct Case {
    std::string line;
    std::vector<std::string> argv;
  } cases[] = {
      {".\\DebugView\\Dbgview.exe", {"./DebugView/Dbgview.exe"}},
      {".\\TaviLogger\\TaviLogger.exe /a \\b", {"./TaviLogger/TaviLogger.exe", "/a", "\\b"}},
      {"\"C:\\Program Files\\x.exe\" \"two words\" plain", {"C:/Program Files/x.exe", "two words", "plain"}},
      {"  lead   and\ttabs  ", {"lead", "and", "tabs"}},
      {"a \"\" b", {"a", "", "b"}},
      {"pre\"quoted part\"post", {"prequoted partpost"}},
      {"\"unterminated quote", {"unterminated quote"}},
      {"", {}},
      {"   ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(plat::SplitCommandLine(c.line), c.argv) << c.line;
}

}  // namespace
