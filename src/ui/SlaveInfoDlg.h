// The slave information page, the main window's "Slaves Info." tab: the
// EtherCAT slaves of one device (the one selected in the device tree) with
// their name word, station address, AL state, receive-error counter and the
// current bytes of their output and input process data, refreshed every
// 500 ms while the tab is selected. Rows of slaves whose AL state carries the
// error indication are coloured red (a row colour of the colour list).
//
// The rows are made by RefreshSlaveRows (at start and at every tree rebuild);
// the timer only writes rows that exist, so slaves added since the last
// rebuild appear at the next one.
//
// User-interface thread only; the device record and the process images are
// read without a lock while other threads write them: bytes are shown as
// found. Every offset and size taken from the record is checked against the
// images before a byte is read.
#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <vector>

class CColorListCtrl;

class SlaveInfoDlg : public QWidget {
  Q_OBJECT
 public:
  enum ECtrl : int { IDC_SLAVE_LIST = 1055 };
  enum EColumn : int {
    COL_ID = 0,
    COL_NAME = 1,
    COL_PHY_ADDR = 2,
    COL_AL_STATUS = 3,
    COL_RX_ERROR = 4,
    COL_OUT_PDO = 5,
    COL_IN_PDO = 6,
    COL_COUNT = 7,
  };
  static constexpr int kTimerId = 0;
  static constexpr int kTimerPeriodMs = 500;
  static constexpr std::uint32_t kAlErrorBit = 0x10;
  // The colour of a row whose slave reports an error: RGB(200,0,0).
  static QColor ErrorRowColor();

  explicit SlaveInfoDlg(QWidget* parent = nullptr);
  ~SlaveInfoDlg() override;

  // Styles and columns, then RefreshSlaveRows.
  bool OnInitDialog();
  // Empties the list and its colours; for an active device, one row per
  // slave with its number, name word and station address.
  void RefreshSlaveRows();
  // Shows another device: a device that differs from the page's rebuilds the
  // rows, so no row keeps the previous device's name or address.
  void SetDevice(int nDevice);
  // The page was shown (its tab selected) or hidden: the refresh timer runs
  // while it is shown.
  void OnShowWindow(bool bShow);
  // One refresh of the AL states, error counters and process-data bytes.
  void OnTimer(int nIdEvent);

  // Where a slave's process data lie in the page's device's images, at the
  // current image half. An offset of -1 / a null address means "none"
  // (*pErr = -60).
  int GetSlaveAxisEntryIndex(int nSlave) const;
  int GetSlaveInPdoOffset(int nSlave, int* pErr) const;
  const std::uint8_t* GetSlaveInPdoAddr(int nSlave, int* pErr) const;
  int GetSlaveInPdoSize(int nSlave) const;
  int GetSlaveOutPdoOffset(int nSlave, int* pErr) const;
  const std::uint8_t* GetSlaveOutPdoAddr(int nSlave, int* pErr) const;
  int GetSlaveOutPdoSize(int nSlave) const;

  bool IsTimerActive() const { return m_timer.isActive(); }
  CColorListCtrl* SlaveList() const { return m_pList; }
  // True while row nRow carries the error colour.
  bool HasRowColor(int nRow) const;

  // The previous-AL table is process-wide, shared by all devices and pages;
  // this starts it afresh (all 0), as at program start.
  static void ResetPrevAlStates();

  // The device shown; set by the main window's tick from the tree selection
  // (SetDevice).
  std::int32_t m_nDevice = 0;

 private:
  void SetUpList();
  void RefreshRow(int nRow);
  // The bytes of [offset, offset + size) of a 2048-byte image as "%02x "
  // groups; false when the range leaves the image.
  static bool PdoBytesText(const std::uint8_t* pImage, int nOffset, int nSize, QString* pText);
  void ReportBadPdo(int nRow, bool bInput, int nOffset, int nSize);
  void SetCell(int nRow, int nCol, const QString& text);

  QTimer m_timer;
  CColorListCtrl* m_pList = nullptr;
  // Per row: bit 0 output range, bit 1 input range reported as outside the
  // image since the last rebuild (one debug line each).
  std::vector<std::uint8_t> m_badPdoReported;
};
