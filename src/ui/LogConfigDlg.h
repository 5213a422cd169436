// The log configuration dialog: the client library's log target type, its log
// level and, for the file target, the folder of its log file (the
// [DEBUG LOGGING] keys of the library settings file), and the viewer tool that
// goes with the chosen target. The daemon's own log is not affected.
//
// Opened by the main window's "Log Config." button and the utilities page's
// "Log Viewer" button; each opener makes one for a single modal run.
#pragma once

#include <QDialog>

class QComboBox;
class QPushButton;

class LogConfigDlg : public QDialog {
  Q_OBJECT
 public:
  // Control ids the behaviour refers to.
  enum ECtrl : int {
    IDC_APPLY = 1,  // the default button
    IDC_LOG_LEVEL = 1072,
    IDC_LOG_TYPE = 1078,
  };
  // Indexes of the type box (the stored values).
  enum ELogType : int { LOG_TYPE_FILE = 0, LOG_TYPE_TRACE = 1, LOG_TYPE_TAVITOOL = 2 };

  static constexpr const char* kLogFileName = "TaviBOXECAT.log";
  static constexpr const char* kFolderTitle = "디렉토리를 선택하세요";
  static constexpr const char* kTraceViewerCmd = ".\\DebugView\\Dbgview.exe";
  static constexpr const char* kTaviLoggerCmd = ".\\TaviLogger\\TaviLogger.exe";
  // The library reads the path into a buffer of this many bytes.
  static constexpr int kMaxLogFilePath = 260;
  // Told when a chosen folder cannot be stored, and again at Apply while the
  // file target stands with that folder.
  static constexpr const char* kFolderRefusedText =
      "The client library cannot use this folder for its log file: the path of the log file must be "
      "shorter than 260 bytes and must not hold ';' or a control character.\n"
      "Choose another folder (select ecDLOG_TYPE_FILE again) or another log type.";

  explicit LogConfigDlg(QWidget* parent = nullptr);
  ~LogConfigDlg() override;

  // OnInitDialog, then the modal run; the dialog's result.
  int DoModal();
  // Selects the stored type and level (also run by DoModal).
  bool OnInitDialog();

  // Selection of the type box: the file target asks for the log folder and
  // stores the file path at once.
  void OnLogTypeSelChange();
  // Apply: stores type and level, starts the matching viewer and ends the
  // dialog with Accepted. While the file target is selected with a folder
  // that was refused, Apply only tells so and the dialog stays open.
  void OnApplyLogConfig();
  bool IsFolderRefused() const { return m_bFolderRefused; }

  // The log file path for a chosen folder, or empty when the library could
  // not use it (too long for its path buffer, or holding a ';', which the
  // settings reader takes as the start of a comment, or a control character).
  static QString LogFilePathFor(const QString& folder);

  QComboBox* TypeBox() const { return m_pTypeBox; }
  QComboBox* LevelBox() const { return m_pLevelBox; }
  QPushButton* ApplyButton() const { return m_pApply; }

 private:
  void BuildControls();
  void TellFolderRefused();

  QComboBox* m_pTypeBox = nullptr;
  QComboBox* m_pLevelBox = nullptr;
  QPushButton* m_pApply = nullptr;
  // The last folder chosen for the file target could not be stored.
  bool m_bFolderRefused = false;
};
