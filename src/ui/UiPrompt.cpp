/*
 * Answers message boxes and folder choices through whichever prompt is installed, with the Qt one
 * as fallback. UiPrompt() reads an atomic pointer at each call, so a prompt set by SetUiPrompt
 * serves from the next call on and must outlive its use. The Qt prompt checks the platform before
 * it opens a window, because a modal box that nobody sees would block its caller.
 */
#include "ui/UiPrompt.h"

#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>

#include <atomic>

#include "platform/debug_output.h"

namespace {

class CQtPrompt final : public IUiPrompt {
 public:
  int MessageBox(QWidget* parent, const QString& text, const QString& caption,
                 EMsgButtons buttons, EMsgIcon icon) override {
    if (!CanShowWindows()) {
      // No display: nobody could answer the box. Its text goes to the debug
      // output and the question is answered with its safe choice at once.
      plat::DebugOutput((caption + QStringLiteral(": ") + text + QStringLiteral("\n")).toStdString());
      return buttons == EMsgButtons::YesNo ? MSG_IDNO : MSG_IDOK;
    }
    QMessageBox box(parent);
    box.setWindowTitle(caption);
    box.setText(text);
    box.setIcon(ToQtIcon(icon));
    if (buttons == EMsgButtons::YesNo) {
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      // Enter confirms here, whereas the answer given without a display is No.
      box.setDefaultButton(QMessageBox::Yes);
    } else {
      box.setStandardButtons(QMessageBox::Ok);
    }
    const int answer = box.exec();
    // Anything but Yes counts as No, including a box closed with Escape.
    if (buttons == EMsgButtons::YesNo) return answer == QMessageBox::Yes ? MSG_IDYES : MSG_IDNO;
    return MSG_IDOK;
  }

  QString ChooseFolder(QWidget* parent, const QString& title, const QString& startDir) override {
    if (!CanShowWindows()) return QString();
    return QFileDialog::getExistingDirectory(parent, title, startDir, QFileDialog::ShowDirsOnly);
  }

 private:
  // These two platforms draw nothing a user could see, although Qt itself runs normally on them.
  static bool CanShowWindows() {
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
  }

  static QMessageBox::Icon ToQtIcon(EMsgIcon icon) {
    switch (icon) {
      case EMsgIcon::Information: return QMessageBox::Information;
      case EMsgIcon::Question: return QMessageBox::Question;
      case EMsgIcon::Warning: return QMessageBox::Warning;
      case EMsgIcon::Error: return QMessageBox::Critical;
      case EMsgIcon::None: break;
    }
    return QMessageBox::NoIcon;
  }
};

CQtPrompt g_qtPrompt;
// Null stands for g_qtPrompt, so no start-up step has to install a prompt.
std::atomic<IUiPrompt*> g_prompt{nullptr};

}  // namespace

IUiPrompt& UiPrompt() {
  IUiPrompt* prompt = g_prompt.load();
  return prompt != nullptr ? *prompt : g_qtPrompt;
}

void SetUiPrompt(IUiPrompt* prompt) { g_prompt.store(prompt); }
