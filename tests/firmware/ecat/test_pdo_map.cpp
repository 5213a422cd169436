// The slaves' PDO mapping lists: adding objects and descriptors, the channel
// rule, the whole-slave queries and the per-axis look-ups.
#include <gtest/gtest.h>

#include "firmware/test_net_support.h"

using namespace nettest;

namespace {

// Builds mapping lists on the default network's slaves and looks objects up in them, first by
// slave, then by axis. Adding objects fills g_escdList; the axis look-ups combine those lists with
// the slave's PdoArea offsets and with the axis map, which Servo_BuildAxisMap has to rebuild once
// a slave's axes change. Descriptors split one slave's PDOs into channels, each shifted by an
// index step. The last test works on sets of its own to show who owns the copied objects.
class PdoMap : public NetFixture {};

TEST_F(PdoMap, WholeSlaveQueriesCountThroughTheObjects) {
  AddRx(1, MapObj(0x1600, {Entry(0x6040, 16), Entry(0x607A, 32)}));
  AddRx(1, MapObj(0x1601, {Entry(0x60FF, 32), Entry(0x6060, 8), Entry(0x6071, 16, 3)}));
  AddTx(1, MapObj(0x1A00, {Entry(0x6041, 16)}));
  EXPECT_EQ(SlvMap_RxEntryCount(1), 5);
  EXPECT_EQ(SlvMap_TxEntryCount(1), 1);

  // The index runs on through both objects: 0 and 1 lie in 0x1600, 2 to 4 in 0x1601. Past the end
  // or below zero a valid slave gives 0, unlike the all-ones answer for a bad slave.
  const struct {
    std::int32_t k;
    std::uint32_t entry;
  } kEntries[] = {{0, Entry(0x6040, 16)}, {1, Entry(0x607A, 32)}, {2, Entry(0x60FF, 32)},
                  {4, Entry(0x6071, 16, 3)}, {5, 0}, {-1, 0}, {1000, 0}};
  for (const auto& c : kEntries) EXPECT_EQ(SlvMap_RxEntryAt(1, c.k), c.entry) << "k " << c.k;

  // Preset to a value that no check expects, so an output that was never written is noticed.
  std::uint8_t sub = 0xAA;
  std::uint8_t len = 0xAA;
  EXPECT_EQ(SlvMap_DecodeRxEntry(1, 4, &sub, &len), 0x6071);
  EXPECT_EQ(sub, 3);
  EXPECT_EQ(len, 16);
  EXPECT_EQ(SlvMap_DecodeTxEntry(1, 0), 0x6041);
  EXPECT_EQ(SlvMap_DecodeRxEntry(1, 9, &sub, &len), 0);

  // Offsets over the whole RxPDO data, objects in list order.
  EXPECT_EQ(SlvMap_FindRxObjOffset(1, 0x6040, 0), 0);
  EXPECT_EQ(SlvMap_FindRxObjOffset(1, 0x607A, 0), 2);
  EXPECT_EQ(SlvMap_FindRxObjOffset(1, 0x60FF, 0), 6);
  // The entries before it take 16 + 32 + 32 + 8 = 88 bits, hence byte 11; the first object's 6
  // bytes count too.
  EXPECT_EQ(SlvMap_FindRxObjOffset(1, 0x6071, 3), 11);
  // The subindex is part of the match: 0x6071 is mapped with subindex 3 only.
  EXPECT_EQ(SlvMap_FindRxObjOffset(1, 0x6071, 0), SLVMAP_NO_OFFSET);
  EXPECT_EQ(SlvMap_FindTxObjOffset(1, 0x6041, 0), 0);
  EXPECT_EQ(SlvMap_FindTxObjOffset(1, 0x6064, 0), SLVMAP_NO_OFFSET);
}

TEST_F(PdoMap, BadSlavesGiveTheSentinels) {
  // Slave 4 is the first number beyond the four default slaves, the other two lie far outside.
  for (std::uint16_t s : {std::uint16_t{4}, std::uint16_t{999}, std::uint16_t{0xFFFF}}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(SlvMap_RxEntryCount(s), -1);
    EXPECT_EQ(SlvMap_TxEntryCount(s), -1);
    EXPECT_EQ(SlvMap_RxEntryAt(s, 0), 0xFFFFFFFFu);
    // The two directions differ here: an RxPDO entry fails with 32 set bits, a TxPDO entry with
    // 16, so a caller must compare with the value of its own direction.
    EXPECT_EQ(SlvMap_TxEntryAt(s, 0), 0xFFFFu);
    EXPECT_EQ(SlvMap_DecodeRxEntry(s, 0), 0xFFFF);
    EXPECT_EQ(SlvMap_DecodeTxEntry(s, 0), 0xFFFF);
    EXPECT_EQ(SlvMap_FindRxObjOffset(s, 0x6040, 0), 0xFFFF);
    EXPECT_EQ(Servo_GetPdoChannel(s, 0x1600), -1);
    EXPECT_EQ(Servo_GetChannelIndexStep(s, 1), -1);
    const auto obj = MapObj(0x1600, {Entry(0x6040, 16)});
    EXPECT_FALSE(SlvMap_AddRxPdo(&g_escdList, s, AsObj(obj)));
    TMultiAxisDesc d{1, 0x800, 0, 0x1F, 0x10, 4};
    EXPECT_FALSE(SlvMap_SetMultiAxisDesc(&g_escdList, s, &d));
  }
  // Slave 0 exists, so these two refusals come from the null pointer alone.
  EXPECT_FALSE(SlvMap_AddTxPdo(&g_escdList, 0, nullptr));
  EXPECT_FALSE(SlvMap_SetMultiAxisDesc(&g_escdList, 0, nullptr));
}

// The channel of a PDO index on a slave with the descriptor {enable 1, step
// 0x800, first 0, last 0x1F, mask 0x10, shift 4}, and on slaves without an
// enabled descriptor.
TEST_F(PdoMap, ChannelRule) {
  TMultiAxisDesc d{1, 0x800, 0, 0x1F, 0x10, 4};
  ASSERT_TRUE(SlvMap_SetMultiAxisDesc(&g_escdList, 1, &d));
  TMultiAxisDesc off{0x100, 0x800, 0, 0x1F, 0x10, 4};  // enable's low byte 0
  ASSERT_TRUE(SlvMap_SetMultiAxisDesc(&g_escdList, 2, &off));
  // The rule takes the distance from 0x1600 or 0x1A00, rejects it outside first to last, then
  // masks and shifts: 0x161F gives 0x1F, masked 0x10, shifted 1, while 0x1620 gives 0x20 and so
  // -1. Without an enabled descriptor, slaves 2 and 3 answer channel 0 even for 0x1620 or 0x1A77.
  const struct {
    std::uint16_t slave;
    std::uint16_t pdo;
    std::int32_t channel;
  } kCases[] = {{1, 0x1600, 0}, {1, 0x1610, 1}, {1, 0x161F, 1}, {1, 0x1620, -1}, {1, 0x15FF, -1},
                {1, 0x1A00, 0}, {1, 0x1A10, 1}, {1, 0x1A20, -1}, {2, 0x1610, 0}, {2, 0x1620, 0},
                {3, 0x1610, 0}, {3, 0x1A77, 0}};
  for (const auto& c : kCases) {
    EXPECT_EQ(Servo_GetPdoChannel(c.slave, c.pdo), c.channel) << c.slave << " " << std::hex << c.pdo;
  }
  EXPECT_EQ(Servo_GetChannelIndexStep(1, 0), 0);
  // Channel times step, 3 x 0x800; the channel is not held against the two that the mask can
  // produce.
  EXPECT_EQ(Servo_GetChannelIndexStep(1, 3), 0x1800);
  EXPECT_EQ(Servo_GetChannelIndexStep(2, 3), 0);
  EXPECT_EQ(Servo_GetChannelIndexStep(3, 1), 0);

  TMultiAxisDesc got{};
  ASSERT_TRUE(SlvMap_GetMultiAxisDesc(1, &got));
  EXPECT_EQ(std::memcmp(&got, &d, sizeof(d)), 0);
  d.nIndexStep = 0x400;  // a second descriptor replaces the first
  ASSERT_TRUE(SlvMap_SetMultiAxisDesc(&g_escdList, 1, &d));
  ASSERT_TRUE(SlvMap_GetMultiAxisDesc(1, &got));
  EXPECT_EQ(got.nIndexStep, 0x400);
  EXPECT_FALSE(SlvMap_GetMultiAxisDesc(3, &got));
  // The successful read before left 1 in nEnable, so the failing call must have cleared it; a
  // caller who ignores the result sees a disabled descriptor.
  EXPECT_EQ(got.nEnable, 0);
}

TEST_F(PdoMap, SingleAxisSlaveObjectOffsets) {
  // Slave 1 carries axis 0 (default network); give it a real mapping.
  AddRx(1, MapObj(0x1600, {Entry(0x6040, 16), Entry(0x607A, 32), Entry(0x6060, 8)}));
  AddTx(1, MapObj(0x1A00, {Entry(0x6041, 16), Entry(0x6064, 32)}));
  EXPECT_EQ(SlvMap_AxisRxObjOffset(0, 0x6040, 0), 0);
  EXPECT_EQ(SlvMap_AxisRxObjOffset(0, 0x607A, 0), 2);
  EXPECT_EQ(SlvMap_AxisRxObjOffset(0, 0x6060, 0), 6);
  EXPECT_EQ(SlvMap_AxisRxObjOffset(0, 0x60FF, 0), 0xFFFF);
  EXPECT_EQ(SlvMap_AxisTxObjOffset(0, 0x6064, 0), 2);
  // Image offsets come from the slave's PdoArea record, not from the lists: the objects added
  // above fill 7 bytes, yet the area still starts at 9 x 1.
  EXPECT_EQ(SlvMap_AxisRxImageOffset(0), 9);   // slave 1's output area
  EXPECT_EQ(SlvMap_AxisTxImageOffset(0), 23);  // slave 1's input area, decoded
  for (std::uint16_t a : {std::uint16_t{3}, std::uint16_t{63}, std::uint16_t{64}}) {
    // A failed object look-up gives 0xFFFF but a failed image look-up gives -1, so the two results
    // need different checks.
    EXPECT_EQ(SlvMap_AxisRxObjOffset(a, 0x6040, 0), 0xFFFF) << a;
    EXPECT_EQ(SlvMap_AxisRxImageOffset(a), -1) << a;
    EXPECT_EQ(SlvMap_AxisTxImageOffset(a), -1) << a;
  }
}

TEST_F(PdoMap, TwoAxisSlaveChannelData) {
  // A two-channel drive at station 0x1005 (axes 4 and 5) in slave 3's place.
  PutSlave(3, DriveSlave(0x1005, 0x66F, 100, 12, 200, 12, {{2, {0x1600, 0x1610}}, {3, {0x1A00, 0x1A10}}}));
  TMultiAxisDesc d{1, 0x800, 0, 0x1F, 0x10, 4};
  ASSERT_TRUE(SlvMap_SetMultiAxisDesc(&g_escdList, 3, &d));
  AddRx(3, MapObj(0x1600, {Entry(0x6040, 16), Entry(0x607A, 32)}));
  AddRx(3, MapObj(0x1610, {Entry(0x6840, 16), Entry(0x687A, 32)}));
  AddTx(3, MapObj(0x1A00, {Entry(0x6041, 16)}));
  AddTx(3, MapObj(0x1A10, {Entry(0x6841, 16), Entry(0x6864, 32)}));
  // Has to follow the slave record, the descriptor and all the lists, because the channels of axes
  // 4 and 5 and the offsets kept in g_servoAxes depend on them.
  Servo_BuildAxisMap();
  ASSERT_TRUE(Servo_IsAxisMapped(4));
  ASSERT_TRUE(Servo_IsAxisMapped(5));
  EXPECT_EQ(Servo_GetAxisChannel(5), 1);
  EXPECT_EQ(Servo_GetAxisIndexStep(5), 0x800);
  EXPECT_EQ(Servo_GetAxisIndexStep(4), 0);
  // Channel 1's 607Ah lies 2 bytes into its data, which starts 6 bytes after the area.
  EXPECT_EQ(SlvMap_AxisRxObjOffset(5, 0x607A, 0), 2);
  // Callers pass the channel 0 index for every axis; the look-up adds the axis's step, so 0x6040
  // becomes 0x6840 in PDO 0x1610.
  EXPECT_EQ(SlvMap_AxisRxObjOffset(5, 0x6040, 0), 0);
  EXPECT_EQ(SlvMap_AxisRxImageOffset(5), 106);
  EXPECT_EQ(SlvMap_AxisRxObjOffset(4, 0x607A, 0), 2);
  EXPECT_EQ(SlvMap_AxisRxImageOffset(4), 100);
  EXPECT_EQ(SlvMap_AxisTxImageOffset(5), 202);
  EXPECT_EQ(SlvMap_AxisTxObjOffset(5, 0x6064, 0), 2);
  // The search stays within the axis's own channel: the slave does map an actual position, but as
  // 0x6864 for axis 5.
  EXPECT_EQ(SlvMap_AxisTxObjOffset(4, 0x6064, 0), 0xFFFF);
  // The axis record holds the same figures as the look-ups above, so a change to one calculation
  // must be matched in the other.
  EXPECT_EQ(g_servoAxes[5].nOutBase, 106);
  EXPECT_EQ(g_servoAxes[5].aOutObjOfs[OUT_SLOT_TARGET_POS], 2);
  EXPECT_EQ(g_servoAxes[5].aInObjOfs[IN_SLOT_POS_ACTUAL], 2);
}

TEST_F(PdoMap, CreateCopyAndDestroyAStandaloneSet) {
  TEscdList oldSet{};
  TEscdList newSet{};
  ASSERT_TRUE(SlvMap_Create(&oldSet, 3));
  EXPECT_EQ(oldSet.nCount, 3);
  ASSERT_TRUE(SlvMap_Create(&newSet, 5));
  TEscdList emptySet{};
  ASSERT_TRUE(SlvMap_Create(&emptySet, 0));
  // An empty set counts as success with a null pMaps, so the return value alone does not promise
  // an array.
  EXPECT_EQ(emptySet.nCount, 0);
  EXPECT_EQ(emptySet.pMaps, nullptr);
  EXPECT_FALSE(SlvMap_CopyKept(&oldSet, &newSet, 0));
  EXPECT_FALSE(SlvMap_CopyKept(&emptySet, &newSet, 3));
  EXPECT_FALSE(SlvMap_CopyKept(&oldSet, &emptySet, 3));

  // Objects go straight into a set that is not the emulation's; the slave
  // number must also be below SlaveCount (4).
  const auto rx = MapObj(0x1600, {Entry(0x6040, 16), Entry(0x607A, 32)});
  const auto tx = MapObj(0x1A00, {Entry(0x6041, 16)});
  TMultiAxisDesc d{1, 0x800, 0, 0x1F, 0x10, 4};
  for (std::uint16_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(SlvMap_AddRxPdo(&oldSet, i, AsObj(rx)));
    ASSERT_TRUE(SlvMap_AddTxPdo(&oldSet, i, AsObj(tx)));
  }
  ASSERT_TRUE(SlvMap_SetMultiAxisDesc(&oldSet, 2, &d));
  // Puts a different object into the target's list beforehand: a copy that appended would give a
  // count of 2, one that skipped filled lists would fail the memcmp.
  ASSERT_TRUE(SlvMap_AddRxPdo(&newSet, 0, AsObj(tx)));  // replaced by the copy
  ASSERT_TRUE(SlvMap_CopyKept(&oldSet, &newSet, 3));
  for (std::uint16_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const TSlavePdoMap& m = newSet.pMaps[i];
    EXPECT_EQ(List_GetCount(&m.RxPdoList), i < 3 ? 1 : 0);
    EXPECT_EQ(List_GetCount(&m.TxPdoList), i < 3 ? 1 : 0);
    EXPECT_EQ(m.pMultiAxisDesc != nullptr, i == 2);
    if (i < 3) {
      const auto* obj = static_cast<const TPdoMapObj*>(m.RxPdoList.pHead->pData);
      EXPECT_NE(obj, static_cast<const TPdoMapObj*>(oldSet.pMaps[i].RxPdoList.pHead->pData)) << "a copy";
      EXPECT_EQ(std::memcmp(obj, rx.data(), rx.size()), 0);
    }
  }
  // The old set goes first and the new one after it, which works only because every object was
  // duplicated; shared objects would be freed twice.
  SlvMap_Destroy(&oldSet);
  EXPECT_EQ(oldSet.nCount, 0);
  EXPECT_EQ(oldSet.pMaps, nullptr);
  SlvMap_Destroy(&oldSet);  // an empty set again: nothing
  SlvMap_Destroy(&newSet);
  SlvMap_Destroy(nullptr);
}

}  // namespace
