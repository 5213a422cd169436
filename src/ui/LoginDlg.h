// The administrator login (verify mode) and credential update (update mode).
//
// Verify mode checks the typed ID and password against the owner's credential
// copy and ends with Accepted when both match; update mode replaces the stored
// pair. Errors are told by message box and the dialog stays open. Escape and
// the close box cancel it (Rejected).
#pragma once

#include <QDialog>

class CAdminCredentials;
class QLineEdit;
class QPushButton;

class CLoginDlg : public QDialog {
  Q_OBJECT
 public:
  enum EMode : int { MODE_VERIFY = 0, MODE_UPDATE = 1 };
  // Control ids of the dialog.
  enum ECtrl : int { IDC_LOGIN_ID = 1057, IDC_LOGIN_PASSWORD = 1058, IDC_LOGIN_BUTTON = 1007 };

  CLoginDlg(CAdminCredentials& owner, QWidget* parent);

  int m_nMode = MODE_VERIFY;

  // The LOGIN button and Enter.
  void OnLogin();

  QLineEdit* IdEdit() const { return m_pIdEdit; }
  QLineEdit* PasswordEdit() const { return m_pPasswordEdit; }
  QPushButton* LoginButton() const { return m_pLoginButton; }
  const QString& TypedId() const { return m_typedId; }

  static constexpr const char* kWrongIdText = "[ERROR] This ID does not match.";
  static constexpr const char* kWrongPasswordText = "[ERROR] This Password does not match.";
  static constexpr const char* kSaveFailedText =
      "[ERROR] The ID and password could not be saved.";

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void Report(const char* text);

  CAdminCredentials& m_owner;
  QString m_typedId;
  QString m_typedPassword;
  QLineEdit* m_pIdEdit = nullptr;
  QLineEdit* m_pPasswordEdit = nullptr;
  QPushButton* m_pLoginButton = nullptr;
};
