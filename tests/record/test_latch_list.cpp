// The digital-input latch lists: debounced edge counting over a real input
// image, the entry key, bounds of the channel code, and a list updated by one
// thread while others add and remove entries.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "record/DiLatchList.h"
#include "record/MasterDevice.h"

namespace {

// Byte offset and bit number as a channel code.
constexpr std::uint32_t Code(std::uint32_t byteOffset, std::uint32_t bit) { return byteOffset | (bit << 16); }

class LatchListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_pImage = std::make_unique<TDspImage>();
    std::memset(m_pImage.get(), 0, sizeof(TDspImage));
    m_pImage->nInImageSize = PDO_IMAGE_SIZE;
    LatchList_Init(&m_list, 0, m_pImage.get());
    std::memset(m_in, 0, sizeof(m_in));
  }
  void SetBit(std::uint32_t code, int v) {
    const std::uint32_t off = code & 0x3FFFu, bit = (code >> 16) % 32u;
    if (bit >= 8) return;
    if (v) {
      m_in[off] = static_cast<std::uint8_t>(m_in[off] | (1u << bit));
    } else {
      m_in[off] = static_cast<std::uint8_t>(m_in[off] & ~(1u << bit));
    }
  }
  TDiLatchEntry Entry(std::uint32_t code) {
    TDiLatchEntry copy{};
    EXPECT_TRUE(LatchList_Access(&m_list, 0, code, false, [&](TDiLatchEntry& e) { copy = e; }));
    return copy;
  }

  std::unique_ptr<TDspImage> m_pImage;
  TDiLatchList m_list;
  std::uint8_t m_in[PDO_IMAGE_SIZE];
};

struct DebounceCase {
  const char* name;
  std::uint16_t filter;
  std::uint8_t invert;
  std::uint32_t code;
  const char* rawBits;  // the raw input bit at each update, '1' or '0'
  std::uint16_t onCount;
  std::uint8_t latched;
};

// Cases print by name.
void PrintTo(const DebounceCase& c, std::ostream* os) { *os << c.name; }

const DebounceCase kDebounceCases[] = {
    {"Filter2OnThreeTimesThenOff", 2, 0, Code(5, 3), "1110", 1, 0},
    {"Filter2ShortPulseThenLongOne", 2, 0, Code(5, 3), "110111", 1, 1},
    {"Filter2TwoLongPulses", 2, 0, Code(5, 3), "1110111", 2, 1},
    {"Filter0EveryOnPhaseCounts", 0, 0, Code(5, 3), "10101", 3, 1},
    {"Filter0OneLongOnPhaseCountsOnce", 0, 0, Code(5, 3), "1111", 1, 1},
    {"Filter1SingleUpdatesNeverCount", 1, 0, Code(5, 3), "1010", 0, 0},
    {"InvertCountsFallingEdgesOfTheRawBit", 0, 1, Code(7, 0), "0010", 2, 1},
    {"BitNumber9ReadsZeroSoInvertedLatchesOnce", 0, 1, Code(7, 9), "10101", 1, 1},
    {"BitNumber9NotInvertedNeverCounts", 0, 0, Code(7, 9), "1111", 0, 0},
    {"BitNumberTakenModulo32", 0, 0, Code(9, 33), "0101", 2, 1},
    {"LastByteOfTheImage", 0, 0, Code(2047, 7), "101", 2, 1},
};

class LatchDebounceTest : public LatchListTest, public ::testing::WithParamInterface<DebounceCase> {};

TEST_P(LatchDebounceTest, CountsDebouncedRisingEdges) {
  const DebounceCase& c = GetParam();
  ASSERT_NE(LatchList_FindOrAdd(&m_list, 0, c.code), nullptr);
  LatchList_Access(&m_list, 0, c.code, false, [&](TDiLatchEntry& e) {
    e.Filter = c.filter;
    e.Invert = c.invert;
  });
  // The raw bit of bit number 33 is bit 1 of its byte.
  const std::uint32_t rawCode = (c.code & 0x3FFFu) | ((((c.code >> 16) % 32u)) << 16);
  for (const char* p = c.rawBits; *p != 0; ++p) {
    SetBit(rawCode, *p == '1');
    LatchList_Update(&m_list, m_in);
  }
  const TDiLatchEntry e = Entry(c.code);
  EXPECT_EQ(e.OnCount, c.onCount);
  EXPECT_EQ(e.Latched, c.latched);
}

INSTANTIATE_TEST_SUITE_P(Cases, LatchDebounceTest, ::testing::ValuesIn(kDebounceCases),
                         [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(LatchListTest, CodeThatCanNeverBeInsideTheInputImageIsRefused) {
  for (std::uint32_t code : {Code(2048, 0), Code(2049, 3), Code(0x3FFF, 7), Code(0x3FFF, 0xFFFF)}) {
    SCOPED_TRACE("code " + std::to_string(code));
    EXPECT_EQ(LatchList_FindOrAdd(&m_list, 0, code), nullptr);
    EXPECT_EQ(LatchList_Add(&m_list, 0, code), nullptr);
    EXPECT_FALSE(LatchList_Access(&m_list, 0, code, true, [](TDiLatchEntry&) {}));
  }
  EXPECT_EQ(LatchList_Count(&m_list), 0);
  // Bits 14 and 15 are not part of the offset: byte 0 of the image.
  EXPECT_NE(LatchList_FindOrAdd(&m_list, 0, 0xC000u | Code(0, 1)), nullptr);
}

TEST_F(LatchListTest, EntryBeyondTheBoundInputSizeNeverChanges) {
  struct {
    std::uint16_t inSize;
    std::uint32_t code;
  } const cases[] = {{100, Code(100, 0)}, {100, Code(2047, 0)}, {0, Code(0, 0)}};
  for (const auto& c : cases) {
    SCOPED_TRACE("inSize " + std::to_string(c.inSize) + " code " + std::to_string(c.code));
    m_pImage->nInImageSize = c.inSize;
    LatchList_Clear(&m_list);
    ASSERT_NE(LatchList_FindOrAdd(&m_list, 0, c.code), nullptr);
    LatchList_Access(&m_list, 0, c.code, false, [](TDiLatchEntry& e) {
      e.Invert = 1;  // the bit would read as 1 if anything were read
      e.ActiveCycles = 7;
      e.Latched = 0;
    });
    std::memset(m_in, 0xFF, sizeof(m_in));
    for (int i = 0; i < 5; ++i) LatchList_Update(&m_list, m_in);
    LatchList_UpdateRange(&m_list, m_in, 0, LATCH_INPUT_IMAGE_MAX);
    const TDiLatchEntry e = Entry(c.code);
    EXPECT_EQ(e.OnCount, 0);
    EXPECT_EQ(e.Latched, 0);
    EXPECT_EQ(e.ActiveCycles, 7u);
  }
}

// A full list refuses new entries and keeps serving the ones it holds.
TEST_F(LatchListTest, ListHoldsAtMostItsCapOfEntries) {
  for (std::int32_t i = 0; i < LATCH_MAX_ENTRIES; ++i) {
    const auto u = static_cast<std::uint32_t>(i);
    ASSERT_NE(LatchList_FindOrAdd(&m_list, 0, Code(u / 8, u % 8)), nullptr) << i;
  }
  ASSERT_EQ(LatchList_Count(&m_list), LATCH_MAX_ENTRIES);
  const std::uint32_t extra = Code(2000, 1);
  EXPECT_EQ(LatchList_FindOrAdd(&m_list, 0, extra), nullptr);
  EXPECT_EQ(LatchList_FindOrAdd(&m_list, 7, Code(0, 0)), nullptr) << "another group is another entry";
  EXPECT_EQ(LatchList_Count(&m_list), LATCH_MAX_ENTRIES);
  EXPECT_EQ(LatchList_FindEntry(&m_list, 0, extra), nullptr);
  EXPECT_NE(LatchList_FindOrAdd(&m_list, 0, Code(3, 3)), nullptr) << "an existing entry is still found";
  // Removing one makes room for one.
  LatchList_Remove(&m_list, 0, Code(3, 3));
  EXPECT_NE(LatchList_FindOrAdd(&m_list, 0, extra), nullptr);
  EXPECT_EQ(LatchList_FindOrAdd(&m_list, 0, Code(3, 3)), nullptr);
  // The last entry added still counts like the first.
  SetBit(extra, 1);
  LatchList_Update(&m_list, m_in);
  EXPECT_EQ(Entry(extra).OnCount, 1);
  EXPECT_EQ(Entry(Code(0, 0)).OnCount, 0);
}

// A datagram samples only the entries whose bytes it carried: the others keep
// their state as if it had not come.
TEST_F(LatchListTest, RangeUpdateSamplesOnlyTheEntriesItCarries) {
  const std::uint32_t low = Code(10, 0), edge = Code(1325, 2), high = Code(1326, 2), last = Code(2047, 7);
  for (std::uint32_t c : {last, high, low, edge}) ASSERT_NE(LatchList_FindOrAdd(&m_list, 0, c), nullptr);
  for (std::uint32_t c : {low, edge, high, last}) SetBit(c, 1);
  LatchList_UpdateRange(&m_list, m_in, 0, 1326);  // a first segment
  EXPECT_EQ(Entry(low).OnCount, 1);
  EXPECT_EQ(Entry(edge).OnCount, 1);
  EXPECT_EQ(Entry(high).OnCount, 0);
  EXPECT_EQ(Entry(last).OnCount, 0);
  LatchList_UpdateRange(&m_list, m_in, 1326, 2048);  // a second segment
  EXPECT_EQ(Entry(high).OnCount, 1);
  EXPECT_EQ(Entry(last).OnCount, 1);
  EXPECT_EQ(Entry(low).ActiveCycles, 1u) << "not sampled by the second segment";
  LatchList_UpdateRange(&m_list, m_in, 11, 1325);  // carries none of them
  LatchList_UpdateRange(&m_list, m_in, 500, 100);  // empty
  for (std::uint32_t c : {low, edge, high, last}) EXPECT_EQ(Entry(c).ActiveCycles, 1u) << c;
  m_pImage->nInImageSize = 1326;  // the bound size limits any range
  LatchList_UpdateRange(&m_list, m_in, 0, 2048);
  EXPECT_EQ(Entry(edge).ActiveCycles, 2u);
  EXPECT_EQ(Entry(high).ActiveCycles, 1u);
}

TEST_F(LatchListTest, ActiveCyclesSaturateAndOnCountWraps) {
  const std::uint32_t code = Code(1, 1);
  ASSERT_NE(LatchList_FindOrAdd(&m_list, 0, code), nullptr);
  LatchList_Access(&m_list, 0, code, false, [](TDiLatchEntry& e) {
    e.ActiveCycles = 65534;
    e.OnCount = 65535;
  });
  SetBit(code, 1);
  for (int i = 0; i < 3; ++i) LatchList_Update(&m_list, m_in);
  const TDiLatchEntry e = Entry(code);
  EXPECT_EQ(e.ActiveCycles, 65535u);
  EXPECT_EQ(e.OnCount, 0) << "the count wraps at 65536";
  EXPECT_EQ(e.Latched, 1);
}

TEST_F(LatchListTest, KeyIsGroupAndCodeAndFindOrAddKeepsOneEntry) {
  TDiLatchEntry* a = LatchList_FindOrAdd(&m_list, 0, Code(3, 1));
  TDiLatchEntry* b = LatchList_FindOrAdd(&m_list, 0, Code(3, 1));
  EXPECT_EQ(a, b);
  EXPECT_NE(LatchList_FindOrAdd(&m_list, 1, Code(3, 1)), a) << "another group is another entry";
  EXPECT_NE(LatchList_FindOrAdd(&m_list, 0, Code(3, 2)), a);
  EXPECT_EQ(LatchList_Count(&m_list), 3);

  LatchList_Remove(&m_list, 0, Code(3, 1));
  EXPECT_EQ(LatchList_FindEntry(&m_list, 0, Code(3, 1)), nullptr);
  EXPECT_NE(LatchList_FindEntry(&m_list, 1, Code(3, 1)), nullptr);
  LatchList_Remove(&m_list, 0, Code(99, 0));  // absent: nothing happens
  EXPECT_EQ(LatchList_Count(&m_list), 2);

  LatchList_FindOrAdd(&m_list, 1, Code(4, 0));
  LatchList_RemoveGroup(&m_list, 1);
  EXPECT_EQ(LatchList_Count(&m_list), 1);
  EXPECT_NE(LatchList_FindEntry(&m_list, 0, Code(3, 2)), nullptr);

  LatchList_Clear(&m_list);
  EXPECT_EQ(LatchList_Count(&m_list), 0);
}

TEST_F(LatchListTest, EntriesAreUpdatedInTheOrderTheyWereAdded) {
  const std::uint32_t codes[] = {Code(10, 0), Code(2, 5), Code(700, 7)};
  for (std::uint32_t c : codes) LatchList_FindOrAdd(&m_list, 0, c);
  int i = 0;
  for (TFwListNode* n = m_list.Entries.pHead; n != nullptr; n = n->pNext, ++i) {
    ASSERT_LT(i, 3);
    EXPECT_EQ(static_cast<TDiLatchEntry*>(n->pData)->LogBitAddr, codes[i]);
  }
  EXPECT_EQ(i, 3);
}

TEST_F(LatchListTest, RecordUpdateUsesThatHalfsInputImage) {
  MasterDevices_Construct();
  TMasterDevice& dev = g_masterDevices[3];
  LatchList_FindOrAdd(&dev.aLatchList[1], 0, Code(12, 4));
  LatchList_FindOrAdd(&dev.aLatchList[0], 0, Code(12, 4));
  dev.aInImage[1][12] = 0x10;
  LatchList_UpdateDevice(&dev, 1);
  LatchList_UpdateDevice(&dev, 2);  // no such half: nothing
  LatchList_UpdateDevice(nullptr, 0);
  EXPECT_EQ(LatchList_FindEntry(&dev.aLatchList[1], 0, Code(12, 4))->OnCount, 1);
  EXPECT_EQ(LatchList_FindEntry(&dev.aLatchList[0], 0, Code(12, 4))->OnCount, 0);
  MasterDevices_Destroy();
}

// The UDP watch thread updates while library threads add and remove entries:
// no update may walk over a removed entry (the sanitizers see it if one does),
// and the list ends with exactly the entries that were kept.
TEST_F(LatchListTest, UpdatesRunSafelyWhileOtherThreadsAddAndRemove) {
  std::atomic<bool> stop{false};
  std::memset(m_in, 0xAA, sizeof(m_in));
  std::thread updater([&] {
    std::uint8_t img[PDO_IMAGE_SIZE];
    int n = 0;
    while (!stop) {
      std::memset(img, (n++ & 1) ? 0xFF : 0x00, sizeof(img));
      LatchList_Update(&m_list, img);
    }
  });
  constexpr int kThreads = 4, kRounds = 2000;
  std::vector<std::thread> editors;
  for (int t = 0; t < kThreads; ++t) {
    editors.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const std::uint32_t code = Code(static_cast<std::uint32_t>(t * 100 + r % 50), 1);
        LatchList_FindOrAdd(&m_list, 0, code);
        LatchList_Access(&m_list, 0, code, false, [](TDiLatchEntry& e) { e.Filter = 1; });
        if (r % 3 != 0) LatchList_Remove(&m_list, 0, code);
      }
      // Keep one entry per thread.
      LatchList_FindOrAdd(&m_list, 0, Code(static_cast<std::uint32_t>(1000 + t), 0));
    });
  }
  for (auto& e : editors) e.join();
  stop = true;
  updater.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_NE(LatchList_FindEntry(&m_list, 0, Code(static_cast<std::uint32_t>(1000 + t), 0)), nullptr);
  }
  // Codes whose last round kept them (r % 3 == 0 for the last r of that code).
  int kept = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int c = 0; c < 50; ++c) {
      const int lastRound = kRounds - 50 + c;
      if (lastRound % 3 == 0) ++kept;
    }
  }
  EXPECT_EQ(LatchList_Count(&m_list), kept + kThreads);
}

}  // namespace
