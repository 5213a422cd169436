// The client library's settings file: location, migration, tuning values and
// the logging keys, in an isolated configuration and Windows folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/CommonErrors.h"
#include "common/Dlog.h"
#include "common/Ini.h"
#include "common/LibCfg.h"
#include "support/test_env.h"

namespace fs = std::filesystem;

namespace {

// Checks where the client library looks for its settings file, when an older copy in the Windows
// folder is taken over, and how the tuning and logging functions read and write it. Those
// functions take no path: they use one cached for the whole process, so the fixture clears that
// cache around each test. m_env supplies a private configuration folder and Windows folder. Most
// tests lay out files there, call the library and compare the text on disk.
class LibCfgTest : public ::testing::Test {
 protected:
  // googletest calls this after m_env is constructed, so the first path lookup of the test
  // resolves against the isolated folders and not against a path left from earlier.
  void SetUp() override { LibCfg_ResetPathCache(); }
  // Runs before m_env is destroyed, so a path into this test's folders does not stay cached after
  // they are gone.
  void TearDown() override { LibCfg_ResetPathCache(); }

  std::string Folder() const { return m_env.ConfigDir() + "/TAVRIDE"; }
  std::string CfgPath() const { return Folder() + "/TaviEcatLibCfg.ini"; }
  std::string OldPath() const { return m_env.WindowsDir() + "/TaviEcatLibCfg.ini"; }
  void MakeFolder() const { fs::create_directories(Folder()); }
  // Creates the maker's folder first. The library's own reads and writes do not create it, so
  // tests about a missing folder avoid this helper.
  void WriteCfg(const std::string& text) const {
    MakeFolder();
    tavitest::WriteFile(CfgPath(), text);
  }
  std::string CfgText() const { return tavitest::ReadFile(CfgPath()); }

  tavitest::IsolatedEnv m_env;
};

// Cutting to a whole second leaves room to add 200 or 700 milliseconds without crossing into the
// next second. The hour taken off keeps the times in the past even after the 100-second offsets
// are added.
fs::file_time_type WholeSecondNow() {
  auto now = fs::file_time_type::clock::now();
  return std::chrono::floor<std::chrono::seconds>(now) - std::chrono::hours(1);
}

// ---- location and migration ------------------------------------------------

TEST_F(LibCfgTest, PathIsUnderTheRoamingFolderAndBuiltOnFirstUse) {
  EXPECT_EQ(GetLibCfgPath(), CfgPath());
  MigrateLibCfgIni();  // no older copy: nothing happens
  EXPECT_FALSE(fs::exists(Folder()));
  EXPECT_FALSE(fs::exists(CfgPath()));
  LoadLibTunes();
  EXPECT_FALSE(fs::exists(CfgPath()));  // reading never creates the file
}

TEST_F(LibCfgTest, MigrationCopiesAMissingOrOlderRoamingCopy) {
  using namespace std::chrono_literals;
  // Times are compared in whole seconds. Offsets of 700 ms and 200 ms fall within the same second,
  // so the roaming copy counts as equally old and is kept. Without the maker's folder nothing is
  // copied, even though an older file exists.
  struct Case {
    const char* name;
    bool folder;
    bool roaming;
    fs::file_time_type::duration oldOffset;   // from a whole second
    fs::file_time_type::duration newOffset;
    bool copied;
  } cases[] = {
      {"roaming copy missing", true, false, 0s, 0s, true},
      {"roaming copy older", true, true, 100s, 0s, true},
      {"roaming copy newer", true, true, 0s, 100s, false},
      {"equal times", true, true, 0s, 0s, false},
      {"earlier within the same second", true, true, 700ms, 200ms, false},
      {"later within the same second", true, true, 200ms, 700ms, false},
      {"no maker folder", false, false, 0s, 0s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The loop body ends with the path cached, and migration does nothing once that is so. Each
    // case therefore needs the cache cleared again.
    LibCfg_ResetPathCache();
    fs::remove_all(Folder());
    const fs::file_time_type base = WholeSecondNow();
    // The old file says 1 and the roaming one 0, so both the text and the value loaded at the end
    // reveal which copy is in use.
    ASSERT_TRUE(tavitest::WriteFile(OldPath(), "[LIB_TUNES]\r\nSimulationMode=1\r\n"));
    // Has to follow the write, which sets the file time itself.
    fs::last_write_time(OldPath(), base + c.oldOffset);
    if (c.folder) MakeFolder();
    if (c.roaming) {
      ASSERT_TRUE(tavitest::WriteFile(CfgPath(), "[LIB_TUNES]\nSimulationMode=0\n"));
      fs::last_write_time(CfgPath(), base + c.newOffset);
    }

    MigrateLibCfgIni();

    EXPECT_EQ(GetLibCfgPath(), CfgPath());
    EXPECT_EQ(fs::exists(Folder()), c.folder);  // never created
    if (c.copied) {
      EXPECT_EQ(CfgText(), tavitest::ReadFile(OldPath()));
      EXPECT_EQ(fs::last_write_time(CfgPath()), fs::last_write_time(OldPath()));  // time kept
    } else if (c.roaming) {
      EXPECT_EQ(CfgText(), "[LIB_TUNES]\nSimulationMode=0\n");
      EXPECT_EQ(fs::last_write_time(CfgPath()), base + c.newOffset);
    } else {
      EXPECT_FALSE(fs::exists(CfgPath()));
    }
    // Goes through the normal load, so the migrated file is also proved to be the one the library
    // reads. Where no file is left at all, the default is 0.
    LoadLibTunes();
    EXPECT_EQ(g_libTunes.SimulationMode, c.copied ? 1 : 0);
  }
}

TEST_F(LibCfgTest, MigrationDoesNothingOnceThePathIsCached) {
  MakeFolder();
  // This lookup caches the path, after which migration is skipped although an old copy exists and
  // the roaming one is missing. A program therefore has to migrate before it first asks for the
  // path.
  EXPECT_EQ(GetLibCfgPath(), CfgPath());
  ASSERT_TRUE(tavitest::WriteFile(OldPath(), "[X]\n"));
  MigrateLibCfgIni();
  EXPECT_FALSE(fs::exists(CfgPath()));
}

TEST_F(LibCfgTest, TheOtherFilesMigrateByTheSameRule) {
  MakeFolder();
  // The setup file comes from the Windows folder itself, the .tec files from its "system"
  // subfolder. All of them end up side by side in the maker's folder.
  ASSERT_TRUE(tavitest::WriteFile(m_env.WindowsDir() + "/TaviEcatDCSetup.ini", "dc"));
  ASSERT_TRUE(tavitest::WriteFile(m_env.WindowsDir() + "/system/TEcatNetCfg_3_1.tec", "net"));
  ASSERT_TRUE(tavitest::WriteFile(m_env.WindowsDir() + "/system/TEcatNetCfg_9_0.tec", "net9"));
  MigrateDcSetupIni();
  MigrateNetCfgFiles();
  EXPECT_EQ(tavitest::ReadFile(Folder() + "/TaviEcatDCSetup.ini"), "dc");
  EXPECT_EQ(tavitest::ReadFile(Folder() + "/TEcatNetCfg_3_1.tec"), "net");
  EXPECT_EQ(tavitest::ReadFile(Folder() + "/TEcatNetCfg_9_0.tec"), "net9");
  // A version with no source file must not appear as an empty file.
  EXPECT_FALSE(fs::exists(Folder() + "/TEcatNetCfg_0_0.tec"));
}

TEST_F(LibCfgTest, MakeLibCfgFolderCreatesTheMakersFolder) {
  MakeLibCfgFolder();
  EXPECT_TRUE(fs::is_directory(Folder()));
  // The second call meets an existing folder and must leave it in place.
  MakeLibCfgFolder();
  EXPECT_TRUE(fs::is_directory(Folder()));
}

// ---- tuning values ---------------------------------------------------------

TEST_F(LibCfgTest, LoadLibTunesReadsTheTuningSection) {
  // The delay is 4000 when its key is missing and is otherwise taken as it stands, even when
  // negative. The two modes are reduced to 0 or 1, so 7 becomes 1. Numbers are read in base 10, so
  // "0x1" stops after the 0.
  struct Case {
    const char* text;  // nullptr: no file
    std::int32_t delay;
    std::uint8_t embedded, simulation;
  } cases[] = {
      {nullptr, 4000, 0, 0},
      {"[LIB_TUNES]\nDC_Setup_Delay=250\nEmbeddedMode=7\nSimulationMode=1\n", 250, 1, 1},
      {"[lib_tunes]\nsimulationmode = 2 ; any non-zero\n", 4000, 0, 1},
      {"[LIB_TUNES]\nSimulationMode=0x1\n", 4000, 0, 0},  // base 10: "0"
      {"[LIB_TUNES]\nSimulationMode=\nDC_Setup_Delay=-5\n", -5, 0, 0},
      {"[OTHER]\nSimulationMode=1\n", 4000, 0, 0},
  };
  for (const auto& c : cases) {
    fs::remove_all(Folder());
    if (c.text != nullptr) WriteCfg(c.text);
    // The values live in a global, so they are cleared to keep one case from supplying the
    // expected result of the next.
    g_libTunes = TLibTunes{};
    LoadLibTunes();
    EXPECT_EQ(g_libTunes.DC_Setup_Delay, c.delay) << (c.text ? c.text : "no file");
    EXPECT_EQ(g_libTunes.EmbeddedMode, c.embedded) << (c.text ? c.text : "no file");
    EXPECT_EQ(g_libTunes.SimulationMode, c.simulation) << (c.text ? c.text : "no file");
  }
}

// ---- the logging keys ------------------------------------------------------

TEST_F(LibCfgTest, GettersOfAPresentFile) {
  // A missing key and an unreadable value differ for LogType: the first gives 1, the second 0. The
  // memory size falls back to 2000 in both cases and is limited to 2147483647, the largest int.
  // Digits are read up to the first other character, so "4;no blank" gives 4, and unlike the
  // tuning values LogLevel accepts the hexadecimal 0x3.
  struct Case {
    const char* content;
    int (*getter)();
    int expected;
  } cases[] = {
      {"[DEBUG LOGGING]\nLogType=2 ; a comment\n", LibCfg_GetLogType, 2},
      {"[DEBUG LOGGING]\nLogType=xyz\n", LibCfg_GetLogType, 0},
      {"[DEBUG LOGGING]\nLogType=\n", LibCfg_GetLogType, 0},
      {"[DEBUG LOGGING]\nOther=1\n", LibCfg_GetLogType, 1},
      {"[DEBUG LOGGING]\nLogLevel=0x3\n", LibCfg_GetLogLevel, 3},
      {"[DEBUG LOGGING]\nLogLevel=4;no blank\n", LibCfg_GetLogLevel, 4},
      {"[DEBUG LOGGING]\n", LibCfg_GetLogLevel, 0},
      {"[DEBUG LOGGING]\n", LibCfg_GetErrLogType, 1},
      {"[DEBUG LOGGING]\nErrLogType=2\n", LibCfg_GetErrLogType, 2},
      {"[MEMORY LOG OPTIONS]\n", LibCfg_GetMemorySizeKB, 2000},
      {"[MEMORY LOG OPTIONS]\nMemorySize(KB)=40000 ; big\n", LibCfg_GetMemorySizeKB, 40000},
      {"[MEMORY LOG OPTIONS]\nMemorySize(KB)=lots\n", LibCfg_GetMemorySizeKB, 2000},
      {"[MEMORY LOG OPTIONS]\nMemorySize(KB)=99999999999\n", LibCfg_GetMemorySizeKB, 2147483647},
  };
  for (const auto& c : cases) {
    WriteCfg(c.content);
    EXPECT_EQ(c.getter(), c.expected) << c.content;
    EXPECT_EQ(CfgText(), c.content) << "a getter of a present file writes nothing";
  }
}

TEST_F(LibCfgTest, GettersOfAMissingFileWriteTheCommentedDefault) {
  // ErrLogType shows that a missing file and a missing key are separate cases: here the result is
  // 0, while a present file without the key gives 1.
  struct Case {
    int (*getter)();
    int expected;
    const char* line;
  } cases[] = {
      {LibCfg_GetLogType, 1, "LogType=1 ;0-File, 1-TraceViewer, 2-TAVRIDE LogViewer, 3-Memory Dump"},
      {LibCfg_GetLogLevel, 0,
       "LogLevel=0 ;0-Disable, 1-Error Only, 2-Command Functions, 3-Get Functions, 4-All Functions"},
      {LibCfg_GetErrLogType, 0,
       "ErrLogType=0 ;0-Don't log error, 1-Log only command error, 2-Log get function error also"},
      {LibCfg_GetMemorySizeKB, 2000, "MemorySize(KB)=2000"},
      {Dlog_ReadLogType, 1, "LogType=1 ;0-File"},
      {Dlog_ReadLogLevel, 0, "LogLevel=0 ;0-Disable"},
  };
  for (const auto& c : cases) {
    // Each getter has to meet a missing file, so the one written by the previous case is removed,
    // while the folder is made again because the default can be written just where it exists.
    fs::remove_all(Folder());
    MakeFolder();
    EXPECT_EQ(c.getter(), c.expected) << c.line;
    EXPECT_NE(CfgText().find(std::string(c.line)), std::string::npos) << CfgText();
    // This second call reads the line just written, so the comment behind the number must not
    // disturb the value.
    EXPECT_EQ(c.getter(), c.expected) << "read back: " << c.line;
  }
  // Without the maker's folder nothing can be written, the result is the same.
  fs::remove_all(Folder());
  EXPECT_EQ(LibCfg_GetLogType(), 1);
  EXPECT_FALSE(fs::exists(Folder()));
}

TEST_F(LibCfgTest, SettersWriteTheBareValue) {
  WriteCfg("[DEBUG LOGGING]\r\nLogLevel=2 ;0-Disable, 1-Error Only\r\nLogType=1 ;comment\r\n");
  // The new value replaces the whole line, so the explanatory comment behind the old one goes as
  // well.
  EXPECT_TRUE(LibCfg_SetLogLevel(4));
  EXPECT_TRUE(LibCfg_SetLogType(3));
  // 4000000000 is above 2147483647, the largest signed 32-bit number, so it would come out
  // negative if written as signed.
  EXPECT_TRUE(LibCfg_SetMemorySizeKB(4000000000u));
  EXPECT_TRUE(LibCfg_SetLogFilePath("/var/log/tavi/App.log"));
  // The path had no line yet and is added at the end of its section; the memory section did not
  // exist and is added at the end of the file.
  EXPECT_EQ(CfgText(),
            "[DEBUG LOGGING]\r\nLogLevel=4\r\nLogType=3\r\nLogFilePath=/var/log/tavi/App.log\r\n"
            "[MEMORY LOG OPTIONS]\r\nMemorySize(KB)=4000000000\r\n");
  EXPECT_EQ(LibCfg_GetLogLevel(), 4);
  char path[64];
  EXPECT_TRUE(LibCfg_GetLogFilePath(path, sizeof(path)));
  EXPECT_STREQ(path, "/var/log/tavi/App.log");
}

TEST_F(LibCfgTest, LogFilePathDefaultAndLists) {
  MakeFolder();
  char path[64];
  // With the folder present but no file, the default path is returned and also written to a new
  // file.
  EXPECT_TRUE(LibCfg_GetLogFilePath(path, sizeof(path)));
  EXPECT_STREQ(path, "c:\\TaviECAT.log");
  EXPECT_NE(CfgText().find("LogFilePath=c:\\TaviECAT.log"), std::string::npos);
  char tiny[4];
  // A path that does not fit is cut to three characters and a terminator, and the call still
  // returns true.
  EXPECT_TRUE(LibCfg_GetLogFilePath(tiny, sizeof(tiny)));
  EXPECT_STREQ(tiny, "c:\\");

  WriteCfg("[DEBUG LOGGING]\nInclude= FuncA , FuncB,,FuncC\nExclude=\n");
  char list[64];
  // Three names of 5 characters with their terminators make 18 bytes, so the second starts at
  // offset 6, the third at 12, and the final terminator stands at 18. Blanks and the empty item
  // are dropped.
  EXPECT_EQ(LibCfg_GetInclude(list, sizeof(list)), 18u);
  EXPECT_STREQ(list, "FuncA");
  EXPECT_STREQ(list + 6, "FuncB");
  EXPECT_STREQ(list + 12, "FuncC");
  EXPECT_EQ(list[18], '\0');
  // An empty list still writes a terminator, so a caller can walk the buffer without checking the
  // count.
  EXPECT_EQ(LibCfg_GetExclude(list, sizeof(list)), 0u);
  EXPECT_EQ(list[0], '\0');
}

TEST_F(LibCfgTest, DebugLogAccessorsCheckTheirArguments) {
  WriteCfg("[DEBUG LOGGING]\nLogType=1\nLogLevel=0\n");
  const std::string before = CfgText();
  // The cases lie just outside the accepted ranges: log types end at 3 and levels at 4, and both
  // of these are written successfully further down. The lambdas capture nothing, so they convert
  // to plain function pointers.
  struct Case {
    const char* name;
    bool (*call)(int*);
  } invalid[] = {
      {"type 4", [](int* e) { return Dlog_WriteLogType(4, e); }},
      {"type -1", [](int* e) { return Dlog_WriteLogType(-1, e); }},
      {"level 5", [](int* e) { return Dlog_WriteLogLevel(5, e); }},
      {"level -1", [](int* e) { return Dlog_WriteLogLevel(-1, e); }},
      {"empty path", [](int* e) { return Dlog_SetLogFilePath("", e); }},
      {"null path", [](int* e) { return Dlog_SetLogFilePath(nullptr, e); }},
      {"size 0", [](int* e) {
         char b[4];
         return Dlog_GetLogFilePath(b, 0, e);
       }},
      {"null buffer", [](int* e) { return Dlog_GetLogFilePath(nullptr, 10, e); }},
  };
  for (const auto& c : invalid) {
    int err = 0;
    EXPECT_FALSE(c.call(&err)) << c.name;
    EXPECT_EQ(err, ERR_SETTING_INVALID_ARG) << c.name;
    // The error output is optional: with a null pointer the call must still be refused and must
    // not write through it.
    EXPECT_FALSE(c.call(nullptr)) << c.name << " without an error out";
  }
  // None of the refused calls may have changed the file.
  EXPECT_EQ(CfgText(), before);

  // Starts at -1 so that the 0 expected below shows that a successful call sets the error value
  // itself.
  int err = -1;
  EXPECT_TRUE(Dlog_WriteLogType(3, &err));
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(Dlog_WriteLogLevel(4, &err));
  EXPECT_TRUE(Dlog_SetLogFilePath("d:\\logs\\x.log", &err));
  EXPECT_EQ(Dlog_ReadLogType(), 3);
  EXPECT_EQ(Dlog_ReadLogLevel(), 4);
  char path[32];
  EXPECT_TRUE(Dlog_GetLogFilePath(path, sizeof(path), &err));
  EXPECT_STREQ(path, "d:\\logs\\x.log");
  EXPECT_EQ(err, 0);
}

TEST_F(LibCfgTest, WriteDefaultsOnlyWhenNoFileExists) {
  MakeFolder();
  EXPECT_TRUE(LibCfg_WriteDefaults());
  const std::string text = CfgText();
  // Each entry is a run of consecutive lines, so a match also fixes their order and line ends,
  // while the text between the entries is left open.
  const char* expectedLines[] = {
      "[DEBUG LOGGING]\r\nLogFilePath=c:\\TaviECAT.log\r\n"
      "LogType=3 ;0-File, 1-TraceViewer, 2-TAVRIDE LogViewer, 3-Memory\r\n",
      "Include=\r\nExclude=\r\n[MEMORY LOG OPTIONS]\r\nMemorySize(KB)=40000\r\n",
      "[LIB_TUNES]\r\nDC_Setup_Delay=4000\r\nEmbeddedMode=0\r\nSimulationMode=0\r\n",
      "DAEMON_PORT_M=5000\r\n",
      "[IO_MSG_COMM]\r\nMASTER_IP=192.168.1.100 ; IP Address of a Start Device\r\nIN_PORT=35040\r\n"
      "OUT_PORT=35041\r\n",
  };
  for (const char* l : expectedLines) EXPECT_NE(text.find(l), std::string::npos) << l;
  // 16 is the length of that last line with its line end, so nothing may follow it in the file.
  EXPECT_EQ(text.rfind("OUT_PORT=35041\r\n"), text.size() - 16);

  // An edit marks the file. The second call reports success but must leave this edit alone.
  CIni(CfgPath()).SetString("LIB_TUNES", "SimulationMode", "1");
  const std::string edited = CfgText();
  EXPECT_TRUE(LibCfg_WriteDefaults());
  EXPECT_EQ(CfgText(), edited);
  // The file's LogType default (3) and the reader's default (1) differ.
  EXPECT_EQ(LibCfg_GetLogType(), 3);
}

TEST_F(LibCfgTest, ChangeTestReportsEachChangeOnce) {
  // 0 stands for no time seen yet, so the first check that finds a file reports a change and
  // stores its time in saved.
  TFileTime saved = 0;
  EXPECT_FALSE(LibCfg_IsChanged(&saved));  // no file
  WriteCfg("[A]\n");
  EXPECT_TRUE(LibCfg_IsChanged(&saved));
  EXPECT_FALSE(LibCfg_IsChanged(&saved));
  // The time is moved explicitly, because a second write made at once might leave a time that
  // cannot be told from the first.
  fs::last_write_time(CfgPath(), fs::last_write_time(CfgPath()) + std::chrono::seconds(3));
  EXPECT_TRUE(LibCfg_IsChanged(&saved));
  EXPECT_FALSE(LibCfg_IsChanged(&saved));
  TFileTime t = 0;
  EXPECT_TRUE(LibCfg_GetFileTime(&t));
  EXPECT_EQ(t, saved);

  Dlog_Init();
  // The logger keeps its own record of the last time seen, apart from saved above. Its first check
  // therefore reports a change although that file time was already reported to this test.
  EXPECT_TRUE(Dlog_IsCfgChanged());
  EXPECT_FALSE(Dlog_IsCfgChanged());
  ASSERT_TRUE(CIni(CfgPath()).SetString("A", "k", "v"));
  fs::last_write_time(CfgPath(), fs::last_write_time(CfgPath()) + std::chrono::seconds(5));
  EXPECT_TRUE(Dlog_IsCfgChanged());
  EXPECT_FALSE(Dlog_IsCfgChanged());
  Dlog_Exit();
}

}  // namespace
