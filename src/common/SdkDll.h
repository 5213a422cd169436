// The loader of the client library's shared library and its table of entry
// points (part of the start-up diagnostics of the maker's shared code; nothing
// in the daemon calls it).
//
// The client library lies outside this system; on this platform its shared
// library is "libTaviEcatSdk.so" and it exports its 709 entry points under
// numbered names, "tecat_sdk_fn_000" to "tecat_sdk_fn_708" (the slot number
// is the entry point's number). LoadSdkDll fills one process-wide slot per
// export; a missing export leaves its slot null.
#pragma once

#include <array>
#include <cstddef>

constexpr const char* kSdkDllFileName = "libTaviEcatSdk.so";
constexpr std::size_t kSdkExportCount = 709;

// A slot holds the address of one export (null when missing or not loaded).
// Callers convert it to the export's own function type.
using TSdkProc = void (*)();

// One row of the export table: the export's name and the address of its slot.
// The table ends with a row whose slot address is null.
struct TSdkExport {
  const char* pszName;
  TSdkProc* ppfnSlot;
};

extern TSdkProc g_sdkProcs[kSdkExportCount];
extern const std::array<TSdkExport, kSdkExportCount + 1> g_sdkExports;

// Loads the library (kSdkDllFileName along the loader's search path, or the
// given file) and fills every slot; false when the library does not load.
// A library loaded before is freed first.
bool LoadSdkDll();
bool LoadSdkDll(const char* fileName);
// Frees a loaded library and clears every slot, so that no slot points into
// unloaded code. Returns true; does nothing when nothing is loaded.
bool FreeSdkDll();
bool IsSdkDllLoaded();
