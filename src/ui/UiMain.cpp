#include "ui/UiMain.h"

#include <QAction>
#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <csignal>
#include <cstring>

#include "ui/InstanceRequests.h"
#include "ui/TaviBoxEcatDaemonDlg.h"
#include "ui/UiLogList.h"
#include "ui/UiPrompt.h"

namespace {

constexpr int kExitSignalPollMs = 50;
volatile std::sig_atomic_t s_nExitSignal = 0;

extern "C" void OnUiExitSignal(int nSignal) { s_nExitSignal = nSignal; }

// The log list as the servers hold it. It lives as long as the process, so a
// socket thread that took the pointer just before the window went still
// reaches a live object (which then writes to the debug output).
CUiLogList& HostLogSink() {
  static CUiLogList s_sink(nullptr);
  return s_sink;
}

// Ends the daemon on SIGINT/SIGTERM as a confirmed exit would: open modal
// dialogs are cancelled first.
void EndOnSignal(CTaviBoxEcatDaemonDlg* dlg) {
  if (s_nExitSignal == 0) return;
  QWidget* modal = QApplication::activeModalWidget();
  if (auto* modalDialog = qobject_cast<QDialog*>(modal); modalDialog != nullptr && modalDialog != dlg) {
    modalDialog->reject();
    return;
  }
  dlg->done(QDialog::Accepted);
}

// Without a display Qt cannot open its usual platform and would end the
// process; the offscreen platform lets the daemon run and serve anyway.
void ChoosePlatform() {
  if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) return;
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
}

}  // namespace

bool HasShowOption(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && std::strcmp(argv[i], "--show") == 0) return true;
  }
  return false;
}

CQtMainWindowHost::CQtMainWindowHost(bool showLoginAtStart) : m_showLoginAtStart(showLoginAtStart) {}

CQtMainWindowHost::~CQtMainWindowHost() { DestroyMainWindow(); }

void CQtMainWindowHost::ShowAlreadyRunning(const char* szText) {
  // The running instance opens its login; the refusal is told here as well.
  CInstanceRequests::AskForLogin(CInstanceRequests::SocketPath());
  UiPrompt().MessageBox(nullptr, QString::fromUtf8(szText), QString::fromUtf8(kAppCaption),
                        EMsgButtons::Ok, EMsgIcon::Error);
}

bool CQtMainWindowHost::CreateMainWindow() {
  m_pDlg = std::make_unique<CTaviBoxEcatDaemonDlg>();
  HostLogSink().Attach(m_pDlg->LogList());
  theApp.SetLogList(&HostLogSink());
  // This process holds the instance lock: a second start finds us here.
  CTaviBoxEcatDaemonDlg* dlg = m_pDlg.get();
  m_pRequests = std::make_unique<CInstanceRequests>(
      [dlg]() { dlg->TrayAction(CTaviBoxEcatDaemonDlg::ID_TRAY_DAEMON)->trigger(); });
  m_pRequests->Listen(CInstanceRequests::SocketPath());
  return true;
}

int CQtMainWindowHost::RunModal() {
  if (!m_pDlg) return 0;
  CTaviBoxEcatDaemonDlg* dlg = m_pDlg.get();
  dlg->OnInitDialog();
  int result = 0;
  QEventLoop loop;
  QObject::connect(dlg, &QDialog::finished, &loop, [&loop, &result](int code) {
    result = code;
    loop.quit();
  });
  QTimer signalPoll;
  QObject::connect(&signalPoll, &QTimer::timeout, dlg, [dlg]() { EndOnSignal(dlg); });
  signalPoll.start(kExitSignalPollMs);
  if (m_showLoginAtStart) QTimer::singleShot(0, dlg, [dlg]() { dlg->ShowFromTray(); });
  loop.exec();
  return result;
}

void CQtMainWindowHost::DestroyMainWindow() {
  m_pRequests.reset();
  if (!m_pDlg) return;
  // The servers log to the debug output from here on.
  if (App_IsConstructed()) theApp.SetLogList(nullptr);
  HostLogSink().Detach();
  m_pDlg.reset();
}

int RunDaemonUi(int argc, char** argv) {
  std::signal(SIGINT, OnUiExitSignal);
  std::signal(SIGTERM, OnUiExitSignal);
  ChoosePlatform();
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  CQtMainWindowHost host(HasShowOption(argc, argv));
  theApp.SetMainWindowHost(&host);
  theApp.InitInstance();
  theApp.SetMainWindowHost(nullptr);
  host.DestroyMainWindow();
  return theApp.WasStartRefused() ? 1 : 0;
}
