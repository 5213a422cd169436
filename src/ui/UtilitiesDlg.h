// The utilities page: buttons for the log configuration and two companion
// tools. The main window holds one for its whole life but never shows it; the
// same actions are reached through the tray menu and the "Log Config." button.
#pragma once

#include <QPointer>
#include <QWidget>

class QPushButton;

class CUtilitiesDlg : public QWidget {
  Q_OBJECT
 public:
  // Control ids the behaviour refers to.
  enum ECtrl : int {
    IDC_UTIL_LOG_VIEWER = 1016,
    IDC_UTIL_FIRMWARE_UPDATER = 1018,
    IDC_UTIL_CONFIGURATOR = 1021,
    IDC_UTIL_VAR_AZEDIRA = 1022,
    IDC_UTIL_TAVI_IDE = 1023,
  };

  // owner: the window that the log configuration dialog opens over (may be
  // none). The page itself has no parent and is never shown.
  explicit CUtilitiesDlg(QWidget* owner = nullptr);
  ~CUtilitiesDlg() override;

  // A log configuration dialog for one modal run.
  void OnUtilLogViewer();
  void RunFirmwareUpdaterPage();
  void RunConfiguratorPage();

  QPushButton* Button(int nCtrlId) const;

 private:
  QPointer<QWidget> m_pOwner;
  QPushButton* m_pLogViewer = nullptr;
  QPushButton* m_pFirmwareUpdater = nullptr;
  QPushButton* m_pConfigurator = nullptr;
  QPushButton* m_pVarAzedira = nullptr;
  QPushButton* m_pTaviIde = nullptr;
};
