// Files that several processes change: the update lock and the whole-file
// replacement behind the settings file and the registry store.
#include "platform/file_update.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <thread>

#include "child.h"
#include "support/test_env.h"

namespace {

using platformtest::Child;

constexpr int kChildTimeoutMs = 60'000;
constexpr std::uint32_t kShortWaitMs = 100;

class FileUpdateTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return m_dir.File(name); }
  // Lists the folder so that tests can compare it with an exact set and notice leftover files. A
  // folder that can't be opened gives an empty set.
  std::set<std::string> Entries() const {
    std::set<std::string> names;
    DIR* d = opendir(m_dir.Path().c_str());
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    if (d != nullptr) closedir(d);
    return names;
  }
  static bool IsLink(const std::string& path) {
    // lstat looks at the link itself; stat would follow it and report the type of its target.
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }
  tavitest::TempDir m_dir;
};

// A write through a link changes the file it points to; the link stays a link.
TEST_F(FileUpdateTest, WritesGoThroughLinksToTheirTarget) {
  ASSERT_EQ(mkdir(Path("real").c_str(), 0700), 0);
  ASSERT_TRUE(tavitest::WriteFile(Path("real/settings.ini"), "old"));
  ASSERT_EQ(symlink(Path("real/settings.ini").c_str(), Path("absolute.ini").c_str()), 0);
  // A relative target counts from the folder that holds the link, not from the working directory,
  // so this one resolves inside the temporary folder.
  ASSERT_EQ(symlink("real/settings.ini", Path("relative.ini").c_str()), 0);
  ASSERT_EQ(symlink("relative.ini", Path("chain.ini").c_str()), 0);
  ASSERT_EQ(symlink("real/new.ini", Path("dangling.ini").c_str()), 0);
  struct Case {
    const char* link;
    const char* target;
  } cases[] = {
      {"absolute.ini", "real/settings.ini"},
      {"relative.ini", "real/settings.ini"},
      {"chain.ini", "real/settings.ini"},
      {"dangling.ini", "real/new.ini"},  // the file it names is created
  };
  // Three of the links share one target, so each round writes a text with the link's own name;
  // content left by the round before can't pass for a new write.
  for (const Case& c : cases) {
    const std::string text = std::string("through ") + c.link;
    EXPECT_EQ(plat::ResolveFileLinks(Path(c.link)), m_dir.Path() + "/" + c.target) << c.link;
    ASSERT_EQ(plat::ReplaceFileContent(Path(c.link), text), 0) << c.link;
    EXPECT_TRUE(IsLink(Path(c.link))) << c.link << " was replaced instead of written through";
    EXPECT_EQ(tavitest::ReadFile(Path(c.target)), text) << c.link;
  }
  EXPECT_EQ(plat::ResolveFileLinks(Path("plain.ini")), Path("plain.ini")) << "no link: the path itself";

  // Two links that point at each other have no final target: the resolved path is empty, the
  // replacement reports -ELOOP, and the lock is not held.
  ASSERT_EQ(symlink("loop-b", Path("loop-a").c_str()), 0);
  ASSERT_EQ(symlink("loop-a", Path("loop-b").c_str()), 0);
  EXPECT_EQ(plat::ResolveFileLinks(Path("loop-a")), "");
  EXPECT_EQ(plat::ReplaceFileContent(Path("loop-a"), "x"), -ELOOP);
  EXPECT_FALSE(plat::FileUpdateLock(Path("loop-a")).IsHeld());
}

// A read-only file is not replaced (even by the superuser, who may write
// anything), and nothing is left behind.
TEST_F(FileUpdateTest, FilesThatAreNotWritableAreLeftAlone) {
  const std::string file = Path("readonly.ini");
  ASSERT_TRUE(tavitest::WriteFile(file, "keep"));
  // A replacement by rename needs write access to the folder only, so the file's own mode must be
  // looked at for this to be refused.
  ASSERT_EQ(chmod(file.c_str(), 0444), 0);
  EXPECT_EQ(plat::ReplaceFileContent(file, "changed"), -EACCES);
  EXPECT_EQ(tavitest::ReadFile(file), "keep");
  ASSERT_EQ(symlink("readonly.ini", Path("link.ini").c_str()), 0);
  EXPECT_EQ(plat::ReplaceFileContent(Path("link.ini"), "changed"), -EACCES) << "also through a link";
  EXPECT_EQ(tavitest::ReadFile(file), "keep");
  ASSERT_EQ(mkdir(Path("folder").c_str(), 0700), 0);
  EXPECT_NE(plat::ReplaceFileContent(Path("folder"), "x"), 0) << "a folder is no file";
  EXPECT_EQ(Entries(), (std::set<std::string>{"readonly.ini", "link.ini", "folder"}));
}

TEST_F(FileUpdateTest, ModesAreKeptOrGivenAndNoTemporaryRemains) {
  // The umask belongs to the whole process and cuts bits from the mode of new files. It is fixed
  // here so that the expected modes don't depend on the caller's setting, and put back afterwards.
  const mode_t oldMask = umask(022);
  ASSERT_EQ(plat::ReplaceFileContent(Path("shared.ini"), "a"), 0);
  ASSERT_EQ(plat::ReplaceFileContent(Path("private.reg"), "b", 0600), 0);
  ASSERT_TRUE(tavitest::WriteFile(Path("kept.ini"), "c"));
  // An explicit chmod is not subject to the umask, so the file has exactly 0640 before the
  // replacement that must keep it.
  ASSERT_EQ(chmod(Path("kept.ini").c_str(), 0640), 0);
  ASSERT_EQ(plat::ReplaceFileContent(Path("kept.ini"), "d"), 0);
  umask(oldMask);
  struct Case {
    const char* name;
    unsigned mode;
  } cases[] = {{"shared.ini", 0644}, {"private.reg", 0600}, {"kept.ini", 0640}};
  for (const Case& c : cases) {
    struct stat st {};
    ASSERT_EQ(stat(Path(c.name).c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 0777, c.mode) << c.name;
  }
  EXPECT_EQ(tavitest::ReadFile(Path("kept.ini")), "d");
  EXPECT_EQ(Entries(), (std::set<std::string>{"shared.ini", "private.reg", "kept.ini"}));
}

TEST_F(FileUpdateTest, AMissingFolderIsNeverCreated) {
  const std::string file = Path("missing/settings.ini");
  EXPECT_EQ(plat::ReplaceFileContent(file, "x"), -ENOENT);
  plat::FileUpdateLock lock(file);
  EXPECT_FALSE(lock.IsHeld());
  EXPECT_EQ(lock.Error(), -ENOENT);
  EXPECT_TRUE(Entries().empty());
}

// The lock excludes another process until it is released, and a link and its
// target share one lock.
TEST_F(FileUpdateTest, TheLockExcludesOtherProcessesUntilReleased) {
  const std::string file = Path("settings.ini");
  ASSERT_EQ(symlink("settings.ini", Path("link.ini").c_str()), 0);
  Child holder;
  // The child signals only once it holds the lock, so the parent's short attempt is sure to meet a
  // held one. Its lock object lives until the body returns, which is after Go.
  ASSERT_TRUE(holder.Start([&](const Child::Link& link) {
    plat::FileUpdateLock lock(Path("link.ini"));
    if (!lock.IsHeld()) return 1;
    link.Ready();
    link.WaitGo();
    return 0;
  }));
  ASSERT_TRUE(holder.WaitReady(kChildTimeoutMs));
  {
    plat::FileUpdateLock refused(file, plat::kSharedFileMode, kShortWaitMs);
    EXPECT_FALSE(refused.IsHeld());
    EXPECT_EQ(refused.Error(), -ETIMEDOUT);
  }
  holder.Go();
  // Go only asks the child to finish; the release comes at some later moment, so this attempt has
  // to wait for it.
  plat::FileUpdateLock mine(file, plat::kSharedFileMode, kChildTimeoutMs);
  EXPECT_TRUE(mine.IsHeld());
  EXPECT_EQ(mine.Target(), file);
  EXPECT_EQ(holder.WaitExit(kChildTimeoutMs), 0);
  // The lock file is named after the target, though the child locked through the link. Locking
  // alone doesn't create settings.ini.
  EXPECT_EQ(Entries(), (std::set<std::string>{"link.ini", "settings.ini.lock"}));
}

// Read-modify-write of one counter from two processes and two threads each:
// no increment is lost.
TEST_F(FileUpdateTest, ReadModifyWritesUnderTheLockLoseNothing) {
  constexpr int kRounds = 150;
  const std::string file = Path("counter");
  ASSERT_TRUE(tavitest::WriteFile(file, "0"));
  auto work = [&file] {
    for (int i = 0; i < kRounds; ++i) {
      // The lock is taken anew in each round and covers both the read and the write. If the value
      // were read before it, two workers could both read 7 and both write 8.
      plat::FileUpdateLock lock(file);
      if (!lock.IsHeld()) return 1;
      const long value = std::stol(tavitest::ReadFile(lock.Target()));
      if (plat::ReplaceFileContent(lock.Target(), std::to_string(value + 1)) != 0) return 2;
    }
    return 0;
  };
  auto twoThreads = [&work] {
    int second = 0;
    // The thread writes its result into second, which may be read only after the join.
    std::thread t([&] { second = work(); });
    const int first = work();
    t.join();
    return first != 0 ? first : second;
  };
  Child other;
  // The fork comes before this process starts its own worker thread: a forked child gets only the
  // calling thread, and a mutex held by another one would stay locked there.
  ASSERT_TRUE(other.Start([&](const Child::Link&) { return twoThreads(); }));
  EXPECT_EQ(twoThreads(), 0);
  EXPECT_EQ(other.WaitExit(kChildTimeoutMs), 0);
  // Two processes with two threads of 150 rounds each make 600; a lost update would leave a
  // smaller number.
  EXPECT_EQ(tavitest::ReadFile(file), std::to_string(4 * kRounds));
}

}  // namespace
