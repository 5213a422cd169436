/*
 * Runs the login dialog in one of two modes chosen by m_nMode, which must be set before the user
 * confirms. The LOGIN button and Enter both lead to OnLogin, which passes the typed pair to the
 * credentials owner, either to check it or to store it. Success closes the dialog with Accepted; a
 * failure is reported and leaves it open with the typed text in place for another try.
 */
#include "ui/LoginDlg.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "ui/AdminCredentials.h"
#include "ui/UiArt.h"
#include "ui/UiPrompt.h"

namespace {
// Template geometry in pixels (two per dialog unit).
constexpr QSize kDialogSize(518, 124);
constexpr QRect kIdRect(234, 30, 148, 24);
constexpr QRect kPasswordRect(234, 68, 148, 24);
constexpr QRect kButtonRect(394, 28, 100, 64);
}  // namespace

CLoginDlg::CLoginDlg(CAdminCredentials& owner, QWidget* parent)
    : QDialog(parent), m_owner(owner) {
  setWindowTitle(QStringLiteral("LOGIN"));
  setFixedSize(kDialogSize);
  auto* background = new QLabel(this);
  background->setPixmap(uiart::LoginBackground(kDialogSize));
  background->setGeometry(QRect(QPoint(0, 0), kDialogSize));

  m_pIdEdit = new QLineEdit(this);
  m_pIdEdit->setObjectName(QStringLiteral("IDC_LOGIN_ID"));
  m_pIdEdit->setGeometry(kIdRect);
  m_pIdEdit->setPlaceholderText(QStringLiteral("ID"));

  m_pPasswordEdit = new QLineEdit(this);
  m_pPasswordEdit->setObjectName(QStringLiteral("IDC_LOGIN_PASSWORD"));
  m_pPasswordEdit->setGeometry(kPasswordRect);
  m_pPasswordEdit->setEchoMode(QLineEdit::Password);
  m_pPasswordEdit->setPlaceholderText(QStringLiteral("Password"));

  m_pLoginButton = new QPushButton(QStringLiteral("LOGIN"), this);
  m_pLoginButton->setObjectName(QStringLiteral("IDC_LOGIN_BUTTON"));
  m_pLoginButton->setGeometry(kButtonRect);
  // Enter is handled by keyPressEvent, so the button does not act as an automatic default button
  // as well.
  m_pLoginButton->setAutoDefault(false);
  connect(m_pLoginButton, &QPushButton::clicked, this, &CLoginDlg::OnLogin);
}

void CLoginDlg::showEvent(QShowEvent* event) {
  // Each run starts with both edits empty.
  m_pIdEdit->clear();
  m_pPasswordEdit->clear();
  m_pIdEdit->setFocus();
  QDialog::showEvent(event);
}

// The line edits pass Enter on to the dialog, so it works from either field. Both handled keys
// return before QDialog's own handling, which keeps one key press from acting twice.
void CLoginDlg::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      event->accept();
      OnLogin();
      return;
    case Qt::Key_Escape:
      event->accept();
      reject();
      return;
    default:
      QDialog::keyPressEvent(event);
  }
}

void CLoginDlg::Report(const char* text) {
  UiPrompt().MessageBox(this, QString::fromUtf8(text), QString::fromUtf8(kAppCaption),
                        EMsgButtons::Ok, EMsgIcon::Error);
}

void CLoginDlg::OnLogin() {
  // Members rather than locals, so that TypedId can still supply the ID after the dialog has
  // closed.
  m_typedId = m_pIdEdit->text();
  m_typedPassword = m_pPasswordEdit->text();
  const std::string id = m_typedId.toStdString();
  const std::string password = m_typedPassword.toStdString();
  // Update mode replaces the pair without calling Check.
  if (m_nMode == MODE_UPDATE) {
    if (!m_owner.Update(id, password)) {
      Report(kSaveFailedText);
      return;
    }
    accept();
    return;
  }
  switch (m_owner.Check(id, password)) {
    case ELoginCheck::WrongId:
      Report(kWrongIdText);
      return;
    case ELoginCheck::WrongPassword:
      Report(kWrongPasswordText);
      return;
    case ELoginCheck::Accepted:
      accept();
      return;
  }
}
