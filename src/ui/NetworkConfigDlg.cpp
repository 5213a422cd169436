/*
 * Builds the daemon's network page and keeps its device table current. The constructor creates the
 * widgets, OnInitDialog copies the settings into the fields and sets up the table's columns, and
 * from then on a timer rebuilds the rows from uilink's device records. OnInitDialog has to run
 * before the first tick, because the rows need both the columns and the port texts it stores. A
 * double-click or the address button reads a row's texts back out of the table and hands them to a
 * modal CMasterDeviceConfigDlg, so the cell texts are input as well as display.
 */
#include "ui/NetworkConfigDlg.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTableWidget>
#include <QVBoxLayout>

#include <array>
#include <memory>

#include "ui/DaemonLink.h"
#include "ui/MasterDeviceConfigDlg.h"

namespace {

struct TColumnSetup {
  const char* heading;
  int width;
  Qt::Alignment alignment;
};

// Indexed by EColumn, so the order here must follow that enum. The alignment serves both the
// heading and the cells below it.
constexpr TColumnSetup kColumns[CNetworkConfigDlg::COL_COUNT] = {
    {"Index", 50, Qt::AlignLeft | Qt::AlignVCenter},
    {"Device Id", 70, Qt::AlignCenter},
    {"IP Address", 130, Qt::AlignCenter},
    {"Ctrl. Msg. Port", 110, Qt::AlignCenter},
    {"IO Msg. In Port", 110, Qt::AlignCenter},
    {"IO Msg. Out Port", 110, Qt::AlignCenter},
    {"IO Msg. Frame Rate", 110, Qt::AlignCenter},
};

// A read-only field named after its control id, for example "IDC_1016" for IDC_LOCAL_IP. The
// parent widget owns it, so the returned pointer must not be deleted.
QLineEdit* MakeValueEdit(QWidget* parent, int nCtrlId) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QStringLiteral("IDC_%1").arg(nCtrlId));
  edit->setReadOnly(true);
  edit->setAlignment(Qt::AlignCenter);
  return edit;
}

}  // namespace

// The timer is only prepared here; it first runs when OnShowWindow(true) is called.
CNetworkConfigDlg::CNetworkConfigDlg(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("NetworkConfigPage"));
  m_timer.setInterval(kTimerPeriodMs);
  connect(&m_timer, &QTimer::timeout, this, [this]() { OnTimer(kTimerId); });
  BuildControls();
}

CNetworkConfigDlg::~CNetworkConfigDlg() { m_timer.stop(); }

// Each widget gets a Qt parent, directly or through the group box, so the member pointers are
// plain references and the page frees the widgets with itself.
void CNetworkConfigDlg::BuildControls() {
  QFont font = this->font();
  font.setPointSize(9);
  setFont(font);
  auto* root = new QVBoxLayout(this);

  auto* head = new QHBoxLayout;
  head->addWidget(new QLabel(QStringLiteral("Connected Device List"), this));
  head->addStretch(1);
  m_pSetAddress = new QPushButton(QStringLiteral("Set Device Adrress"), this);
  head->addWidget(m_pSetAddress);
  root->addLayout(head);

  // The stretch factor of 1 gives the table the spare height; the heading row and the settings
  // group keep their own.
  m_pDeviceList = new QTableWidget(this);
  m_pDeviceList->setObjectName(QStringLiteral("IDC_%1").arg(IDC_DEVICE_LIST));
  root->addWidget(m_pDeviceList, 1);

  auto* group = new QGroupBox(QStringLiteral("Daemon Network Configuration"), this);
  auto* grid = new QGridLayout(group);
  m_pLocalAddress = MakeValueEdit(group, IDC_LOCAL_IP);
  // Each number must be 0 to 255: "199" matches through 1?\d?\d, while "256" matches none of the
  // three alternatives. A validator only judges typed input, so text put in by setText is not
  // checked by it.
  m_pLocalAddress->setValidator(new QRegularExpressionValidator(
      QRegularExpression(QStringLiteral("^((25[0-5]|2[0-4]\\d|1?\\d?\\d)\\.){3}(25[0-5]|2[0-4]\\d|1?\\d?\\d)$")),
      m_pLocalAddress));
  m_pLibraryPortEdit = MakeValueEdit(group, IDC_LIBRARY_PORT);
  m_pMasterPortEdit = MakeValueEdit(group, IDC_MASTER_PORT);
  m_pInPortEdit = MakeValueEdit(group, IDC_IN_PORT);
  m_pOutPortEdit = MakeValueEdit(group, IDC_OUT_PORT);
  // The array order is the row order in the grid, and the button placement below depends on it.
  const std::pair<const char*, QLineEdit*> rows[] = {
      {"Local IP Address", m_pLocalAddress}, {"Library Server Port", m_pLibraryPortEdit},
      {"Master Server Port", m_pMasterPortEdit}, {"IO Msg. In Port", m_pInPortEdit},
      {"IO Msg. Out Port", m_pOutPortEdit},
  };
  int nRow = 0;
  for (const auto& [label, edit] : rows) {
    grid->addWidget(new QLabel(QString::fromUtf8(label), group), nRow, 0);
    grid->addWidget(edit, nRow, 1);
    ++nRow;
  }
  m_pStartLibrary = new QPushButton(QStringLiteral("Start\nLibrary Server"), group);
  m_pStopLibrary = new QPushButton(QStringLiteral("Stop\nLibrary Server"), group);
  m_pStartMaster = new QPushButton(QStringLiteral("Start\nMaster Server"), group);
  m_pStopMaster = new QPushButton(QStringLiteral("Stop\nMaster Server"), group);
  // Each button spans two grid rows: the library pair stands beside rows 0 and 1, the master pair
  // beside rows 2 and 3. Adding or moving a settings row means adjusting these numbers.
  grid->addWidget(m_pStartLibrary, 0, 2, 2, 1);
  grid->addWidget(m_pStopLibrary, 0, 3, 2, 1);
  grid->addWidget(m_pStartMaster, 2, 2, 2, 1);
  grid->addWidget(m_pStopMaster, 2, 3, 2, 1);
  root->addWidget(group);

  const std::pair<QPushButton*, int> ids[] = {
      {m_pSetAddress, IDC_SET_DEVICE_ADDRESS}, {m_pStartLibrary, IDC_START_LIBRARY_SERVER},
      {m_pStopLibrary, IDC_STOP_LIBRARY_SERVER}, {m_pStartMaster, IDC_START_MASTER_SERVER},
      {m_pStopMaster, IDC_STOP_MASTER_SERVER},
  };
  for (const auto& [button, id] : ids) {
    button->setObjectName(QStringLiteral("IDC_%1").arg(id));
    // Keeps the Enter key from pressing one of these buttons if the page is placed inside a
    // dialog.
    button->setAutoDefault(false);
  }
  connect(m_pSetAddress, &QPushButton::clicked, this, [this]() { OnSetDeviceAddress(); });
  connect(m_pStartLibrary, &QPushButton::clicked, this, [this]() { OnStartLibraryServer(); });
  connect(m_pStopLibrary, &QPushButton::clicked, this, [this]() { OnStopLibraryServer(); });
  connect(m_pStartMaster, &QPushButton::clicked, this, [this]() { OnStartMasterServer(); });
  connect(m_pStopMaster, &QPushButton::clicked, this, [this]() { OnStopMasterServer(); });
  connect(m_pDeviceList, &QTableWidget::cellDoubleClicked, this,
          [this](int row, int) { OnDeviceListDblClk(row); });
}

// Returns nullptr for an id that is not one of the five value fields, so callers with a variable
// id must test the result.
QLineEdit* CNetworkConfigDlg::Edit(int nCtrlId) const {
  switch (nCtrlId) {
    case IDC_LOCAL_IP: return m_pLocalAddress;
    case IDC_LIBRARY_PORT: return m_pLibraryPortEdit;
    case IDC_MASTER_PORT: return m_pMasterPortEdit;
    case IDC_IN_PORT: return m_pInPortEdit;
    case IDC_OUT_PORT: return m_pOutPortEdit;
    default: return nullptr;
  }
}

// Ids are unique only within this page: 1013 and 1015 also occur in CMasterDeviceConfigDlg's enum
// with other meanings. An id that is not a button here gives nullptr.
QPushButton* CNetworkConfigDlg::Button(int nCtrlId) const {
  switch (nCtrlId) {
    case IDC_SET_DEVICE_ADDRESS: return m_pSetAddress;
    case IDC_START_LIBRARY_SERVER: return m_pStartLibrary;
    case IDC_STOP_LIBRARY_SERVER: return m_pStopLibrary;
    case IDC_START_MASTER_SERVER: return m_pStartMaster;
    case IDC_STOP_MASTER_SERVER: return m_pStopMaster;
    default: return nullptr;
  }
}

// The port texts are kept in members because AppendDeviceRow needs two of them at each refresh;
// the local address is needed only in its field.
bool CNetworkConfigDlg::OnInitDialog() {
  const uilink::TNetSettings set = uilink::NetSettings();
  m_pLocalAddress->setText(QString::fromStdString(set.daemonIp));
  m_libraryPort = QString::fromStdString(set.libraryPort);
  m_masterPort = QString::fromStdString(set.masterPort);
  m_inPort = QString::fromStdString(set.inPort);
  m_outPort = QString::fromStdString(set.outPort);
  SetUpDeviceList();
  m_pLibraryPortEdit->setText(m_libraryPort);
  m_pMasterPortEdit->setText(m_masterPort);
  m_pInPortEdit->setText(m_inPort);
  m_pOutPortEdit->setText(m_outPort);
  return true;
}

void CNetworkConfigDlg::SetUpDeviceList() {
  QTableWidget* list = m_pDeviceList;
  list->setColumnCount(COL_COUNT);
  list->verticalHeader()->hide();
  list->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  list->verticalHeader()->setDefaultSectionSize(kRowHeight);
  list->setSelectionBehavior(QAbstractItemView::SelectRows);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  // The cells must stay uneditable: OpenDeviceConfig takes the device id from the cell text, so an
  // edited cell would open another device.
  list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list->setShowGrid(true);
  for (int col = 0; col < COL_COUNT; ++col) {
    auto* header = new QTableWidgetItem(QString::fromUtf8(kColumns[col].heading));
    header->setTextAlignment(kColumns[col].alignment);
    list->setHorizontalHeaderItem(col, header);
    list->setColumnWidth(col, kColumns[col].width);
  }
}

// Starting the timer does not refresh at once. The first rebuild comes one full period (1000 ms)
// later, and until then the rows of the previous showing remain.
void CNetworkConfigDlg::OnShowWindow(bool bShow) {
  if (bShow) {
    m_timer.start();
  } else {
    m_timer.stop();
  }
}

// Rebuilds the table from nothing instead of comparing it with the old rows, so a device that left
// or joined needs no special case. With devices 2 and 5 active, the result is two rows with Index
// 1 and 2 and Device Id 2 and 5.
void CNetworkConfigDlg::OnTimer(int nIdEvent) {
  if (nIdEvent != kTimerId) return;
  // Painting is held back until the rows are complete, so the emptied table does not flicker on
  // screen.
  m_pDeviceList->setUpdatesEnabled(false);
  m_pDeviceList->setRowCount(0);
  for (int id = 0; id < uilink::kDeviceCount; ++id) {
    if (uilink::IsDeviceActive(id)) AppendDeviceRow(id);
  }
  m_pDeviceList->setUpdatesEnabled(true);
  m_pDeviceList->viewport()->update();
}

// Collects the texts first and inserts the row afterwards. The row number is therefore the row
// count before the insertion, and the Index shown is one higher.
void CNetworkConfigDlg::AppendDeviceRow(int nDevId) {
  QString cells[COL_COUNT];
  const int nRow = m_pDeviceList->rowCount();
  cells[COL_INDEX] = QString::number(nRow + 1);
  cells[COL_DEVICE_ID] = QString::number(nDevId);
  // Without a bound connection (the emulated device) address and port stay empty.
  const int nSock = uilink::FindMasterSocketByDevId(nDevId);
  std::array<std::uint8_t, 4> ip{};
  int nPort = 0;
  // The socket test must come first, since a negative number means that no connection was found.
  if (nSock >= 0 && uilink::MasterStoredPeer(nSock, &ip, &nPort)) {
    cells[COL_IP_ADDRESS] = QStringLiteral("%1.%2.%3.%4").arg(ip[0]).arg(ip[1]).arg(ip[2]).arg(ip[3]);
    cells[COL_CTRL_PORT] = QString::number(nPort);
  }
  // Both ports are the daemon's own settings, so each row shows the same pair; only the control
  // port belongs to the device's connection.
  cells[COL_IN_PORT] = QString::number(uilink::ParseIntText(m_inPort.toStdString()));
  cells[COL_OUT_PORT] = QString::number(uilink::ParseIntText(m_outPort.toStdString()));
  cells[COL_FRAME_RATE] = QString::number(uilink::DatagramRate(nDevId));
  // The row has to exist before setItem can place cells in it. The table then owns the items.
  m_pDeviceList->insertRow(nRow);
  for (int col = 0; col < COL_COUNT; ++col) {
    auto* item = new QTableWidgetItem(cells[col]);
    item->setTextAlignment(kColumns[col].alignment);
    m_pDeviceList->setItem(nRow, col, item);
  }
}

// A cell without an item reads as empty text, which is what lets OnSetDeviceAddress run on an
// empty table.
QString CNetworkConfigDlg::CellText(int nRow, int nCol) const {
  const QTableWidgetItem* item = m_pDeviceList->item(nRow, nCol);
  return item != nullptr ? item->text() : QString();
}

// The unique_ptr destroys the dialog on both ways out, the early return and the end of the modal
// run. Deleting it also detaches it from this page, its Qt parent, so it is not freed twice.
void CNetworkConfigDlg::OpenDeviceConfig(const QString& idText, const QString& address) {
  auto dlg = std::make_unique<CMasterDeviceConfigDlg>(this);
  const int id = uilink::ParseIntText(idText.left(kMaxIdTextChars).toStdString());
  if (!uilink::IsValidDevId(id)) return;
  // Both fields must be set before DoModal, which fills the dialog's boxes from them.
  dlg->m_nCurDevice = id;
  dlg->m_curAddress = address;
  dlg->DoModal();
}

void CNetworkConfigDlg::OnDeviceListDblClk(int nRow) {
  // The row may come from a caller other than the table's signal, so it is checked against the
  // current rows.
  if (nRow < 0 || nRow >= m_pDeviceList->rowCount()) return;
  OpenDeviceConfig(CellText(nRow, COL_DEVICE_ID), CellText(nRow, COL_IP_ADDRESS));
}

void CNetworkConfigDlg::OnSetDeviceAddress() {
  // With no rows both texts are empty: device 0 with an empty address.
  OpenDeviceConfig(CellText(0, COL_DEVICE_ID), CellText(0, COL_IP_ADDRESS));
}

// Failures of the servers are logged by the socket layer, not reported here.
void CNetworkConfigDlg::OnStartLibraryServer() { uilink::StartLibraryServer(); }
// The page keeps no record of whether a server runs and does not disable its buttons; each click
// is passed straight on.
void CNetworkConfigDlg::OnStopLibraryServer() { uilink::StopLibraryServer(); }
void CNetworkConfigDlg::OnStartMasterServer() { uilink::StartMasterServer(); }
void CNetworkConfigDlg::OnStopMasterServer() { uilink::StopMasterServer(); }
