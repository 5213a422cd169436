/*
 * Lets the user pick the client library's log type, level and log file folder, and opens the
 * viewer for the chosen type. DoModal loads the stored type and level into the boxes before the
 * modal run. Choosing the file type stores the log path immediately, while type and level are
 * written only by Apply. m_bFolderRefused links the two steps: a refused folder blocks Apply until
 * another folder is stored or another type is chosen.
 */
#include "ui/LogConfigDlg.h"

#include <QComboBox>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>

#include "common/Dlog.h"
#include "platform/process.h"
#include "ui/DaemonLink.h"
#include "ui/TaviBoxEcatDaemonDlg.h"
#include "ui/UiPrompt.h"

namespace {

constexpr const char* kCaption = "Log Configuration";
// Template geometry in pixels (two per dialog unit): 289 x 71 units.
constexpr QSize kDialogSize(578, 142);
constexpr QRect kTypeRect(150, 30, 300, 28);
constexpr QRect kLevelRect(150, 80, 300, 28);
constexpr QRect kApplyRect(466, 30, 90, 76);

// The order must match ELogType: the box index is the value read from and written to the settings.
// The level names below follow the same rule.
constexpr const char* kTypeNames[] = {"ecDLOG_TYPE_FILE", "ecDLOG_TYPE_TRACE", "ecDLOG_TYPE_TAVITOOL"};
constexpr const char* kLevelNames[] = {"ecDLOG_LEVEL_DISALBE", "ecDLOG_LEVEL_ERR", "ecDLOG_LEVEL_CMD",
                                       "ecDLOG_LEVEL_GET", "ecDLOG_LEVEL_ALL"};

// The dialog's background (bitmap 130): a dark blue band with a page sign on
// the left, where there are no controls.
QPixmap Background(const QSize& size) {
  QPixmap pix(size);
  QPainter p(&pix);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient grad(0, 0, size.width(), size.height());
  grad.setColorAt(0.0, QColor(30, 60, 110));
  grad.setColorAt(1.0, QColor(79, 128, 189));
  p.fillRect(pix.rect(), grad);
  // The sheet scales with the height: at 142 pixels it spans x from 42.6 to 106.5, left of the
  // controls, which begin at 150.
  const QRectF sheet(size.height() * 0.3, size.height() * 0.2, size.height() * 0.45, size.height() * 0.6);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(230, 236, 245));
  p.drawRoundedRect(sheet, 4, 4);
  p.setPen(QPen(QColor(30, 60, 110), 2));
  for (int i = 1; i <= 4; ++i) {
    const qreal y = sheet.top() + sheet.height() * i / 5.0;
    p.drawLine(QPointF(sheet.left() + 6, y), QPointF(sheet.right() - 6, y));
  }
  return pix;
}

QComboBox* MakeDropList(QWidget* parent, int nCtrlId, const QRect& place) {
  auto* box = new QComboBox(parent);
  box->setObjectName(QStringLiteral("IDC_%1").arg(nCtrlId));
  box->setGeometry(place);
  return box;
}

void LaunchViewer(const char* command) {
  // A failed start is silent; a viewer that already runs is started again.
  plat::LaunchProcess({CTaviBoxEcatDaemonDlg::ToolPath(command)});
}

}  // namespace

LogConfigDlg::LogConfigDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QString::fromUtf8(kCaption));
  setFixedSize(kDialogSize);
  BuildControls();
}

LogConfigDlg::~LogConfigDlg() = default;

void LogConfigDlg::BuildControls() {
  // Created first, so the controls added later are stacked above it and stay visible and
  // clickable.
  auto* background = new QLabel(this);
  background->setPixmap(Background(kDialogSize));
  background->setGeometry(QRect(QPoint(0, 0), kDialogSize));

  m_pTypeBox = MakeDropList(this, IDC_LOG_TYPE, kTypeRect);
  for (const char* name : kTypeNames) m_pTypeBox->addItem(QString::fromUtf8(name));
  m_pLevelBox = MakeDropList(this, IDC_LOG_LEVEL, kLevelRect);
  for (const char* name : kLevelNames) m_pLevelBox->addItem(QString::fromUtf8(name));

  m_pApply = new QPushButton(QStringLiteral("Apply"), this);
  m_pApply->setObjectName(QStringLiteral("IDC_APPLY"));
  m_pApply->setGeometry(kApplyRect);
  m_pApply->setDefault(true);

  // The activated signal comes from a user's choice, not from setCurrentIndex, so loading the
  // stored type opens no folder prompt. It also comes when the current entry is chosen again,
  // which is how the user picks another folder after a refusal.
  connect(m_pTypeBox, &QComboBox::activated, this, [this](int) { OnLogTypeSelChange(); });
  connect(m_pApply, &QPushButton::clicked, this, [this]() { OnApplyLogConfig(); });
}

int LogConfigDlg::DoModal() {
  OnInitDialog();
  return exec();
}

bool LogConfigDlg::OnInitDialog() {
  // A stored value the box does not list selects nothing.
  const int nType = Dlog_ReadLogType();
  m_pTypeBox->setCurrentIndex(nType >= 0 && nType < m_pTypeBox->count() ? nType : -1);
  const int nLevel = Dlog_ReadLogLevel();
  m_pLevelBox->setCurrentIndex(nLevel >= 0 && nLevel < m_pLevelBox->count() ? nLevel : -1);
  return true;
}

// Adds a slash only when the folder lacks one. The name has 15 bytes, so a folder without a
// trailing slash may hold at most 243 bytes: 243 + 1 + 15 = 259, leaving one byte of the 260 for
// the terminator.
QString LogConfigDlg::LogFilePathFor(const QString& folder) {
  if (folder.isEmpty()) return QString();
  QString path = folder;
  if (!path.endsWith(QLatin1Char('/'))) path += QLatin1Char('/');
  path += QString::fromUtf8(kLogFileName);
  for (const QChar ch : path) {
    if (ch == QLatin1Char(';') || ch.unicode() < 0x20 || ch.unicode() == 0x7F) return QString();
  }
  // Measured in UTF-8 bytes, not characters, because the library's buffer counts bytes; a Hangul
  // syllable takes three.
  if (path.toUtf8().size() >= kMaxLogFilePath) return QString();
  return path;
}

void LogConfigDlg::OnLogTypeSelChange() {
  if (m_pTypeBox->currentIndex() != LOG_TYPE_FILE) {
    m_bFolderRefused = false;  // the folder no longer matters
    return;
  }
  // No folder is pre-selected.
  const QString folder = UiPrompt().ChooseFolder(this, QString::fromUtf8(kFolderTitle), QString());
  // A cancelled prompt changes nothing: the stored path and an earlier refusal both stand.
  if (folder.isEmpty()) return;
  const QString path = LogFilePathFor(folder);
  // An empty path means LogFilePathFor rejected the folder, and the store is then not tried. A
  // successful store clears an earlier refusal.
  m_bFolderRefused = path.isEmpty() || !Dlog_SetLogFilePath(path.toUtf8().constData());
  if (!m_bFolderRefused) return;
  uilink::DebugLine("The log folder \"" + folder.toStdString() +
                    "\" cannot be stored for the client library; the log file path stays as it was.\n");
  TellFolderRefused();
}

void LogConfigDlg::TellFolderRefused() {
  UiPrompt().MessageBox(this, QString::fromUtf8(kFolderRefusedText), QString::fromUtf8(kCaption), EMsgButtons::Ok,
                        EMsgIcon::Warning);
}

void LogConfigDlg::OnApplyLogConfig() {
  const int nType = m_pTypeBox->currentIndex();
  if (nType == LOG_TYPE_FILE && m_bFolderRefused) {
    // Applying now would look as if the folder had been stored.
    TellFolderRefused();
    return;
  }
  // A box without a selection passes -1, which the setters refuse: the stored
  // value stays. Their error answers are not shown.
  Dlog_WriteLogType(nType);
  Dlog_WriteLogLevel(m_pLevelBox->currentIndex());
  // The viewer starts after the settings have been written. The file type has no viewer.
  if (nType == LOG_TYPE_TRACE) LaunchViewer(kTraceViewerCmd);
  if (nType == LOG_TYPE_TAVITOOL) LaunchViewer(kTaviLoggerCmd);
  accept();
}
