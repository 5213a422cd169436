// The master-device configuration dialog against a fake master device on the
// loopback: the ids it lists, the device-information read and write with their
// exact bytes, the new address derived from MASTER_IP, and the cases in which
// nothing may be sent.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "common/LibCfg.h"
#include "daemon/TaviBoxEcatDaemon.h"
#include "pages_support.h"
#include "record/MasterDevice.h"
#include "ui/MasterDeviceConfigDlg.h"
#include "ui_support.h"

namespace {

using pagestest::TBytes;
using Dlg = CMasterDeviceConfigDlg;

// The block starts at offset 32 of a read answer, so 32 + 168 = 200 bytes is the shortest answer
// that holds all of it. In a write request it starts at offset 24 and ends at 192, and the rest
// stays zero.
constexpr std::size_t kBlockSize = 168;

// Stores v low byte first whatever the host's byte order: 501 (0x01F5) becomes F5 01. The buffer
// is not grown, so b must already hold at + 2 bytes.
void PutU16(TBytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// The command id sits in bytes 10 and 11, low byte first. A request too short to hold it gives 0,
// which matches neither 500 nor 501, so Device() leaves it unanswered.
std::uint16_t CmdIdOf(const TBytes& request) {
  return request.size() < 12 ? 0 : static_cast<std::uint16_t>(request[10] | (request[11] << 8));
}

// A device block whose every byte tells its place (seed varies the pattern).
TBytes Block(std::uint8_t seed, std::array<std::uint8_t, 4> ip, std::uint8_t id) {
  TBytes block(kBlockSize);
  // The sum wraps in 8 bits: with seed 1, byte 36 is 253 and byte 37 is 260 - 256 = 4. As 7 is
  // odd, no value repeats within 256 bytes, so a block copied from a shifted offset cannot compare
  // equal.
  for (std::size_t i = 0; i < kBlockSize; ++i) block[i] = static_cast<std::uint8_t>(i * 7 + seed);
  // Written over the pattern, so this must follow the loop: the address takes bytes 40 to 43,
  // first number first, and the id takes byte 44.
  std::memcpy(&block[40], ip.data(), 4);
  block[44] = id;
  return block;
}

// The request payloads as the device must receive them.
TBytes ReadRequest() {
  // Everything not set below must arrive as zero, since the tests compare the whole request. The
  // 268 at offset 14 is the size without the first 20 bytes: 288 - 20.
  TBytes r(288, 0);
  PutU16(r, 10, 501);
  PutU16(r, 12, 1000);
  PutU16(r, 14, 268);
  return r;
}

// Differs from the read request in command id, size and content. The length at offset 14 is again
// the size less 20 (280 - 20 = 260), and the one at offset 22 is that of the block itself.
TBytes WriteRequest(const TBytes& block) {
  TBytes r(280, 0);
  PutU16(r, 10, 500);
  PutU16(r, 12, 1000);
  PutU16(r, 14, 260);
  r[20] = 3;
  PutU16(r, 22, 168);
  std::memcpy(&r[24], block.data(), kBlockSize);
  return r;
}

// The device's read answer: the request's first 20 bytes, 12 bytes of its
// own, then the block (200 bytes); cut to length when given.
TBytes ReadAnswer(const TBytes& request, const TBytes& block, std::size_t length = 200) {
  // Needs a request of at least 20 bytes; Device() gets here only after finding command id 501,
  // and the requests compared in these tests are 288 bytes long.
  TBytes a(request.begin(), request.begin() + 20);
  // Grows the answer from 20 to 32 bytes with a filler unlike the zeros of the request, so reading
  // the block from too early an offset shows up as 0xEE values.
  a.resize(32, 0xEE);
  a.insert(a.end(), block.begin(), block.end());
  // The default of 200 changes nothing, as 32 + 168 is already 200. A length of 199 drops just the
  // last byte of the block.
  a.resize(length);
  return a;
}

// A device that answers reads with block and writes with an acknowledgement
// (or stays silent for the kinds switched off).
pagestest::CFakeMaster::Answerer Device(const TBytes& block, bool answersRead = true,
                                        bool answersWrite = true) {
  // Captures by value, because callers pass a temporary block and the answerer outlives it inside
  // the fake device. Returning nullopt means that nothing is sent back.
  return [=](const TBytes& request) -> std::optional<TBytes> {
    if (CmdIdOf(request) == 501 && answersRead) return ReadAnswer(request, block);
    if (CmdIdOf(request) == 500 && answersWrite) return TBytes(request.begin(), request.begin() + 20);
    return std::nullopt;
  };
}

// Gives each test a daemon environment with its own settings and ports. A test first calls
// StartMasterServer, then Connect for its fake devices, then Open for the dialog; tests that only
// look at the boxes can set the active flags by hand and skip the first two.
class MasterDeviceConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt widgets can be created only once an application object exists, so this comes before
    // anything that may build one.
    uitest::EnsureQtApp();
    LibCfg_ResetPathCache();
    m_daemon = std::make_unique<uitest::CDaemonEnv>(/*simulation=*/false);
  }
  void TearDown() override {
    // The fake devices hold connections to the daemon's master server, so they go before the
    // environment they are connected to.
    m_devices.clear();
    m_daemon.reset();
    LibCfg_ResetPathCache();
  }

  // (Re)starts the master server with the given MASTER_IP.
  void StartMasterServer(const std::string& masterIp) {
    // Can be called again within one test: the devices of the previous round are dropped before
    // their server stops. Pointers returned by Connect earlier are invalid from here on.
    m_devices.clear();
    theApp.m_servers.StopAllServers();
    std::string ini = tavitest::ReadFile(m_daemon->SettingsPath());
    const std::size_t at = ini.find("MASTER_IP=");
    ASSERT_NE(at, std::string::npos);
    // Replaces the whole line up to its newline. If the entry is the last line and has none, the
    // count becomes huge and std::string cuts it to the end of the text.
    ini.replace(at, ini.find('\n', at) - at, "MASTER_IP=" + masterIp);
    ASSERT_TRUE(tavitest::WriteFile(m_daemon->SettingsPath(), ini));
    // Must follow the write of the file and precede the start, or the server would run with the
    // previous MASTER_IP.
    theApp.m_servers.LoadSettings();
    ASSERT_TRUE(theApp.m_servers.StartMasterServer());
  }

  // Returns a borrowed pointer, or null when the device could not be connected and bound, which
  // callers check with ASSERT_NE. The fixture owns the device until the next StartMasterServer or
  // TearDown; connecting further devices leaves the pointer valid, since the vector moves only the
  // unique_ptr.
  pagestest::CFakeMaster* Connect(int id, pagestest::CFakeMaster::Answerer answerer,
                                  const std::string& from = "127.0.0.1") {
    auto device = pagestest::ConnectAndBind(id, from, m_daemon->Ports().masterPort, std::move(answerer));
    if (device == nullptr) return nullptr;
    m_devices.push_back(std::move(device));
    return m_devices.back().get();
  }

  // The device and address are set before OnInitDialog because the set-up shows and selects them.
  // The dialog is shown without a modal loop, so the test goes on and can click in it.
  std::unique_ptr<Dlg> Open(int current, const QString& address) {
    auto dlg = std::make_unique<Dlg>();
    dlg->m_nCurDevice = current;
    dlg->m_curAddress = address;
    dlg->OnInitDialog();
    dlg->show();
    return dlg;
  }

  static QStringList Items(const QComboBox* box) {
    QStringList items;
    for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
    return items;
  }

  std::unique_ptr<uitest::CDaemonEnv> m_daemon;
  std::vector<std::unique_ptr<pagestest::CFakeMaster>> m_devices;
  pagestest::CPagePrompt m_prompt;
};

TEST_F(MasterDeviceConfigTest, ListsActiveIdsAndSelectsTheCurrentDeviceWithItsMode) {
  struct TCase {
    std::vector<int> active;
    int current;
    QStringList curIds;
    QString selected;  // "" : no selection
    int curMode;       // selection of the current mode box
  };
  // The current id is selected only if it is among the active ones. Device 5 is given mode 1 below
  // and so shows index 1, LOCAL; without a selection the mode box stays at -1 too.
  const TCase cases[] = {
      {{2, 5}, 5, {"2", "5"}, "5", 1},
      {{2, 5}, 2, {"2", "5"}, "2", 0},
      {{2, 5}, 3, {"2", "5"}, "", -1},  // not active: nothing selected
      {{}, 0, {}, "", -1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.current);
    // The device records are global, so without clearing all eight flags the ids of the previous
    // case would still be listed.
    for (int id = 0; id < 8; ++id) DspFlags_Clear(g_masterDevices[id].aDspImage[g_curDspIdx], DSPF_ACTIVE);
    for (int id : c.active) DspFlags_Set(g_masterDevices[id].aDspImage[g_curDspIdx], DSPF_ACTIVE);
    g_masterDevices[5].nControlMode = 1;
    auto dlg = Open(c.current, "192.168.1.105");
    EXPECT_EQ(Items(dlg->CurIdBox()), c.curIds);
    EXPECT_EQ(dlg->CurIdBox()->currentText(), c.selected);
    EXPECT_EQ(dlg->CurModeBox()->currentIndex(), c.curMode);
    EXPECT_EQ(Items(dlg->NewIdBox()), QStringList({"0", "1", "2", "3", "4", "5", "6", "7"}));
    // The new id starts at 0 and not at the current device's id, and the new mode stays unselected
    // because nothing has been read from a device yet.
    EXPECT_EQ(dlg->NewIdBox()->currentIndex(), 0);
    EXPECT_EQ(dlg->CurAddressEdit()->text(), "192.168.1.105");
    EXPECT_EQ(dlg->NewModeBox()->currentIndex(), -1);
  }
  auto dlg = Open(0, QString());
  EXPECT_EQ(dlg->windowTitle(), "Master Device Network Configuration");
  EXPECT_EQ(Items(dlg->CurModeBox()), QStringList({"REMOTE", "LOCAL"}));
  EXPECT_EQ(Items(dlg->NewModeBox()), QStringList({"REMOTE", "LOCAL"}));
  EXPECT_FALSE(dlg->CurModeBox()->isEnabled());
  EXPECT_FALSE(dlg->NewModeBox()->isEnabled());
  EXPECT_FALSE(dlg->NewAddressEdit()->isEnabled());
  EXPECT_TRUE(dlg->CurAddressEdit()->isReadOnly());
  EXPECT_EQ(dlg->Button(Dlg::IDC_READ_DEVICE_INFO)->text(), "Read Device Info");
  EXPECT_EQ(dlg->Button(Dlg::IDC_WRITE_DEVICE_INFO)->text(), "Write Device Info");
}

TEST_F(MasterDeviceConfigTest, ReadShowsTheDeviceBlockAndIgnoresWhatItCannotUse) {
  StartMasterServer("192.168.1.100");
  const TBytes block = Block(1, {10, 1, 2, 3}, 6);
  pagestest::CFakeMaster* device = Connect(3, Device(block));
  ASSERT_NE(device, nullptr);
  g_masterDevices[3].nControlMode = 1;
  auto dlg = Open(3, "127.0.0.1");

  QTest::mouseClick(dlg->Button(Dlg::IDC_READ_DEVICE_INFO), Qt::LeftButton);
  // Checked straight after the click: the button's handler has sent the request and dealt with the
  // answer by the time it returns.
  ASSERT_EQ(device->Requests().size(), 1u);
  EXPECT_EQ(device->Requests()[0], ReadRequest());
  EXPECT_EQ(dlg->NewAddressEdit()->text(), "10.1.2.3");
  EXPECT_EQ(dlg->NewIdBox()->currentIndex(), 6);
  EXPECT_EQ(dlg->NewModeBox()->currentIndex(), 1);

  // Answers that cannot be used change nothing; each one is still a single
  // read request.
  struct TCase {
    const char* what;
    pagestest::CFakeMaster::Answerer answerer;
    QString address;
    int newId;
  };
  const TCase cases[] = {
      {"an id outside 0 to 7 keeps the id box",
       Device(Block(2, {10, 9, 9, 9}, 9)), "10.9.9.9", 6},
      {"an answer too short to hold the block",
       [&](const TBytes& r) -> std::optional<TBytes> { return ReadAnswer(r, Block(3, {1, 1, 1, 1}, 1), 199); },
       "10.9.9.9", 6},
      {"no answer within the receive time-out", Device(block, /*answersRead=*/false), "10.9.9.9", 6},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The fake device keeps its requests across the cases, so only the growth by one can be
    // compared.
    const std::size_t before = device->Requests().size();
    device->SetAnswerer(c.answerer);
    QTest::mouseClick(dlg->Button(Dlg::IDC_READ_DEVICE_INFO), Qt::LeftButton);
    EXPECT_EQ(device->Requests().size(), before + 1);
    EXPECT_EQ(dlg->NewAddressEdit()->text(), c.address);
    EXPECT_EQ(dlg->NewIdBox()->currentIndex(), c.newId);
    EXPECT_EQ(dlg->NewModeBox()->currentIndex(), 1);
  }
  EXPECT_TRUE(m_prompt.Asked().empty());  // no message reports anything
}

TEST_F(MasterDeviceConfigTest, WriteSendsTheReadBlockWithTheAddressFromMasterIpAndTheNewId) {
  struct TCase {
    const char* masterIp;
    int newId;
    std::array<std::uint8_t, 4> written;
  };
  // The written address is MASTER_IP with the new id added to its last number: 100 + 3 = 103, and
  // 254 + 3 = 257 wraps to 1 without a carry into the third number. Id 0 gives MASTER_IP itself.
  const TCase cases[] = {
      {"192.168.1.100", 3, {192, 168, 1, 103}},
      {"10.0.0.254", 3, {10, 0, 0, 1}},  // the last number wraps in 8 bits
      {"172.16.5.7", 0, {172, 16, 5, 7}},
      {"192.168.1.100", 7, {192, 168, 1, 107}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.masterIp) + " id " + std::to_string(c.newId));
    StartMasterServer(c.masterIp);
    // The device's own address and id differ from those expected in every case, so a write that
    // sends the block back unchanged is noticed.
    const TBytes block = Block(static_cast<std::uint8_t>(c.newId + 11), {192, 168, 1, 104}, 4);
    pagestest::CFakeMaster* device = Connect(4, Device(block));
    ASSERT_NE(device, nullptr);
    auto dlg = Open(4, "127.0.0.1");
    dlg->NewIdBox()->setCurrentIndex(c.newId);
    m_prompt.Clear();
    // The question is asked while the click is being handled, so the answer has to be queued
    // beforehand.
    m_prompt.QueueAnswer(MSG_IDYES);
    QTest::mouseClick(dlg->Button(Dlg::IDC_WRITE_DEVICE_INFO), Qt::LeftButton);

    ASSERT_EQ(m_prompt.Asked().size(), 1u);
    EXPECT_EQ(m_prompt.Asked()[0].text,
              "Device ID and IP Address of the Master Device 4  will be changed.\nAre you sure?");
    // Read first, then the write of the same block with the new identity.
    const std::vector<TBytes> requests = device->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], ReadRequest());
    // Only bytes 40 to 44 may change. The other 163 must return to the device exactly as it sent
    // them.
    TBytes expected = block;
    std::memcpy(&expected[40], c.written.data(), 4);
    expected[44] = static_cast<std::uint8_t>(c.newId);
    EXPECT_EQ(requests[1], WriteRequest(expected));
    EXPECT_EQ(dlg->NewAddressEdit()->text().toStdString(),
              std::to_string(c.written[0]) + "." + std::to_string(c.written[1]) + "." +
                  std::to_string(c.written[2]) + "." + std::to_string(c.written[3]));
  }
}

TEST_F(MasterDeviceConfigTest, WriteSendsNothingItShouldNot) {
  struct TCase {
    const char* what;
    const char* masterIp;
    int answer;
    bool answersRead;
    int current;  // the dialog's current device
    // How far the click gets: 0 means that not even the read was sent, 1 that the read went out
    // but no write followed. An unusable MASTER_IP gives 1, so it stops the write only after the
    // read.
    std::size_t requests;
    QString shownAddress;
  };
  const TCase cases[] = {
      {"the question answered No", "192.168.1.100", MSG_IDNO, true, 2, 0, ""},
      {"a device that does not answer the read", "192.168.1.100", MSG_IDYES, false, 2, 1, ""},
      {"MASTER_IP that is no dotted address", "master.local", MSG_IDYES, true, 2, 1, ""},
      {"MASTER_IP with a number above 255", "192.168.1.256", MSG_IDYES, true, 2, 1, ""},
      {"a current id that is not active", "192.168.1.100", MSG_IDYES, true, 6, 0, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    StartMasterServer(c.masterIp);
    pagestest::CFakeMaster* device = Connect(2, Device(Block(5, {1, 2, 3, 4}, 2), c.answersRead));
    ASSERT_NE(device, nullptr);
    DspFlags_Clear(g_masterDevices[6].aDspImage[g_curDspIdx], DSPF_ACTIVE);
    auto dlg = Open(c.current, "127.0.0.1");
    // An inactive current device leaves the id box empty, whose text reads
    // as 0; make the box name device 6 explicitly instead.
    if (c.current == 6) {
      dlg->CurIdBox()->addItem("6");
      dlg->CurIdBox()->setCurrentIndex(dlg->CurIdBox()->count() - 1);
    }
    dlg->NewIdBox()->setCurrentIndex(5);
    m_prompt.Clear();
    m_prompt.QueueAnswer(c.answer);
    QTest::mouseClick(dlg->Button(Dlg::IDC_WRITE_DEVICE_INFO), Qt::LeftButton);
    // The question comes before all other checks, so it is asked once even when the chosen device
    // is not active.
    EXPECT_EQ(m_prompt.Asked().size(), 1u);
    // Gives a request sent by mistake time to reach the fake device before the count is taken.
    uitest::Pump(50);
    ASSERT_EQ(device->Requests().size(), c.requests);
    for (const TBytes& r : device->Requests()) EXPECT_EQ(CmdIdOf(r), 501);
    EXPECT_EQ(dlg->NewAddressEdit()->text(), c.shownAddress);
  }
}

TEST_F(MasterDeviceConfigTest, UnansweredWriteStillShowsTheNewAddress) {
  StartMasterServer("192.168.1.100");
  pagestest::CFakeMaster* device =
      Connect(1, Device(Block(9, {192, 168, 1, 101}, 1), /*answersRead=*/true, /*answersWrite=*/false));
  ASSERT_NE(device, nullptr);
  auto dlg = Open(1, "127.0.0.1");
  dlg->NewIdBox()->setCurrentIndex(2);
  m_prompt.QueueAnswer(MSG_IDYES);
  QTest::mouseClick(dlg->Button(Dlg::IDC_WRITE_DEVICE_INFO), Qt::LeftButton);
  ASSERT_EQ(device->Requests().size(), 2u);
  EXPECT_EQ(CmdIdOf(device->Requests()[1]), 500);
  // MASTER_IP's 100 plus new id 2. The box shows the address that was sent, whether or not the
  // device acknowledged it.
  EXPECT_EQ(dlg->NewAddressEdit()->text(), "192.168.1.102");
  EXPECT_EQ(m_prompt.Asked().size(), 1u);  // the question only, no outcome
  EXPECT_TRUE(dlg->isVisible());
}

TEST_F(MasterDeviceConfigTest, ChoosingAnotherCurrentIdShowsItsConnectionAddressAndMode) {
  StartMasterServer("192.168.1.100");
  ASSERT_NE(Connect(2, Device(Block(1, {0, 0, 0, 0}, 2)), "127.0.0.1"), nullptr);
  // Each device connects from its own loopback address, so the address shown tells which
  // connection the dialog looked up.
  ASSERT_NE(Connect(5, Device(Block(1, {0, 0, 0, 0}, 5)), "127.0.0.5"), nullptr);
  g_masterDevices[2].nControlMode = 0;
  g_masterDevices[5].nControlMode = 1;
  auto dlg = Open(2, "127.0.0.1");
  ASSERT_EQ(Items(dlg->CurIdBox()), QStringList({"2", "5"}));

  // A key press counts as a user's choice, for which QComboBox emits activated as well as the
  // index change; setCurrentIndex would emit only the latter.
  QTest::keyClick(dlg->CurIdBox(), Qt::Key_Down);
  EXPECT_EQ(dlg->CurIdBox()->currentText(), "5");
  EXPECT_EQ(dlg->CurAddressEdit()->text(), "127.0.0.5");
  EXPECT_EQ(dlg->m_curAddress, "127.0.0.5");
  EXPECT_EQ(dlg->CurModeBox()->currentIndex(), 1);

  QTest::keyClick(dlg->CurIdBox(), Qt::Key_Up);
  EXPECT_EQ(dlg->CurAddressEdit()->text(), "127.0.0.1");
  EXPECT_EQ(dlg->CurModeBox()->currentIndex(), 0);

  // The emulated device has no connection: its address is empty.
  DspFlags_Set(g_masterDevices[0].aDspImage[g_curDspIdx], DSPF_ACTIVE);
  // A new dialog is needed because the ids are listed at set-up. It opens on 5, the third entry,
  // so two steps up lead over 2 to 0.
  auto sim = Open(5, "127.0.0.5");
  ASSERT_EQ(Items(sim->CurIdBox()), QStringList({"0", "2", "5"}));
  QTest::keyClick(sim->CurIdBox(), Qt::Key_Up);
  QTest::keyClick(sim->CurIdBox(), Qt::Key_Up);
  EXPECT_EQ(sim->CurIdBox()->currentText(), "0");
  EXPECT_EQ(sim->CurAddressEdit()->text(), "");
}

TEST(DottedIpv4Test, TakesFourDecimalNumbersUpTo255AndNothingElse) {
  struct TCase {
    const char* text;
    bool ok;
    std::array<std::uint8_t, 4> octets;
  };
  // Leading zeros are read as decimal, so 010 is 10 and not octal 8. Blanks, signs, hex digits,
  // empty parts and a wrong count of parts make the whole text fail.
  const TCase cases[] = {
      {"192.168.1.100", true, {192, 168, 1, 100}}, {"0.0.0.0", true, {0, 0, 0, 0}},
      {"255.255.255.255", true, {255, 255, 255, 255}}, {"010.1.1.1", true, {10, 1, 1, 1}},
      {"256.1.1.1", false, {}}, {"1.2.3", false, {}}, {"1.2.3.4.5", false, {}}, {"1..3.4", false, {}},
      {" 1.2.3.4", false, {}}, {"1.2.3.4 ", false, {}}, {"-1.2.3.4", false, {}}, {"0x1.2.3.4", false, {}},
      {"localhost", false, {}}, {"", false, {}}, {"1.2.3.1000", false, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Preset to a value that none of the good texts gives, so the comparison below also proves
    // that a refused text leaves the output untouched.
    std::array<std::uint8_t, 4> out{9, 9, 9, 9};
    EXPECT_EQ(ParseDottedIpv4(QString::fromUtf8(c.text), &out), c.ok);
    const std::array<std::uint8_t, 4> expected = c.ok ? c.octets : std::array<std::uint8_t, 4>{9, 9, 9, 9};
    EXPECT_EQ(out, expected);
  }
}

}  // namespace
