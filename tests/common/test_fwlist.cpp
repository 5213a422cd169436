// The firmware list and the byte ring, against their edge cases and against a
// model container over random operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <iterator>
#include <list>
#include <random>
#include <vector>

#include "common/FwList.h"

namespace {

// Items come from FwAlloc because the list frees them itself when told not to keep them; those it
// leaves behind go to FwFree.
int* NewItem(int value) {
  auto* p = static_cast<int*>(FwAlloc(sizeof(int)));
  *p = value;
  return p;
}

// Checks every link invariant and returns the items from head to tail.
std::vector<void*> Walk(const TFwList& list) {
  // The list is walked once in each direction, so a link that is right one way and wrong the other
  // shows up.
  std::vector<void*> forward;
  const TFwListNode* prev = nullptr;
  for (const TFwListNode* p = list.pHead; p != nullptr; p = p->pNext) {
    EXPECT_EQ(p->pPrev, prev);
    forward.push_back(p->pData);
    prev = p;
  }
  // prev is now the last node reached, or null for an empty list, and the tail must be the same.
  EXPECT_EQ(list.pTail, prev);
  std::vector<void*> backward;
  // Each item is put in front, so the walk from the tail ends up in head-to-tail order: C, then B
  // C, then A B C. The two vectors can then be compared directly.
  for (const TFwListNode* p = list.pTail; p != nullptr; p = p->pPrev) backward.insert(backward.begin(), p->pData);
  EXPECT_EQ(forward, backward);
  EXPECT_EQ(static_cast<std::size_t>(list.nCount), forward.size());
  EXPECT_EQ(List_CountByWalk(&list), list.nCount);
  if (list.nCount == 0) {
    EXPECT_EQ(list.pHead, nullptr);
    EXPECT_EQ(list.pTail, nullptr);
  }
  return forward;
}

class FwListTest : public ::testing::Test {
 protected:
  // Leaves the items 0 to 3 in the list, with their addresses in m_items. An address there goes
  // stale once a test removes its item without keeping it.
  void SetUp() override {
    List_Init(&m_list);
    for (int i = 0; i < 4; ++i) {
      m_items[i] = NewItem(i);
      ASSERT_TRUE(List_Append(&m_list, m_items[i]));
    }
  }
  // Frees the nodes and the items still in the list. An item that a test took out with the keep
  // flag set is no longer reached here, so the test must free it.
  void TearDown() override { List_Clear(&m_list, 0); }
  TFwList m_list{};
  int* m_items[4] = {};
};

TEST_F(FwListTest, LookupsByItemAndIndex) {
  EXPECT_EQ(List_IndexOf(&m_list, m_items[2]), 2);
  // Holds 0 just like the first item and still is not found: lookups compare addresses, not
  // values.
  int absent = 0;
  EXPECT_EQ(List_IndexOf(&m_list, &absent), -1);
  EXPECT_EQ(List_NodeAt(&m_list, 4), nullptr);   // index equal to the count
  EXPECT_EQ(List_NodeAt(&m_list, -1), nullptr);
  EXPECT_EQ(List_DataAt(&m_list, 3), m_items[3]);
  EXPECT_EQ(List_FindNode(&m_list, m_items[1])->pData, m_items[1]);
  EXPECT_EQ(List_PrevData(&m_list, m_items[0]), nullptr);
  EXPECT_EQ(List_PrevData(&m_list, m_items[2]), m_items[1]);
  EXPECT_EQ(List_NextData(&m_list, m_items[3]), nullptr);
  EXPECT_EQ(List_NextData(&m_list, m_items[2]), m_items[3]);
  // An item that is not in the list gives the same null as the last item, so the result alone does
  // not tell the two cases apart.
  EXPECT_EQ(List_NextData(&m_list, &absent), nullptr);
  EXPECT_EQ(List_GetCount(&m_list), 4);
}

TEST_F(FwListTest, InsertsAtHeadAndTailKeepBothDirections) {
  int* a = NewItem(10);
  int* b = NewItem(11);
  int* c = NewItem(12);
  ASSERT_TRUE(List_InsertBefore(&m_list, a, m_items[0]));  // becomes the head
  ASSERT_TRUE(List_InsertAfter(&m_list, b, m_items[3]));   // becomes the tail
  ASSERT_TRUE(List_InsertAfter(&m_list, c, m_items[1]));
  EXPECT_EQ(Walk(m_list), (std::vector<void*>{a, m_items[0], m_items[1], c, m_items[2], m_items[3], b}));
  EXPECT_EQ(m_list.pHead->pPrev, nullptr);
  EXPECT_EQ(m_list.pTail->pNext, nullptr);
  int absent = 0;
  int* d = NewItem(13);
  // When the anchor is missing nothing is inserted and the new item stays with the caller, hence
  // the FwFree below. The count stays at 4 + 3 = 7.
  EXPECT_FALSE(List_InsertBefore(&m_list, d, &absent));
  EXPECT_FALSE(List_InsertAfter(&m_list, d, &absent));
  EXPECT_EQ(m_list.nCount, 7);
  FwFree(d);
}

// The last argument decides about the item: 0 frees it along with its node, 1 frees the node and
// leaves the item to the caller.
TEST_F(FwListTest, RemovalsRelinkAndFreeByKeep) {
  ASSERT_TRUE(List_RemoveData(&m_list, m_items[0], 0));  // the head: the second node becomes it
  EXPECT_EQ(m_list.pHead->pData, m_items[1]);
  EXPECT_EQ(m_list.pHead->pPrev, nullptr);
  EXPECT_FALSE(List_RemoveData(&m_list, m_items[0], 0));

  ASSERT_TRUE(List_RemoveData(&m_list, m_items[2], 1));  // kept: still ours
  EXPECT_EQ(*m_items[2], 2);
  FwFree(m_items[2]);
  EXPECT_EQ(Walk(m_list), (std::vector<void*>{m_items[1], m_items[3]}));

  List_RemoveTail(&m_list, 0);
  EXPECT_EQ(Walk(m_list), (std::vector<void*>{m_items[1]}));
  List_RemoveTail(&m_list, 0);  // a one-node list becomes empty
  EXPECT_EQ(m_list.pHead, nullptr);
  EXPECT_EQ(m_list.pTail, nullptr);
  EXPECT_EQ(m_list.nCount, 0);
  List_RemoveTail(&m_list, 0);  // nothing for an empty list
  EXPECT_EQ(m_list.nCount, 0);
  EXPECT_EQ(List_UnlinkAndFree(&m_list, nullptr, 0), 0);
}

TEST_F(FwListTest, UnlinkAGivenNodeAndClearKeepingItems) {
  TFwListNode* pNode = List_NodeAt(&m_list, 1);
  // Returns the number of items left, 4 - 1 = 3. Item 1 was freed too, so pNode and m_items[1]
  // must not be used from here on.
  EXPECT_EQ(List_RemoveNode(&m_list, pNode, 0), 3);
  EXPECT_EQ(Walk(m_list), (std::vector<void*>{m_items[0], m_items[2], m_items[3]}));
  List_Clear(&m_list, 1);  // nodes freed, items left to us
  EXPECT_EQ(Walk(m_list), std::vector<void*>{});
  // Index 1 is left out because its item went with its node above.
  for (int i : {0, 2, 3}) {
    EXPECT_EQ(*m_items[i], i);
    FwFree(m_items[i]);
  }
}

// Calls with a result give their "nothing" value, 0, -1, false or null; those without one just
// have to return.
TEST(FwList, NullListsAreHarmless) {
  EXPECT_EQ(List_GetCount(nullptr), 0);
  EXPECT_FALSE(List_Append(nullptr, nullptr));
  EXPECT_EQ(List_IndexOf(nullptr, nullptr), -1);
  EXPECT_EQ(List_DataAt(nullptr, 0), nullptr);
  EXPECT_FALSE(List_RemoveData(nullptr, nullptr, 0));
  List_RemoveTail(nullptr, 0);
  List_Clear(nullptr, 0);
  List_Init(nullptr);
}

TEST(FwList, RandomOperationsMatchAModel) {
  // The fixed seed gives the same operations in each run, so a failing step can be repeated.
  std::mt19937 rng(12345);
  TFwList list;
  List_Init(&list);
  std::list<int*> model;
  for (int step = 0; step < 4000; ++step) {
    const int op = static_cast<int>(rng() % 6);
    // Picks a random item present in both lists, or null when the model is empty.
    auto pick = [&]() -> int* {
      if (model.empty()) return nullptr;
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      return *it;
    };
    int* key = pick();
    // With an empty list each operation turns into an append, so the branches below can rely on
    // key and on there being a tail.
    if (op == 0 || key == nullptr) {
      int* p = NewItem(step);
      ASSERT_TRUE(List_Append(&list, p));
      model.push_back(p);
    } else if (op == 1) {
      int* p = NewItem(step);
      ASSERT_TRUE(List_InsertBefore(&list, p, key));
      model.insert(std::find(model.begin(), model.end(), key), p);
    } else if (op == 2) {
      int* p = NewItem(step);
      ASSERT_TRUE(List_InsertAfter(&list, p, key));
      // std::list inserts before a position, so inserting after key means before its successor,
      // which may be end().
      model.insert(std::next(std::find(model.begin(), model.end(), key)), p);
    } else if (op == 3) {
      ASSERT_TRUE(List_RemoveData(&list, key, 0));
      // Compares addresses only, so it does not matter that the item has just been freed.
      // Addresses of live items differ, so one entry goes.
      model.remove(key);
    } else if (op == 4) {
      List_RemoveTail(&list, 0);
      model.pop_back();
    } else {
      // The range takes in the count itself: with 5 items idx runs from 0 to 5, and 5 must give
      // null.
      const auto idx = static_cast<std::int32_t>(rng() % (model.size() + 1));
      void* expected = idx < static_cast<std::int32_t>(model.size()) ? *std::next(model.begin(), idx) : nullptr;
      ASSERT_EQ(List_DataAt(&list, idx), expected);
    }
    if (step % 97 == 0) {
      // A full walk costs far more than one step, so it is done every 97 steps and once more after
      // the loop.
      ASSERT_EQ(Walk(list), std::vector<void*>(model.begin(), model.end()));
    }
  }
  ASSERT_EQ(Walk(list), std::vector<void*>(model.begin(), model.end()));
  List_Clear(&list, 0);
}

// ---- ring ------------------------------------------------------------------

class RingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RingBuf_Init(&m_ring);
    ASSERT_TRUE(RingBuf_Alloc(&m_ring, 16));
  }
  void TearDown() override { RingBuf_Destroy(&m_ring); }
  TRingBuf m_ring{};
  std::uint8_t m_data[32] = {};
};

TEST_F(RingTest, WrapsAndCountsWraps) {
  for (int i = 0; i < 32; ++i) m_data[i] = static_cast<std::uint8_t>(i);
  std::uint8_t out[16];
  EXPECT_EQ(RingBuf_Write(&m_ring, m_data, 10, false), 10u);
  EXPECT_EQ(RingBuf_Read(&m_ring, out, 10, false), 10u);
  // Starts at index 10 and runs over the end: 10 + 10 - 16 = 4, with one wrap counted. Used is
  // then 16 + 4 - 10 = 10, and 6 bytes are free.
  EXPECT_EQ(RingBuf_Write(&m_ring, m_data + 10, 10, false), 10u);
  EXPECT_EQ(m_ring.nWrIdx, 4u);
  EXPECT_EQ(m_ring.nWrWraps, 1u);
  EXPECT_EQ(RingBuf_Used(&m_ring), 10u);
  EXPECT_EQ(RingBuf_FreeSpace(&m_ring), 6u);
  EXPECT_EQ(RingBuf_Peek(&m_ring, out, 10, false), 10u);
  EXPECT_EQ(RingBuf_Used(&m_ring), 10u);  // peek consumes nothing
  EXPECT_EQ(RingBuf_Read(&m_ring, out, 10, false), 10u);
  // The values 10 to 19 come back in order, although 10 to 15 lay at the end of the storage and 16
  // to 19 at its start.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(out[i], 10 + i);
  EXPECT_EQ(m_ring.nRdWraps, 1u);
  std::uint32_t span = 0;
  // Both indexes are at 4 and the ring is empty, yet the span is 12: it measures from the read
  // index to the end of the storage, 16 - 4, and not the unread bytes.
  EXPECT_EQ(RingBuf_ReadSpan(&m_ring, 0, &span), m_ring.pBuf + 4);
  EXPECT_EQ(span, 12u);
}

TEST_F(RingTest, FullAndEmptyAreToldApartByTheWrapCounters) {
  std::uint8_t out[16];
  EXPECT_EQ(RingBuf_Read(&m_ring, out, 1, true), 0u);  // empty: nothing, even partial
  EXPECT_EQ(RingBuf_Write(&m_ring, m_data, 16, false), 16u);
  // The indexes are equal both when the ring is full and when it is empty. Here the writer has
  // wrapped once and the reader has not, which makes 16 used; after the read the wraps are equal
  // too and it is 0.
  EXPECT_EQ(m_ring.nWrIdx, m_ring.nRdIdx);
  EXPECT_EQ(RingBuf_Used(&m_ring), 16u);
  EXPECT_EQ(RingBuf_Write(&m_ring, m_data, 1, true), 0u);  // full: nothing, even partial
  EXPECT_EQ(RingBuf_Read(&m_ring, out, 16, false), 16u);
  EXPECT_EQ(m_ring.nWrIdx, m_ring.nRdIdx);
  EXPECT_EQ(RingBuf_Used(&m_ring), 0u);
}

TEST_F(RingTest, PartialWritesAndReads) {
  std::uint8_t out[16];
  ASSERT_EQ(RingBuf_Write(&m_ring, m_data, 8, false), 8u);  // 8 bytes free now
  // Without partial a request is carried out whole or not at all: 12 bytes do not fit into 8, so
  // nothing is written. With partial the 8 that fit are taken.
  EXPECT_EQ(RingBuf_Write(&m_ring, m_data, 12, false), 0u);
  EXPECT_EQ(RingBuf_Write(&m_ring, m_data, 12, true), 8u);
  RingBuf_Reset(&m_ring);
  ASSERT_EQ(RingBuf_Write(&m_ring, m_data, 3, false), 3u);
  // The same rule for reading: 5 bytes asked with 3 present give 0, and with partial 3.
  EXPECT_EQ(RingBuf_Read(&m_ring, out, 5, false), 0u);
  EXPECT_EQ(RingBuf_Read(&m_ring, out, 5, true), 3u);
  EXPECT_EQ(RingBuf_Read(&m_ring, out, 0, true), 0u);
  EXPECT_EQ(RingBuf_Read(&m_ring, nullptr, 1, true), 0u);
}

TEST(Ring, WithoutStorageEverythingIsZero) {
  TRingBuf ring;
  RingBuf_Init(&ring);
  std::uint8_t b[4] = {};
  EXPECT_EQ(RingBuf_Write(&ring, b, 4, true), 0u);
  EXPECT_EQ(RingBuf_Read(&ring, b, 4, true), 0u);
  std::uint32_t span = 99;
  EXPECT_EQ(RingBuf_ReadSpan(&ring, 0, &span), nullptr);
  EXPECT_EQ(RingBuf_Used(nullptr), 0u);
  EXPECT_EQ(RingBuf_Write(nullptr, b, 4, true), 0u);
  RingBuf_Destroy(&ring);
  RingBuf_Destroy(nullptr);
}

TEST(Ring, PointerUnitsAsTheReleaseRingUsesThem) {
  // 800 bytes, written and read in 8-byte item pointers with partial set.
  TRingBuf ring;
  RingBuf_Init(&ring);
  // 800 bytes hold 100 pointers of 8 bytes. As the size is a multiple of 8, the free space is as
  // well, so even with partial set an item goes in whole or not at all.
  ASSERT_TRUE(RingBuf_Alloc(&ring, 800));
  std::mt19937 rng(7);
  std::deque<std::uintptr_t> model;
  std::uintptr_t next = 1;
  for (int step = 0; step < 20000; ++step) {
    if (rng() % 2 == 0) {
      std::uintptr_t v = next;
      std::uint32_t n = RingBuf_Write(&ring, &v, sizeof(v), true);
      if (model.size() < 100) {
        ASSERT_EQ(n, sizeof(v));
        // Moves on only when the value was stored, so the ring holds consecutive numbers. They
        // start at 1, so the 0 that v is preset to below cannot pass for an item.
        model.push_back(next++);
      } else {
        ASSERT_EQ(n, 0u);
      }
    } else {
      std::uintptr_t v = 0;
      std::uint32_t n = RingBuf_Read(&ring, &v, sizeof(v), true);
      if (model.empty()) {
        ASSERT_EQ(n, 0u);
      } else {
        ASSERT_EQ(n, sizeof(v));
        ASSERT_EQ(v, model.front());
        model.pop_front();
      }
    }
    ASSERT_EQ(RingBuf_Used(&ring), model.size() * sizeof(std::uintptr_t));
  }
  RingBuf_Destroy(&ring);
}

TEST(Ring, RandomByteStreamsMatchAModel) {
  TRingBuf ring;
  RingBuf_Init(&ring);
  // 37 is prime, so the indexes drift through different offsets and blocks are split at the end of
  // the storage in many ways.
  ASSERT_TRUE(RingBuf_Alloc(&ring, 37));
  std::mt19937 rng(99);
  std::deque<std::uint8_t> model;
  std::uint8_t counter = 0;
  for (int step = 0; step < 20000; ++step) {
    // Goes up to 49, so some requests are larger than the whole ring.
    const std::uint32_t len = rng() % 50;
    const bool partial = rng() % 2 == 0;
    if (rng() % 2 == 0) {
      std::vector<std::uint8_t> data(len);
      for (std::uint32_t i = 0; i < len; ++i) data[i] = static_cast<std::uint8_t>(counter + i);
      const std::uint32_t room = 37 - static_cast<std::uint32_t>(model.size());
      // For example, 20 bytes with room for 12 give 12 with partial and 0 without; 10 bytes go in
      // whole either way.
      const std::uint32_t expected = len <= room ? len : (partial ? room : 0);
      ASSERT_EQ(RingBuf_Write(&ring, data.data(), len, partial), expected);
      model.insert(model.end(), data.begin(), data.begin() + expected);
      // Advances by the accepted bytes only, so the values in the ring stay consecutive and run
      // over from 255 to 0. A lost or repeated byte would show up on reading.
      counter = static_cast<std::uint8_t>(counter + expected);
    } else {
      // The extra byte keeps data() a usable pointer when len is 0.
      std::vector<std::uint8_t> out(len + 1);
      const auto have = static_cast<std::uint32_t>(model.size());
      const std::uint32_t expected = len <= have ? len : (partial ? have : 0);
      ASSERT_EQ(RingBuf_Read(&ring, out.data(), len, partial), expected);
      for (std::uint32_t i = 0; i < expected; ++i) {
        ASSERT_EQ(out[i], model.front());
        model.pop_front();
      }
    }
    ASSERT_EQ(RingBuf_Used(&ring), model.size());
  }
  RingBuf_Destroy(&ring);
}

}  // namespace
