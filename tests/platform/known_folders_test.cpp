// Known folders, their environment overrides and the mapping of Windows paths;
// the prefix rule of named objects.
#include "platform/known_folders.h"
#include "platform/name_policy.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "child.h"
#include "platform/autostart.h"
#include "platform/name_policy.h"
#include "platform/registry.h"
#include "support/test_env.h"

namespace {

TEST(KnownFoldersTest, OverridesAndDefaults) {
  tavitest::IsolatedEnv env;
  EXPECT_EQ(plat::RoamingAppDataDir(), env.ConfigDir());
  EXPECT_EQ(plat::WindowsDir(), env.WindowsDir());
  EXPECT_EQ(plat::SystemDir(), env.WindowsDir() + "/system");
  setenv("HOME", "/home/someone", 1);
  // A value that isn't an absolute path counts as not set, and "~" is not expanded, so the folder
  // comes from HOME in all three cases.
  for (const char* notAbsolute : {"", "relative/config", "~/.config"}) {
    setenv("XDG_CONFIG_HOME", notAbsolute, 1);
    EXPECT_EQ(plat::RoamingAppDataDir(), "/home/someone/.config") << "'" << notAbsolute << "'";
  }
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(plat::RoamingAppDataDir(), "/home/someone/.config");
  // With both overrides gone the fixed defaults apply, and the system folder is again "system"
  // below the Windows folder.
  unsetenv("TAVI_WINDOWS_DIR");
  unsetenv("TAVI_SYSTEM_DIR");
  EXPECT_EQ(plat::WindowsDir(), "/etc/TAVRIDE");
  EXPECT_EQ(plat::SystemDir(), "/etc/TAVRIDE/system");
}

// An account without a home folder (no HOME, no XDG_CONFIG_HOME, no passwd
// entry) has no configuration folder: nothing that lives there (the settings,
// the registry store, the autostart entry, "c:\\" paths) falls back to a shared
// folder that others can write.
TEST(KnownFoldersTest, NoHomeFolderMeansNoConfigurationFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become an account without a passwd entry";
  // Looks upward from an arbitrary number for a user id without a passwd entry, so that no home
  // folder can be found there either.
  uid_t uid = 54321;
  while (::getpwuid(uid) != nullptr) ++uid;
  tavitest::IsolatedEnv env;
  platformtest::Child child;
  // The checks run in a child because giving up root can't be undone in this process. Each check
  // has its own exit code, so the value that WaitExit returns tells which one failed.
  ASSERT_TRUE(child.Start([uid](const platformtest::Child::Link&) {
    ::unsetenv("HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("TAVI_REGISTRY_DIR");
    // The group has to change first: after setuid the process is no longer root and may not set
    // it.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 10;
    if (!plat::RoamingAppDataDir().empty()) return 1;
    if (!plat::MapWindowsPath("c:\\TEcatTempDbgCfg.ini").empty()) return 2;
    if (!plat::RegistryKeyPath("SOFTWARE\\TAVRIDE\\BoxEcatMaster\\Administrator").empty()) return 3;
    if (plat::RegWriteValue("SOFTWARE\\TAVRIDE\\Test", "ID", "x")) return 4;
    if (!plat::AutostartEntryPath("TAVIBOXECATDAEMON_AUTORUN").empty()) return 5;
    if (plat::AutostartEnable("TAVIBOXECATDAEMON_AUTORUN", {"/bin/true"})) return 6;
    if (plat::MapWindowsPath(".\\tool.exe") != "./tool.exe") return 7;  // relative paths stay
    ::setenv("HOME", "/home/elsewhere", 1);
    // The same process got an empty answer a moment ago, so this also shows that the folder is
    // looked up again and not remembered.
    if (plat::RoamingAppDataDir() != "/home/elsewhere/.config") return 8;
    return 0;
  }));
  EXPECT_EQ(child.WaitExit(20'000), 0);
}

TEST(KnownFoldersTest, ModuleDirIsTheFolderOfTheRunningProgram) {
  char buf[4096] = {};
  // readlink adds no terminating NUL. The zeroed buffer and the one byte held back make sure that
  // the text ends.
  ASSERT_GT(readlink("/proc/self/exe", buf, sizeof(buf) - 1), 0);
  std::string exe = buf;
  EXPECT_EQ(plat::ModuleDir(), exe.substr(0, exe.rfind('/')));
}

TEST(KnownFoldersTest, WindowsPathsBecomeLinuxPaths) {
  tavitest::IsolatedEnv env;
  const std::string cfg = env.ConfigDir();
  // The drive letter is dropped whichever it is, and the rest lands below the configuration
  // folder: "C:\\a\\b\\c.txt" becomes "/a/b/c.txt" there. Only a letter counts as a drive, so in
  // "1:\\not-a-drive" just the backslash changes.
  struct Case {
    const char* windows;
    std::string expected;
  } cases[] = {
      {"c:\\TEcatTempDbgCfg.ini", cfg + "/TEcatTempDbgCfg.ini"},
      {"C:\\a\\b\\c.txt", cfg + "/a/b/c.txt"},
      {"d:", cfg},
      {"c:\\", cfg},
      {"c:relative", cfg + "/relative"},
      {".\\DebugView\\Dbgview.exe", "./DebugView/Dbgview.exe"},
      {"TaviLogger\\TaviLogger.exe", "TaviLogger/TaviLogger.exe"},
      {"/already/linux", "/already/linux"},
      {"1:\\not-a-drive", "1:/not-a-drive"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(plat::MapWindowsPath(c.windows), c.expected) << c.windows;
}

TEST(ObjectNamesTest, PrefixSitsRightBeforeTheSystemName) {
  tavitest::IsolatedEnv env;
  const std::string p = env.Prefix();
  EXPECT_EQ(plat::ObjectPrefix(), p);
  // The slash that starts a shared memory name stays in front of the prefix; PrefixedName gives
  // the same text without it.
  EXPECT_EQ(plat::ShmObjectName("TaviStanaloneECatMaster_GM"), "/" + p + "TaviStanaloneECatMaster_GM");
  EXPECT_EQ(plat::PrefixedName("TaviECAT_LogViewer"), p + "TaviECAT_LogViewer");
  EXPECT_EQ(plat::RuntimeDir(), env.RuntimeDir());
  // Without the variable the prefix is empty, and the names come out bare.
  unsetenv("TAVI_OBJECT_PREFIX");
  EXPECT_EQ(plat::ShmObjectName("TECAT_MEMLOG_PRNBUF"), "/TECAT_MEMLOG_PRNBUF");
  EXPECT_EQ(plat::PrefixedName("X"), "X");
  setenv("XDG_RUNTIME_DIR", "run", 1);
  EXPECT_EQ(plat::RuntimeDir(), "") << "a relative runtime folder is ignored";
}

}  // namespace
