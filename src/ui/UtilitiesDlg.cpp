/*
 * Builds a page of five buttons and connects three of them to their actions. The log viewer button
 * runs a modal dialog over the owner window, while the other two start an external program through
 * LaunchTool. The public action methods use no button state, so they can be called directly while
 * the page stays hidden.
 */
#include "ui/UtilitiesDlg.h"

#include <QGridLayout>
#include <QPushButton>

#include <memory>

#include "platform/process.h"
#include "ui/LogConfigDlg.h"
#include "ui/TaviBoxEcatDaemonDlg.h"

namespace {

// Template size in pixels (two per dialog unit): 428 x 322 units.
constexpr QSize kPageSize(856, 644);

void LaunchTool(const char* command) {
  // A failed start is silent.
  plat::LaunchProcess({CTaviBoxEcatDaemonDlg::ToolPath(command)});
}

}  // namespace

// The owner is kept in a QPointer and not made the Qt parent, so the page's creator must delete
// it. An owner destroyed earlier reads as null.
CUtilitiesDlg::CUtilitiesDlg(QWidget* owner) : QWidget(nullptr), m_pOwner(owner) {
  QFont font = this->font();
  font.setPointSize(9);
  setFont(font);
  resize(kPageSize);
  auto* grid = new QGridLayout(this);
  auto make = [this, grid](int nCtrlId, const char* text, int row, int col) {
    auto* button = new QPushButton(QString::fromUtf8(text), this);
    // The object name carries the control id, for example IDC_1016 for the log viewer.
    button->setObjectName(QStringLiteral("IDC_%1").arg(nCtrlId));
    grid->addWidget(button, row, col);
    return button;
  };
  m_pLogViewer = make(IDC_UTIL_LOG_VIEWER, "Log Viewer", 0, 0);
  m_pFirmwareUpdater = make(IDC_UTIL_FIRMWARE_UPDATER, "Firmware Updater", 0, 1);
  m_pConfigurator = make(IDC_UTIL_CONFIGURATOR, "Configurator", 1, 0);
  m_pVarAzedira = make(IDC_UTIL_VAR_AZEDIRA, "VAR Azedira", 1, 1);  // no action
  m_pTaviIde = make(IDC_UTIL_TAVI_IDE, "Tavi-IDE", 2, 0);           // no action
  connect(m_pLogViewer, &QPushButton::clicked, this, [this]() { OnUtilLogViewer(); });
  connect(m_pFirmwareUpdater, &QPushButton::clicked, this, [this]() { RunFirmwareUpdaterPage(); });
  connect(m_pConfigurator, &QPushButton::clicked, this, [this]() { RunConfiguratorPage(); });
}

CUtilitiesDlg::~CUtilitiesDlg() = default;

QPushButton* CUtilitiesDlg::Button(int nCtrlId) const {
  switch (nCtrlId) {
    case IDC_UTIL_LOG_VIEWER: return m_pLogViewer;
    case IDC_UTIL_FIRMWARE_UPDATER: return m_pFirmwareUpdater;
    case IDC_UTIL_CONFIGURATOR: return m_pConfigurator;
    case IDC_UTIL_VAR_AZEDIRA: return m_pVarAzedira;
    case IDC_UTIL_TAVI_IDE: return m_pTaviIde;
    default: return nullptr;
  }
}

void CUtilitiesDlg::OnUtilLogViewer() {
  // A new dialog is built for each run and freed on return, so no dialog state carries over.
  auto dlg = std::make_unique<LogConfigDlg>(m_pOwner.data());
  dlg->DoModal();
}

void CUtilitiesDlg::RunFirmwareUpdaterPage() { LaunchTool(CTaviBoxEcatDaemonDlg::kFirmwareUpdaterCmd); }

void CUtilitiesDlg::RunConfiguratorPage() { LaunchTool(CTaviBoxEcatDaemonDlg::kConfiguratorCmd); }
