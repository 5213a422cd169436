/*
 * Reads a master device's network identity and writes a new device id with a matching IP address.
 * The upper group describes the device as the daemon knows it, the lower one what the device
 * reports or will be given. Requests go through ReadDeviceInfo and WriteDeviceInfo to Exchange,
 * which finds the device's connection and waits for the answer. A write first reads the whole
 * block, changes the address and id in it and sends it back, so the device's other bytes survive.
 */
#include "ui/MasterDeviceConfigDlg.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QStringList>
#include <QVBoxLayout>

#include <cstring>

#include "ui/DaemonLink.h"
#include "ui/UiPrompt.h"

namespace {

constexpr const char* kCaption = "Master Device Network Configuration";
constexpr const char* kWriteQuestion =
    "Device ID and IP Address of the Master Device %1  will be changed.\nAre you sure?";
constexpr const char* kPorNote =
    "The New Deivce Cofiguation will be applied after POR(Power On Reset) of the device.";
// Template size in pixels (two per dialog unit).
constexpr QSize kDialogSize(358, 432);
constexpr int kDottedParts = 4;
constexpr int kOctetMax = 255;

// The order follows the values of uilink::ControlMode, 0 for REMOTE and 1 for LOCAL, since
// ShowControlMode uses the mode as the index.
const QStringList& ModeNames() {
  static const QStringList names{QStringLiteral("REMOTE"), QStringLiteral("LOCAL")};
  return names;
}

QComboBox* MakeDropList(QWidget* parent, int nCtrlId) {
  auto* box = new QComboBox(parent);
  box->setObjectName(QStringLiteral("IDC_%1").arg(nCtrlId));
  return box;
}

QString DottedText(const std::uint8_t* octets) {
  return QStringLiteral("%1.%2.%3.%4").arg(octets[0]).arg(octets[1]).arg(octets[2]).arg(octets[3]);
}

// The device's answer to one request, or false (the answer's length in *pLen).
bool Exchange(int nDevId, const void* pRequest, int nLen, std::uint8_t* pAnswer, int nCap, int* pLen) {
  // An inactive device or one without a bound connection fails here before anything is sent. The
  // connection is looked up anew for each request, so no index is kept between exchanges.
  if (!uilink::IsDeviceActive(nDevId)) return false;
  const int nSock = uilink::FindMasterSocketByDevId(nDevId);
  if (nSock < 0 || nSock >= uilink::kMasterSocketCount) return false;
  return uilink::MasterTransact(nSock, static_cast<const std::uint8_t*>(pRequest), nLen, pAnswer, nCap,
                                pLen) == 0;
}

// nDataLen counts the bytes after the first 20 of a request, which are DspIdx and this header: 288
// - 20 = 268 for the read and 280 - 20 = 260 for the write. The header fields not set here stay
// zero.
DaemonCmdHeader InfoHeader(std::uint16_t nCmdId, std::uint16_t nDataLen) {
  DaemonCmdHeader head{};
  head.CmdId = nCmdId;
  head.TimeoutMs = FWU_CMD_TIMEOUT_MS;
  head.DataLen = nDataLen;
  return head;
}

}  // namespace

// Accepts exactly four decimal numbers from 0 to 255 and writes *out only when all four are good,
// so a failure leaves the caller's array untouched.
bool ParseDottedIpv4(const QString& text, std::array<std::uint8_t, 4>* out) {
  const QStringList parts = text.split(QLatin1Char('.'));
  if (out == nullptr || parts.size() != kDottedParts) return false;
  std::array<std::uint8_t, 4> octets{};
  for (int i = 0; i < kDottedParts; ++i) {
    const QString& part = parts[i];
    // Two adjacent dots or a dot at either end give an empty part. The limit of three digits keeps
    // the value at 999 or below, so toInt cannot overflow before the range check.
    if (part.isEmpty() || part.size() > 3) return false;
    for (const QChar ch : part) {
      // Checked by hand because toInt would also take a sign or surrounding spaces.
      if (ch < QLatin1Char('0') || ch > QLatin1Char('9')) return false;
    }
    const int value = part.toInt();
    if (value > kOctetMax) return false;
    octets[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
  }
  *out = octets;
  return true;
}

CMasterDeviceConfigDlg::CMasterDeviceConfigDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QString::fromUtf8(kCaption));
  resize(kDialogSize);
  BuildControls();
}

CMasterDeviceConfigDlg::~CMasterDeviceConfigDlg() = default;

void CMasterDeviceConfigDlg::BuildControls() {
  QFont font = this->font();
  font.setPointSize(10);
  setFont(font);
  auto* root = new QVBoxLayout(this);

  auto* current = new QGroupBox(QStringLiteral("Current(From) Device Config."), this);
  auto* curForm = new QFormLayout(current);
  m_pCurIdBox = MakeDropList(current, IDC_CUR_DEV_ID);
  m_pCurModeBox = MakeDropList(current, IDC_CUR_MODE);
  m_pCurModeBox->setEnabled(false);
  m_pCurAddress = new QLineEdit(current);
  m_pCurAddress->setObjectName(QStringLiteral("IDC_%1").arg(IDC_CUR_IP));
  m_pCurAddress->setReadOnly(true);
  m_pCurAddress->setAlignment(Qt::AlignCenter);
  curForm->addRow(QStringLiteral("Device ID(0~7)"), m_pCurIdBox);
  curForm->addRow(QStringLiteral("Control Mode"), m_pCurModeBox);
  curForm->addRow(QStringLiteral("Master Deive IP"), m_pCurAddress);
  root->addWidget(current);

  auto* next = new QGroupBox(QStringLiteral("New(To) Device Config."), this);
  auto* newForm = new QFormLayout(next);
  m_pNewIdBox = MakeDropList(next, IDC_NEW_DEV_ID);
  m_pNewModeBox = MakeDropList(next, IDC_NEW_MODE);
  m_pNewModeBox->setEnabled(false);
  m_pNewAddress = new QLineEdit(next);
  m_pNewAddress->setObjectName(QStringLiteral("IDC_%1").arg(IDC_NEW_IP));
  m_pNewAddress->setAlignment(Qt::AlignCenter);
  m_pNewAddress->setValidator(new QRegularExpressionValidator(
      QRegularExpression(QStringLiteral("^((25[0-5]|2[0-4]\\d|1?\\d?\\d)\\.){3}(25[0-5]|2[0-4]\\d|1?\\d?\\d)$")),
      m_pNewAddress));
  // Not open to typing: the text comes from the device's answer or from the address worked out in
  // OnWriteDeviceInfo.
  m_pNewAddress->setEnabled(false);
  newForm->addRow(QStringLiteral("Device ID(0~7)"), m_pNewIdBox);
  newForm->addRow(QStringLiteral("Control Mode"), m_pNewModeBox);
  newForm->addRow(QStringLiteral("Master Deive IP"), m_pNewAddress);
  root->addWidget(next);

  m_pRead = new QPushButton(QStringLiteral("Read Device Info"), this);
  m_pWrite = new QPushButton(QStringLiteral("Write Device Info"), this);
  for (QPushButton* button : {m_pRead, m_pWrite}) {
    button->setAutoDefault(false);
    root->addWidget(button);
  }
  m_pRead->setObjectName(QStringLiteral("IDC_%1").arg(IDC_READ_DEVICE_INFO));
  m_pWrite->setObjectName(QStringLiteral("IDC_%1").arg(IDC_WRITE_DEVICE_INFO));
  auto* note = new QLabel(QString::fromUtf8(kPorNote), this);
  note->setWordWrap(true);
  root->addWidget(note);

  m_pCurModeBox->addItems(ModeNames());
  m_pNewModeBox->addItems(ModeNames());
  // Adding entries to an empty combo box selects the first one, which would show REMOTE before any
  // mode is known.
  m_pCurModeBox->setCurrentIndex(-1);
  m_pNewModeBox->setCurrentIndex(-1);

  // Fires for a user's choice only, so filling the box in OnInitDialog does not start a lookup.
  connect(m_pCurIdBox, &QComboBox::activated, this, [this](int) { OnCurDevIdSelChange(); });
  connect(m_pRead, &QPushButton::clicked, this, [this]() { OnReadDeviceInfo(); });
  connect(m_pWrite, &QPushButton::clicked, this, [this]() { OnWriteDeviceInfo(); });
}

QPushButton* CMasterDeviceConfigDlg::Button(int nCtrlId) const {
  switch (nCtrlId) {
    case IDC_READ_DEVICE_INFO: return m_pRead;
    case IDC_WRITE_DEVICE_INFO: return m_pWrite;
    default: return nullptr;
  }
}

int CMasterDeviceConfigDlg::DoModal() {
  OnInitDialog();
  return exec();
}

void CMasterDeviceConfigDlg::ShowControlMode(QComboBox* box, int nDevId) {
  const int nMode = uilink::ControlMode(nDevId);
  // A mode the box does not list selects nothing.
  box->setCurrentIndex(nMode >= 0 && nMode < box->count() ? nMode : -1);
}

bool CMasterDeviceConfigDlg::OnInitDialog() {
  m_pCurIdBox->clear();
  m_pNewIdBox->clear();
  int nCurIndex = -1;
  // The new-id box lists all eight ids, so its index equals the id. The current-id box lists only
  // active devices, so its index can differ: with devices 2 and 5 active, id 5 stands at index 1.
  for (int id = 0; id < uilink::kDeviceCount; ++id) {
    m_pNewIdBox->addItem(QString::number(id));
    if (!uilink::IsDeviceActive(id)) continue;
    m_pCurIdBox->addItem(QString::number(id));
    if (id == m_nCurDevice) {
      nCurIndex = m_pCurIdBox->count() - 1;
      ShowControlMode(m_pCurModeBox, id);
    }
  }
  // An inactive current device leaves the box without a selection.
  m_pCurIdBox->setCurrentIndex(nCurIndex);
  m_pNewIdBox->setCurrentIndex(0);
  m_pCurAddress->setText(m_curAddress);
  return true;
}

// Goes by the text of the entry, because the index in this box is a position among the active
// devices and not an id.
int CMasterDeviceConfigDlg::CurIdText() const {
  return uilink::ParseIntText(m_pCurIdBox->currentText().toStdString());
}

void CMasterDeviceConfigDlg::OnCurDevIdSelChange() {
  const int id = CurIdText();
  if (!uilink::IsDeviceActive(id)) return;
  // Without a bound connection (the emulated device) the address is empty.
  m_curAddress.clear();
  std::array<std::uint8_t, 4> ip{};
  int nPort = 0;
  const int nSock = uilink::FindMasterSocketByDevId(id);
  // Shows the peer address the daemon stored for the connection; the device itself is not asked.
  if (nSock >= 0 && uilink::MasterStoredPeer(nSock, &ip, &nPort)) m_curAddress = DottedText(ip.data());
  m_pCurAddress->setText(m_curAddress);
  ShowControlMode(m_pCurModeBox, id);
}

void CMasterDeviceConfigDlg::OnReadDeviceInfo() {
  const int id = CurIdText();
  if (!uilink::IsValidDevId(id)) return;
  FwuFileInfo info{};
  // A failed read leaves the new address and id as they were.
  if (ReadDeviceInfo(id, &info)) {
    m_pNewAddress->setText(DottedText(info.aIpAddr));
    // The id comes from the device, so it is checked before it serves as an index; a bad one is
    // logged and the selection stays.
    if (uilink::IsValidDevId(info.nDevId)) {
      m_pNewIdBox->setCurrentIndex(info.nDevId);
    } else {
      uilink::DebugLine("Master device " + std::to_string(id) + " reports device id " +
                        std::to_string(info.nDevId) + ", outside 0 to 7.\n");
    }
  }
  // The mode comes from the daemon's device record and not from the answer, so it is shown even
  // when the read failed.
  ShowControlMode(m_pNewModeBox, id);
}

void CMasterDeviceConfigDlg::OnWriteDeviceInfo() {
  // Taken once before the question, so the device named in the prompt is the one that gets
  // written.
  const int id = CurIdText();
  const int answer = UiPrompt().MessageBox(this, QString::fromUtf8(kWriteQuestion).arg(id),
                                           QString::fromUtf8(kAppCaption), EMsgButtons::YesNo,
                                           EMsgIcon::Warning);
  if (answer != MSG_IDYES || !uilink::IsValidDevId(id)) return;
  FwuFileInfo info{};
  // The block must come from the device first, because the write sends all 168 bytes and most of
  // them are the device's own data. Without a fresh copy nothing is written.
  if (!ReadDeviceInfo(id, &info)) return;
  std::array<std::uint8_t, 4> base{};
  const std::string masterIp = uilink::NetSettings().masterIp;
  if (!ParseDottedIpv4(QString::fromStdString(masterIp), &base)) {
    // The new address needs MASTER_IP's four numbers: nothing is sent without them.
    uilink::DebugLine("MASTER_IP \"" + masterIp + "\" is not a dotted IPv4 address; the device keeps its identity.\n");
    return;
  }
  const int nNewId = m_pNewIdBox->currentIndex();
  // An empty selection gives index -1, which is refused here.
  if (!uilink::IsValidDevId(nNewId)) return;
  // The new address is MASTER_IP with the new id added to its last number: a last number of 10 and
  // id 3 give 13.
  const auto nLast = static_cast<std::uint8_t>(base[3] + nNewId);
  m_pNewAddress->setText(QStringLiteral("%1.%2.%3.%4").arg(base[0]).arg(base[1]).arg(base[2]).arg(nLast));
  info.aIpAddr[0] = base[0];
  info.aIpAddr[1] = base[1];
  info.aIpAddr[2] = base[2];
  info.aIpAddr[3] = nLast;
  // The block still goes to the device under its present id; the new one is only data in it.
  info.nDevId = static_cast<std::uint8_t>(nNewId);
  WriteDeviceInfo(id, info);
}

bool CMasterDeviceConfigDlg::ReadDeviceInfo(int nDevId, FwuFileInfo* pInfo) {
  if (pInfo == nullptr) return false;
  TFwuReadRequest request{};
  request.Head = InfoHeader(FWU_CMD_READ_INFO, sizeof(request.aArgs));
  // Large enough for the biggest payload of one frame, so a full answer fits.
  std::uint8_t answer[uilink::kMaxFramePayload];
  int nLen = 0;
  if (!Exchange(nDevId, &request, sizeof(request), answer, sizeof(answer), &nLen)) return false;
  // The block begins at byte 32 and has 168 bytes, so an answer below 200 bytes cannot hold all of
  // it. Checking first keeps the copy below from taking bytes that were not received; *pInfo is
  // left unchanged.
  if (nLen < static_cast<int>(FWU_ANSWER_MIN_SIZE)) {
    uilink::DebugLine("Master device " + std::to_string(nDevId) + " answered the information read with " +
                      std::to_string(nLen) + " bytes; the block needs " +
                      std::to_string(FWU_ANSWER_MIN_SIZE) + ".\n");
    return false;
  }
  std::memcpy(pInfo, answer + FWU_ANSWER_INFO_OFFSET, sizeof(FwuFileInfo));
  return true;
}

bool CMasterDeviceConfigDlg::WriteDeviceInfo(int nDevId, const FwuFileInfo& info) {
  // Zero-initialised, so DspIdx, the reserved byte and the 88 trailing bytes go out as zeros.
  TFwuWriteRequest request{};
  // Counts from the sub-command to the end of the request, 280 - 20 = 260 bytes, and so follows
  // the layout if the structure changes.
  request.Head = InfoHeader(FWU_CMD_WRITE_INFO, sizeof(request) - offsetof(TFwuWriteRequest, nSubCmd));
  request.nSubCmd = FWU_SUBCMD_NET_INFO;
  request.nInfoLen = sizeof(FwuFileInfo);
  request.Info = info;
  std::uint8_t answer[uilink::kMaxFramePayload];
  int nLen = 0;
  // The answer's contents are not used: that it came is the confirmation.
  return Exchange(nDevId, &request, sizeof(request), answer, sizeof(answer), &nLen);
}
