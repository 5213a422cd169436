// Message boxes and the folder chooser of the user interface.
//
// Every dialog asks through IUiPrompt, so that a test can answer the questions
// that would otherwise block it. The Qt implementation (QMessageBox,
// QFileDialog::getExistingDirectory) is used unless another is installed.
#pragma once

#include <QString>

class QWidget;

// Answers of a message box, with the values Windows gives them.
enum EMsgResult : int {
  MSG_IDOK = 1,
  MSG_IDCANCEL = 2,
  MSG_IDYES = 6,
  MSG_IDNO = 7,
};

enum class EMsgButtons { Ok, YesNo };
enum class EMsgIcon { None, Information, Question, Warning, Error };

class IUiPrompt {
 public:
  virtual ~IUiPrompt() = default;
  // Shows a modal message box and answers the button chosen (MSG_ID*).
  virtual int MessageBox(QWidget* parent, const QString& text, const QString& caption,
                         EMsgButtons buttons, EMsgIcon icon) = 0;
  // Lets the user choose a folder; empty when the choice was cancelled.
  virtual QString ChooseFolder(QWidget* parent, const QString& title, const QString& startDir) = 0;
};

// The prompt in use (the Qt one unless SetUiPrompt installed another).
IUiPrompt& UiPrompt();
// Installs a prompt (nullptr: back to the Qt one). The caller keeps ownership.
void SetUiPrompt(IUiPrompt* prompt);

// The caption of the program's own message boxes.
inline const char* const kAppCaption = "TaviBoxEcatDaemon";
