// The master-device configuration dialog: shows the network identity (device
// id and IPv4 address) of one connected standalone master device and gives it
// a new device id. The new address is always MASTER_IP with its last number
// raised by the new id, the rule by which the daemon addresses device n over
// UDP. The device applies the new identity after its next power-on reset.
//
// The network page opens it: it sets the current device and its address, then
// runs it modally (DoModal). The reads and writes run on the user-interface
// thread under the transaction lock and wait up to the connection's receive
// time-out for the device's answer.
#pragma once

#include <QDialog>
#include <QString>

#include <array>
#include <cstdint>

#include "ui/FwuFileInfo.h"

class QComboBox;
class QLineEdit;
class QPushButton;

class CMasterDeviceConfigDlg : public QDialog {
  Q_OBJECT
 public:
  // Control ids the behaviour refers to.
  enum ECtrl : int {
    IDC_WRITE_DEVICE_INFO = 1013,
    IDC_READ_DEVICE_INFO = 1015,
    IDC_CUR_DEV_ID = 1022,
    IDC_NEW_IP = 1023,
    IDC_NEW_DEV_ID = 1024,
    IDC_CUR_MODE = 1025,
    IDC_CUR_IP = 1026,
    IDC_NEW_MODE = 1028,
  };

  explicit CMasterDeviceConfigDlg(QWidget* parent = nullptr);
  ~CMasterDeviceConfigDlg() override;

  // OnInitDialog, then the modal run; the dialog's result.
  int DoModal();
  // Fills the id boxes and the current address (also run by DoModal).
  bool OnInitDialog();

  void OnCurDevIdSelChange();
  void OnReadDeviceInfo();
  void OnWriteDeviceInfo();

  // The device's block through its bound master connection; false when the
  // device is not active, no connection is bound to it, the exchange failed or
  // the answer is too short to carry the block.
  static bool ReadDeviceInfo(int nDevId, FwuFileInfo* pInfo);
  // True when the device answered the write.
  static bool WriteDeviceInfo(int nDevId, const FwuFileInfo& info);

  // Set by the opener before the run.
  std::int32_t m_nCurDevice = 0;
  QString m_curAddress;

  QComboBox* CurIdBox() const { return m_pCurIdBox; }
  QLineEdit* NewAddressEdit() const { return m_pNewAddress; }
  QComboBox* NewIdBox() const { return m_pNewIdBox; }
  QComboBox* CurModeBox() const { return m_pCurModeBox; }
  QComboBox* NewModeBox() const { return m_pNewModeBox; }
  QLineEdit* CurAddressEdit() const { return m_pCurAddress; }
  QPushButton* Button(int nCtrlId) const;

 private:
  void BuildControls();
  // The current id box's text as a number (0 when empty or not a number).
  int CurIdText() const;
  static void ShowControlMode(QComboBox* box, int nDevId);

  QComboBox* m_pCurIdBox = nullptr;
  QLineEdit* m_pNewAddress = nullptr;
  QComboBox* m_pNewIdBox = nullptr;
  QComboBox* m_pCurModeBox = nullptr;
  QComboBox* m_pNewModeBox = nullptr;
  QLineEdit* m_pCurAddress = nullptr;
  QPushButton* m_pRead = nullptr;
  QPushButton* m_pWrite = nullptr;
};

// Four dotted decimal numbers 0 to 255 ("192.168.1.100"), nothing else: no
// name look-up, no short or octal forms. False leaves out untouched.
bool ParseDottedIpv4(const QString& text, std::array<std::uint8_t, 4>* out);
