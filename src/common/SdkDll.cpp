/*
 * Loads the client library and looks up each numbered export for its slot. Names and table are
 * built at compile time, with row i tying name i to slot i, so the number in a name is also the
 * slot's index. Loading, freeing and querying run under g_sdkLock; the slots can be read without
 * it, so nobody may be calling through a slot while a load or a free runs.
 */
#include "common/SdkDll.h"

#include <mutex>

#include "platform/dynamic_library.h"

TSdkProc g_sdkProcs[kSdkExportCount] = {};

namespace {

constexpr char kNameStem[] = "tecat_sdk_fn_";
constexpr std::size_t kNameDigits = 3;
// 13 characters of stem, 3 digits and the terminator, which sizeof already counts: 17.
constexpr std::size_t kNameSize = sizeof(kNameStem) + kNameDigits;  // with the terminator
static_assert(kSdkExportCount <= 1000, "three digits number every export");

struct TSdkName {
  char text[kNameSize];
};

constexpr std::array<TSdkName, kSdkExportCount> MakeNames() {
  std::array<TSdkName, kSdkExportCount> names{};
  for (std::size_t i = 0; i < kSdkExportCount; ++i) {
    std::size_t at = 0;
    for (; kNameStem[at] != '\0'; ++at) names[i].text[at] = kNameStem[at];
    names[i].text[at++] = static_cast<char>('0' + i / 100);
    // Export 708 gives 7, then 70 % 10 = 0, then 8.
    names[i].text[at++] = static_cast<char>('0' + i / 10 % 10);
    names[i].text[at++] = static_cast<char>('0' + i % 10);
    names[i].text[at] = '\0';
  }
  return names;
}

constexpr std::array<TSdkName, kSdkExportCount> kNames = MakeNames();

constexpr std::array<TSdkExport, kSdkExportCount + 1> MakeTable() {
  std::array<TSdkExport, kSdkExportCount + 1> table{};
  for (std::size_t i = 0; i < kSdkExportCount; ++i) table[i] = {kNames[i].text, &g_sdkProcs[i]};
  table[kSdkExportCount] = {nullptr, nullptr};
  return table;
}

// Guards the library and the slots against a load and a free at once.
std::mutex g_sdkLock;
plat::DynamicLibrary g_sdkLibrary;

void ClearSlots() {
  for (TSdkProc& slot : g_sdkProcs) slot = nullptr;
}

}  // namespace

constexpr std::array<TSdkExport, kSdkExportCount + 1> g_sdkExports = MakeTable();

bool LoadSdkDll() { return LoadSdkDll(kSdkDllFileName); }

bool LoadSdkDll(const char* fileName) {
  std::lock_guard<std::mutex> guard(g_sdkLock);
  // Cleared before the load, so a failed load leaves no slot pointing into the library that was
  // loaded before.
  ClearSlots();
  if (fileName == nullptr || !g_sdkLibrary.Load(fileName)) return false;
  for (const TSdkExport& row : g_sdkExports) {
    if (row.ppfnSlot == nullptr) break;
    // An export is a function: its address is taken as one (the usual reading
    // of a looked-up symbol on this platform).
    *row.ppfnSlot = reinterpret_cast<TSdkProc>(g_sdkLibrary.FindSymbol(row.pszName));
  }
  return true;
}

bool FreeSdkDll() {
  std::lock_guard<std::mutex> guard(g_sdkLock);
  if (!g_sdkLibrary.IsLoaded()) return true;
  ClearSlots();
  g_sdkLibrary.Free();
  return true;
}

bool IsSdkDllLoaded() {
  std::lock_guard<std::mutex> guard(g_sdkLock);
  return g_sdkLibrary.IsLoaded();
}
