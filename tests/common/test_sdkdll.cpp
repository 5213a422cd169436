// The client-library loader: its export table, a library that does not load,
// and one that lacks an export.
#include "common/SdkDll.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

using TStubFn = int (*)();

// The slot must be filled. The cast checks nothing and the call jumps straight through the
// pointer, so the test asserts on the slot first.
int Call(std::size_t slot) { return reinterpret_cast<TStubFn>(g_sdkProcs[slot])(); }

// Walks the whole table instead of the few slots a test knows, so one stray or stale pointer
// changes the count.
std::size_t FilledSlots() {
  std::size_t n = 0;
  for (TSdkProc slot : g_sdkProcs) n += slot != nullptr ? 1 : 0;
  return n;
}

TEST(SdkDllTest, TheTableNamesEveryExportOnceAndEndsWithANullSlot) {
  std::set<std::string> names;
  for (std::size_t i = 0; i < kSdkExportCount; ++i) {
    ASSERT_NE(g_sdkExports[i].pszName, nullptr) << i;
    // Slot and name must share an index, because the tests reach an export by its position alone.
    EXPECT_EQ(g_sdkExports[i].ppfnSlot, &g_sdkProcs[i]) << i;
    names.insert(g_sdkExports[i].pszName);
  }
  // The set drops duplicates, so its size equals the export count only if no name occurs twice.
  EXPECT_EQ(names.size(), kSdkExportCount);
  EXPECT_STREQ(g_sdkExports[0].pszName, "tecat_sdk_fn_000");
  EXPECT_STREQ(g_sdkExports[kSdkExportCount - 1].pszName, "tecat_sdk_fn_708");
  EXPECT_EQ(g_sdkExports[kSdkExportCount].ppfnSlot, nullptr);
}

TEST(SdkDllTest, AMissingLibraryIsNotLoaded) {
  EXPECT_FALSE(LoadSdkDll("/nonexistent/libTaviEcatSdk.so"));
  EXPECT_FALSE(IsSdkDllLoaded());
  EXPECT_FALSE(LoadSdkDll()) << "the client library is not installed here";
  EXPECT_FALSE(LoadSdkDll(nullptr));
  EXPECT_EQ(FilledSlots(), 0u);
  EXPECT_TRUE(FreeSdkDll()) << "freeing nothing does nothing";
}

TEST(SdkDllTest, ExportsFillTheirSlotsAndAMissingOneStaysNull) {
  ASSERT_TRUE(LoadSdkDll(TAVI_SDK_STUB_PATH));
  EXPECT_TRUE(IsSdkDllLoaded());
  struct Case {
    std::size_t slot;
    // Each answer is 1000 plus the slot number, so a pointer stored one slot off gives itself
    // away: slot 3 holding export 1 would answer 1001.
    int answer;
  } cases[] = {{0, 1000}, {1, 1001}, {3, 1003}, {708, 1708}};
  for (const Case& c : cases) {
    ASSERT_NE(g_sdkProcs[c.slot], nullptr) << c.slot;
    EXPECT_EQ(Call(c.slot), c.answer) << "slot " << c.slot << " holds its own export";
  }
  EXPECT_EQ(g_sdkProcs[2], nullptr) << "the export the library lacks";
  EXPECT_EQ(FilledSlots(), 4u);

  ASSERT_TRUE(LoadSdkDll(TAVI_SDK_STUB_PATH)) << "loading again replaces the first load";
  EXPECT_EQ(FilledSlots(), 4u);
  // The stub is still loaded here, so this failing load must also drop the earlier library and
  // clear its four slots.
  EXPECT_FALSE(LoadSdkDll("/nonexistent/libTaviEcatSdk.so"));
  EXPECT_FALSE(IsSdkDllLoaded()) << "a failed load leaves nothing loaded";
  EXPECT_EQ(FilledSlots(), 0u);

  ASSERT_TRUE(LoadSdkDll(TAVI_SDK_STUB_PATH));
  EXPECT_TRUE(FreeSdkDll());
  EXPECT_FALSE(IsSdkDllLoaded());
  EXPECT_EQ(FilledSlots(), 0u) << "no slot points into the freed library";
}

}  // namespace
