// The network configuration commands through the real command engine: a
// library connection's thread executes each command while a MainTaskThread
// stand-in runs the background passes. Payloads are checked, stored byte for
// byte and read back the same way.
#include <gtest/gtest.h>

#include <string>

#include "firmware/cmd/FirmwareEmul.h"
#include "firmware/cmd/NetCfgCmd.h"
#include "firmware/ecat/FwErrors.h"
#include "firmware/test_net_support.h"

using namespace nettest;
using dspcmdtest::Requester;
using dspcmdtest::WaitUntil;

namespace {

// Ties a command number to the function the engine calls for it.
struct THandlerEntry {
  std::uint16_t id;
  DspCmdHandler handler;
};
// SetUp installs exactly these entries, so a command used by a new test needs its line here.
constexpr THandlerEntry kHandlers[] = {
    {CMD_BEGIN_CONFIG, DspCmd_BeginConfig},       {CMD_END_CONFIG, DspCmd_EndConfig},
    {CMD_SET_SYS_CONFIG, DspCmd_SetSysConfig},    {CMD_GET_SYS_CONFIG, DspCmd_GetSysConfig},
    {CMD_SET_OUT_UNIT, DspCmd_SetOutUnit},        {CMD_GET_OUT_UNIT, DspCmd_GetOutUnit},
    {CMD_SET_IN_UNIT, DspCmd_SetInUnit},          {CMD_GET_IN_UNIT, DspCmd_GetInUnit},
    {CMD_SET_SLAVE, DspCmd_SetSlave},             {CMD_GET_SLAVE, DspCmd_GetSlave},
    {CMD_SET_AUX_ENTRY, DspCmd_SetAuxEntry},      {CMD_GET_AUX_ENTRY, DspCmd_GetAuxEntry},
    {CMD_SLAVE_PDO_CONFIG, DspCmd_SlavePdoConfig}, {CMD_SET_NET_STATE, DspCmd_SetNetState},
    {CMD_GET_SLAVE_COUNT_Q, DspCmd_GetSlaveCountQ}, {CMD_GET_SLAVE_COUNT, DspCmd_GetSlaveCount},
    {CMD_SET_SLAVE_COUNT, DspCmd_SetSlaveCount},  {CMD_SET_BYTE_SETTING, DspCmd_SetByteSetting},
    {CMD_GET_BYTE_SETTING, DspCmd_GetByteSetting}, {CMD_GET_MULTI_AXIS_DESC, DspCmd_GetMultiAxisDesc},
};

// The network started afresh, the handlers installed, no background passes yet.
class NetCfgEngine : public NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    // A refused registration ends the setup at once; the tests would otherwise fail later with
    // less telling results.
    for (const THandlerEntry& e : kHandlers) ASSERT_TRUE(DspCmd_SetHandler(e.id, e.handler));
  }
  void TearDown() override {
    // A command that timed out can stay listed after its answer, and the engine's list outlives a
    // single test. The passes are run here on the test's own thread until the list is empty, so
    // the next test starts with none pending.
    WaitUntil([] {
      DspCmd_ProcessPending();
      return DspCmd_PendingCount() == 0;
    });
    EXPECT_EQ(DspCmd_PendingCount(), 0);
  }
};

// With a MainTaskThread stand-in running passes.
class NetCfg : public NetCfgEngine {
 protected:
  // The handlers are in place before the passes begin, so no pass runs while they are being
  // installed.
  void SetUp() override {
    NetCfgEngine::SetUp();
    m_passes = std::make_unique<BackgroundPasses>();
  }
  void TearDown() override {
    m_passes.reset();
    NetCfgEngine::TearDown();
  }
  // Held by pointer so that TearDown can end the passes before the rest of the fixture is taken
  // down.
  std::unique_ptr<BackgroundPasses> m_passes;
};

void ExpectAnswered(const PciCmd& a, std::int32_t result) {
  EXPECT_EQ(a.Head.Result, result);
  EXPECT_TRUE(CmdHead_HasFlag(a.Head, CMDF_DONE));
  EXPECT_FALSE(CmdHead_HasFlag(a.Head, CMDF_PASSED)) << "no command of this set acts as an engine operation";
}

// Byte 0 is the table, byte 1 stays 0, bytes 2..3 are the entry with the low byte first, and the
// data starts at byte 4. Data byte i is seed + 11 * i + 1 modulo 256: seed 0x10 gives 0x11, 0x1C,
// 0x27. A get sent with seed 0 thus carries other data than what was stored, so an echoed request
// cannot pass for an answer.
std::vector<std::uint8_t> AuxReq(std::uint8_t t, std::uint16_t e, std::size_t dataBytes, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> v(4 + dataBytes, 0);
  v[0] = t;
  v[2] = static_cast<std::uint8_t>(e);
  v[3] = static_cast<std::uint8_t>(e >> 8);
  for (std::size_t i = 0; i < dataBytes; ++i) v[4 + i] = static_cast<std::uint8_t>(seed + 11 * i + 1);
  return v;
}

// The kind takes bytes 0..1, low byte first, bytes 2..3 stay 0 and the object follows at byte 4.
std::vector<std::uint8_t> PdoCfgReq(std::uint16_t kind, const std::vector<std::uint8_t>& obj) {
  std::vector<std::uint8_t> v(4, 0);
  v[0] = static_cast<std::uint8_t>(kind);
  v[1] = static_cast<std::uint8_t>(kind >> 8);
  v.insert(v.end(), obj.begin(), obj.end());
  return v;
}

// The parameter type fixes the width, so a plain literal becomes four bytes.
std::vector<std::uint8_t> U32(std::uint32_t n) { return Bytes(n); }

// A slave with valid process data areas whose remaining bytes follow their own offsets, so a
// shifted or lost byte shows in a compare. The offsets are cut to eight bits: byte 255 holds 255,
// byte 256 holds 0.
TSlaveConfig PatternSlave(std::uint16_t station) {
  TSlaveConfig s = DriveSlave(station, 0x66F, 0, 25, 0, 41, {{2, {0x1600}}, {3, {0x1A00}}});
  auto* p = reinterpret_cast<std::uint8_t*>(&s);
  // The SM-PDO assignment takes bytes 214..221; the rest of it is stored only.
  for (std::size_t i = 222; i < sizeof(s); ++i) p[i] = static_cast<std::uint8_t>(i);
  // Set after the fill, so that a field lying inside the filled range keeps the value given here.
  s.nReserved4 = 0xCAFEBABE;
  s.SlaveFlags = 0x12345678;
  s.Sm[7] = TSmEntry{0x1E00, 3, 0x44, 1, {9, 9}};
  return s;
}

// ---- The whole configuration, as the client library sends it ----------------------

TEST_F(NetCfg, FullConfigurationIsStoredAndReadBackByteForByte) {
  // The argument 0x5C is followed to two places: the echoed payload and the stored begin argument.
  PciCmd a = Exec(CMD_BEGIN_CONFIG, {0x5C});
  ExpectAnswered(a, FW_OK);
  EXPECT_EQ(CmdHead_GetObjIdx(a.Head), NETCFG_ANSWER_OBJIDX);
  EXPECT_EQ(a.Payload[0], 0x5C) << "payload as sent";
  EXPECT_TRUE(g_reconfiguring.load());
  EXPECT_EQ(g_netState.load(), 1);
  EXPECT_EQ(g_cfgBeginArg.load(), 0x5C);

  // Two slaves, two output units, one input unit, 2000 us, and auxiliary tables of 3, 0, 2 and 1
  // entries. The entries written further down, 2 of table 0, 1 of table 2 and 0 of table 3, are
  // the last ones of their tables.
  TSysConfig cfg = SysConfig(2, 2, 1, 2000, {3, 0, 2, 1});
  cfg.nReserved = 0x01020304;
  // Values falling from 0xF0 make each position recognisable in the byte compare after the
  // read-back.
  for (std::size_t i = 0; i < sizeof(cfg.aClientData); ++i) cfg.aClientData[i] = static_cast<std::uint8_t>(0xF0 - i);
  a = Exec(CMD_SET_SYS_CONFIG, Bytes(cfg));
  ExpectAnswered(a, FW_OK);
  EXPECT_EQ(CmdHead_GetObjIdx(a.Head), NETCFG_ANSWER_OBJIDX);
  EXPECT_EQ(a.Head.DataLen, sizeof(TSysConfig));
  EXPECT_EQ(EcatNet_GetCycleTimeUs(), 2000u);

  // The first output unit covers bytes 0..49, two slaves of 25 bytes, and the second starts right
  // after it at 50. The input unit's 82 bytes are two slaves of 41.
  const TPdoUnit outUnits[2] = {{PDO_UNIT_MOTION, {1, 2, 3}, 0, 50}, {1, {0, 0, 0}, 50, 8}};
  const TPdoUnit inUnit{PDO_UNIT_MOTION, {0, 0, 0}, 10000, 82};
  for (std::uint16_t k = 0; k < 2; ++k) {
    a = Exec(CMD_SET_OUT_UNIT, Bytes(outUnits[k]), k);
    ExpectAnswered(a, FW_OK);
    EXPECT_EQ(a.Head.DataLen, 8);
  }
  ExpectAnswered(Exec(CMD_SET_IN_UNIT, Bytes(inUnit), 0), FW_OK);

  const TSlaveConfig slaves[2] = {PatternSlave(1), PatternSlave(2)};
  for (std::uint16_t k = 0; k < 2; ++k) {
    // A copy is shifted for each slave: slave 0 gets outputs at 0 and inputs at 10000, slave 1
    // gets 25 and 10041. The output base of 25 checked after the end of the configuration comes
    // from here.
    TSlaveConfig s = slaves[k];
    s.PdoArea[0].ImageOffset = 25u * k;
    s.PdoArea[1].ImageOffset = 10000u + 41u * k;
    a = Exec(CMD_SET_SLAVE, Bytes(s), k);
    ExpectAnswered(a, FW_OK);
    EXPECT_EQ(std::memcmp(a.Payload, &s, sizeof(s)), 0);
  }
  // The first entry is 16 bits wide, so the second starts at byte 2 in both directions. That is
  // the offset expected for the target and the actual position below.
  const auto rx = MapObj(0x1600, {Entry(0x6040, 16), Entry(0x607A, 32)});
  const auto tx = MapObj(0x1A00, {Entry(0x6041, 16), Entry(0x6064, 32)});
  for (std::uint16_t k = 0; k < 2; ++k) {
    ExpectAnswered(Exec(CMD_SLAVE_PDO_CONFIG, PdoCfgReq(PDOCFG_KIND_RXPDO, rx), k), FW_OK);
    ExpectAnswered(Exec(CMD_SLAVE_PDO_CONFIG, PdoCfgReq(PDOCFG_KIND_TXPDO, tx), k), FW_OK);
  }
  // Sent for slave 1 alone, so that slave 0 can show the answer for a slave without a descriptor.
  const TMultiAxisDesc desc{1, 0x800, 0, 0x1F, 0x10, 4};
  ExpectAnswered(Exec(CMD_SLAVE_PDO_CONFIG, PdoCfgReq(PDOCFG_KIND_MULTI_AXIS, Bytes(desc)), 1), FW_OK);
  ExpectAnswered(Exec(CMD_SET_AUX_ENTRY, AuxReq(0, 2, 8, 0x10)), FW_OK);
  ExpectAnswered(Exec(CMD_SET_AUX_ENTRY, AuxReq(2, 1, 16, 0x20)), FW_OK);
  ExpectAnswered(Exec(CMD_SET_AUX_ENTRY, AuxReq(3, 0, 16, 0x30)), FW_OK);
  EXPECT_EQ(Servo_GetAxisSlave(0), 1) << "the default network's map stands until the end of the configuration";

  a = Exec(CMD_END_CONFIG, {});
  ExpectAnswered(a, FW_OK);
  EXPECT_EQ(CmdHead_GetObjIdx(a.Head), NETCFG_ANSWER_OBJIDX);
  // The passes run on another thread, so the flag is waited for instead of being read once.
  EXPECT_TRUE(WaitUntil([] { return !g_reconfiguring.load(); }));
  // The axis is the station address minus 1: stations 1 and 2 become axes 0 and 1, and axis 2 of
  // the default network is gone.
  EXPECT_EQ(Servo_GetAxisSlave(0), 0);
  EXPECT_EQ(Servo_GetAxisSlave(1), 1);
  EXPECT_FALSE(Servo_IsAxisMapped(2));
  EXPECT_EQ(g_servoAxes[1].nOutBase, 25);
  EXPECT_EQ(g_servoAxes[1].aOutObjOfs[OUT_SLOT_TARGET_POS], 2);
  EXPECT_EQ(g_servoAxes[1].aInObjOfs[IN_SLOT_POS_ACTUAL], 2);

  // A state above 4 rebuilds the list of active axes, which now holds the two axes of the new map.
  ExpectAnswered(Exec(CMD_SET_NET_STATE, {8}), FW_OK);
  EXPECT_EQ(g_netState.load(), 8);
  std::uint16_t axes[MOT_MAX_AXES];
  EXPECT_EQ(MotAxis_GetActiveAxes(axes), 2u);

  // Read everything back.
  a = Exec(CMD_GET_SYS_CONFIG, std::vector<std::uint8_t>(4, 0));
  ExpectAnswered(a, FW_OK);
  ASSERT_EQ(a.Head.DataLen, sizeof(TSysConfig));
  EXPECT_EQ(std::memcmp(a.Payload, &cfg, sizeof(cfg)), 0);
  for (std::uint16_t k = 0; k < 2; ++k) {
    a = Exec(CMD_GET_OUT_UNIT, {}, k);
    ExpectAnswered(a, FW_OK);
    ASSERT_EQ(a.Head.DataLen, 8);
    EXPECT_EQ(std::memcmp(a.Payload, &outUnits[k], 8), 0);
  }
  a = Exec(CMD_GET_IN_UNIT, {}, 0);
  ASSERT_EQ(a.Head.DataLen, 8);
  EXPECT_EQ(std::memcmp(a.Payload, &inUnit, 8), 0);
  for (std::uint16_t k = 0; k < 2; ++k) {
    a = Exec(CMD_GET_SLAVE, {}, k);
    ExpectAnswered(a, FW_OK);
    ASSERT_EQ(a.Head.DataLen, sizeof(TSlaveConfig));
    // The stored slaves serve as the reference because the local array lacks the shifted image
    // offsets. The fixed value at byte 4 is checked as well, so the compare does not rest on the
    // firmware's own copy alone.
    EXPECT_EQ(std::memcmp(a.Payload, &g_slaves[k], sizeof(TSlaveConfig)), 0);
    EXPECT_EQ(ReadLe<std::uint32_t>(a.Payload + 4), 0xCAFEBABEu);
  }
  a = Exec(CMD_GET_AUX_ENTRY, AuxReq(2, 1, 16));
  ExpectAnswered(a, FW_OK);
  EXPECT_EQ(a.Head.DataLen, 20) << "the request's length";
  EXPECT_EQ(std::memcmp(a.Payload + 4, AuxReq(2, 1, 16, 0x20).data() + 4, 16), 0);
  a = Exec(CMD_GET_AUX_ENTRY, AuxReq(0, 2, 8));
  EXPECT_EQ(std::memcmp(a.Payload + 4, AuxReq(0, 2, 8, 0x10).data() + 4, 8), 0);
  // Entry 1 of table 0 was not written. Zeros in the answer show that the table was read, since
  // the request itself carried other bytes.
  a = Exec(CMD_GET_AUX_ENTRY, AuxReq(0, 1, 8));
  EXPECT_EQ(std::memcmp(a.Payload + 4, std::vector<std::uint8_t>(8, 0).data(), 8), 0) << "untouched entry";
  // The request is filled with 0xFF so that the zeros expected for slave 0 can only have been
  // written by the command.
  a = Exec(CMD_GET_MULTI_AXIS_DESC, std::vector<std::uint8_t>(12, 0xFF), 1);
  ExpectAnswered(a, FW_OK);
  EXPECT_EQ(std::memcmp(a.Payload, &desc, sizeof(desc)), 0);
  a = Exec(CMD_GET_MULTI_AXIS_DESC, std::vector<std::uint8_t>(12, 0xFF), 0);
  EXPECT_EQ(std::memcmp(a.Payload, std::vector<std::uint8_t>(12, 0).data(), 12), 0) << "no descriptor";
  // Starting from 0xFFFFFFFF, a count written with only 16 bits would leave the upper half set and
  // fail the compare.
  a = Exec(CMD_GET_SLAVE_COUNT, U32(0xFFFFFFFF));
  EXPECT_EQ(ReadLe<std::uint32_t>(a.Payload), 2u);
  a = Exec(CMD_GET_SLAVE_COUNT_Q, U32(0xFFFFFFFF));
  ExpectAnswered(a, FW_OK);
  EXPECT_EQ(ReadLe<std::uint32_t>(a.Payload), 2u);
  EXPECT_NE(g_lastCfgTickMs.load(), 0u);
}

// ---- Good and bad payloads, one command at a time ---------------------------------------

struct TCmdCase {
  // Becomes part of the test's name, so it must be unique within the list and made of letters and
  // digits.
  const char* name;
  std::uint16_t cmdId;
  std::uint16_t objIdx;
  std::vector<std::uint8_t> payload;
  std::int32_t result;
};

// googletest finds this function through the type's namespace and prints the name; without it a
// failure would show the raw bytes of the structure.
void PrintTo(const TCmdCase& c, std::ostream* os) { *os << c.name; }

class NetCfgPayloads : public NetCfg, public ::testing::WithParamInterface<TCmdCase> {};

// The default network: 4 slaves, one output and one input unit, no auxiliary tables.
TEST_P(NetCfgPayloads, AreCheckedBeforeUse) {
  const TCmdCase& c = GetParam();
  // Copies taken before the command, to prove that a refusal changes nothing. Slave 1 is the one
  // copied because the short slave payload and the broken PDO objects are sent to it.
  const TSysConfig before = g_sysConfig;
  const TPdoUnit outBefore = g_outUnits[0];
  const TSlaveConfig slaveBefore = g_slaves[1];
  const PciCmd a = Exec(c.cmdId, c.payload, c.objIdx);
  ExpectAnswered(a, c.result);
  // An accepted command may change this state, so the comparison is made for refusals alone.
  if (c.result != FW_OK) {
    EXPECT_EQ(std::memcmp(&g_sysConfig, &before, sizeof(before)), 0) << "the configuration is left as it was";
    EXPECT_EQ(std::memcmp(&g_outUnits[0], &outBefore, sizeof(outBefore)), 0);
    EXPECT_EQ(std::memcmp(&g_slaves[1], &slaveBefore, sizeof(slaveBefore)), 0);
    EXPECT_EQ(SlvMap_RxEntryCount(1), 0);
    EXPECT_EQ(CmdHead_GetObjIdx(a.Head), c.objIdx) << "a refusal keeps the object index";
  }
}

// Without the last argument the configuration has no auxiliary entries.
TSysConfig Cfg(std::uint16_t slaves, std::uint8_t outs, std::uint8_t ins, std::uint32_t us,
               std::initializer_list<std::uint16_t> aux = {0, 0, 0, 0}) {
  return SysConfig(slaves, outs, ins, us, aux);
}
// Shortens a payload that is otherwise valid, which leaves its length as the reason for the
// refusal.
std::vector<std::uint8_t> Cut(std::vector<std::uint8_t> v, std::size_t n) {
  v.resize(n);
  return v;
}
const TPdoUnit kUnit{1, {0, 0, 0}, 10, 4};

// Limits are tried from both sides where the list allows: cycles of 100 and 100000 us pass, 99 and
// 100001 do not. A slave count of 65540 is 65536 + 4, so a check made after cutting it to 16 bits
// would see the valid count 4. PDO kind 3 is accepted although it names no list.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetCfgPayloads,
    ::testing::Values(
        TCmdCase{"SysCfgCycle99", CMD_SET_SYS_CONFIG, 0, Bytes(Cfg(2, 1, 1, 99)), ERR_INVALID_PARAM},
        TCmdCase{"SysCfgCycle100001", CMD_SET_SYS_CONFIG, 0, Bytes(Cfg(2, 1, 1, 100001)), ERR_INVALID_PARAM},
        TCmdCase{"SysCfgCycle100", CMD_SET_SYS_CONFIG, 0, Bytes(Cfg(2, 1, 1, 100)), FW_OK},
        TCmdCase{"SysCfgCycle100000", CMD_SET_SYS_CONFIG, 0, Bytes(Cfg(2, 1, 1, 100000)), FW_OK},
        TCmdCase{"SysCfg1001Slaves", CMD_SET_SYS_CONFIG, 0, Bytes(Cfg(1001, 1, 1, 1000)), ERR_INVALID_PARAM},
        TCmdCase{"SysCfg17OutUnits", CMD_SET_SYS_CONFIG, 0, Bytes(Cfg(2, 17, 1, 1000)), ERR_INVALID_PARAM},
        TCmdCase{"SysCfg17InUnits", CMD_SET_SYS_CONFIG, 0, Bytes(Cfg(2, 1, 17, 1000)), ERR_INVALID_PARAM},
        TCmdCase{"SysCfgAux257", CMD_SET_SYS_CONFIG, 0, Bytes(Cfg(2, 1, 1, 1000, {0, 257, 0, 0})), ERR_INVALID_PARAM},
        TCmdCase{"SysCfgShort", CMD_SET_SYS_CONFIG, 0, Cut(Bytes(Cfg(2, 1, 1, 1000)), 75), ERR_INVALID_PARAM},
        TCmdCase{"OutUnit0", CMD_SET_OUT_UNIT, 0, Bytes(kUnit), FW_OK},
        TCmdCase{"OutUnit1", CMD_SET_OUT_UNIT, 1, Bytes(kUnit), ERR_INVALID_PARAM},
        TCmdCase{"OutUnitShort", CMD_SET_OUT_UNIT, 0, Cut(Bytes(kUnit), 7), ERR_INVALID_PARAM},
        TCmdCase{"InUnit1", CMD_SET_IN_UNIT, 1, Bytes(kUnit), ERR_INVALID_PARAM},
        TCmdCase{"GetOutUnit1", CMD_GET_OUT_UNIT, 1, {}, ERR_INVALID_PARAM},
        TCmdCase{"GetInUnitFFFF", CMD_GET_IN_UNIT, 0xFFFF, {}, ERR_INVALID_PARAM},
        TCmdCase{"Slave3", CMD_SET_SLAVE, 3, Bytes(PatternSlave(9)), FW_OK},
        TCmdCase{"Slave4", CMD_SET_SLAVE, 4, Bytes(PatternSlave(9)), ERR_INVALID_PARAM},
        TCmdCase{"SlaveShort", CMD_SET_SLAVE, 1, Cut(Bytes(PatternSlave(9)), 351), ERR_INVALID_PARAM},
        TCmdCase{"GetSlave4", CMD_GET_SLAVE, 4, {}, ERR_INVALID_PARAM},
        TCmdCase{"AuxWithoutTables", CMD_SET_AUX_ENTRY, 0, AuxReq(0, 0, 8), ERR_INVALID_PARAM},
        TCmdCase{"AuxTable4", CMD_GET_AUX_ENTRY, 0, AuxReq(4, 0, 0), ERR_INVALID_PARAM},
        TCmdCase{"PdoRx", CMD_SLAVE_PDO_CONFIG, 2, PdoCfgReq(0, MapObj(0x1600, {Entry(0x6040, 16)})), FW_OK},
        TCmdCase{"PdoKind3", CMD_SLAVE_PDO_CONFIG, 1, PdoCfgReq(3, MapObj(0x1600, {Entry(0x6040, 16)})), FW_OK},
        TCmdCase{"PdoSlave4", CMD_SLAVE_PDO_CONFIG, 4, PdoCfgReq(0, MapObj(0x1600, {Entry(0x6040, 16)})),
                 ERR_INVALID_PARAM},
        TCmdCase{"PdoObjectCut", CMD_SLAVE_PDO_CONFIG, 1,
                 Cut(PdoCfgReq(0, MapObj(0x1600, {Entry(0x6040, 16), Entry(0x607A, 32)})), 15), ERR_INVALID_PARAM},
        TCmdCase{"PdoObjectClaims255Entries", CMD_SLAVE_PDO_CONFIG, 1, [] {
                   auto v = PdoCfgReq(1, MapObj(0x1A00, {Entry(0x6041, 16)}));
                   // Byte 2 of the object, behind the four bytes of the request, is its entry
                   // count. It now claims 255 entries while one is there.
                   v[6] = 255;
                   return v;
                 }(), ERR_INVALID_PARAM},
        TCmdCase{"PdoDescCut", CMD_SLAVE_PDO_CONFIG, 1, Cut(PdoCfgReq(2, std::vector<std::uint8_t>(12, 1)), 15),
                 ERR_INVALID_PARAM},
        TCmdCase{"PdoNoKind", CMD_SLAVE_PDO_CONFIG, 1, {}, ERR_INVALID_PARAM},
        TCmdCase{"Desc4", CMD_GET_MULTI_AXIS_DESC, 4, std::vector<std::uint8_t>(12, 0), ERR_INVALID_PARAM},
        TCmdCase{"NetStateEmpty", CMD_SET_NET_STATE, 0, {}, ERR_INVALID_PARAM},
        TCmdCase{"SlaveCount1001", CMD_SET_SLAVE_COUNT, 0, U32(1001), ERR_INVALID_PARAM},
        TCmdCase{"SlaveCount65540", CMD_SET_SLAVE_COUNT, 0, U32(65540), ERR_INVALID_PARAM},
        TCmdCase{"SlaveCountShort", CMD_SET_SLAVE_COUNT, 0, {6, 0}, ERR_INVALID_PARAM},
        TCmdCase{"ByteSettingEmpty", CMD_SET_BYTE_SETTING, 0, {}, ERR_INVALID_PARAM}),
    [](const auto& tpi) { return std::string(tpi.param.name); });

TEST_F(NetCfg, AuxiliaryEntriesBoundedByTheirTables) {
  // Four different table sizes, so that a check against the wrong table's size gives a wrong
  // result in the cases below.
  ASSERT_EQ(Exec(CMD_SET_SYS_CONFIG, Bytes(Cfg(1, 1, 1, 1000, {2, 1, 256, 3}))).Head.Result, FW_OK);
  const struct {
    std::uint8_t t;
    std::uint16_t e;
    std::size_t bytes;
    std::int32_t result;
  } kCases[] = {{0, 1, 8, FW_OK},  {0, 2, 8, ERR_INVALID_PARAM},   {1, 0, 8, FW_OK},
                {1, 1, 8, ERR_INVALID_PARAM}, {2, 255, 16, FW_OK}, {2, 256, 16, ERR_INVALID_PARAM},
                {3, 2, 16, FW_OK}, {3, 2, 15, ERR_INVALID_PARAM},  {0, 0, 7, ERR_INVALID_PARAM},
                {4, 0, 16, ERR_INVALID_PARAM}, {255, 0, 16, ERR_INVALID_PARAM}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "table " << int{c.t} << " entry " << c.e << " bytes " << c.bytes);
    ExpectAnswered(Exec(CMD_SET_AUX_ENTRY, AuxReq(c.t, c.e, c.bytes, 0x40)), c.result);
    if (c.result != FW_OK) continue;
    // Asked for with seed 0 while the entry was stored with seed 0x40, so matching data must come
    // from the table.
    const PciCmd a = Exec(CMD_GET_AUX_ENTRY, AuxReq(c.t, c.e, c.bytes));
    ExpectAnswered(a, FW_OK);
    EXPECT_EQ(std::memcmp(a.Payload + 4, AuxReq(c.t, c.e, c.bytes, 0x40).data() + 4, c.bytes), 0);
  }
  // The last entry of table 2 is the last 16 bytes of its array.
  EXPECT_EQ(g_auxTables[2][255 * 16], 0x41);
}

TEST_F(NetCfg, AfterANewSystemConfigurationEverythingIsEmpty) {
  // No output units this time, so even index 0 is refused below, while slave 1 and input unit 0
  // are in range and read back as zeros.
  ASSERT_EQ(Exec(CMD_SET_SYS_CONFIG, Bytes(Cfg(2, 0, 1, 1000))).Head.Result, FW_OK);
  ExpectAnswered(Exec(CMD_GET_OUT_UNIT, {}, 0), ERR_INVALID_PARAM);
  PciCmd a = Exec(CMD_GET_SLAVE, {}, 1);
  ExpectAnswered(a, FW_OK);
  ASSERT_EQ(a.Head.DataLen, 352);
  EXPECT_EQ(std::memcmp(a.Payload, std::vector<std::uint8_t>(352, 0).data(), 352), 0);
  a = Exec(CMD_GET_IN_UNIT, {}, 0);
  EXPECT_EQ(std::memcmp(a.Payload, std::vector<std::uint8_t>(8, 0).data(), 8), 0);
  ExpectAnswered(Exec(CMD_GET_SLAVE, {}, 2), ERR_INVALID_PARAM);
}

TEST_F(NetCfg, PdoConfigKindsChangeWhatTheyName) {
  const auto obj = MapObj(0x1A00, {Entry(0x6041, 16), Entry(0x6064, 32)});
  // Kinds without a meaning are answered with success and leave both lists as they were.
  ExpectAnswered(Exec(CMD_SLAVE_PDO_CONFIG, PdoCfgReq(3, obj), 1), FW_OK);
  ExpectAnswered(Exec(CMD_SLAVE_PDO_CONFIG, PdoCfgReq(0xFFFF, obj), 1), FW_OK);
  EXPECT_EQ(SlvMap_RxEntryCount(1), 0);
  EXPECT_EQ(SlvMap_TxEntryCount(1), 0);
  ExpectAnswered(Exec(CMD_SLAVE_PDO_CONFIG, PdoCfgReq(1, obj), 1), FW_OK);
  // The same object a second time is appended, not replaced: 2 + 2 = 4 entries.
  ExpectAnswered(Exec(CMD_SLAVE_PDO_CONFIG, PdoCfgReq(1, obj), 1), FW_OK);
  EXPECT_EQ(SlvMap_TxEntryCount(1), 4) << "lists only grow";
  EXPECT_EQ(SlvMap_RxEntryCount(1), 0);
  // The search gives the first match. The list is now 16, 32, 16 and 32 bits, so 0x6064 stands at
  // bytes 2 and 8, and 2 is returned.
  EXPECT_EQ(SlvMap_FindTxObjOffset(1, 0x6064, 0), 2);
  // The largest object a payload can hold: 121 entries.
  std::vector<std::uint8_t> big = MapObj(0x1600, {});
  // The count is raised first and the object then resized to the length that belongs to 121
  // entries, since a count that the payload does not cover is refused.
  big[2] = 121;
  big.resize(PdoMapObj_Size(121), 0x08);
  ExpectAnswered(Exec(CMD_SLAVE_PDO_CONFIG, PdoCfgReq(0, big), 2), FW_OK);
  EXPECT_EQ(SlvMap_RxEntryCount(2), 121);
}

// Deferred commands answer on the first background pass, immediate ones at
// once; refusals of deferred commands come at once too.
TEST_F(NetCfgEngine, DeferredCommandsWaitForABackgroundPass) {
  struct TCase {
    std::uint16_t cmdId;
    std::vector<std::uint8_t> payload;
    std::uint16_t objIdx;
    bool deferred;
  };
  // The order matters: the count of 6 is in force for the lines after it, so slave 9 is out of
  // range and refused at once while slave 1 is taken and waits. A count of 0 is answered without a
  // pass and leaves the 6 alone.
  const TCase kCases[] = {
      {CMD_GET_SLAVE_COUNT_Q, U32(0), 0, true},  {CMD_SET_SLAVE_COUNT, U32(6), 0, true},
      {CMD_SET_SLAVE_COUNT, U32(0), 0, false},   {CMD_SET_NET_STATE, {2}, 0, true},
      {CMD_GET_SLAVE_COUNT, U32(0), 0, false},   {CMD_SET_BYTE_SETTING, {0x7E}, 0, false},
      {CMD_GET_BYTE_SETTING, U32(0), 0, false},  {CMD_SET_SYS_CONFIG, Bytes(Cfg(2, 1, 1, 99)), 0, false},
      {CMD_SET_SLAVE, Bytes(PatternSlave(3)), 9, false}, {CMD_SET_SLAVE, Bytes(PatternSlave(3)), 1, true},
      {CMD_BEGIN_CONFIG, {1}, 0, true},          {CMD_END_CONFIG, {}, 0, true},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "command " << c.cmdId);
    // The 5000 ms limit is far above the short sleep below, so a missing answer cannot be mistaken
    // for a timeout.
    Requester req(dspcmdtest::MakeItem(c.cmdId, 5000, c.payload, 0, 7, c.objIdx));
    if (c.deferred) {
      ASSERT_TRUE(WaitUntil([] { return DspCmd_PendingCount() == 1; }));
      // Time for a wrong early answer to arrive; looking straight away could miss it.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_FALSE(req.Done()) << "answered before any background pass";
      // Exactly one pass is run before the answer is awaited, so a command that needed a second
      // one would not be answered here.
      DspCmd_ProcessPending();
    }
    const PciCmd a = req.Answer();
    EXPECT_TRUE(CmdHead_HasFlag(a.Head, CMDF_DONE));
    DspCmd_ProcessPending();  // frees the taken item
    EXPECT_EQ(DspCmd_PendingCount(), 0);
  }
  // Command 23 with 6 resized on its first dispatch; the answers were as above.
  EXPECT_EQ(g_sysConfig.SlaveCount, 6);
  EXPECT_EQ(g_fwByteSetting.load(), 0x7E);
  PciCmd a = Exec(CMD_GET_BYTE_SETTING, U32(0xFFFFFFFF));
  EXPECT_EQ(ReadLe<std::uint32_t>(a.Payload), 0x7Eu);
}

TEST_F(NetCfgEngine, SlaveCountZeroAnswersAtOnceAndKeepsTheCount) {
  const PciCmd a = Exec(CMD_SET_SLAVE_COUNT, U32(0));
  ExpectAnswered(a, FW_OK);
  // Zero is answered with success but is not taken as a new size: the default network keeps its
  // four slaves.
  EXPECT_EQ(g_sysConfig.SlaveCount, 4);
  EXPECT_EQ(DspCmd_PendingCount(), 0);
}

TEST_F(NetCfgEngine, EndConfigWithoutTimeKeepsTheCycleOff) {
  ASSERT_EQ(Exec(CMD_BEGIN_CONFIG, {0}, 0, 0).Head.Result, ERR_CMD_TIMEOUT) << "no pass can finish it in 0 ms";
  // The begin stays listed until a pass times it out; its first dispatch raised the flag.
  TSlaveConfig s = g_slaves[3];
  // Station 9 belongs to axis 8. The slave is put in place directly, without a command, so a
  // changed map can only come from the end-configuration below.
  s.StationAddr = 9;
  PutSlave(3, s);
  Requester end(dspcmdtest::MakeItem(CMD_END_CONFIG, 0, {}, 0, 7, 0));
  // The begin from above may still be listed as well, so the number can be more than one.
  ASSERT_TRUE(WaitUntil([] { return DspCmd_PendingCount() >= 1; }));
  WaitUntil([&] {
    DspCmd_ProcessPending();
    return end.Done();
  });
  const PciCmd a = end.Answer();
  EXPECT_EQ(a.Head.Result, ERR_CMD_TIMEOUT);
  EXPECT_TRUE(g_reconfiguring.load()) << "only a finished end-configuration lowers the flag";
  // A timed-out end-configuration has still done part of its work: the map is new although the
  // flag stays up.
  EXPECT_TRUE(Servo_IsAxisMapped(8)) << "the map was rebuilt on the first dispatch";
  EXPECT_FALSE(Servo_IsAxisMapped(2));

  // The same command with enough time completes and lowers the flag, so a timeout can be followed
  // by a plain repeat.
  Requester retry(dspcmdtest::MakeItem(CMD_END_CONFIG, 2000, {}, 0, 8, 0));
  WaitUntil([&] {
    DspCmd_ProcessPending();
    return retry.Done();
  });
  EXPECT_EQ(retry.Answer().Head.Result, FW_OK);
  EXPECT_FALSE(g_reconfiguring.load());
}

TEST_F(NetCfg, NetStateAboveFourRebuildsTheActiveAxisListOnlyWhenItChanges) {
  std::uint16_t axes[MOT_MAX_AXES];
  auto activeCount = [&] { return MotAxis_GetActiveAxes(axes); };
  ASSERT_EQ(activeCount(), 3u);
  // Puts the state at 4 from the start, so the later 4 is no change and the 8 after it is one.
  ExpectAnswered(Exec(CMD_SET_NET_STATE, {4}), FW_OK);
  // Slave 3 moves to station 9: axis 8 instead of axis 2, once the map is rebuilt.
  TSlaveConfig s = g_slaves[3];
  s.StationAddr = 9;
  ExpectAnswered(Exec(CMD_SET_SLAVE, Bytes(s), 3), FW_OK);
  ExpectAnswered(Exec(CMD_END_CONFIG, {}), FW_OK);
  // The stand-in passes do not rebuild the list, so here only command 20 does;
  // emptying it shows each rebuild.
  g_activeAxisCount = 0;
  ExpectAnswered(Exec(CMD_SET_NET_STATE, {4}), FW_OK);
  EXPECT_EQ(activeCount(), 0u) << "state 4 is not above 4";
  ExpectAnswered(Exec(CMD_SET_NET_STATE, {8}), FW_OK);
  ASSERT_EQ(activeCount(), 3u);
  // The third active axis is now 8, so the list was built from the new map and not restored from
  // the old one.
  EXPECT_EQ(axes[2], 8);
  g_activeAxisCount = 0;
  ExpectAnswered(Exec(CMD_SET_NET_STATE, {8}), FW_OK);
  EXPECT_EQ(activeCount(), 0u) << "the same state again rebuilds nothing";
  // As an unsigned byte 0x88 is 136 and would be above 4. The list stays empty, so the comparison
  // is signed, while the state itself is stored unchanged as 0x88.
  ExpectAnswered(Exec(CMD_SET_NET_STATE, {0x88}), FW_OK);  // -120 as signed 8 bits
  EXPECT_EQ(activeCount(), 0u);
  EXPECT_EQ(g_netState.load(), 0x88);
}

}  // namespace
