// Application commands over the daemon's real library server: every type's
// exact answer bytes (or the absence of an answer), the output-initialisation
// entries of types 701 to 704 on tables the client configured, and the latch
// commands 880 to 889 against a real input image.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "daemon/AppCmd.h"
#include "daemon/CmdMirror.h"
#include "record/DiLatchList.h"
#include "test_lib_request_peer.h"

namespace {

using tavitest::AppRequest;
using tavitest::Bytes;
using tavitest::ReplyBytes;

// Device 1 serves every test here: requests carry this id, and the tests look for the effects in
// g_masterDevices[1] and in block 1 of the shared memory.
constexpr std::uint32_t kDev = 1;

Bytes U32Bytes(std::uint32_t v) {
  Bytes b;
  tavitest::Put32(b, v);
  return b;
}

// Sixteen 16-bit words, so the answer to type 5 is always 32 bytes, its zero words included.
Bytes VersionBlock() {
  Bytes b;
  for (std::uint16_t v : {2, 4, 7, 0, 2, 4, 7, 0, 2, 51, 0, 0, 0, 0, 0, 0}) tavitest::Put16(b, v);
  return b;
}

// Runs a real daemon and one connected client per test. m_daemon is declared before m_client
// because members are destroyed in reverse order: the client goes first, while its server still
// exists. The derived fixtures rely on this set-up and call it before their own.
class AppCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_daemon.Start());
    ASSERT_TRUE(m_client.Connect(m_daemon.LibPort()));
  }
  // Sends every request and expects the answers in order; nullopt: no answer.
  struct Case {
    std::string name;
    Bytes request;
    std::optional<Bytes> answer;
  };
  // All cases share one connection and run in order, so a case may depend on the state an earlier
  // one left. A failing ASSERT ends this helper but not the calling test, whose later statements
  // still run.
  void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(m_client.SendFrame(c.request));
      // No waiting here for silence. An answer that came anyway would stay in the stream and be
      // read in place of a later case's answer, so such a failure can be reported under a later
      // name.
      if (!c.answer) continue;
      auto got = m_client.ReadFrame(tavitest::kReplyWaitMs);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.answer);
    }
    // A closing request proves that the unanswered ones left nothing behind.
    ASSERT_TRUE(m_client.SendFrame(AppRequest(kDev, 4)));
    auto last = m_client.ReadFrame(tavitest::kReplyWaitMs);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(*last, ReplyBytes(0));
  }

  relaytest::Daemon m_daemon{relaytest::DaemonOptions{}};
  tavitest::LibClient m_client;
};

TEST_F(AppCmdTest, EveryTypeAnswersExactlyAsItShould) {
  // Only the low nibble is the state: 0x34 & 0x0F = 4. The high nibble 3 is there to show that
  // type 24 masks it out of its one-byte answer.
  g_masterDevices[kDev].StatusImage.aData[0] = 0x34;  // AL state 4
  std::vector<Case> cases = {
      {"1", AppRequest(kDev, 1, {7, 8}), ReplyBytes(0)},
      {"3", AppRequest(kDev, 3), ReplyBytes(0, U32Bytes(0))},
      {"4", AppRequest(kDev, 4), ReplyBytes(0)},
      {"5", AppRequest(kDev, 5), ReplyBytes(0, VersionBlock())},
      {"5 again", AppRequest(kDev, 5, {1, 2, 3}), ReplyBytes(0, VersionBlock())},
      {"23", AppRequest(kDev, 23, {1, 2, 3}), ReplyBytes(0)},
      {"24", AppRequest(kDev, 24, {9}), ReplyBytes(0, {4})},
      {"24 without its unused argument", AppRequest(kDev, 24), ReplyBytes(0, {4})},
      {"51", AppRequest(kDev, 51, {1}), ReplyBytes(0, U32Bytes(0))},
      {"812", AppRequest(kDev, 812, {1, 2, 3, 4}), ReplyBytes(0, U32Bytes(0))},
  };
  // These types answer with status 0 and no data. The five arguments are sent to show that they
  // neither change the answer nor get echoed.
  for (std::uint32_t t :
       {30, 50, 52, 53, 70, 90, 110, 120, 151, 152, 153, 790, 791, 800, 802, 803, 804, 805, 806, 811, 850, 851}) {
    cases.push_back({std::to_string(t), AppRequest(kDev, t, {1, 2, 3, 4, 5}), ReplyBytes(0)});
  }
  // Silence is expected here, not an error status. The list includes the direct neighbours of
  // served types (700 and 705 around 701 to 704, 888 and 890 around 889) and both ends of the
  // 32-bit range. Each value needs its u suffix, since a braced list in a range-for must have one
  // element type and 0xFFFFFFFF does not fit an int.
  for (std::uint32_t t :
       {40u, 80u, 100u, 130u, 140u, 142u, 150u, 801u, 0u, 2u, 6u, 499u, 501u, 700u, 705u, 888u, 890u, 0xFFFFFFFFu}) {
    cases.push_back({"no answer " + std::to_string(t), AppRequest(kDev, t, {1, 2, 3, 4, 5}), std::nullopt});
  }
  RunCases(cases);
  EXPECT_EQ(g_masterDevices[kDev].DevId.load(), static_cast<int>(kDev)) << "the request's id is stored";
}

// ---- output-initialisation entries ----

// Slave 0: unit 0 (8 bytes) and unit 2 (4 bytes); slave 1: unit 1 (1600 bytes).
constexpr std::uint32_t UnitWord(std::uint32_t offset, std::uint32_t size) {
  // The offset takes bits 0 to 13 and the size starts at bit 14, so both must stay below 16384 or
  // they spill into the next field. UnitWord(100, 8) is 0x64 | 0x20000 | 0x20000000 | 0x40000000 =
  // 0x60020064.
  return offset | (size << 14) | (2u << 28) | 0x40000000u;
}

class OutPdoCmdTest : public AppCmdTest {
 protected:
  void SetUp() override {
    AppCmdTest::SetUp();
    ASSERT_TRUE(m_shm.Open());
    // The client writes the slaves' unit words into its block, then
    // configures: slave count 2, end of configuration (refused: the device is
    // not active, but mirrored).
    m_shm.WriteU32Locked(kDev, 2280 + 12, UnitWord(100, 8));
    // Slave records start at 2280 and are 44 bytes long, with 4-byte unit words from offset 12.
    // Unit 2 of slave 0 is therefore at 2280 + 12 + 8 = 2300. Unit 1 stays unset on purpose:
    // entries are numbered over the units in use, so unit 2 becomes entry 1.
    m_shm.WriteU32Locked(kDev, 2280 + 12 + 8, UnitWord(200, 4));
    // Slave 1, unit 1: 2280 + 44 + 12 + 4 = 2340. It is this slave's only unit in use and so
    // becomes its entry 0.
    m_shm.WriteU32Locked(kDev, 2280 + 44 + 12 + 4, UnitWord(0, 1600));
    Command(23, {2, 0});
    Command(2, {});
    std::lock_guard<std::recursive_mutex> lock(g_outPdoDescLock);
    ASSERT_EQ(g_masterDevices[kDev].anOutPdoCount[0], 2u);
    ASSERT_EQ(g_masterDevices[kDev].apOutPdoDesc[0][0].nUnitCount, 2);
  }
  // Sends a DSP command and waits for its reply, so the caller can check the mirrored effect
  // straight afterwards. Status -8 is the expected refusal by an inactive device; any other status
  // means the test's premise no longer holds.
  void Command(std::uint16_t cmdId, const Bytes& data) {
    tavitest::DspCmd c{.devId = kDev, .cmdId = cmdId, .data = data};
    auto r = m_client.CallReply(tavitest::DspRequest(c));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->status, -8);
  }
  // The value's length is independent of len, which lets the cases send fewer or more bytes than
  // they announce.
  static Bytes Write(std::uint32_t dsp, std::uint32_t slave, std::uint32_t e, std::uint32_t off, std::uint32_t len,
                     const Bytes& value) {
    // The client's value reference comes first; the daemon must not store it.
    Bytes r = AppRequest(kDev, 703, {dsp, slave, e, off, len, kValueRef});
    r.insert(r.end(), value.begin(), value.end());
    return r;
  }
  // There is no length argument: the answer runs from the offset to the end of the value, so an
  // 8-byte entry read at 2 gives 6 bytes. The last word is an unused argument.
  static Bytes Read(std::uint32_t dsp, std::uint32_t slave, std::uint32_t e, std::uint32_t off) {
    return AppRequest(kDev, 704, {dsp, slave, e, off, 0xDEADBEEF});
  }
  static Bytes Mode(std::uint32_t dsp, std::uint32_t slave, std::uint32_t e, std::uint32_t mode) {
    return AppRequest(kDev, 701, {dsp, slave, e, mode});
  }
  static Bytes GetMode(std::uint32_t dsp, std::uint32_t slave, std::uint32_t e) {
    return AppRequest(kDev, 702, {dsp, slave, e});
  }

  // If the daemon took the reference for data, one of these bytes would turn up in the value read
  // back, where the cases expect 0xAA.
  static constexpr std::uint32_t kValueRef = 0xDEADBEEF;
  tavitest::ShmClient m_shm;
};

// One long sequence on the same entries, so the order of the cases matters. Status -5030 stands
// for an index, offset or answer size out of range, -5040 for an entry not in mode 2, and -70 for
// a half that does not exist or a request with too few bytes.
TEST_F(OutPdoCmdTest, EntriesAreSetReadAndWrittenWithinTheirBounds) {
  const Bytes zeros8(8, 0);
  // Entry 0 holds 8 bytes. Writing 1 2 3 4 at 2 gives 0 0 1 2 3 4 0 0; the 9-byte write at 6 is
  // cut to two bytes and gives 0 0 1 2 3 4 9 8. The length is cut before the bytes are counted: 6
  // bytes at offset 4 become 4, and 3 supplied are too few. Offset 0x107 is taken as 7. For the
  // 1600-byte entry, offset 100 would need 1500 bytes in one reply and is refused, while offset
  // 200 needs 1400 and passes.
  RunCases({
      {"mode of a fresh entry", GetMode(0, 0, 0), ReplyBytes(0, U32Bytes(0))},
      {"entry beyond the slave's units", GetMode(0, 0, 2), ReplyBytes(-5030)},
      {"slave beyond the table", GetMode(0, 2, 0), ReplyBytes(-5030)},
      {"slave number uses 16 bits", GetMode(0, 0x10000, 0), ReplyBytes(0, U32Bytes(0))},
      {"half 1 has no table", GetMode(1, 0, 0), ReplyBytes(-5030)},
      {"half 2 does not exist", GetMode(2, 0, 0), ReplyBytes(-70)},
      {"read before mode 2", Read(0, 0, 0, 0), ReplyBytes(-5040)},
      {"write before mode 2", Write(0, 0, 0, 0, 4, {1, 2, 3, 4}), ReplyBytes(-5040)},
      {"mode 2", Mode(0, 0, 0, 2), ReplyBytes(0)},
      {"mode reads back", GetMode(0, 0, 0), ReplyBytes(0, U32Bytes(2))},
      {"a fresh value is zeroed", Read(0, 0, 0, 0), ReplyBytes(0, zeros8)},
      {"write at 2", Write(0, 0, 0, 2, 4, {1, 2, 3, 4}), ReplyBytes(0)},
      {"read from offset 2", Read(0, 0, 0, 2), ReplyBytes(0, {1, 2, 3, 4, 0, 0})},
      {"write past the end is cut at the value", Write(0, 0, 0, 6, 9, {9, 8, 7, 6, 5, 4, 3, 2, 1}), ReplyBytes(0)},
      {"fewer bytes than the length asks", Write(0, 0, 0, 0, 200, {0xAA}), ReplyBytes(-70)},
      {"fewer bytes than the rest of the value", Write(0, 0, 0, 4, 6, {1, 2, 3}), ReplyBytes(-70)},
      {"no bytes after the reference", Write(0, 0, 0, 0, 1, {}), ReplyBytes(-70)},
      {"refused writes changed nothing", Read(0, 0, 0, 0), ReplyBytes(0, {0, 0, 1, 2, 3, 4, 9, 8})},
      {"one byte, not the reference's", Write(0, 0, 0, 0, 1, {0xAA, 0x55}), ReplyBytes(0)},
      {"whole value", Read(0, 0, 0, 0), ReplyBytes(0, {0xAA, 0, 1, 2, 3, 4, 9, 8})},
      {"length 0 writes nothing", Write(0, 0, 0, 0, 0, {}), ReplyBytes(0)},
      {"mode 2 twice keeps the value", Mode(0, 0, 0, 2), ReplyBytes(0)},
      {"value kept", Read(0, 0, 0, 6), ReplyBytes(0, {9, 8})},
      {"offset at the size", Read(0, 0, 0, 8), ReplyBytes(-5030)},
      {"write at the size", Write(0, 0, 0, 8, 1, {1}), ReplyBytes(-5030)},
      {"offset uses 8 bits", Read(0, 0, 0, 0x107), ReplyBytes(0, {8})},
      {"mode 0x102 is mode 2: the value stays", Mode(0, 0, 0, 0x102), ReplyBytes(0)},
      {"value still there", Read(0, 0, 0, 6), ReplyBytes(0, {9, 8})},
      {"mode 0x101 is mode 1: it frees the value", Mode(0, 0, 0, 0x101), ReplyBytes(0)},
      {"mode 1 stored", GetMode(0, 0, 0), ReplyBytes(0, U32Bytes(1))},
      {"mode 0x102 after mode 1 gives a value", Mode(0, 0, 0, 0x102), ReplyBytes(0)},
      {"the entry keeps the mode's low byte", GetMode(0, 0, 0), ReplyBytes(0, U32Bytes(2))},
      {"a fresh zeroed value", Read(0, 0, 0, 0), ReplyBytes(0, zeros8)},
      {"and it takes writes", Write(0, 0, 0, 7, 1, {0x77}), ReplyBytes(0)},
      {"written", Read(0, 0, 0, 7), ReplyBytes(0, {0x77})},
      {"mode 1 frees the value", Mode(0, 0, 0, 1), ReplyBytes(0)},
      {"read in mode 1", Read(0, 0, 0, 0), ReplyBytes(-5040)},
      {"mode 2 again", Mode(0, 0, 0, 2), ReplyBytes(0)},
      {"a fresh zeroed value", Read(0, 0, 0, 0), ReplyBytes(0, zeros8)},
      {"second entry", Mode(0, 0, 1, 2), ReplyBytes(0)},
      {"second entry's size", Read(0, 0, 1, 1), ReplyBytes(0, {0, 0, 0})},
      {"large entry", Mode(0, 1, 0, 2), ReplyBytes(0)},
      {"answer too long for one reply", Read(0, 1, 0, 100), ReplyBytes(-5030)},
      {"answer that fits", Read(0, 1, 0, 200), ReplyBytes(0, Bytes(1400, 0))},
      {"701 without its mode", AppRequest(kDev, 701, {0, 0, 0}), ReplyBytes(-70)},
      {"702 without its entry", AppRequest(kDev, 702, {0, 0}), ReplyBytes(-70)},
      {"703 without its length", AppRequest(kDev, 703, {0, 0, 0, 0}), ReplyBytes(-70)},
      {"704 without its offset", AppRequest(kDev, 704, {0, 0, 0}), ReplyBytes(-70)},
      {"704 without its unused value", AppRequest(kDev, 704, {0, 0, 0, 6}), ReplyBytes(0, {0, 0})},
  });
}

// Allocation depends on the change into mode 2, not on whether a value exists. An entry already in
// mode 2 without a value therefore stays that way when mode 2 is set again, and reads and writes
// answer -5050.
TEST_F(OutPdoCmdTest, ModeTwoWithoutAValueIsRefused) {
  {
    std::lock_guard<std::recursive_mutex> lock(g_outPdoDescLock);
    // Set directly in the record because command 701 would allocate the value. The scope releases
    // the lock before the requests are sent, so it is not held while the daemon serves them.
    g_masterDevices[kDev].apOutPdoDesc[0][0].aEntries[1].nInitMode = OUTPDO_INIT_USER;  // no value behind it
  }
  RunCases({
      {"read", Read(0, 0, 1, 0), ReplyBytes(-5050)},
      {"write", Write(0, 0, 1, 0, 1, {5}), ReplyBytes(-5050)},
      {"mode 2 again keeps the mode and allocates nothing", Mode(0, 0, 1, 2), ReplyBytes(0)},
      {"read again", Read(0, 0, 1, 0), ReplyBytes(-5050)},
  });
}

// Entry 0 (offset 100, 8 bytes) is to get the user's value and entry 1 (offset 200, 4 bytes)
// zeros. The initialisation happens on the change to operational, even though the command itself
// is answered with -8.
TEST_F(OutPdoCmdTest, UserValuesReachTheOutputImageWhenTheNetworkGoesOperational) {
  RunCases({
      {"mode 2", Mode(0, 0, 0, 2), ReplyBytes(0)},
      {"value", Write(0, 0, 0, 0, 8, {1, 2, 3, 4, 5, 6, 7, 8}), ReplyBytes(0)},
      {"zeros", Mode(0, 0, 1, 1), ReplyBytes(0)},
  });
  // The device is not active, so nothing copies the client's outputs into the
  // record meanwhile; the record's output image goes to the block whole.
  std::memset(g_masterDevices[kDev].aOutImage[0] + 200, 0xEE, 8);
  Command(20, {8});  // network state operational; the AL state is 0 now
  // Checked in the shared block, not the record, which also proves that the output image was
  // passed on. It starts at 356788 in the block. Of the eight 0xEE bytes only the entry's four may
  // be cleared, so the fifth, at 204, must still be 0xEE.
  const Bytes block = m_shm.CopyBlock(kDev);
  EXPECT_EQ(Bytes(block.begin() + 356788 + 100, block.begin() + 356788 + 108), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(Bytes(block.begin() + 356788 + 200, block.begin() + 356788 + 205), (Bytes{0, 0, 0, 0, 0xEE}));
  // Already operational: nothing is initialised again.
  g_masterDevices[kDev].StatusImage.aData[0] = 0x08;
  // A marker over the user's value: a second initialisation would put 1 back at offset 100.
  std::memset(g_masterDevices[kDev].aOutImage[0] + 100, 0x55, 8);
  Command(20, {8});
  EXPECT_EQ(g_masterDevices[kDev].aOutImage[0][100], 0x55);
}

// ---- latch lists ----

constexpr std::uint32_t kCode = 40 | (3u << 16);  // byte 40, bit 3

class LatchCmdTest : public AppCmdTest {
 protected:
  // Plays one input sample: sets or clears the bit that kCode names (0x08 is bit 3), leaves the
  // byte's other bits alone, and runs the latch update once. The filter counts these calls, so a
  // test controls the debouncing without any timing.
  void Input(int half, bool on) {
    std::uint8_t& b = g_masterDevices[kDev].aInImage[half][40];
    b = static_cast<std::uint8_t>(on ? (b | 0x08) : (b & ~0x08));
    LatchList_UpdateDevice(&g_masterDevices[kDev], half);
  }
  static Bytes L(std::uint32_t type, std::uint32_t dsp, std::initializer_list<std::uint32_t> more = {}) {
    Bytes r = AppRequest(kDev, type, {dsp});
    for (std::uint32_t m : more) tavitest::Put32(r, m);
    return r;
  }
};

// Queries and removal succeed on a missing entry and report 0, whereas commands that would change
// or count it fail with -1. The count answer still carries its value of 0 beside the failure. None
// of them may create the entry, which the final count checks.
TEST_F(LatchCmdTest, CommandsOnAMissingEntry) {
  RunCases({
      {"exists", L(889, 0, {kCode}), ReplyBytes(0, U32Bytes(0))},
      {"set filter", L(882, 0, {kCode, 5}), ReplyBytes(-1)},
      {"get filter", L(883, 0, {kCode}), ReplyBytes(0, U32Bytes(0))},
      {"count", L(884, 0, {kCode, 1}), ReplyBytes(-1, U32Bytes(0))},
      {"refresh", L(885, 0, {kCode}), ReplyBytes(-1)},
      {"set invert", L(886, 0, {kCode, 1}), ReplyBytes(-1)},
      {"get invert", L(887, 0, {kCode}), ReplyBytes(0, {0})},
      {"remove", L(881, 0, {kCode}), ReplyBytes(0)},
      {"half 2", L(880, 2, {kCode}), ReplyBytes(-70)},
      {"add without a code", L(880, 0), ReplyBytes(-70)},
      {"filter without its value", L(882, 0, {kCode}), ReplyBytes(-70)},
      {"count without its clear flag", L(884, 0, {kCode}), ReplyBytes(-70)},
      {"invert without its value", L(886, 0, {kCode}), ReplyBytes(-70)},
  });
  EXPECT_EQ(LatchList_Count(&g_masterDevices[kDev].aLatchList[0]), 0);
}

TEST_F(LatchCmdTest, EntriesCountDebouncedEdgesAndAreReadAndCleared) {
  RunCases({
      {"add", L(880, 0, {kCode}), ReplyBytes(0)},
      {"add again", L(880, 0, {kCode}), ReplyBytes(0)},
      {"exists", L(889, 0, {kCode}), ReplyBytes(0, U32Bytes(1))},
      {"not in the other half", L(889, 1, {kCode}), ReplyBytes(0, U32Bytes(0))},
      {"filter 2 (low 16 bits)", L(882, 0, {kCode, 0xABCD0002u}), ReplyBytes(0)},
      {"filter reads back", L(883, 0, {kCode}), ReplyBytes(0, U32Bytes(2))},
      {"invert", L(886, 0, {kCode, 0x101}), ReplyBytes(0)},
      {"invert reads back (low byte)", L(887, 0, {kCode}), ReplyBytes(0, {1})},
      {"no invert", L(886, 0, {kCode, 0}), ReplyBytes(0)},
  });
  // The second add found the existing entry; a duplicate would make this 2.
  EXPECT_EQ(LatchList_Count(&g_masterDevices[kDev].aLatchList[0]), 1);
  // With filter 2, the on-phases of three and four samples count once each, giving 2. The fourth
  // sample adds nothing because the entry is already latched, and the single off sample between
  // them is enough to re-arm it.
  for (bool on : {true, true, true, false, true, true, true, true}) Input(0, on);
  RunCases({
      {"two edges, kept", L(884, 0, {kCode, 0}), ReplyBytes(0, U32Bytes(2))},
      {"clear flag is the low byte only", L(884, 0, {kCode, 0x100}), ReplyBytes(0, U32Bytes(2))},
      {"two edges, then cleared", L(884, 0, {kCode, 1}), ReplyBytes(0, U32Bytes(2))},
      {"cleared", L(884, 0, {kCode, 0}), ReplyBytes(0, U32Bytes(0))},
      {"clear on zero changes nothing", L(884, 0, {kCode, 1}), ReplyBytes(0, U32Bytes(0))},
  });
  // Refresh while the input is on: latched, so this on-phase does not count
  // again; the next one does.
  RunCases({{"refresh", L(885, 0, {kCode}), ReplyBytes(0)}});
  // The first three samples continue the phase that the refresh latched and add nothing. After the
  // off sample, the next three make the one new edge.
  for (bool on : {true, true, true, false, true, true, true}) Input(0, on);
  RunCases({{"one edge after the refresh", L(884, 0, {kCode, 0}), ReplyBytes(0, U32Bytes(1))},
            {"remove", L(881, 0, {kCode}), ReplyBytes(0)},
            {"gone", L(889, 0, {kCode}), ReplyBytes(0, U32Bytes(0))}});
}

TEST_F(LatchCmdTest, RefreshReadsThePresentBitOfItsOwnHalf) {
  const std::uint32_t small = 300 | (1u << 16);  // inside 2048 bytes, beyond this half's 200
  g_masterDevices[kDev].aDspImage[1].nInImageSize = 200;
  RunCases({
      {"add half 1", L(880, 1, {kCode}), ReplyBytes(0)},
      {"add beyond the bound size", L(880, 1, {small}), ReplyBytes(0)},
      {"invert beyond", L(886, 1, {small, 1}), ReplyBytes(0)},
  });
  // The halves hold opposite values for the same bit, so a refresh that read half 0 would leave
  // Latched at 0 and fail below.
  g_masterDevices[kDev].aInImage[1][40] = 0x08;
  g_masterDevices[kDev].aInImage[0][40] = 0x00;
  TDiLatchList& list = g_masterDevices[kDev].aLatchList[1];
  // Start values opposite to the expected results: OnCount must fall from 9 to 0 in both entries,
  // and Latched must go from 0 to 1 for byte 40 and from 1 to 0 for byte 300.
  LatchList_Access(&list, 0, kCode, false, [](TDiLatchEntry& e) { e.OnCount = 9; });
  LatchList_Access(&list, 0, small, false, [](TDiLatchEntry& e) {
    e.OnCount = 9;
    e.Latched = 1;
  });
  RunCases({{"refresh", L(885, 1, {kCode}), ReplyBytes(0)}, {"refresh beyond", L(885, 1, {small}), ReplyBytes(0)}});
  TDiLatchEntry a{}, b{};
  LatchList_Access(&list, 0, kCode, false, [&](TDiLatchEntry& e) { a = e; });
  LatchList_Access(&list, 0, small, false, [&](TDiLatchEntry& e) { b = e; });
  EXPECT_EQ(a.Latched, 1);
  EXPECT_EQ(a.OnCount, 0);
  EXPECT_EQ(b.Latched, 0) << "an offset beyond the image reads as 0, even inverted";
  EXPECT_EQ(b.OnCount, 0);
}

// Codes that can never latch, and adds past the list's cap, are answered with
// the add's failure status and add nothing.
TEST_F(LatchCmdTest, AddRefusesCodesOutsideEveryImageAndAFullList) {
  RunCases({
      {"byte 2048", L(880, 0, {2048u}), ReplyBytes(-1)},
      {"byte 3000, bit 1", L(880, 0, {3000u | (1u << 16)}), ReplyBytes(-1)},
      {"not there", L(889, 0, {2048u}), ReplyBytes(0, U32Bytes(0))},
      {"byte 2047", L(880, 0, {2047u}), ReplyBytes(0)},
  });
  TDiLatchList& list = g_masterDevices[kDev].aLatchList[0];
  // Starts at 1 because byte 2047 already takes one place. Each i gives a different code, eight
  // bits to a byte: i = 13 is byte 1, bit 5. Filling directly through the list avoids one request
  // per entry.
  for (std::uint32_t i = 1; static_cast<std::int32_t>(i) < LATCH_MAX_ENTRIES; ++i) {
    ASSERT_NE(LatchList_FindOrAdd(&list, LATCH_GROUP_DAEMON, (i / 8) | ((i % 8) << 16)), nullptr);
  }
  // Byte 1000, bit 5 would be i = 8005, which must lie past the cap for the code to be new here. A
  // full list still answers 0 for a code it already holds, and the cap applies to each half
  // separately.
  RunCases({
      {"full", L(880, 0, {1000u | (5u << 16)}), ReplyBytes(-1)},
      {"an existing code is still found", L(880, 0, {2047u}), ReplyBytes(0)},
      {"the other half has room", L(880, 1, {1000u | (5u << 16)}), ReplyBytes(0)},
  });
  EXPECT_EQ(LatchList_Count(&list), LATCH_MAX_ENTRIES);
  LatchList_Clear(&list);
}

}  // namespace
