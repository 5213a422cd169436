// The main window: its hidden start, the login that shows it, the close box,
// the keys it ignores, the run-mode switch from the mode box and the tray,
// autostart registration, the companion tools and the confirmed exit.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QSignalSpy>
#include <QSplitter>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "daemon/TaviBoxEcatDaemon.h"
#include "platform/autostart.h"
#include "platform/known_folders.h"
#include "ui/LoginDlg.h"
#include "ui/TaviBoxEcatDaemonDlg.h"
#include "ui/UiBitmapButton.h"
#include "ui_support.h"

namespace {

using Dlg = CTaviBoxEcatDaemonDlg;

// Builds a new daemon environment and a new dialog for a test, triggers the dialog's own buttons,
// tray actions and slots, then reads its state back through its accessors. Logins and message
// boxes are modal, so their answers are arranged before the action that opens them:
// AnswerNextLogin for the login, m_prompt for the questions. The fixture's dialog starts hidden,
// and tests that need it on screen log in first and wait for it to become visible.
// MainWindowTrayTest reuses the fixture with a tray probe in place before the dialog is built,
// while the base fixture runs without a tray.
class MainWindowTest : public ::testing::Test {
 protected:
  // The order matters: a widget may only be built once the application object exists, and the
  // dialog initialises inside the environment set up before it. OnInitDialog is called by hand and
  // does not show the window. The tests of the caption and of the mode switches rely on the
  // SIMULATION start chosen here.
  void SetUp() override {
    uitest::EnsureQtApp();
    m_daemon = std::make_unique<uitest::CDaemonEnv>(/*simulation=*/true);
    m_dlg = std::make_unique<Dlg>();
    m_dlg->OnInitDialog();
  }
  // The dialog goes before the environment it was initialised in. Resetting both here, not in the
  // destructors, also means the dialog is gone by the time MainWindowTrayTest::TearDown takes the
  // tray probe away.
  void TearDown() override {
    m_dlg.reset();
    m_daemon.reset();
  }

  // Logs in from the tray's "Daemon" item with the default credential.
  void LoginFromTray() {
    // The answer is arranged first because the login is modal: control does not come back from the
    // trigger until the login has ended, so nothing after it could fill in the edits.
    uitest::AnswerNextLogin("quillfernboxy", "quillfernboxy");
    m_dlg->TrayAction(Dlg::ID_TRAY_DAEMON)->trigger();
  }

  // Pointers, because gtest constructs the fixture's members before SetUp runs: a plain dialog
  // member would be a widget built before EnsureQtApp. They also let the exit test replace the
  // dialog between its cases.
  std::unique_ptr<uitest::CDaemonEnv> m_daemon;
  uitest::CScriptedPrompt m_prompt;
  std::unique_ptr<Dlg> m_dlg;
};

TEST_F(MainWindowTest, StartsHiddenWithTheTimerRunningAndItsControlsInPlace) {
  EXPECT_FALSE(m_dlg->isVisible());
  EXPECT_FALSE(m_dlg->IsVisibleFlag());
  EXPECT_TRUE(m_dlg->IsStatusTimerActive());
  // The offscreen platform has no tray: the daemon goes on without one.
  EXPECT_FALSE(m_dlg->IsTrayCreated());
  EXPECT_EQ(m_dlg->windowTitle(), "Tavride Standalone EtherCAT Master Daemon");
  EXPECT_EQ(m_dlg->size(), QSize(1024, 768));

  ASSERT_EQ(m_dlg->Tabs()->count(), 2);
  EXPECT_EQ(m_dlg->Tabs()->tabText(0), "Slaves Info.");
  EXPECT_EQ(m_dlg->Tabs()->tabText(1), "Network Config.");
  ASSERT_EQ(m_dlg->StatusList()->columnCount(), 3);
  EXPECT_EQ(m_dlg->StatusList()->horizontalHeaderItem(1)->text(), "Name");
  EXPECT_EQ(m_dlg->StatusList()->horizontalHeaderItem(2)->text(), "Value");
  EXPECT_EQ(m_dlg->StatusList()->columnWidth(0), 30);
  EXPECT_EQ(m_dlg->StatusList()->columnWidth(1), 200);
  EXPECT_EQ(m_dlg->StatusList()->columnWidth(2), 100);

  struct TButton {
    int id;
    const char* text;
    const char* toolTip;
  };
  // Captions are compared exactly, including the leading blank of " Scan Devices" and " EXIT". The
  // first one depends on the fixture's start mode.
  const TButton buttons[] = {
      {Dlg::IDC_RUN_MODE, "SIMULATION", "Set Operation Mode"},
      {Dlg::IDC_SCAN_DEVICES, " Scan Devices", "Scan Devices"},
      {Dlg::IDC_LOG_CONFIG, "Log Config.", "Log Configuration"},
      {Dlg::IDC_ID_PW_UPDATE, "ID/PW Update", "ID/PASSWORD Update"},
      {Dlg::IDC_EXIT, " EXIT", "Exit Daemon"},
      {Dlg::IDC_HOME_LINK, "", "Link to Tavride Homepage"},
  };
  for (const TButton& b : buttons) {
    SCOPED_TRACE(b.id);
    CBitmapButton* button = m_dlg->Button(b.id);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), b.text);
    EXPECT_EQ(button->toolTip(), b.toolTip);
    EXPECT_EQ(button->cursor().shape(), Qt::PointingHandCursor);
  }
  // Neither SetUp nor this test runs the event loop itself, so the status timer is active but the
  // clock still has its initial caption.
  EXPECT_FALSE(m_dlg->ClockButton()->isEnabled());
  EXPECT_EQ(m_dlg->ClockButton()->text(), "2017.01.03 00:00:00");
}

TEST_F(MainWindowTest, SplittersKeepTheirLimits) {
  // Pane sizes can only be read and set meaningfully once the window is shown and laid out, so the
  // login comes first.
  LoginFromTray();
  ASSERT_TRUE(uitest::WaitFor([&] { return m_dlg->isVisible(); }, 30000));
  struct TLimit {
    int splitter;
    int index;       // pane whose size is limited
    int wanted;      // size asked for
    int expectedMin;
    int expectedMax;
  };
  // Each row asks for a size outside the limits and expects the splitter to correct it: 2000 for
  // the tree pane must end at 600 or less, 0 at 10 or more. The 10000 of the last two rows lies
  // far beyond the 1024 x 768 window, so in effect those rows check only the minimum.
  const TLimit limits[] = {
      {Dlg::IDC_SPLITTER_TREE_TAB, 0, 2000, 10, 600},
      {Dlg::IDC_SPLITTER_TREE_TAB, 0, 0, 10, 600},
      {Dlg::IDC_SPLITTER_STATUS_LOG, 0, 2000, 140, 650},
      {Dlg::IDC_SPLITTER_STATUS_LOG, 0, 0, 140, 650},
      {Dlg::IDC_SPLITTER_TOP_BOTTOM, 0, 0, 10, 10000},
      {Dlg::IDC_SPLITTER_TOP_BOTTOM, 1, 0, 50, 10000},
  };
  for (const TLimit& l : limits) {
    SCOPED_TRACE(l.splitter * 10 + l.index);
    QSplitter* splitter = m_dlg->Splitter(l.splitter);
    ASSERT_NE(splitter, nullptr);
    QList<int> sizes = splitter->sizes();
    const int total = sizes[0] + sizes[1];
    sizes[l.index] = l.wanted;
    // The other pane gets the rest, never a negative size. With a total of 900, asking for 2000
    // gives the pair 2000 and 0, and asking for 0 gives 0 and 900; the splitter then fits the pair
    // to its real space and limits.
    sizes[1 - l.index] = std::max(0, total - l.wanted);
    splitter->setSizes(sizes);
    const int got = splitter->sizes()[l.index];
    EXPECT_GE(got, l.expectedMin);
    EXPECT_LE(got, l.expectedMax);
  }
}

// Whether the tests' desktop has a system tray (the offscreen platform has
// none); a test flips it to make one appear.
bool g_trayExists = false;
// A plain function, so its address can be handed to SetTrayProbe. It reads the flag anew on each
// call, which lets a test make the tray appear while the dialog is already running.
bool TestTrayProbe() { return g_trayExists; }

// The main window on a desktop that has a system tray from the start.
class MainWindowTrayTest : public MainWindowTest {
 protected:
  // Flag and probe are set before the base SetUp because that runs OnInitDialog, where the dialog
  // first looks for a tray. Set afterwards, the icon could come only from a later retry, and the
  // check for a tray icon right at the start would fail.
  void SetUp() override {
    g_trayExists = true;
    Dlg::SetTrayProbe(&TestTrayProbe);
    MainWindowTest::SetUp();
  }
  // The reverse of SetUp: the dialog is destroyed while the probe is still in place. Probe and
  // flag are static and outlive the fixture, so they are put back for the tests that expect no
  // tray.
  void TearDown() override {
    MainWindowTest::TearDown();
    Dlg::SetTrayProbe(nullptr);
    g_trayExists = false;
  }
};

TEST_F(MainWindowTrayTest, LoginShowsTheWindowAndTheCloseBoxHidesItAndStopsTheTimer) {
  ASSERT_TRUE(m_dlg->IsTrayCreated());
  EXPECT_FALSE(m_dlg->IsTrayRetryActive());
  // The spy tells hiding from ending: closing must leave its count at 0, whereas a confirmed exit
  // emits finished once.
  QSignalSpy finished(m_dlg.get(), &QDialog::finished);
  LoginFromTray();
  ASSERT_TRUE(uitest::WaitFor([&] { return m_dlg->isVisible(); }, 30000));
  EXPECT_TRUE(m_dlg->IsVisibleFlag());
  EXPECT_TRUE(m_dlg->IsStatusTimerActive());

  // Enter and Escape do nothing in the main window.
  QTest::keyClick(m_dlg.get(), Qt::Key_Escape);
  QTest::keyClick(m_dlg.get(), Qt::Key_Return);
  // A key that a child widget does not use travels up to its parent, so Escape is tried from the
  // tree as well. QDialog's default handling would reject the dialog and hide it.
  QTest::keyClick(m_dlg->DeviceTree(), Qt::Key_Escape);
  uitest::Pump(50);
  EXPECT_TRUE(m_dlg->isVisible());

  m_dlg->close();
  EXPECT_FALSE(m_dlg->isVisible());
  EXPECT_FALSE(m_dlg->IsVisibleFlag());
  EXPECT_FALSE(m_dlg->IsStatusTimerActive());
  EXPECT_EQ(finished.count(), 0);  // the program keeps running

  // The next login shows it again and the tick runs again.
  LoginFromTray();
  ASSERT_TRUE(uitest::WaitFor([&] { return m_dlg->isVisible(); }, 30000));
  EXPECT_TRUE(m_dlg->IsStatusTimerActive());
  EXPECT_EQ(finished.count(), 0);
}

TEST_F(MainWindowTrayTest, ASingleClickOnTheTrayIconOpensTheLoginAsADoubleClickDoes) {
  struct TCase {
    QSystemTrayIcon::ActivationReason reason;
    bool opensLogin;
  };
  const TCase cases[] = {
      {QSystemTrayIcon::Trigger, true},
      {QSystemTrayIcon::DoubleClick, true},
      {QSystemTrayIcon::MiddleClick, false},
      {QSystemTrayIcon::Context, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reason));
    // Hides the window again after a round that opened it, so that visibility below can only come
    // from this round's click. In the first round it is hidden already.
    m_dlg->close();
    ASSERT_FALSE(m_dlg->isVisible());
    if (c.opensLogin) uitest::AnswerNextLogin("quillfernboxy", "quillfernboxy");
    emit m_dlg->TrayIcon()->activated(c.reason);
    // For the reasons that must not open a login, the wait has to run out: false after 200 ms is
    // the expected result. The others get up to 30 seconds but go on as soon as the window shows.
    EXPECT_EQ(uitest::WaitFor([&] { return m_dlg->isVisible(); }, c.opensLogin ? 30000 : 200), c.opensLogin);
    EXPECT_EQ(m_dlg->IsVisibleFlag(), c.opensLogin);
  }
}

TEST_F(MainWindowTest, TheTrayIconIsTriedUntilATrayAppears) {
  // No tray at start: the daemon runs on and keeps trying.
  EXPECT_FALSE(m_dlg->IsTrayCreated());
  EXPECT_TRUE(m_dlg->IsTrayRetryActive());
  // One retry interval plus half a second, so at least one further attempt falls due and finds no
  // tray before the checks.
  uitest::Pump(Dlg::kTrayRetryMs + 500);
  EXPECT_FALSE(m_dlg->IsTrayCreated());
  EXPECT_TRUE(m_dlg->IsTrayRetryActive());

  // The tray host starts later (autostart at log-on): the icon appears with
  // its tooltip and menu, and the trying ends.
  g_trayExists = true;
  Dlg::SetTrayProbe(&TestTrayProbe);
  ASSERT_TRUE(uitest::WaitFor([&] { return m_dlg->IsTrayCreated(); }, 30000));
  EXPECT_FALSE(m_dlg->IsTrayRetryActive());
  EXPECT_EQ(m_dlg->TrayIcon()->toolTip(), "Tavride Standalone-EcatMaster Enabled.");
  EXPECT_EQ(m_dlg->TrayIcon()->contextMenu(), m_dlg->TrayMenu());
  // The probe belongs to the class, not to this dialog, and the base TearDown does not reset it,
  // so the test does.
  Dlg::SetTrayProbe(nullptr);
  g_trayExists = false;
}

TEST_F(MainWindowTest, WithoutATrayTheCloseBoxMinimisesAndOnlyALoginRestores) {
  LoginFromTray();
  ASSERT_TRUE(uitest::WaitFor([&] { return m_dlg->isVisible(); }, 30000));
  QSignalSpy finished(m_dlg.get(), &QDialog::finished);
  m_dlg->close();
  // Hidden, the window could never be reached again: it is minimised and
  // still counts as shown, so its tick goes on.
  EXPECT_TRUE(m_dlg->isVisible());
  EXPECT_TRUE(m_dlg->isMinimized());
  EXPECT_TRUE(m_dlg->IsVisibleFlag());
  EXPECT_TRUE(m_dlg->IsStatusTimerActive());
  EXPECT_EQ(finished.count(), 0);

  // A cancelled login leaves it minimised; a login restores it.
  uitest::AnswerNextLogin("quillfernboxy", "wrong", /*cancelAfter=*/true);
  m_dlg->ShowFromTray();
  EXPECT_TRUE(m_dlg->isMinimized());
  m_prompt.Clear();
  uitest::AnswerNextLogin("quillfernboxy", "quillfernboxy");
  m_dlg->ShowFromTray();
  EXPECT_FALSE(m_dlg->isMinimized());
  EXPECT_TRUE(m_dlg->isVisible());
}

TEST_F(MainWindowTest, TheHomePageAddressIsASettingAndOnlyAWebAddressIsOpened) {
  // Read once, before the loop changes the file. Each case writes this text plus its own section,
  // so no setting from an earlier case is left over.
  const std::string settings = tavitest::ReadFile(m_daemon->SettingsPath());
  struct TCase {
    const char* line;  // nullptr: no key
    const char* url;
  };
  // The cases cover three outcomes. An http or https address with a host is taken, port and path
  // included; blanks around it are dropped; a missing or empty value, another scheme, or a scheme
  // with no host after it gives the built-in address.
  const TCase cases[] = {
      {nullptr, "https://www.tavride.example/"},
      {"HOMEPAGE_URL=https://example.org/motion", "https://example.org/motion"},
      {"HOMEPAGE_URL=http://192.0.2.7:8080/", "http://192.0.2.7:8080/"},
      {"HOMEPAGE_URL=  https://example.org/  ", "https://example.org/"},
      {"HOMEPAGE_URL=", "https://www.tavride.example/"},
      {"HOMEPAGE_URL=file:///etc/passwd", "https://www.tavride.example/"},
      {"HOMEPAGE_URL=javascript:alert(1)", "https://www.tavride.example/"},
      {"HOMEPAGE_URL=https://", "https://www.tavride.example/"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.line == nullptr ? "none" : c.line);
    std::string text = settings;
    if (c.line != nullptr) text += std::string("\n[USER INTERFACE]\n") + c.line + "\n";
    ASSERT_TRUE(tavitest::WriteFile(m_daemon->SettingsPath(), text));
    // Called on the class and right after the write, so the setting has to be read from the file
    // at the time of the call, not remembered from the dialog's start.
    EXPECT_EQ(Dlg::HomePageUrl().toStdString(), c.url);
  }
}

TEST_F(MainWindowTest, FailedOrCancelledLoginLeavesTheWindowHidden) {
  // A wrong password is refused; Escape then cancels the dialog.
  uitest::AnswerNextLogin("quillfernboxy", "wrong", /*cancelAfter=*/true);
  // Returns only when the login has been closed, so the checks can follow without waiting.
  m_dlg->OnTrayDaemon();
  EXPECT_FALSE(m_dlg->isVisible());
  EXPECT_FALSE(m_dlg->IsVisibleFlag());
  // A refused login is not the close box: the window was hidden before and stays so, but the tick
  // must go on.
  EXPECT_TRUE(m_dlg->IsStatusTimerActive());
  ASSERT_EQ(m_prompt.Boxes().size(), 1u);
  EXPECT_EQ(m_prompt.Boxes()[0].text.toStdString(), CLoginDlg::kWrongPasswordText);
  // The window stays reachable: a correct login shows it.
  LoginFromTray();
  EXPECT_TRUE(uitest::WaitFor([&] { return m_dlg->isVisible(); }, 30000));
}

TEST_F(MainWindowTest, ASecondTrayRequestWhileTheLoginIsOpenOpensNoSecondDialog) {
  CLoginDlg* first = nullptr;
  int mostLogins = 0;
  // A timer is not re-entered while its own handler runs, so a second dialog
  // opened from the handler below is watched (and closed) by another one.
  QTimer rescue;
  QObject::connect(&rescue, &QTimer::timeout, [&]() {
    // Counting the login dialogs among the window's children catches a second one even if it
    // closes again before the test ends.
    mostLogins = std::max(mostLogins, static_cast<int>(m_dlg->findChildren<CLoginDlg*>().size()));
    auto* login = qobject_cast<CLoginDlg*>(QApplication::activeModalWidget());
    // A wrongly opened second login would run its own modal loop inside the poll handler and block
    // the test. Rejecting it lets that handler go on, so the fault shows as a count of 2 and not
    // as a hang.
    if (login != nullptr && first != nullptr && login != first) login->reject();
  });
  rescue.start(20);
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&]() {
    auto* login = qobject_cast<CLoginDlg*>(QApplication::activeModalWidget());
    // Lets the body run once, and only when the login is on screen and can take keys.
    if (first != nullptr || login == nullptr || !login->isVisible()) return;
    // Set before the requests below, because the rescue timer compares against it to tell a second
    // dialog from this one.
    first = login;
    // A second double click on the tray icon, and the update button, while
    // the login is open.
    m_dlg->OnTrayDaemon();
    m_dlg->OnIdPwUpdate();
    mostLogins = std::max(mostLogins, static_cast<int>(m_dlg->findChildren<CLoginDlg*>().size()));
    EXPECT_FALSE(m_dlg->isVisible());
    QTest::keyClicks(login->IdEdit(), "quillfernboxy");
    QTest::keyClicks(login->PasswordEdit(), "quillfernboxy");
    QTest::mouseClick(login->LoginButton(), Qt::LeftButton);
  });
  poll.start(20);
  // Blocks in the login's modal event loop, in which both timers fire. It returns once the poll
  // handler has typed the pair and pressed the login button.
  m_dlg->OnTrayDaemon();
  poll.stop();
  rescue.stop();
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(mostLogins, 1);
  EXPECT_TRUE(m_dlg->isVisible());
  EXPECT_TRUE(m_dlg->IsVisibleFlag());
  EXPECT_TRUE(m_prompt.Boxes().empty());
  // With the dialog gone, the next request opens one again.
  m_dlg->close();
  LoginFromTray();
  EXPECT_TRUE(uitest::WaitFor([&] { return m_dlg->isVisible(); }, 30000));
}

TEST_F(MainWindowTest, ModeSwitchesFollowTheModeBoxAndTheTrayItems) {
  enum EAction { TRAY_REAL, TRAY_SIMULATION, CLICK_MODE_BOX };
  struct TStep {
    EAction action;
    int expectedMode;
    const char* expectedCaption;
  };
  // The tray items set a mode while the mode box toggles it, so the order of steps matters.
  // Choosing Real Mode twice stays in RUNTIME; the two clicks go from SIMULATION to RUNTIME and
  // back; the last step asks for the mode already in force.
  const TStep steps[] = {
      {TRAY_REAL, RUN_MODE_RUNTIME, "RUNTIME"},
      {TRAY_REAL, RUN_MODE_RUNTIME, "RUNTIME"},
      {TRAY_SIMULATION, RUN_MODE_SIMULATION, "SIMULATION"},
      {CLICK_MODE_BOX, RUN_MODE_RUNTIME, "RUNTIME"},
      {CLICK_MODE_BOX, RUN_MODE_SIMULATION, "SIMULATION"},
      {TRAY_SIMULATION, RUN_MODE_SIMULATION, "SIMULATION"},
  };
  // Started in SIMULATION (the settings file says so).
  EXPECT_EQ(theApp.GetRunMode(), RUN_MODE_SIMULATION);
  EXPECT_EQ(m_dlg->ModeBox()->text(), "SIMULATION");
  EXPECT_FALSE(m_dlg->ModeBox()->isChecked());
  LoginFromTray();
  ASSERT_TRUE(uitest::WaitFor([&] { return m_dlg->isVisible(); }, 30000));
  for (const TStep& s : steps) {
    SCOPED_TRACE(s.expectedCaption);
    switch (s.action) {
      case TRAY_REAL: m_dlg->TrayAction(Dlg::ID_TRAY_REAL_MODE)->trigger(); break;
      case TRAY_SIMULATION: m_dlg->TrayAction(Dlg::ID_TRAY_SIMULATION_MODE)->trigger(); break;
      case CLICK_MODE_BOX: QTest::mouseClick(m_dlg->ModeBox(), Qt::LeftButton); break;
    }
    EXPECT_EQ(theApp.GetRunMode(), s.expectedMode);
    EXPECT_EQ(m_dlg->ModeBox()->text(), s.expectedCaption);
    // The box counts as checked in RUNTIME and unchecked in SIMULATION, so state and caption must
    // change together.
    EXPECT_EQ(m_dlg->ModeBox()->isChecked(), s.expectedMode == RUN_MODE_RUNTIME);
    // Only the cycle timer follows the mode.
    EXPECT_EQ(theApp.IsCycleTimerRunning(), s.expectedMode == RUN_MODE_SIMULATION);
    // The next opening of the tray menu shows the mode's check mark.
    m_dlg->TrayMenu()->popup(QPoint(10, 10));
    // popup() returns at once, unlike exec(), so the test can go on and read the check marks while
    // the menu is open.
    uitest::Pump(20);
    EXPECT_EQ(m_dlg->TrayAction(Dlg::ID_TRAY_REAL_MODE)->isChecked(), s.expectedMode == RUN_MODE_RUNTIME);
    EXPECT_EQ(m_dlg->TrayAction(Dlg::ID_TRAY_SIMULATION_MODE)->isChecked(),
              s.expectedMode == RUN_MODE_SIMULATION);
    // Closed again so that the next step's popup() is a new opening, which is when the check marks
    // are brought up to date.
    m_dlg->TrayMenu()->hide();
  }
}

TEST_F(MainWindowTest, TrayMenuHoldsAllItsCommands) {
  struct TItem {
    int id;
    const char* text;
  };
  // Actions are looked up by ID, so this fixes the captions but not the order of the menu.
  const TItem items[] = {
      {Dlg::ID_TRAY_DAEMON, "Daemon"}, {Dlg::ID_TRAY_RESET, "Reset"},
      {Dlg::ID_TRAY_REAL_MODE, "Real Mode"}, {Dlg::ID_TRAY_SIMULATION_MODE, "Simulation Mode"},
      {Dlg::ID_TRAY_AUTORUN, "Run on Windows Startup"}, {Dlg::ID_TRAY_CONFIGURATOR, "Configurator"},
      {Dlg::ID_TRAY_IDE, "Tavi-IDE"}, {Dlg::ID_TRAY_IO_DESK, "VAR Azedira"},
      {Dlg::ID_TRAY_WAVESCOPE, "WaveScope"}, {Dlg::ID_TRAY_FIRMWARE_UPDATER, "Firmware Updater"},
      {Dlg::ID_TRAY_TAVILOGGER, "TaviLogger"}, {Dlg::ID_TRAY_DEBUGVIEW, "DebugView"},
      {Dlg::ID_TRAY_EXIT, "Exit"},
  };
  for (const TItem& item : items) {
    SCOPED_TRACE(item.text);
    QAction* action = m_dlg->TrayAction(item.id);
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->text(), item.text);
  }
  // The viewers have no action: triggering them shows nothing and changes nothing.
  m_dlg->TrayAction(Dlg::ID_TRAY_TAVILOGGER)->trigger();
  m_dlg->TrayAction(Dlg::ID_TRAY_DEBUGVIEW)->trigger();
  m_dlg->TrayAction(Dlg::ID_TRAY_IDE)->trigger();
  EXPECT_TRUE(m_prompt.Boxes().empty());
  EXPECT_FALSE(m_dlg->isVisible());
}

TEST_F(MainWindowTest, ExitNeedsConfirmationFromTheButtonAndTheTray) {
  struct TCase {
    const char* name;
    bool fromTray;
    int answer;
    bool ends;
  };
  // Only Yes ends the dialog, from either place. The status timer differs: after "button, Yes" it
  // is still active, and only "tray, Yes" stops it.
  const TCase cases[] = {
      {"button, No", false, MSG_IDNO, false},
      {"tray, No", true, MSG_IDNO, false},
      {"button, Yes", false, MSG_IDYES, true},
      {"tray, Yes", true, MSG_IDYES, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A confirmed exit ends the dialog, so each case gets its own. The old one is reset first
    // because plain assignment would build the new dialog while the old one still existed.
    m_dlg.reset();
    m_dlg = std::make_unique<Dlg>();
    m_dlg->OnInitDialog();
    QSignalSpy finished(m_dlg.get(), &QDialog::finished);
    m_prompt.Clear();
    m_prompt.QueueAnswer(c.answer);
    if (c.fromTray) {
      m_dlg->TrayAction(Dlg::ID_TRAY_EXIT)->trigger();
    } else {
      QTest::mouseClick(m_dlg->Button(Dlg::IDC_EXIT), Qt::LeftButton);
    }
    ASSERT_EQ(m_prompt.Boxes().size(), 1u);
    EXPECT_EQ(m_prompt.Boxes()[0].text,
              "Standalone EtherCAT Master Daemon will be terminated.\nAre you sure?");
    EXPECT_EQ(m_prompt.Boxes()[0].buttons, EMsgButtons::YesNo);
    EXPECT_EQ(finished.count(), c.ends ? 1 : 0);
    if (c.ends) {
      // The first index picks the emission, the second its argument, which is the dialog's result
      // code.
      EXPECT_EQ(finished.at(0).at(0).toInt(), QDialog::Accepted);
    }
    // The tray's Exit stops the tick only once confirmed.
    EXPECT_EQ(m_dlg->IsStatusTimerActive(), !(c.ends && c.fromTray));
    if (c.ends) {
      EXPECT_EQ(m_dlg->DeviceTree()->topLevelItemCount(), 0);
    }
  }
}

TEST_F(MainWindowTest, AutostartEntryIsWrittenOnYesAndRemovedOnNo) {
  const std::string entry = plat::AutostartEntryPath(Dlg::kAutorunValueName);
  ASSERT_FALSE(entry.empty());
  // rfind with position 0 matches only at the start, so this is a prefix test. It stops the test
  // before anything is written if the entry would lie outside the temporary configuration folder.
  ASSERT_EQ(entry.rfind(m_daemon->Env().ConfigDir(), 0), 0u) << entry;
  struct TStep {
    int answer;
    bool present;
  };
  // Both answers are also given when there is nothing to change: No without an entry must not
  // create one or report an error, and a second Yes must leave a valid entry. The last No removes
  // it.
  const TStep steps[] = {{MSG_IDNO, false}, {MSG_IDYES, true}, {MSG_IDYES, true}, {MSG_IDNO, false}};
  for (const TStep& s : steps) {
    SCOPED_TRACE(s.answer);
    m_prompt.Clear();
    m_prompt.QueueAnswer(s.answer);
    m_dlg->TrayAction(Dlg::ID_TRAY_AUTORUN)->trigger();
    ASSERT_EQ(m_prompt.Boxes().size(), 1u);  // the question and nothing else
    EXPECT_EQ(m_prompt.Boxes()[0].text, "Enable TaviBoxEcatDaemon to run on Windows startup? ");
    EXPECT_EQ(m_prompt.Boxes()[0].caption, "Question");
    EXPECT_EQ(std::filesystem::exists(entry), s.present);
    if (s.present) {
      const std::string text = tavitest::ReadFile(entry);
      EXPECT_NE(text.find("[Desktop Entry]"), std::string::npos);
      EXPECT_NE(text.find(plat::ModuleDir() + "/TaviBoxEcatDaemon"), std::string::npos) << text;
      // It tells how to reach the window without a tray.
      EXPECT_NE(text.find(std::string("\nComment=") + Dlg::kAutostartComment + "\n"), std::string::npos) << text;
    }
  }
}

TEST_F(MainWindowTest, CompanionToolsStartFromTheCurrentFolder) {
  struct TTool {
    int cmd;
    const char* relativePath;
  };
  const TTool tools[] = {
      {Dlg::ID_TRAY_CONFIGURATOR, "EcatConfig/TaviECatConfig_x86_20180907.exe"},
      {Dlg::ID_TRAY_IO_DESK, "IO Desk/IO_Desk_32.exe"},
      {Dlg::ID_TRAY_WAVESCOPE, "WaveScope/TWaveScope_NET0.exe"},
      {Dlg::ID_TRAY_FIRMWARE_UPDATER, "TEcatFirmWriter.exe"},
  };
  tavitest::TempDir dir;
  // The current folder belongs to the whole process, so it is saved here and put back at the end,
  // before the temporary folder is removed.
  const std::filesystem::path oldCwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  // Missing tools are started silently: nothing is shown.
  for (const TTool& tool : tools) m_dlg->TrayAction(tool.cmd)->trigger();
  EXPECT_TRUE(m_prompt.Boxes().empty());

  for (const TTool& tool : tools) {
    SCOPED_TRACE(tool.relativePath);
    const std::filesystem::path program = std::filesystem::path(dir.Path()) / tool.relativePath;
    std::filesystem::create_directories(program.parent_path());
    // Named after the command ID, so a file left by one tool cannot pass for the start of another.
    const std::string marker = dir.File(std::to_string(tool.cmd) + ".ran");
    // Each tool is replaced by a shell script that writes the path it was started with into its
    // marker. The .exe ending does not matter, since the #! line decides how the file is run.
    ASSERT_TRUE(tavitest::WriteFile(program.string(), "#!/bin/sh\necho \"$0\" > '" + marker + "'\n"));
    chmod(program.c_str(), 0755);
    m_dlg->TrayAction(tool.cmd)->trigger();
    // The tool runs as a separate process, so its result has to be waited for. The test waits for
    // content, not for the file, because the shell creates the marker before echo writes to it.
    ASSERT_TRUE(uitest::WaitFor([&] { return !tavitest::ReadFile(marker).empty(); }, 20000));
    // The recorded path must contain the whole relative path. For "IO Desk/IO_Desk_32.exe" this
    // also shows that the blank in the folder name did not split it.
    EXPECT_NE(tavitest::ReadFile(marker).find(tool.relativePath), std::string::npos);
  }
  std::filesystem::current_path(oldCwd);
}

TEST_F(MainWindowTest, ScanResetAndClearWorkOnTheirLists) {
  m_dlg->LogList()->addItem("one");
  m_dlg->LogList()->addItem("two");
  QTest::mouseClick(m_dlg->findChild<QPushButton*>("IDC_CLEAR_LOG"), Qt::LeftButton);
  EXPECT_EQ(m_dlg->LogList()->count(), 0);
  // Scan and the tray's Reset rebuild the tree and the 14 status rows.
  EXPECT_EQ(m_dlg->StatusList()->rowCount(), 0);
  QTest::mouseClick(m_dlg->Button(Dlg::IDC_SCAN_DEVICES), Qt::LeftButton);
  EXPECT_EQ(m_dlg->StatusList()->rowCount(), Dlg::kStatusRowCount);
  // Emptied so that the rows counted next can only come from Reset and not from the scan before
  // it.
  m_dlg->StatusList()->setRowCount(0);
  m_dlg->TrayAction(Dlg::ID_TRAY_RESET)->trigger();
  EXPECT_EQ(m_dlg->StatusList()->rowCount(), Dlg::kStatusRowCount);
}

}  // namespace
