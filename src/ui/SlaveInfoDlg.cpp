/*
 * Shows the slaves of one device in a table, decoding uilink's packed status words and the
 * device's process images. RefreshSlaveRows creates the rows and fills the columns that identify a
 * slave; each timer tick then rewrites only the state, error and process-data columns of those
 * rows. The offset and size getters locate a slave's bytes in the input or output image, and
 * PdoBytesText checks the range before it reads. SetUpList has to come before any row is filled.
 * The last AL status per slave index lives in one file-wide array, which decides when a row's
 * colour is changed.
 */
#include "ui/SlaveInfoDlg.h"

#include <QHeaderView>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <string>

#include "common/CommonErrors.h"
#include "ui/ColorListCtrl.h"
#include "ui/DaemonLink.h"
#include "ui/UiColor.h"

namespace {

struct TColumnSetup {
  const char* heading;
  int width;
  Qt::Alignment alignment;
};

// Indexed by the page's column enum, so both must keep the same order. SetCell also takes each
// cell's alignment from here.
constexpr TColumnSetup kColumns[SlaveInfoDlg::COL_COUNT] = {
    {"ID", 40, Qt::AlignCenter},
    {"NAME", 100, Qt::AlignLeft | Qt::AlignVCenter},
    {"Phy. Addr", 60, Qt::AlignCenter},
    {"AlStatus", 60, Qt::AlignCenter},
    {"RX Error", 150, Qt::AlignCenter},
    {"OutPDO", 150, Qt::AlignCenter},
    {"InPDO", 150, Qt::AlignCenter},
};

constexpr TColorRef kErrorRowColor = MakeColorRef(200, 0, 0);

// Status word 0 of a slave entry and its unit words (3..10).
constexpr int kUnitWordFirst = 3;
constexpr int kUnitWordCount = 8;
constexpr std::uint32_t kKindMask = 0x7;         // bits 0-2: non-zero for an axis slave
constexpr int kAlShift = 4;                      // bits 4-11: AL status byte
constexpr std::uint32_t kAlMask = 0xFF;
constexpr int kStationShift = 16;                // bits 16-31: station address
constexpr std::uint32_t kStationLowMask = 0xFF;  // bits 16-23: first axis + 1 of a drive
constexpr std::uint32_t kOffsetMask = 0x3FFF;    // bits 0-13
constexpr int kSizeShift = 14;                   // bits 14-27
constexpr std::uint32_t kSizeMask = 0x3FFF;
constexpr int kDirShift = 28;                    // bits 28-29
constexpr std::uint32_t kDirMask = 0x3;
constexpr std::uint32_t kDirInput = 1;
constexpr std::uint32_t kDirOutput = 2;
constexpr std::uint32_t kUnitValid = 0x40000000;  // bit 30
// Input offsets are stored as this bias plus the image offset.
constexpr int kInOffsetBias = 10000;
constexpr std::uint8_t kReportedOut = 0x1;
constexpr std::uint8_t kReportedIn = 0x2;

// The AL status byte last seen per slave index, shared by every device.
std::array<std::int32_t, uilink::kMaxSlaves> g_aPrevAlState{};

// One unit word unpacked. nOffset is the stored number as it stands: for an input unit it still
// contains kInOffsetBias.
struct TUnitWord {
  int nOffset;
  int nSize;
  std::uint32_t nDir;
  bool isValid;
};

// Unpacks unit nUnit, which must be 0 to kUnitWordCount - 1. For example 0x6001000A gives offset
// 10 (0xA), size 4 (0x10000 >> 14), direction 2 (output) and valid, as bit 30 is set.
TUnitWord UnitWord(int nDev, int nSlave, int nUnit) {
  const std::uint32_t w = uilink::SlaveStatusWord(nDev, nSlave, kUnitWordFirst + nUnit);
  return {static_cast<int>(w & kOffsetMask), static_cast<int>((w >> kSizeShift) & kSizeMask),
          (w >> kDirShift) & kDirMask, (w & kUnitValid) != 0};
}

// The offset of the first valid unit word of a direction, or -1.
int FirstUnitOffset(int nDev, int nSlave, std::uint32_t nDir) {
  // First means first in word order, not the lowest offset.
  for (int u = 0; u < kUnitWordCount; ++u) {
    const TUnitWord unit = UnitWord(nDev, nSlave, u);
    if (unit.isValid && unit.nDir == nDir) return unit.nOffset;
  }
  return -1;
}

// Adds up the valid units of one direction; 0 when there are none. Together with FirstUnitOffset
// it describes one span: outputs of 4 bytes at 10 and 2 bytes at 14 give offset 10 and size 6. The
// span matches the units only if they lie back to back in word order.
int UnitSizeSum(int nDev, int nSlave, std::uint32_t nDir) {
  int nSum = 0;
  for (int u = 0; u < kUnitWordCount; ++u) {
    const TUnitWord unit = UnitWord(nDev, nSlave, u);
    if (unit.isValid && unit.nDir == nDir) nSum += unit.nSize;
  }
  return nSum;
}

// Lower case and without padding: 26 becomes "0x1a" and 0 becomes "0x0".
QString Hex(std::uint32_t value) { return QStringLiteral("0x%1").arg(value, 0, 16); }

// Returns -1 so that a getter can set the error and leave in one statement. pErr may be null.
int Fail(int* pErr) {
  if (pErr != nullptr) *pErr = ERR_SETTING_INVALID_ARG;
  return -1;
}

void Clear(int* pErr) {
  if (pErr != nullptr) *pErr = 0;
}

}  // namespace

QColor SlaveInfoDlg::ErrorRowColor() { return ColorFromRef(kErrorRowColor); }

// The array is shared by all instances of the page, so this affects each of them. Afterwards any
// non-zero AL status counts as a change at the next refresh.
void SlaveInfoDlg::ResetPrevAlStates() { g_aPrevAlState.fill(0); }

// Creates an empty list and a stopped timer; rows appear only after OnInitDialog, and ticks only
// after OnShowWindow(true).
SlaveInfoDlg::SlaveInfoDlg(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("SlaveInfoPage"));
  QFont font = this->font();
  font.setPointSize(9);
  setFont(font);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  m_pList = new CColorListCtrl(this);
  m_pList->setObjectName(QStringLiteral("IDC_%1").arg(IDC_SLAVE_LIST));
  layout->addWidget(m_pList);
  m_timer.setInterval(kTimerPeriodMs);
  connect(&m_timer, &QTimer::timeout, this, [this]() { OnTimer(kTimerId); });
}

SlaveInfoDlg::~SlaveInfoDlg() { m_timer.stop(); }

bool SlaveInfoDlg::OnInitDialog() {
  SetUpList();
  RefreshSlaveRows();
  return true;
}

void SlaveInfoDlg::SetUpList() {
  m_pList->setColumnCount(COL_COUNT);
  m_pList->verticalHeader()->hide();
  m_pList->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_pList->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_pList->setShowGrid(true);
  for (int col = 0; col < COL_COUNT; ++col) {
    auto* header = new QTableWidgetItem(QString::fromUtf8(kColumns[col].heading));
    header->setTextAlignment(kColumns[col].alignment);
    m_pList->setHorizontalHeaderItem(col, header);
    m_pList->setColumnWidth(col, kColumns[col].width);
  }
}

void SlaveInfoDlg::RefreshSlaveRows() {
  // Emptying the list drops its colour entries with its rows.
  m_pList->DeleteAllItems();
  // Forgetting the reports lets each rebuilt row log a range problem once more.
  m_badPdoReported.clear();
  if (!uilink::IsDeviceActive(m_nDevice)) return;
  const int nSlaves = uilink::SlaveCount(m_nDevice);
  m_pList->setRowCount(nSlaves);
  // One entry per row; ReportBadPdo uses this size as its row limit, so it has to follow the row
  // count.
  m_badPdoReported.assign(static_cast<std::size_t>(nSlaves), 0);
  for (int i = 0; i < nSlaves; ++i) {
    const std::uint32_t w0 = uilink::SlaveStatusWord(m_nDevice, i, 0);
    // Creates an item in each cell up front; the columns not filled below stay blank until the
    // first tick.
    for (int col = 0; col < COL_COUNT; ++col) SetCell(i, col, QString());
    SetCell(i, COL_ID, QString::number(i + 1));
    SetCell(i, COL_NAME, Hex(uilink::SlaveStatusWord(m_nDevice, i, 2)));
    // The address is the top half of an unsigned word, so the shift needs no mask. With w0 =
    // 0x03E90080 this shows 0x3e9, and RefreshRow reads 0x8 as the AL status from the same word.
    SetCell(i, COL_PHY_ADDR, Hex(w0 >> kStationShift));
  }
}

// Choosing the device already selected does nothing, so it cannot be used to force a rebuild.
void SlaveInfoDlg::SetDevice(int nDevice) {
  if (nDevice == m_nDevice) return;
  m_nDevice = nDevice;
  RefreshSlaveRows();
}

// The first tick comes one timer period after showing, not at once.
void SlaveInfoDlg::OnShowWindow(bool bShow) {
  if (bShow) {
    m_timer.start();
  } else {
    m_timer.stop();
  }
}

void SlaveInfoDlg::OnTimer(int nIdEvent) {
  if (nIdEvent != kTimerId) return;
  // A device that went inactive loses its rows. Later ticks do not bring them back, since they
  // write only existing rows; that takes another RefreshSlaveRows.
  if (!uilink::IsDeviceActive(m_nDevice)) {
    m_pList->DeleteAllItems();
    m_badPdoReported.clear();
    return;
  }
  // Only the rows of the last rebuild are written.
  const int nRows = std::min(uilink::SlaveCount(m_nDevice), m_pList->rowCount());
  m_pList->setUpdatesEnabled(false);
  for (int i = 0; i < nRows; ++i) RefreshRow(i);
  m_pList->setUpdatesEnabled(true);
  m_pList->viewport()->update();
}

// Updates the changing columns of one row. nRow must be an existing row below uilink::kMaxSlaves,
// because it also indexes the shared array of previous states.
void SlaveInfoDlg::RefreshRow(int nRow) {
  const std::uint32_t w0 = uilink::SlaveStatusWord(m_nDevice, nRow, 0);
  const auto al = static_cast<std::int32_t>((w0 >> kAlShift) & kAlMask);
  SetCell(nRow, COL_AL_STATUS, Hex(static_cast<std::uint32_t>(al)));
  std::int32_t& prev = g_aPrevAlState[static_cast<std::size_t>(nRow)];
  // The colour is touched only when the status byte differs from the stored one, so a steady state
  // costs no search in the list's colour entries.
  if (al != prev) {
    // One colour entry per row at most: an error state that changes into
    // another error state must not stack a second entry, which the return to
    // a normal state (one removal) would leave behind, keeping the row red.
    const bool isColored = m_pList->FindColorEntry(nRow, CColorListCtrl::ENTRY_ROW) >= 0;
    if ((static_cast<std::uint32_t>(al) & kAlErrorBit) != 0) {
      if (!isColored) m_pList->SetRowColor(kErrorRowColor, nRow);
    } else {
      m_pList->RemoveRowColor(nRow);
    }
    prev = al;
  }
  SetCell(nRow, COL_RX_ERROR, Hex(uilink::SlaveRxErrors(m_nDevice, nRow)));

  int nErr = 0;
  QString text;
  const int nOut = GetSlaveOutPdoOffset(nRow, &nErr);
  const int nOutSize = GetSlaveOutPdoSize(nRow);
  // There are three outcomes: a slave without an output offset leaves the cell alone and is not
  // reported, a span inside the image is shown, and any other span is reported and leaves the cell
  // as it was.
  if (nErr == 0 && PdoBytesText(uilink::OutImage(m_nDevice), nOut, nOutSize, &text)) {
    SetCell(nRow, COL_OUT_PDO, text);
  } else if (nErr == 0) {
    ReportBadPdo(nRow, false, nOut, nOutSize);
  }
  // nErr can be reused because the getter clears it first; an output failure does not carry over
  // to the input side.
  const int nIn = GetSlaveInPdoOffset(nRow, &nErr);
  const int nInSize = GetSlaveInPdoSize(nRow);
  if (nErr == 0 && PdoBytesText(uilink::InImage(m_nDevice), nIn, nInSize, &text)) {
    SetCell(nRow, COL_IN_PDO, text);
  } else if (nErr == 0) {
    ReportBadPdo(nRow, true, nIn, nInSize);
  }
}

// Writes the bytes as two-digit hex, each followed by a space: 0x0A, 0xFF gives "0a ff ". A span
// may end exactly at the image's end, and size 0 succeeds with empty text. On failure *pText is
// left untouched.
bool SlaveInfoDlg::PdoBytesText(const std::uint8_t* pImage, int nOffset, int nSize, QString* pText) {
  // The sum cannot overflow for unit words: 14-bit fields limit the offset to 16383 and the size
  // of eight units to 131064.
  if (pImage == nullptr || pText == nullptr || nOffset < 0 || nSize < 0 ||
      nOffset + nSize > uilink::kPdoImageSize) {
    return false;
  }
  QString text;
  text.reserve(nSize * 3);
  for (int i = 0; i < nSize; ++i) {
    text += QStringLiteral("%1 ").arg(pImage[nOffset + i], 2, 16, QLatin1Char('0'));
  }
  *pText = text;
  return true;
}

// Logs a bad span once per row and direction until the next rebuild; without the bits the same
// line would be repeated at each tick. A row with both directions reported holds 0x3.
void SlaveInfoDlg::ReportBadPdo(int nRow, bool bInput, int nOffset, int nSize) {
  if (nRow < 0 || nRow >= static_cast<int>(m_badPdoReported.size())) return;
  std::uint8_t& reported = m_badPdoReported[static_cast<std::size_t>(nRow)];
  const std::uint8_t bit = bInput ? kReportedIn : kReportedOut;
  if ((reported & bit) != 0) return;
  reported |= bit;
  uilink::DebugLine("[DevId : " + std::to_string(m_nDevice) + "] slave " + std::to_string(nRow + 1) +
                    (bInput ? ": input" : ": output") + " process data at " + std::to_string(nOffset) +
                    " (" + std::to_string(nSize) + " bytes) lie outside the " +
                    std::to_string(uilink::kPdoImageSize) + "-byte image; not shown.\n");
}

// Creates the item on first use and later writes only a text that differs, so unchanged cells
// cause no item-changed signal or repaint. nCol must be below COL_COUNT, as it indexes kColumns.
void SlaveInfoDlg::SetCell(int nRow, int nCol, const QString& text) {
  QTableWidgetItem* item = m_pList->item(nRow, nCol);
  if (item == nullptr) {
    item = new QTableWidgetItem(text);
    item->setTextAlignment(kColumns[nCol].alignment);
    m_pList->setItem(nRow, nCol, item);
  } else if (item->text() != text) {
    item->setText(text);
  }
}

bool SlaveInfoDlg::HasRowColor(int nRow) const {
  return m_pList->FindColorEntry(nRow, CColorListCtrl::ENTRY_ROW) >= 0;
}

// ---- where a slave's process data lie ----

int SlaveInfoDlg::GetSlaveAxisEntryIndex(int nSlave) const {
  // The low byte of a drive's station address is its first axis + 1.
  const std::uint32_t w0 = uilink::SlaveStatusWord(m_nDevice, nSlave, 0);
  // A low byte of 1 means axis 0; a low byte of 0 gives -1.
  return static_cast<int>((w0 >> kStationShift) & kStationLowMask) - 1;
}

// There are two sources: for an axis slave the offset comes from its axis entry and carries no
// bias, for other slaves from the first valid input unit word.
int SlaveInfoDlg::GetSlaveInPdoOffset(int nSlave, int* pErr) const {
  Clear(pErr);
  if ((uilink::SlaveStatusWord(m_nDevice, nSlave, 0) & kKindMask) != 0) {
    int nOffset = 0;
    if (!uilink::AxisInStatusOffset(m_nDevice, GetSlaveAxisEntryIndex(nSlave), &nOffset)) return Fail(pErr);
    return nOffset;
  }
  const int nStored = FirstUnitOffset(m_nDevice, nSlave, kDirInput);
  if (nStored < kInOffsetBias) return Fail(pErr);  // none, or not a biased input offset
  // A stored 10024 means image offset 24. As the field has 14 bits, the highest image offset it
  // can express is 16383 - 10000 = 6383.
  return nStored - kInOffsetBias;
}

// Gives a pointer into the image itself, not a copy. The local nErr is needed because pErr may be
// null and the failure must still be noticed.
const std::uint8_t* SlaveInfoDlg::GetSlaveInPdoAddr(int nSlave, int* pErr) const {
  int nErr = 0;
  const int nOffset = GetSlaveInPdoOffset(nSlave, &nErr);
  const std::uint8_t* pImage = uilink::InImage(m_nDevice);
  // Only the start is checked against the image. A caller that reads several bytes must also check
  // offset plus size, as PdoBytesText does.
  if (nErr != 0 || pImage == nullptr || nOffset >= uilink::kPdoImageSize) {
    Fail(pErr);
    return nullptr;
  }
  Clear(pErr);
  return pImage + nOffset;
}

// The size comes from the unit words for axis slaves too, although their offset does not.
int SlaveInfoDlg::GetSlaveInPdoSize(int nSlave) const { return UnitSizeSum(m_nDevice, nSlave, kDirInput); }

// Output offsets are stored without a bias and have no separate path for axis slaves. Offset 0 is
// valid, so only a negative result counts as none found.
int SlaveInfoDlg::GetSlaveOutPdoOffset(int nSlave, int* pErr) const {
  Clear(pErr);
  const int nOffset = FirstUnitOffset(m_nDevice, nSlave, kDirOutput);
  return nOffset < 0 ? Fail(pErr) : nOffset;
}

// The output counterpart of GetSlaveInPdoAddr, with the same limit: the start is checked, the
// length is left to the caller.
const std::uint8_t* SlaveInfoDlg::GetSlaveOutPdoAddr(int nSlave, int* pErr) const {
  int nErr = 0;
  const int nOffset = GetSlaveOutPdoOffset(nSlave, &nErr);
  const std::uint8_t* pImage = uilink::OutImage(m_nDevice);
  if (nErr != 0 || pImage == nullptr || nOffset >= uilink::kPdoImageSize) {
    Fail(pErr);
    return nullptr;
  }
  Clear(pErr);
  return pImage + nOffset;
}

int SlaveInfoDlg::GetSlaveOutPdoSize(int nSlave) const { return UnitSizeSum(m_nDevice, nSlave, kDirOutput); }
