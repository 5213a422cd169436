// The log configuration dialog and the utilities page: the stored type and
// level it shows, the folder of the file target stored at once, Apply with
// the viewer of the chosen target, cancelling, and the two openers.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QPushButton>
#include <QTest>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "common/LibCfg.h"
#include "pages_support.h"
#include "ui/LogConfigDlg.h"
#include "ui/TaviBoxEcatDaemonDlg.h"
#include "ui/UiBitmapButton.h"
#include "ui/UtilitiesDlg.h"
#include "ui_support.h"

namespace {

constexpr const char* kTraceViewer = "./DebugView/Dbgview.exe";
constexpr const char* kTaviLogger = "./TaviLogger/TaviLogger.exe";

// The text after "key=" on the key's line of the settings file ("" when none).
std::string KeyText(const std::string& file, const std::string& key) {
  std::istringstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return std::string();
}

int Count(const std::vector<std::string>& v, const std::string& what) {
  return static_cast<int>(std::count(v.begin(), v.end(), what));
}

// Moves a drop-down list's selection with the arrow keys, as a user does, so
// that the selection-change handler runs.
void SelectByKeys(QComboBox* box, int index) {
  while (box->currentIndex() < index) QTest::keyClick(box, Qt::Key_Down);
  while (box->currentIndex() > index) QTest::keyClick(box, Qt::Key_Up);
}

class LogConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uitest::EnsureQtApp();
    LibCfg_ResetPathCache();
    mkdir((m_env.ConfigDir() + "/TAVRIDE").c_str(), 0700);
  }
  void TearDown() override { LibCfg_ResetPathCache(); }

  std::string SettingsPath() const { return m_env.ConfigDir() + "/TAVRIDE/TaviEcatLibCfg.ini"; }
  void WriteLogging(const std::string& keys) {
    ASSERT_TRUE(tavitest::WriteFile(SettingsPath(), "[DEBUG LOGGING]\n" + keys));
  }
  std::string Settings() const { return tavitest::ReadFile(SettingsPath()); }

  // A dialog shown without its modal run, as OnInitDialog leaves it.
  std::unique_ptr<LogConfigDlg> OpenDialog() {
    auto dlg = std::make_unique<LogConfigDlg>();
    dlg->OnInitDialog();
    dlg->show();
    return dlg;
  }

  tavitest::IsolatedEnv m_env;
  pagestest::CPagePrompt m_prompt;
};

TEST_F(LogConfigTest, ShowsTheStoredTypeAndLevelAndNothingForValuesItDoesNotList) {
  struct TCase {
    const char* keys;  // null: no settings file at all
    int type;
    int level;
  };
  const TCase cases[] = {
      {"LogType=0\nLogLevel=4\n", 0, 4},
      {"LogType=2 ;the viewer\nLogLevel=1\n", 2, 1},
      {"LogType=3\nLogLevel=2\n", -1, 2},  // the memory log has no entry
      {"LogType=1\nLogLevel=9\n", 1, -1},
      {nullptr, 1, 0},  // the defaults; the file is made with the first key
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.keys != nullptr ? c.keys : "no file");
    std::remove(SettingsPath().c_str());
    if (c.keys != nullptr) WriteLogging(c.keys);
    auto dlg = OpenDialog();
    EXPECT_EQ(dlg->TypeBox()->currentIndex(), c.type);
    EXPECT_EQ(dlg->LevelBox()->currentIndex(), c.level);
    if (c.keys == nullptr) {
      EXPECT_EQ(KeyText(Settings(), "LogType"), "1 ;0-File, 1-TraceViewer, 2-TAVRIDE LogViewer, 3-Memory Dump");
    }
  }

  auto dlg = OpenDialog();
  EXPECT_EQ(dlg->windowTitle(), "Log Configuration");
  const QStringList types{"ecDLOG_TYPE_FILE", "ecDLOG_TYPE_TRACE", "ecDLOG_TYPE_TAVITOOL"};
  const QStringList levels{"ecDLOG_LEVEL_DISALBE", "ecDLOG_LEVEL_ERR", "ecDLOG_LEVEL_CMD", "ecDLOG_LEVEL_GET",
                           "ecDLOG_LEVEL_ALL"};
  ASSERT_EQ(dlg->TypeBox()->count(), types.size());
  ASSERT_EQ(dlg->LevelBox()->count(), levels.size());
  for (int i = 0; i < types.size(); ++i) EXPECT_EQ(dlg->TypeBox()->itemText(i), types[i]);
  for (int i = 0; i < levels.size(); ++i) EXPECT_EQ(dlg->LevelBox()->itemText(i), levels[i]);
  EXPECT_EQ(dlg->ApplyButton()->text(), "Apply");
  EXPECT_TRUE(dlg->ApplyButton()->isDefault());
}

TEST_F(LogConfigTest, FileTargetStoresTheChosenFolderAtOnceAndCancelKeepsIt) {
  WriteLogging("LogType=1\nLogLevel=2\nLogFilePath=/old/TaviECAT.log\n");
  tavitest::TempDir logs;
  auto dlg = OpenDialog();

  // Choosing the file target asks for the folder, no folder pre-selected,
  // and stores the file path before any Apply.
  m_prompt.QueueFolder(QString::fromStdString(logs.Path()));
  SelectByKeys(dlg->TypeBox(), LogConfigDlg::LOG_TYPE_FILE);
  ASSERT_EQ(m_prompt.Asked().size(), 1u);
  EXPECT_TRUE(m_prompt.Asked()[0].isFolder);
  EXPECT_EQ(m_prompt.Asked()[0].text, QString::fromUtf8("디렉토리를 선택하세요"));
  EXPECT_TRUE(m_prompt.Asked()[0].caption.isEmpty());
  const std::string stored = logs.Path() + "/TaviBOXECAT.log";
  EXPECT_EQ(KeyText(Settings(), "LogFilePath"), stored);
  EXPECT_EQ(KeyText(Settings(), "LogType"), "1");

  // Other targets ask nothing; a cancelled chooser stores nothing; folders
  // whose path the library could not use are refused.
  // A refused folder is told in a message box.
  struct TStep {
    int type;
    QString folder;  // empty: the chooser is cancelled
    bool asks;
    bool refused;
  };
  const TStep steps[] = {
      {LogConfigDlg::LOG_TYPE_TRACE, QString(), false, false},
      {LogConfigDlg::LOG_TYPE_FILE, QString(), true, false},
      {LogConfigDlg::LOG_TYPE_TAVITOOL, QString(), false, false},
      {LogConfigDlg::LOG_TYPE_FILE, QString::fromStdString(logs.Path() + "/" + std::string(300, 'x')), true, true},
      {LogConfigDlg::LOG_TYPE_TRACE, QString(), false, false},
      {LogConfigDlg::LOG_TYPE_FILE, QString::fromStdString(logs.Path() + "/a;b"), true, true},
  };
  for (const TStep& s : steps) {
    SCOPED_TRACE(s.type);
    m_prompt.Clear();
    if (!s.folder.isEmpty()) m_prompt.QueueFolder(s.folder);
    SelectByKeys(dlg->TypeBox(), s.type);
    ASSERT_EQ(m_prompt.Asked().size(), (s.asks ? 1u : 0u) + (s.refused ? 1u : 0u));
    if (s.refused) {
      EXPECT_FALSE(m_prompt.Asked()[1].isFolder);
      EXPECT_EQ(m_prompt.Asked()[1].text.toStdString(), LogConfigDlg::kFolderRefusedText);
      EXPECT_EQ(m_prompt.Asked()[1].caption, "Log Configuration");
    }
    EXPECT_EQ(dlg->IsFolderRefused(), s.refused);
    EXPECT_EQ(KeyText(Settings(), "LogFilePath"), stored);
  }

  // Closing the dialog writes nothing more; the path chosen before stays.
  dlg->close();
  EXPECT_EQ(dlg->result(), QDialog::Rejected);
  EXPECT_EQ(KeyText(Settings(), "LogType"), "1");
  EXPECT_EQ(KeyText(Settings(), "LogLevel"), "2");
  EXPECT_EQ(KeyText(Settings(), "LogFilePath"), stored);
}

TEST_F(LogConfigTest, ApplyAfterARefusedFolderTellsSoAndKeepsTheDialogOpen) {
  WriteLogging("LogType=1\nLogLevel=2\nLogFilePath=/old/TaviECAT.log\n");
  tavitest::TempDir logs;
  auto dlg = OpenDialog();
  SelectByKeys(dlg->TypeBox(), LogConfigDlg::LOG_TYPE_TRACE);
  SelectByKeys(dlg->LevelBox(), 4);
  m_prompt.QueueFolder(QString::fromStdString(logs.Path() + "/a;b"));
  SelectByKeys(dlg->TypeBox(), LogConfigDlg::LOG_TYPE_FILE);
  ASSERT_TRUE(dlg->IsFolderRefused());
  const std::string before = Settings();

  // Apply tells again and writes nothing; the dialog stays open.
  m_prompt.Clear();
  QTest::mouseClick(dlg->ApplyButton(), Qt::LeftButton);
  ASSERT_EQ(m_prompt.Asked().size(), 1u);
  EXPECT_EQ(m_prompt.Asked()[0].text.toStdString(), LogConfigDlg::kFolderRefusedText);
  EXPECT_TRUE(dlg->isVisible());
  EXPECT_EQ(dlg->result(), 0);
  EXPECT_EQ(Settings(), before);

  // A folder the library can use clears it: Apply stores and closes.
  m_prompt.Clear();
  m_prompt.QueueFolder(QString::fromStdString(logs.Path()));
  SelectByKeys(dlg->TypeBox(), LogConfigDlg::LOG_TYPE_TRACE);
  SelectByKeys(dlg->TypeBox(), LogConfigDlg::LOG_TYPE_FILE);
  EXPECT_FALSE(dlg->IsFolderRefused());
  QTest::mouseClick(dlg->ApplyButton(), Qt::LeftButton);
  EXPECT_EQ(dlg->result(), QDialog::Accepted);
  EXPECT_EQ(KeyText(Settings(), "LogFilePath"), logs.Path() + "/TaviBOXECAT.log");
  EXPECT_EQ(KeyText(Settings(), "LogType"), "0");
  EXPECT_EQ(KeyText(Settings(), "LogLevel"), "4");
}

TEST_F(LogConfigTest, ApplyStoresTypeAndLevelAndStartsTheViewerOfTheTarget) {
  pagestest::CToolFolder tools;
  tools.AddTool(kTraceViewer, /*stayMs=*/5000);  // still running at the second start
  tools.AddTool(kTaviLogger);
  struct TCase {
    const char* keys;
    int type;   // -1: left as shown
    int level;  // -1: left as shown
    bool byEnter;
    const char* storedType;
    const char* storedLevel;
  };
  const TCase cases[] = {
      {"LogType=1\nLogLevel=0\n", LogConfigDlg::LOG_TYPE_FILE, 4, false, "0", "4"},
      {"LogType=0\nLogLevel=0\n", LogConfigDlg::LOG_TYPE_TRACE, 2, false, "1", "2"},
      {"LogType=0\nLogLevel=1\n", LogConfigDlg::LOG_TYPE_TRACE, 3, true, "1", "3"},
      {"LogType=0\nLogLevel=1\n", LogConfigDlg::LOG_TYPE_TAVITOOL, 0, false, "2", "0"},
      // Values the boxes do not list pass -1, which the setters refuse.
      {"LogType=3\nLogLevel=9\n", -1, -1, false, "3", "9"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.keys);
    WriteLogging(c.keys);
    auto dlg = OpenDialog();
    if (c.type >= 0) dlg->TypeBox()->setCurrentIndex(c.type);
    if (c.level >= 0) dlg->LevelBox()->setCurrentIndex(c.level);
    if (c.byEnter) {
      QTest::keyClick(dlg->LevelBox(), Qt::Key_Return);
    } else {
      QTest::mouseClick(dlg->ApplyButton(), Qt::LeftButton);
    }
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(dlg->result(), QDialog::Accepted);
    EXPECT_EQ(KeyText(Settings(), "LogType"), c.storedType);
    EXPECT_EQ(KeyText(Settings(), "LogLevel"), c.storedLevel);
    EXPECT_TRUE(m_prompt.Asked().empty());  // Apply never asks for a folder
  }

  // The trace viewer twice (the second start while the first still runs),
  // the TAVRIDE viewer once, nothing for the file target.
  ASSERT_TRUE(tools.WaitForStarts(3, 20000));
  uitest::Pump(300);
  const std::vector<std::string> starts = tools.Starts();
  EXPECT_EQ(starts.size(), 3u);
  EXPECT_EQ(Count(starts, kTraceViewer), 2);
  EXPECT_EQ(Count(starts, kTaviLogger), 1);
}

TEST_F(LogConfigTest, MissingViewerIsStartedSilently) {
  pagestest::CToolFolder tools;  // holds no tools
  WriteLogging("LogType=0\nLogLevel=0\n");
  for (int type : {LogConfigDlg::LOG_TYPE_TRACE, LogConfigDlg::LOG_TYPE_TAVITOOL}) {
    auto dlg = OpenDialog();
    dlg->TypeBox()->setCurrentIndex(type);
    QTest::mouseClick(dlg->ApplyButton(), Qt::LeftButton);
    EXPECT_EQ(dlg->result(), QDialog::Accepted);
    EXPECT_EQ(KeyText(Settings(), "LogType"), std::to_string(type));
  }
  EXPECT_TRUE(m_prompt.Asked().empty());
}

// ---- the openers -------------------------------------------------------------

class LogConfigOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uitest::EnsureQtApp();
    LibCfg_ResetPathCache();
    m_daemon = std::make_unique<uitest::CDaemonEnv>(/*simulation=*/true);
    tavitest::WriteFile(m_daemon->SettingsPath(),
                        tavitest::ReadFile(m_daemon->SettingsPath()) + "[DEBUG LOGGING]\nLogType=2\nLogLevel=3\n");
    m_dlg = std::make_unique<CTaviBoxEcatDaemonDlg>();
    m_dlg->OnInitDialog();
  }
  void TearDown() override {
    m_dlg.reset();
    m_daemon.reset();
    LibCfg_ResetPathCache();
  }

  // Runs open, which must run one log configuration dialog modally; the
  // dialog is closed as soon as it shows. What it showed is returned.
  struct TSeen {
    bool opened = false;
    int type = -2;
    int level = -2;
    QWidget* parent = nullptr;
  };
  TSeen RunOpener(const std::function<void()>& open) {
    TSeen seen;
    const pagestest::TWatch watch = pagestest::OnNextModal<LogConfigDlg>([&seen](LogConfigDlg* dlg) {
      seen = {true, dlg->TypeBox()->currentIndex(), dlg->LevelBox()->currentIndex(), dlg->parentWidget()};
      dlg->reject();
    });
    open();
    *watch = false;
    return seen;
  }

  std::unique_ptr<uitest::CDaemonEnv> m_daemon;
  pagestest::CPagePrompt m_prompt;
  std::unique_ptr<CTaviBoxEcatDaemonDlg> m_dlg;
};

TEST_F(LogConfigOpenerTest, MainWindowButtonAndUtilitiesPageRunTheDialogOnce) {
  struct TOpener {
    const char* name;
    std::function<void()> open;
  };
  const TOpener openers[] = {
      {"Log Config.", [this] { m_dlg->Button(CTaviBoxEcatDaemonDlg::IDC_LOG_CONFIG)->click(); }},
      {"Log Viewer",
       [this] { m_dlg->UtilitiesPage()->Button(CUtilitiesDlg::IDC_UTIL_LOG_VIEWER)->click(); }},
  };
  for (const TOpener& o : openers) {
    SCOPED_TRACE(o.name);
    const TSeen seen = RunOpener(o.open);
    ASSERT_TRUE(seen.opened);
    EXPECT_EQ(seen.type, 2);
    EXPECT_EQ(seen.level, 3);
    EXPECT_EQ(seen.parent, m_dlg.get());
    // The dialog lived for its run only.
    uitest::Pump(20);
    EXPECT_TRUE(m_dlg->findChildren<LogConfigDlg*>().isEmpty());
  }
  // Closing the dialog stored nothing.
  EXPECT_EQ(KeyText(tavitest::ReadFile(m_daemon->SettingsPath()), "LogType"), "2");
}

TEST_F(LogConfigOpenerTest, UtilitiesPageIsNeverShownAndItsToolButtonsStartTheirTools) {
  CUtilitiesDlg* page = m_dlg->UtilitiesPage();
  ASSERT_NE(page, nullptr);
  struct TButton {
    int id;
    const char* text;
  };
  const TButton buttons[] = {
      {CUtilitiesDlg::IDC_UTIL_LOG_VIEWER, "Log Viewer"},
      {CUtilitiesDlg::IDC_UTIL_FIRMWARE_UPDATER, "Firmware Updater"},
      {CUtilitiesDlg::IDC_UTIL_CONFIGURATOR, "Configurator"},
      {CUtilitiesDlg::IDC_UTIL_VAR_AZEDIRA, "VAR Azedira"},
      {CUtilitiesDlg::IDC_UTIL_TAVI_IDE, "Tavi-IDE"},
  };
  for (const TButton& b : buttons) {
    ASSERT_NE(page->Button(b.id), nullptr) << b.id;
    EXPECT_EQ(page->Button(b.id)->text(), b.text);
  }
  // Shown with the main window or not, the page stays out of sight.
  m_dlg->show();
  uitest::Pump(20);
  EXPECT_FALSE(page->isVisible());
  m_dlg->close();

  pagestest::CToolFolder tools;
  tools.AddTool("TEcatFirmWriter.exe");
  tools.AddTool("EcatConfig/TaviECatConfig_x86_20180907.exe");
  page->Button(CUtilitiesDlg::IDC_UTIL_VAR_AZEDIRA)->click();
  page->Button(CUtilitiesDlg::IDC_UTIL_TAVI_IDE)->click();
  page->Button(CUtilitiesDlg::IDC_UTIL_FIRMWARE_UPDATER)->click();
  page->Button(CUtilitiesDlg::IDC_UTIL_CONFIGURATOR)->click();
  ASSERT_TRUE(tools.WaitForStarts(2, 20000));
  uitest::Pump(300);
  const std::vector<std::string> starts = tools.Starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(Count(starts, "./TEcatFirmWriter.exe"), 1);
  EXPECT_EQ(Count(starts, "./EcatConfig/TaviECatConfig_x86_20180907.exe"), 1);
  EXPECT_TRUE(m_prompt.Asked().empty());
}

}  // namespace
