// The network configuration page, the main window's "Network Config." tab:
// the daemon's own network settings, the connected master devices (refreshed
// once a second while the tab is selected), start and stop of the library and
// master servers by hand, and the master-device configuration dialog for a
// listed device.
//
// In RUNTIME the start buttons are the way to bring the servers up while
// DAEMON_IP names no local adapter; the main window's tick never restarts a
// server that was stopped here once it has started the servers.
//
// User-interface thread only; device records and connection addresses are
// read without a lock and shown as found.
#pragma once

#include <QString>
#include <QTimer>
#include <QWidget>

class QLineEdit;
class QPushButton;
class QTableWidget;

class CNetworkConfigDlg : public QWidget {
  Q_OBJECT
 public:
  // Control ids the behaviour refers to.
  enum ECtrl : int {
    IDC_LIBRARY_PORT = 1000,
    IDC_MASTER_PORT = 1001,
    IDC_START_LIBRARY_SERVER = 1006,
    IDC_STOP_LIBRARY_SERVER = 1007,
    IDC_OUT_PORT = 1009,
    IDC_START_MASTER_SERVER = 1010,
    IDC_IN_PORT = 1012,
    IDC_SET_DEVICE_ADDRESS = 1013,
    IDC_STOP_MASTER_SERVER = 1015,
    IDC_LOCAL_IP = 1016,
    IDC_DEVICE_LIST = 1345,
  };
  enum EColumn : int {
    COL_INDEX = 0,
    COL_DEVICE_ID = 1,
    COL_IP_ADDRESS = 2,
    COL_CTRL_PORT = 3,
    COL_IN_PORT = 4,
    COL_OUT_PORT = 5,
    COL_FRAME_RATE = 6,
    COL_COUNT = 7,
  };
  static constexpr int kTimerId = 0;
  static constexpr int kTimerPeriodMs = 1000;
  static constexpr int kRowHeight = 20;
  // At most this many characters of the "Device Id" cell are read.
  static constexpr int kMaxIdTextChars = 128;

  explicit CNetworkConfigDlg(QWidget* parent = nullptr);
  ~CNetworkConfigDlg() override;

  // Copies the settings into the page once and sets the list up; later
  // changes of the settings are not shown.
  bool OnInitDialog();
  // The page was shown (its tab selected) or hidden: the device-list timer
  // runs while it is shown.
  void OnShowWindow(bool bShow);
  // One refresh of the device list.
  void OnTimer(int nIdEvent);

  void OnStartLibraryServer();
  void OnStopLibraryServer();
  void OnStartMasterServer();
  void OnStopMasterServer();
  // The master-device configuration dialog for a row (nothing below the last
  // row) or for the first row.
  void OnDeviceListDblClk(int nRow);
  void OnSetDeviceAddress();

  bool IsTimerActive() const { return m_timer.isActive(); }
  QTableWidget* DeviceList() const { return m_pDeviceList; }
  QLineEdit* Edit(int nCtrlId) const;
  QPushButton* Button(int nCtrlId) const;

  // The texts the page shows (copied once by OnInitDialog).
  QString m_libraryPort;
  QString m_masterPort;
  QString m_inPort;
  QString m_outPort;

 private:
  void BuildControls();
  void SetUpDeviceList();
  void AppendDeviceRow(int nDevId);
  // Opens the dialog for the device whose id and address texts are given.
  void OpenDeviceConfig(const QString& idText, const QString& address);
  QString CellText(int nRow, int nCol) const;

  QTimer m_timer;
  QTableWidget* m_pDeviceList = nullptr;
  QLineEdit* m_pLocalAddress = nullptr;
  QLineEdit* m_pLibraryPortEdit = nullptr;
  QLineEdit* m_pMasterPortEdit = nullptr;
  QLineEdit* m_pInPortEdit = nullptr;
  QLineEdit* m_pOutPortEdit = nullptr;
  QPushButton* m_pSetAddress = nullptr;
  QPushButton* m_pStartLibrary = nullptr;
  QPushButton* m_pStopLibrary = nullptr;
  QPushButton* m_pStartMaster = nullptr;
  QPushButton* m_pStopMaster = nullptr;
};
