// The daemon's main window: device tree, the two tab pages, the status list,
// the log list, the seven buttons and the three splitters; the tray icon and
// its menu (window, run mode, start at log-on, companion tools, exit).
//
// The window starts hidden and counts as shown from start-up on: its 1 s
// status timer runs while it is invisible, so the servers start without any
// login. Only an administrator login shows it; the close box hides it again
// and stops the timer until the next login. Closing never ends the program:
// only a confirmed EXIT (button or tray) ends the dialog (finished(Accepted)).
//
// Everything here runs on the user-interface thread, except LogSink(), which
// other threads may append to at any time.
#pragma once

#include <QDialog>
#include <QHash>
#include <QPointer>
#include <QTimer>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "daemon/ServerStart.h"
#include "platform/clock.h"
#include "ui/AdminCredentials.h"
#include "ui/ColorListCtrl.h"
#include "ui/DaemonLink.h"
#include "ui/DeviceTreeData.h"
#include "ui/UiLogList.h"
#include "ui/VersatileTreeCtrl.h"

class CBitmapButton;
class CLogListBox;
class CLoginDlg;
class CNetworkConfigDlg;
class CUtilitiesDlg;
class SlaveInfoDlg;
class CUiLogList;
class ILogList;
class QAction;
class QCheckBox;
class QListWidget;
class QMenu;
class QSplitter;
class QSystemTrayIcon;
class QTabWidget;
class QTableWidget;
class QTreeWidget;
class QTreeWidgetItem;

class CTaviBoxEcatDaemonDlg : public QDialog {
  Q_OBJECT
 public:
  // Control ids the behaviour refers to.
  enum ECtrl : int {
    IDC_EXIT = 1,
    IDC_ID_PW_UPDATE = 1011,
    IDC_RUN_MODE = 1014,
    IDC_LOG_CONFIG = 1016,
    IDC_CLEAR_LOG = 1019,
    IDC_SCAN_DEVICES = 1020,
    IDC_AUTO_SCROLL = 1021,
    IDC_FILE_SAVE = 1022,
    IDC_TAB = 1053,
    IDC_LOG_LIST = 1058,
    IDC_DEVICE_TREE = 1062,
    IDC_STATUS_LIST = 1063,
    IDC_SPLITTER_TREE_TAB = 1064,
    IDC_SPLITTER_TOP_BOTTOM = 1065,
    IDC_SPLITTER_STATUS_LOG = 1066,
    IDC_CLOCK = 1067,
    IDC_HOME_LINK = 1068,
  };
  // Commands of the tray menu.
  enum ETrayCmd : int {
    ID_TRAY_DAEMON = 32771,
    ID_TRAY_EXIT = 32772,
    ID_TRAY_TAVILOGGER = 32777,
    ID_TRAY_DEBUGVIEW = 32778,
    ID_TRAY_CONFIGURATOR = 32785,
    ID_TRAY_IDE = 32786,
    ID_TRAY_IO_DESK = 32787,
    ID_TRAY_WAVESCOPE = 32788,
    ID_TRAY_FIRMWARE_UPDATER = 32789,
    ID_TRAY_AUTORUN = 32790,
    ID_TRAY_RESET = 32791,
    ID_TRAY_REAL_MODE = 32792,
    ID_TRAY_SIMULATION_MODE = 32793,
  };
  enum ETab : int { TAB_SLAVES = 0, TAB_NETWORK = 1 };

  static constexpr int kStatusTimerId = 0;
  static constexpr int kStatusTimerPeriodMs = 1000;
  static constexpr int kStatusRowCount = 14;
  // A tick that finds this many lines in the log list empties it (so does a
  // line added to it, CUiLogList).
  static constexpr int kLogTrimLines = kLogListTrimLines;
  // While no tray exists, its icon is tried again this often.
  static constexpr int kTrayRetryMs = 2000;
  static constexpr const char* kAutorunValueName = "TAVIBOXECATDAEMON_AUTORUN";
  static constexpr const char* kDaemonProgramName = "TaviBoxEcatDaemon";
  // The start-at-log-on entry's description: how to reach the window where
  // the desktop has no system tray.
  static constexpr const char* kAutostartComment =
      "Tavride Standalone EtherCAT Master Daemon. On a desktop without a system tray, start "
      "TaviBoxEcatDaemon again (or with --show) to open its window after the administrator login.";

  explicit CTaviBoxEcatDaemonDlg(QWidget* parent = nullptr);
  ~CTaviBoxEcatDaemonDlg() override;
  CTaviBoxEcatDaemonDlg(const CTaviBoxEcatDaemonDlg&) = delete;
  CTaviBoxEcatDaemonDlg& operator=(const CTaviBoxEcatDaemonDlg&) = delete;

  // Lays the window out, hides it, creates the tray icon and starts the
  // status timer. Call once, after construction.
  bool OnInitDialog();

  // Run mode: the mode box's state becomes the run mode and its caption.
  void ApplyRunMode();

  // Tray menu and buttons.
  // The login; when it succeeds and the window is hidden, the window is
  // shown. True when the login succeeded.
  bool OnTrayDaemon();
  // The tray's "Daemon" item and a click on the tray icon: the login, then
  // the window brought to the foreground (restored when it was minimised).
  // A second start of the program asks for the same.
  void ShowFromTray();
  void OnTrayReset();
  void OnTrayRealMode();
  void OnTraySimulationMode();
  void RegisterAutorun();
  void RunConfigurator();
  void OnTrayIde();
  void RunIoDesk();
  void RunWaveScope();
  void RunFirmwareUpdater();
  void ConfirmExit();
  void OnTrayExit();
  void OnScanDevices();
  void OnClearLog();
  void OnIdPwUpdate();
  void OnLogConfig();
  // Sets the check marks of the tray's run-mode items from the run mode (done
  // each time the menu opens).
  void UpdateTrayMenuChecks();

  // Administrator login (verify) over the credential copy; MSG_IDOK or MSG_IDCANCEL.
  // One credential dialog at a time: a request while one is open (a second
  // double click on the tray icon) brings that one forward and answers
  // MSG_IDCANCEL.
  int ShowLogin();
  void LoadCredentials();
  void SaveCredentials();
  CAdminCredentials& Credentials() { return m_credentials; }

  // Status timer, device tree and status list.
  void InitStatusList();
  int RebuildDeviceTree();
  void OnTimer(int nIdEvent);
  int UpdateAdapterList();
  void InsertDeviceItem(int nDevId, const QString& text, int nSlaveCount);
  void InsertSlaveItem(TSlaveTreeItem* pSlave, QTreeWidgetItem* pParent);
  void SetTreeBkColor();
  static int GetMasterDeviceId(int nDev);

  // State.
  bool IsVisibleFlag() const { return m_isVisible != 0; }
  bool IsStatusTimerActive() const { return m_statusTimer.isActive(); }
  bool IsTrayCreated() const { return m_pTray != nullptr; }
  bool IsTrayRetryActive() const { return m_trayRetryTimer.isActive(); }
  QSystemTrayIcon* TrayIcon() const { return m_pTray; }
  // Whether a system tray exists now (QSystemTrayIcon::isSystemTrayAvailable
  // unless a test installed another answer; nullptr puts it back).
  using TrayProbe = bool (*)();
  static void SetTrayProbe(TrayProbe probe);
  // The address the home-page link opens: HOMEPAGE_URL of [USER INTERFACE]
  // in the settings file, read at each click; kHomePageDefault when the key
  // is absent or is no http or https address.
  static constexpr const char* kHomePageSection = "USER INTERFACE";
  static constexpr const char* kHomePageKey = "HOMEPAGE_URL";
  static constexpr const char* kHomePageDefault = "https://www.tavride.example/";
  static QString HomePageUrl();
  int SelectedDevice() const { return m_nSelectedDevice; }
  bool ServersStarted() const;
  const std::vector<std::string>& AdapterAddresses() const { return m_adapterAddresses; }
  const std::vector<std::string>& AdapterMacs() const { return m_adapterMacs; }
  const TSlaveTreeItem* LastSlaveItem() const { return m_pLastSlaveItem; }
  static TTreeItemData* ItemData(const QTreeWidgetItem* pItem);

  // Controls.
  CVersatileTreeCtrl* DeviceTree() const { return m_pTree; }
  CColorListCtrl* StatusList() const { return m_pStatusList; }
  QListWidget* LogList() const;
  CLogListBox* LogListBox() const { return m_pLogList; }
  QTabWidget* Tabs() const { return m_pTabs; }
  QWidget* SlavePage() const;
  QWidget* NetworkPage() const;
  SlaveInfoDlg* SlaveInfoPage() const { return m_pSlavePage; }
  CNetworkConfigDlg* NetworkConfigPage() const { return m_pNetworkPage; }
  // Held for the window's life, never shown.
  CUtilitiesDlg* UtilitiesPage() const { return m_pUtilities.get(); }
  CBitmapButton* ModeBox() const { return m_pModeBox; }
  CBitmapButton* ClockButton() const { return m_pClock; }
  CBitmapButton* Button(int nCtrlId) const;
  QCheckBox* AutoScrollBox() const { return m_pAutoScroll; }
  QSplitter* Splitter(int nCtrlId) const;
  QMenu* TrayMenu() const { return m_pTrayMenu; }
  QAction* TrayAction(int nCmdId) const { return m_trayActions.value(nCmdId, nullptr); }
  // The log list as the daemon core appends to it (any thread).
  ILogList* LogSink() const;

  // The companion tools, as their command lines are written (relative to the
  // current directory).
  static constexpr const char* kConfiguratorCmd = ".\\EcatConfig\\TaviECatConfig_x86_20180907.exe";
  static constexpr const char* kIoDeskCmd = ".\\IO Desk\\IO_Desk_32.exe";
  static constexpr const char* kWaveScopeCmd = ".\\WaveScope\\TWaveScope_NET0.exe";
  static constexpr const char* kFirmwareUpdaterCmd = ".\\TEcatFirmWriter.exe";
  // The path a command line of that form names on this system.
  static std::string ToolPath(const char* command);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void reject() override;

 private:
  // What the tick remembers between runs (user-interface thread only).
  struct TTickState {
    // The servers' start (the core's, the same as without a window): its
    // latch is set once a start succeeded and never reset, so a server that
    // the network page stops stays stopped until the page starts it.
    CServerStarter starter;
    int nRememberedSlaveCount = 0;
    int nRememberedActiveCount = 0;
    // The AL status byte last logged, per device and slave index.
    std::int32_t aPrevAlState[uilink::kDeviceCount][uilink::kMaxSlaves] = {};
  };

  void BuildControls();
  void BuildTrayMenu();
  void InitButtons();
  void InitSplitters();
  void InitTabPages();
  // The tab selection moved from the page of tab nOld to that of tab nNew.
  void OnTabSelChange(int nOld, int nNew);
  void ShowTabPage(int nTab, bool bShow);
  // Creates the tray icon when a tray exists; true once the icon is there.
  bool CreateTrayIcon();
  void OnTrayRetry();
  void OnTrayActivated(int nReason);
  void OpenHomePage();
  void StartStatusTimer();
  void StopStatusTimer();
  void EndDialog();
  void LaunchTool(const char* command);
  // Runs a credential dialog in the given mode unless one is open already;
  // false when one was open.
  bool RunCredentialDialog(int nMode, int* pResult);
  QAction* AddTrayAction(QMenu* menu, int nCmdId, const char* text);

  // Parts of the tick.
  void FollowTreeSelection();
  void RebuildTreeOnChange();
  void StartServersOnTick(const plat::LocalTime& now);
  void EnableActiveRoots();
  void FillStatusValues();
  void ScanActiveDevices(const plat::LocalTime& now);
  void UpdateProcessDataLengths(int nDev);
  void LogSlaveStates(int nDev, const plat::LocalTime& now);
  void ScrollAndTrimLog();
  void AddOwnLogLine(const std::string& line);

  // Tree items and their data.
  QTreeWidgetItem* InsertTreeItem(const QString& text, TTreeItemData* pData, QTreeWidgetItem* pParent);
  void EnableTreeItem(QTreeWidgetItem* pItem);
  void DeleteAllRoots();

  QTimer m_statusTimer;
  std::uint8_t m_isVisible = 0;
  QSystemTrayIcon* m_pTray = nullptr;
  QTimer m_trayRetryTimer;
  QMenu* m_pTrayMenu = nullptr;
  QHash<int, QAction*> m_trayActions;

  CVersatileTreeCtrl* m_pTree = nullptr;
  TSlaveTreeItem* m_pLastSlaveItem = nullptr;
  std::vector<std::unique_ptr<TTreeItemData>> m_treeItemData;
  std::vector<std::unique_ptr<TSlaveTreeItem>> m_slaveItems;
  QTabWidget* m_pTabs = nullptr;
  SlaveInfoDlg* m_pSlavePage = nullptr;
  CNetworkConfigDlg* m_pNetworkPage = nullptr;
  int m_nCurrentTab = TAB_SLAVES;
  CColorListCtrl* m_pStatusList = nullptr;
  CLogListBox* m_pLogList = nullptr;
  std::unique_ptr<CUiLogList> m_pLogSink;
  CBitmapButton* m_pModeBox = nullptr;
  CBitmapButton* m_pClock = nullptr;
  CBitmapButton* m_pLink = nullptr;
  CBitmapButton* m_pScan = nullptr;
  CBitmapButton* m_pLogConfig = nullptr;
  CBitmapButton* m_pIdPw = nullptr;
  CBitmapButton* m_pExit = nullptr;
  QCheckBox* m_pAutoScroll = nullptr;
  QCheckBox* m_pFileSave = nullptr;
  QSplitter* m_pSplitTreeTab = nullptr;
  QSplitter* m_pSplitTopBottom = nullptr;
  QSplitter* m_pSplitStatusLog = nullptr;

  std::vector<std::string> m_adapterAddresses;
  std::vector<std::string> m_adapterMacs;
  int m_nSelectedDevice = 0;
  CAdminCredentials m_credentials;
  QPointer<CLoginDlg> m_pCredentialDlg;  // the open login or update dialog
  unsigned m_nTimerPeriod = 0;
  std::unique_ptr<TTickState> m_pTick;
  std::unique_ptr<CUtilitiesDlg> m_pUtilities;
};
