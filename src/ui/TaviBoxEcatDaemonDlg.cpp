/*
 * Builds the daemon's main window and tray icon and turns button, menu and close events into
 * actions on the run mode, the device tree and the login. The constructor creates the controls,
 * the tray menu and the log sink; OnInitDialog must follow to style them, create the tab pages and
 * start the status timer. The mode button's checked state is the one source for the run mode:
 * button and tray both go through ApplyRunMode. Showing the window from the tray passes a login
 * first, and closing it merely hides or minimises it. The program ends through EndDialog, reached
 * after a confirmed exit.
 */
#include "ui/TaviBoxEcatDaemonDlg.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QListWidget>
#include <QMenu>
#include <QSplitter>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTableWidget>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

#include "common/Ini.h"
#include "common/LibCfg.h"
#include "platform/process.h"
#include "ui/DaemonLink.h"
#include "ui/LogListBox.h"
#include "ui/LogConfigDlg.h"
#include "ui/LoginDlg.h"
#include "ui/NetworkConfigDlg.h"
#include "ui/SlaveInfoDlg.h"
#include "ui/UiArt.h"
#include "ui/UiBitmapButton.h"
#include "ui/UiColor.h"
#include "ui/UiLogList.h"
#include "ui/UiPrompt.h"
#include "ui/UtilitiesDlg.h"

namespace {

constexpr const char* kWindowCaption = "Tavride Standalone EtherCAT Master Daemon";
// The pane sizes below are chosen to fit this width: 1024 less the two 10-pixel margins and the
// 4-pixel handle leaves 1000 for the tree (276) and the tabs (718).
constexpr QSize kWindowSize(1024, 768);
constexpr QSize kButtonSize(110, 54);
constexpr QSize kLinkSize(44, 42);
constexpr QSize kClockSize(190, 30);
constexpr int kSplitterWidth = 4;
// Initial sizes of the panes (the template's places, two pixels per unit).
constexpr int kTreeWidth = 276;
constexpr int kTabWidth = 718;
constexpr int kTopHeight = 440;
constexpr int kBottomHeight = 186;
constexpr int kStatusWidth = 352;
constexpr int kLogWidth = 636;
// Limits of the splitters, measured from the tree's left and top edges and the
// status list's left and bottom edges.
constexpr int kTreeMinWidth = 10;
constexpr int kTreeMaxWidth = 600;
constexpr int kTopMinHeight = 10;
constexpr int kBottomMinHeight = 50;
constexpr int kStatusMinWidth = 140;
constexpr int kStatusMaxWidth = 650;

constexpr const char* kTrayToolTipInitial = "Disconnected";
constexpr const char* kTrayToolTipEnabled = "Tavride Standalone-EcatMaster Enabled.";
// Shared by the EXIT button and the tray's Exit command.
constexpr const char* kExitQuestion =
    "Standalone EtherCAT Master Daemon will be terminated.\nAre you sure?";
constexpr const char* kAutorunQuestion = "Enable TaviBoxEcatDaemon to run on Windows startup? ";

bool SystemTrayAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }
// CreateTrayIcon asks through this pointer, so SetTrayProbe can replace the answer. It is one
// pointer for the whole process, not one per window.
CTaviBoxEcatDaemonDlg::TrayProbe g_trayProbe = &SystemTrayAvailable;

}  // namespace

CTaviBoxEcatDaemonDlg::CTaviBoxEcatDaemonDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QString::fromUtf8(kWindowCaption));
  setWindowIcon(uiart::AppIcon());
  // Only the interval is set here; OnInitDialog starts the timer once everything that OnTimer
  // touches exists.
  m_statusTimer.setInterval(kStatusTimerPeriodMs);
  connect(&m_statusTimer, &QTimer::timeout, this, [this]() { OnTimer(kStatusTimerId); });
  // A tray host may start after the daemon (autostart at log-on), or a
  // desktop may gain one later: the icon is tried until it exists.
  m_trayRetryTimer.setInterval(kTrayRetryMs);
  connect(&m_trayRetryTimer, &QTimer::timeout, this, [this]() { OnTrayRetry(); });
  BuildControls();
  BuildTrayMenu();
  // Needs the list widget that BuildControls has just made.
  m_pLogSink = std::make_unique<CUiLogList>(m_pLogList);
  m_pUtilities = std::make_unique<CUtilitiesDlg>(this);
}

CTaviBoxEcatDaemonDlg::~CTaviBoxEcatDaemonDlg() {
  // No line may be posted to the list once its window goes.
  m_pLogSink->Detach();
  m_statusTimer.stop();
  m_trayRetryTimer.stop();
  if (m_pTray != nullptr) m_pTray->hide();
  // The tree widget is a child of this window and is destroyed after the data members. Its items
  // point to records in those members, so they are removed while both still exist.
  DeleteAllRoots();
  // The menu was made without a parent and the tray icon does not own its context menu, so it has
  // to be deleted by hand.
  delete m_pTrayMenu;
}

ILogList* CTaviBoxEcatDaemonDlg::LogSink() const { return m_pLogSink.get(); }
QListWidget* CTaviBoxEcatDaemonDlg::LogList() const { return m_pLogList; }

void CTaviBoxEcatDaemonDlg::BuildControls() {
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(10, 10, 10, 6);
  root->setSpacing(6);

  auto* top = new QHBoxLayout;
  m_pModeBox = new CBitmapButton(QStringLiteral("SIMULATION"), this);
  // Checked means runtime and unchecked means simulation; ApplyRunMode reads it that way.
  m_pModeBox->setCheckable(true);
  m_pScan = new CBitmapButton(QStringLiteral(" Scan Devices"), this);
  m_pLogConfig = new CBitmapButton(QStringLiteral("Log Config."), this);
  m_pIdPw = new CBitmapButton(QStringLiteral("ID/PW Update"), this);
  m_pExit = new CBitmapButton(QStringLiteral(" EXIT"), this);
  top->addWidget(m_pModeBox);
  top->addWidget(m_pScan);
  top->addStretch(1);
  top->addWidget(m_pLogConfig);
  top->addWidget(m_pIdPw);
  top->addWidget(m_pExit);
  root->addLayout(top);

  m_pTree = new CVersatileTreeCtrl(this);
  m_pTabs = new QTabWidget(this);
  m_pStatusList = new CColorListCtrl(this);
  m_pLogList = new CLogListBox(this);

  auto* logPanel = new QWidget(this);
  auto* logLayout = new QVBoxLayout(logPanel);
  logLayout->setContentsMargins(0, 0, 0, 0);
  logLayout->setSpacing(4);
  logLayout->addWidget(m_pLogList, 1);
  auto* logButtons = new QHBoxLayout;
  auto* clear = new QPushButton(QStringLiteral("Clear List"), logPanel);
  clear->setObjectName(QStringLiteral("IDC_CLEAR_LOG"));
  // Push buttons in a QDialog are auto-default and can be triggered by Enter; this one must not
  // clear the log that way.
  clear->setAutoDefault(false);
  m_pAutoScroll = new QCheckBox(QStringLiteral("Auto Scroll"), logPanel);
  m_pFileSave = new QCheckBox(QStringLiteral("File Save"), logPanel);
  m_pFileSave->hide();
  logButtons->addStretch(1);
  logButtons->addWidget(m_pFileSave);
  logButtons->addWidget(clear);
  logButtons->addWidget(m_pAutoScroll);
  logLayout->addLayout(logButtons);

  m_pSplitTreeTab = new QSplitter(Qt::Horizontal, this);
  m_pSplitTreeTab->addWidget(m_pTree);
  m_pSplitTreeTab->addWidget(m_pTabs);
  m_pSplitStatusLog = new QSplitter(Qt::Horizontal, this);
  m_pSplitStatusLog->addWidget(m_pStatusList);
  m_pSplitStatusLog->addWidget(logPanel);
  // The two horizontal splitters become the panes of this vertical one, so the upper and lower
  // rows divide their widths independently.
  m_pSplitTopBottom = new QSplitter(Qt::Vertical, this);
  m_pSplitTopBottom->addWidget(m_pSplitTreeTab);
  m_pSplitTopBottom->addWidget(m_pSplitStatusLog);
  // The stretch factor gives the splitters all surplus height; the button rows keep their own.
  root->addWidget(m_pSplitTopBottom, 1);

  auto* bottom = new QHBoxLayout;
  m_pLink = new CBitmapButton(QString(), this);
  m_pClock = new CBitmapButton(QStringLiteral("2017.01.03 00:00:00"), this);
  // The clock is a button in looks only. Disabled, it takes no clicks, and its text is replaced at
  // each status tick.
  m_pClock->setEnabled(false);
  m_pClock->setFixedSize(kClockSize);
  bottom->addWidget(m_pLink);
  bottom->addStretch(1);
  bottom->addWidget(m_pClock);
  root->addLayout(bottom);

  // clicked is emitted for a user's click but not for setChecked, so code that sets the box itself
  // has to call ApplyRunMode afterwards.
  connect(m_pModeBox, &QPushButton::clicked, this, [this]() { ApplyRunMode(); });
  connect(m_pScan, &QPushButton::clicked, this, [this]() { OnScanDevices(); });
  connect(m_pLogConfig, &QPushButton::clicked, this, [this]() { OnLogConfig(); });
  connect(m_pIdPw, &QPushButton::clicked, this, [this]() { OnIdPwUpdate(); });
  connect(m_pExit, &QPushButton::clicked, this, [this]() { ConfirmExit(); });
  connect(clear, &QPushButton::clicked, this, [this]() { OnClearLog(); });
  connect(m_pLink, &QPushButton::clicked, this, [this]() { OpenHomePage(); });
}

// Stores the action under its command number, which is how UpdateTrayMenuChecks finds the two mode
// entries later. A number used twice would leave only the later action in the map.
QAction* CTaviBoxEcatDaemonDlg::AddTrayAction(QMenu* menu, int nCmdId, const char* text) {
  QAction* action = menu->addAction(QString::fromUtf8(text));
  action->setData(nCmdId);
  m_trayActions.insert(nCmdId, action);
  return action;
}

void CTaviBoxEcatDaemonDlg::BuildTrayMenu() {
  m_pTrayMenu = new QMenu(QStringLiteral("TRAY"));
  // Connects an action to a member function without arguments, dropping the checked flag that
  // triggered passes along.
  auto on = [this](QAction* action, void (CTaviBoxEcatDaemonDlg::*handler)()) {
    connect(action, &QAction::triggered, this, [this, handler]() { (this->*handler)(); });
  };
  on(AddTrayAction(m_pTrayMenu, ID_TRAY_DAEMON, "Daemon"), &CTaviBoxEcatDaemonDlg::ShowFromTray);
  QMenu* control = m_pTrayMenu->addMenu(QStringLiteral("Control"));
  on(AddTrayAction(control, ID_TRAY_RESET, "Reset"), &CTaviBoxEcatDaemonDlg::OnTrayReset);
  QAction* real = AddTrayAction(control, ID_TRAY_REAL_MODE, "Real Mode");
  QAction* simulation = AddTrayAction(control, ID_TRAY_SIMULATION_MODE, "Simulation Mode");
  // The two entries are not in an exclusive group, so clicking one does not uncheck the other. The
  // handler at the end of this method sets both afresh whenever the menu opens.
  real->setCheckable(true);
  simulation->setCheckable(true);
  on(real, &CTaviBoxEcatDaemonDlg::OnTrayRealMode);
  on(simulation, &CTaviBoxEcatDaemonDlg::OnTraySimulationMode);
  on(AddTrayAction(control, ID_TRAY_AUTORUN, "Run on Windows Startup"),
     &CTaviBoxEcatDaemonDlg::RegisterAutorun);
  QMenu* tools = m_pTrayMenu->addMenu(QStringLiteral("Utilies"));
  on(AddTrayAction(tools, ID_TRAY_CONFIGURATOR, "Configurator"),
     &CTaviBoxEcatDaemonDlg::RunConfigurator);
  on(AddTrayAction(tools, ID_TRAY_IDE, "Tavi-IDE"), &CTaviBoxEcatDaemonDlg::OnTrayIde);
  on(AddTrayAction(tools, ID_TRAY_IO_DESK, "VAR Azedira"), &CTaviBoxEcatDaemonDlg::RunIoDesk);
  on(AddTrayAction(tools, ID_TRAY_WAVESCOPE, "WaveScope"), &CTaviBoxEcatDaemonDlg::RunWaveScope);
  on(AddTrayAction(tools, ID_TRAY_FIRMWARE_UPDATER, "Firmware Updater"),
     &CTaviBoxEcatDaemonDlg::RunFirmwareUpdater);
  QMenu* viewers = tools->addMenu(QStringLiteral("Log Viwer"));
  AddTrayAction(viewers, ID_TRAY_TAVILOGGER, "TaviLogger");
  AddTrayAction(viewers, ID_TRAY_DEBUGVIEW, "DebugView");
  m_pTrayMenu->addSeparator();
  on(AddTrayAction(m_pTrayMenu, ID_TRAY_EXIT, "Exit"), &CTaviBoxEcatDaemonDlg::OnTrayExit);
  connect(m_pTrayMenu, &QMenu::aboutToShow, this, [this]() { UpdateTrayMenuChecks(); });
}

bool CTaviBoxEcatDaemonDlg::OnInitDialog() {
  setWindowIcon(uiart::AppIcon());
  plat::TimerCaps caps{};
  if (plat::TimeGetDevCaps(&caps) == 0) {
    // Raises the smallest supported period to at least 1 and keeps it within the largest. A range
    // of 0 to 1000 gives 1. The value is stored because TimeEndPeriod must be given the same
    // number as TimeBeginPeriod.
    m_nTimerPeriod = std::min(std::max(caps.periodMin, 1u), caps.periodMax);
    plat::TimeBeginPeriod(m_nTimerPeriod);
  }
  resize(kWindowSize);
  InitButtons();
  // The window starts hidden; OnTrayDaemon looks at this flag to decide whether it has to be
  // shown.
  m_isVisible = 0;
  hide();
  InitSplitters();
  // A missing tray is no error: the retry timer goes on trying.
  if (!CreateTrayIcon()) m_trayRetryTimer.start();
  InitStatusList();
  InitTabPages();
  // setChecked does not emit clicked, so ApplyRunMode is called by hand to set the caption. It
  // also writes the mode back, which turns any mode other than runtime into simulation.
  m_pModeBox->setChecked(uilink::GetRunMode() == uilink::kRunModeRuntime);
  ApplyRunMode();
  // The window counts as shown from here on, although nobody sees it.
  StartStatusTimer();
  return true;
}

void CTaviBoxEcatDaemonDlg::InitButtons() {
  QPalette pal = palette();
  pal.setColor(QPalette::Window, ColorFromRef(uicolor::kDialogBackground));
  setPalette(pal);
  setAutoFillBackground(true);
  // One bitmap of the common size serves all the buttons in the table; the link has its own.
  const QPixmap bitmap = uiart::ButtonBitmap(kButtonSize);
  struct TButtonSetup {
    CBitmapButton* button;
    const char* toolTip;
  };
  const TButtonSetup setups[] = {
      {m_pModeBox, "Set Operation Mode"}, {m_pScan, "Scan Devices"},
      {m_pLogConfig, "Log Configuration"}, {m_pIdPw, "ID/PASSWORD Update"},
      {m_pExit, "Exit Daemon"},
  };
  for (const TButtonSetup& setup : setups) {
    setup.button->SetBitmap(bitmap);
    setup.button->SetTextColors(uicolor::kButtonText, uicolor::kButtonHoverText);
    setup.button->setToolTip(QString::fromUtf8(setup.toolTip));
  }
  m_pLink->SetBitmap(uiart::LinkBitmap(kLinkSize));
  m_pLink->SetTextColors(uicolor::kButtonText, uicolor::kLinkHoverText);
  m_pLink->setToolTip(QStringLiteral("Link to Tavride Homepage"));
  // Both colours are the same, so the clock does not react to the mouse.
  m_pClock->SetTextColors(uicolor::kClockText, uicolor::kClockText);
  // Without this the clock, being disabled, would take the disabled text colour.
  m_pClock->SetKeepColorWhenDisabled(true);
  m_pClock->setCursor(Qt::ArrowCursor);
}

void CTaviBoxEcatDaemonDlg::InitSplitters() {
  const QString handle = QStringLiteral("QSplitter::handle { background-color: %1; }")
                             .arg(ColorFromRef(uicolor::kSplitter).name());
  for (QSplitter* splitter : {m_pSplitTreeTab, m_pSplitTopBottom, m_pSplitStatusLog}) {
    splitter->setHandleWidth(kSplitterWidth);
    // A collapsible pane can be dragged to nothing despite its minimum size. Turning that off
    // makes the limits below hold.
    splitter->setChildrenCollapsible(false);
    splitter->setStyleSheet(handle);
  }
  m_pTree->setMinimumWidth(kTreeMinWidth);
  m_pTree->setMaximumWidth(kTreeMaxWidth);
  m_pSplitTreeTab->setMinimumHeight(kTopMinHeight);
  m_pSplitStatusLog->setMinimumHeight(kBottomMinHeight);
  m_pStatusList->setMinimumWidth(kStatusMinWidth);
  m_pStatusList->setMaximumWidth(kStatusMaxWidth);
  // Set after the limits. QSplitter treats the numbers as proportions when they do not add up to
  // the room available and shares out the difference.
  m_pSplitTreeTab->setSizes({kTreeWidth, kTabWidth});
  m_pSplitTopBottom->setSizes({kTopHeight, kBottomHeight});
  m_pSplitStatusLog->setSizes({kStatusWidth, kLogWidth});
}

QWidget* CTaviBoxEcatDaemonDlg::SlavePage() const { return m_pSlavePage; }
QWidget* CTaviBoxEcatDaemonDlg::NetworkPage() const { return m_pNetworkPage; }

void CTaviBoxEcatDaemonDlg::InitTabPages() {
  // A second call would add the pages again, so it returns once tabs exist.
  if (m_pTabs->count() > 0) return;
  // Made without a parent; addTab hands the pages to the tab widget, which then owns them.
  m_pSlavePage = new SlaveInfoDlg;
  m_pNetworkPage = new CNetworkConfigDlg;
  m_pTabs->addTab(m_pSlavePage, QStringLiteral("Slaves Info."));
  m_pTabs->addTab(m_pNetworkPage, QStringLiteral("Network Config."));
  // The currentChanged handler is connected only at the end, so selecting the first tab here does
  // not yet run OnTabSelChange.
  m_pTabs->setCurrentIndex(TAB_SLAVES);
  m_nCurrentTab = TAB_SLAVES;
  m_pSlavePage->OnInitDialog();
  m_pNetworkPage->OnInitDialog();
  // The page of the selected tab counts as shown from here on, even while the
  // window itself is invisible: its timer runs.
  ShowTabPage(TAB_SLAVES, true);
  m_pSlavePage->RefreshSlaveRows();
  ShowTabPage(TAB_NETWORK, false);
  // The signal carries just the new index, so the old one is taken from m_nCurrentTab, which
  // OnTabSelChange updates after both pages have been told.
  connect(m_pTabs, &QTabWidget::currentChanged, this,
          [this](int nNew) { OnTabSelChange(m_nCurrentTab, nNew); });
}

// An index that is neither tab, such as the -1 Qt reports for an empty tab widget, does nothing.
void CTaviBoxEcatDaemonDlg::ShowTabPage(int nTab, bool bShow) {
  if (nTab == TAB_SLAVES && m_pSlavePage != nullptr) m_pSlavePage->OnShowWindow(bShow);
  if (nTab == TAB_NETWORK && m_pNetworkPage != nullptr) m_pNetworkPage->OnShowWindow(bShow);
}

void CTaviBoxEcatDaemonDlg::OnTabSelChange(int nOld, int nNew) {
  ShowTabPage(nOld, false);
  ShowTabPage(nNew, true);
  m_nCurrentTab = nNew;
}

void CTaviBoxEcatDaemonDlg::SetTrayProbe(TrayProbe probe) {
  // A null probe restores the real system query.
  g_trayProbe = probe != nullptr ? probe : &SystemTrayAvailable;
}

bool CTaviBoxEcatDaemonDlg::CreateTrayIcon() {
  // Without a tray (no desktop, a desktop without one, or the offscreen
  // platform) the daemon runs on without the icon; a second start of the
  // program, or --show, reaches the window instead.
  if (m_pTray != nullptr) return true;
  if (!g_trayProbe()) return false;
  m_pTray = new QSystemTrayIcon(this);
  m_pTray->setToolTip(QString::fromUtf8(kTrayToolTipInitial));
  m_pTray->setContextMenu(m_pTrayMenu);
  connect(m_pTray, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) { OnTrayActivated(reason); });
  // The icon is set before show, since a tray icon without an image does not appear.
  m_pTray->setIcon(uiart::AppIcon());
  m_pTray->setToolTip(QString::fromUtf8(kTrayToolTipEnabled));
  m_pTray->show();
  return true;
}

void CTaviBoxEcatDaemonDlg::OnTrayRetry() {
  if (CreateTrayIcon()) m_trayRetryTimer.stop();
}

void CTaviBoxEcatDaemonDlg::OnTrayActivated(int nReason) {
  // A single click counts as a double click does: some trays deliver a
  // double click as two single clicks, and the icon would then never open the
  // window. The second click of a pair finds the login open and brings it
  // forward.
  if (nReason == QSystemTrayIcon::DoubleClick || nReason == QSystemTrayIcon::Trigger) ShowFromTray();
}

QString CTaviBoxEcatDaemonDlg::HomePageUrl() {
  // Read at each call, so a changed setting applies to the next click without a restart.
  const CIni ini(GetLibCfgPath());
  const QString text = QString::fromStdString(ini.GetString(kHomePageSection, kHomePageKey, kHomePageDefault));
  // Only a web address is opened: any other scheme would hand a settings
  // value to whatever program claims it.
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  // Requires both a host and a web scheme. A value with the file scheme fails on the scheme, and a
  // bare name without any scheme fails on the host, since Qt parses it as a path; both end at the
  // default.
  if (url.isValid() && !url.host().isEmpty() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))) {
    return url.toString();
  }
  // An empty setting or the default itself is no mistake of the user and falls back without a
  // debug line.
  if (!text.isEmpty() && text != QLatin1String(kHomePageDefault)) {
    uilink::DebugLine("The home-page address \"" + text.toStdString() + "\" is no http or https address; the link opens " +
                      kHomePageDefault + "\n");
  }
  return QString::fromUtf8(kHomePageDefault);
}

void CTaviBoxEcatDaemonDlg::OpenHomePage() { QDesktopServices::openUrl(QUrl(HomePageUrl())); }

CBitmapButton* CTaviBoxEcatDaemonDlg::Button(int nCtrlId) const {
  switch (nCtrlId) {
    case IDC_EXIT: return m_pExit;
    case IDC_ID_PW_UPDATE: return m_pIdPw;
    case IDC_RUN_MODE: return m_pModeBox;
    case IDC_LOG_CONFIG: return m_pLogConfig;
    case IDC_SCAN_DEVICES: return m_pScan;
    case IDC_CLOCK: return m_pClock;
    case IDC_HOME_LINK: return m_pLink;
    default: return nullptr;
  }
}

QSplitter* CTaviBoxEcatDaemonDlg::Splitter(int nCtrlId) const {
  switch (nCtrlId) {
    case IDC_SPLITTER_TREE_TAB: return m_pSplitTreeTab;
    case IDC_SPLITTER_TOP_BOTTOM: return m_pSplitTopBottom;
    case IDC_SPLITTER_STATUS_LOG: return m_pSplitStatusLog;
    default: return nullptr;
  }
}

void CTaviBoxEcatDaemonDlg::StartStatusTimer() {
  // Starting a running QTimer restarts its interval, so repeated calls would delay the tick.
  if (!m_statusTimer.isActive()) m_statusTimer.start();
}

void CTaviBoxEcatDaemonDlg::StopStatusTimer() { m_statusTimer.stop(); }

void CTaviBoxEcatDaemonDlg::ApplyRunMode() {
  if (m_pModeBox->isChecked()) {
    uilink::SetRunMode(uilink::kRunModeRuntime);
    m_pModeBox->setText(QStringLiteral("RUNTIME"));
  } else {
    uilink::SetRunMode(uilink::kRunModeSimulation);
    m_pModeBox->setText(QStringLiteral("SIMULATION"));
  }
}

// Runs as the menu opens, so it shows a mode changed by the window's button too. Both lookups rely
// on BuildTrayMenu having added the entries; an absent number would give a null pointer.
void CTaviBoxEcatDaemonDlg::UpdateTrayMenuChecks() {
  const bool runtime = uilink::GetRunMode() == uilink::kRunModeRuntime;
  m_trayActions.value(ID_TRAY_REAL_MODE)->setChecked(runtime);
  m_trayActions.value(ID_TRAY_SIMULATION_MODE)->setChecked(!runtime);
}

// Returns false when the login fails, is cancelled or is already open, and true when the window is
// shown or already counted as shown.
bool CTaviBoxEcatDaemonDlg::OnTrayDaemon() {
  if (ShowLogin() != MSG_IDOK) return false;
  if (m_isVisible != 0) return true;
  m_isVisible = 1;
  show();
  raise();
  activateWindow();
  // closeEvent stopped the tick when it hid the window.
  StartStatusTimer();
  return true;
}

void CTaviBoxEcatDaemonDlg::ShowFromTray() {
  // Only a login brings the window back, a minimised one included.
  if (!OnTrayDaemon()) return;
  // A window minimised for want of a tray still counts as shown, so OnTrayDaemon returns without
  // touching it and it has to be restored here.
  if (isMinimized()) showNormal();
  raise();
  activateWindow();
}

void CTaviBoxEcatDaemonDlg::OnTrayReset() { RebuildDeviceTree(); }

void CTaviBoxEcatDaemonDlg::OnTrayRealMode() {
  // This does not emit clicked, hence the direct call to ApplyRunMode.
  m_pModeBox->setChecked(true);
  ApplyRunMode();
}

void CTaviBoxEcatDaemonDlg::OnTraySimulationMode() {
  m_pModeBox->setChecked(false);
  ApplyRunMode();
}

// Answering No also makes the call, with false as its first argument, so the question sets the
// registration either way and is not just a confirmation.
void CTaviBoxEcatDaemonDlg::RegisterAutorun() {
  const std::string command = uilink::ModuleDir() + "/" + kDaemonProgramName;
  const int answer = UiPrompt().MessageBox(this, QString::fromUtf8(kAutorunQuestion),
                                           QStringLiteral("Question"), EMsgButtons::YesNo,
                                           EMsgIcon::Question);
  // Failures of the registration are not reported.
  uilink::SetAutoRun(answer == MSG_IDYES, kAutorunValueName, command, kAutostartComment);
}

// Turns backslashes into forward slashes, so "Tools\\A" written in C++ source, which is Tools\A,
// becomes Tools/A.
std::string CTaviBoxEcatDaemonDlg::ToolPath(const char* command) {
  std::string path = command;
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

void CTaviBoxEcatDaemonDlg::LaunchTool(const char* command) {
  // The path is one argument (it may hold blanks); a failed start is silent.
  plat::LaunchProcess({ToolPath(command)});
}

void CTaviBoxEcatDaemonDlg::RunConfigurator() { LaunchTool(kConfiguratorCmd); }
void CTaviBoxEcatDaemonDlg::OnTrayIde() {}
void CTaviBoxEcatDaemonDlg::RunIoDesk() { LaunchTool(kIoDeskCmd); }
void CTaviBoxEcatDaemonDlg::RunWaveScope() { LaunchTool(kWaveScopeCmd); }
void CTaviBoxEcatDaemonDlg::RunFirmwareUpdater() { LaunchTool(kFirmwareUpdaterCmd); }

void CTaviBoxEcatDaemonDlg::OnScanDevices() { RebuildDeviceTree(); }
void CTaviBoxEcatDaemonDlg::OnClearLog() { m_pLogList->clear(); }

void CTaviBoxEcatDaemonDlg::OnLogConfig() {
  auto dlg = std::make_unique<LogConfigDlg>(this);
  dlg->DoModal();
}

// Calls done itself because reject is overridden to do nothing. The destructor clears the tree
// again, which finds it empty by then.
void CTaviBoxEcatDaemonDlg::EndDialog() {
  DeleteAllRoots();
  done(QDialog::Accepted);
}

void CTaviBoxEcatDaemonDlg::ConfirmExit() {
  const int answer = UiPrompt().MessageBox(this, QString::fromUtf8(kExitQuestion),
                                           QString::fromUtf8(kAppCaption), EMsgButtons::YesNo,
                                           EMsgIcon::Warning);
  if (answer == MSG_IDYES) EndDialog();
}

void CTaviBoxEcatDaemonDlg::OnTrayExit() {
  const int answer = UiPrompt().MessageBox(this, QString::fromUtf8(kExitQuestion),
                                           QString::fromUtf8(kAppCaption), EMsgButtons::YesNo,
                                           EMsgIcon::Warning);
  if (answer != MSG_IDYES) return;
  // The tick is stopped before EndDialog takes the tree apart, and the timer resolution from
  // OnInitDialog is given back.
  StopStatusTimer();
  plat::TimeEndPeriod(m_nTimerPeriod);
  if (m_pTray != nullptr) {
    // Hidden first so the icon leaves the tray at once, then deleted. The pointer is reset because
    // the destructor tests it and would otherwise use a deleted object.
    m_pTray->hide();
    delete m_pTray;
    m_pTray = nullptr;
  }
  EndDialog();
}

void CTaviBoxEcatDaemonDlg::closeEvent(QCloseEvent* event) {
  // Ignored in both branches, so Qt does not close the window itself; what happens to it is
  // decided below.
  event->ignore();
  if (m_pTray == nullptr) {
    // No tray to come back from: the window is only minimised, so the user
    // can still reach it. It counts as shown and its tick goes on.
    showMinimized();
    return;
  }
  // The close box hides the window into the tray; the program goes on.
  m_isVisible = 0;
  hide();
  StopStatusTimer();
}

void CTaviBoxEcatDaemonDlg::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
      event->accept();  // neither key may end or close the window
      return;
    default:
      QDialog::keyPressEvent(event);
  }
}

void CTaviBoxEcatDaemonDlg::reject() {
  // Only EXIT ends the dialog.
}

// Administrator login.

void CTaviBoxEcatDaemonDlg::LoadCredentials() { m_credentials.LoadCredentials(); }
void CTaviBoxEcatDaemonDlg::SaveCredentials() { m_credentials.SaveCredentials(); }

// Allows one credential dialog at a time. exec runs its own event loop, so a tray click can arrive
// while the dialog is open; that call brings it forward and returns false, leaving *pResult
// untouched.
bool CTaviBoxEcatDaemonDlg::RunCredentialDialog(int nMode, int* pResult) {
  if (m_pCredentialDlg != nullptr) {
    m_pCredentialDlg->raise();
    m_pCredentialDlg->activateWindow();
    return false;
  }
  CLoginDlg dlg(m_credentials, this);
  dlg.m_nMode = nMode;
  // Points to a local object, so it is valid only while exec runs and is cleared before the
  // function returns.
  m_pCredentialDlg = &dlg;
  const int result = dlg.exec();
  m_pCredentialDlg = nullptr;
  if (pResult != nullptr) *pResult = result;
  return true;
}

int CTaviBoxEcatDaemonDlg::ShowLogin() {
  // Reloading under an open dialog would change the pair it checks.
  if (m_pCredentialDlg == nullptr) LoadCredentials();
  // Starts as rejected, so a call that finds the dialog already open cannot count as a login.
  int result = QDialog::Rejected;
  const bool ran = RunCredentialDialog(CLoginDlg::MODE_VERIFY, &result);
  return ran && result == QDialog::Accepted ? MSG_IDOK : MSG_IDCANCEL;
}

void CTaviBoxEcatDaemonDlg::OnIdPwUpdate() {
  // The copy loaded by the last login is current: no reload here.
  RunCredentialDialog(CLoginDlg::MODE_UPDATE, nullptr);
}
