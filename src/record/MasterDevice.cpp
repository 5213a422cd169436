// Device records: the eight TMasterDevice records and their presets.
#include "record/MasterDevice.h"

#include <cstring>
#include <new>

#include "common/DbgObjects.h"
#include "common/Dlog.h"

namespace {

// Static storage of the records: built and destroyed explicitly, in the
// program's order, never by cross-file static initialisation.
union TDeviceStorage {
  // Making dummy the active member leaves the records unconstructed and lets the storage be
  // initialised at compile time. The empty destructor means program exit runs no record
  // destructor.
  constexpr TDeviceStorage() : dummy() {}
  ~TDeviceStorage() {}
  char dummy;
  TMasterDevice aDevices[MAX_MASTER_DEVICES];
};

constinit TDeviceStorage s_storage;
// Written by the main thread, read by every thread of the daemon.
std::atomic<bool> s_bConstructed{false};
std::atomic<bool (*)()> s_pfnInUse{nullptr};

std::uint32_t* Device0FlagsWord() {
  return s_bConstructed ? &g_masterDevices[0].aDspImage[g_curDspIdx].nFlags : nullptr;
}

// The value at a byte offset of a status or statistics image; 0 when it does
// not lie wholly inside.
template <class T, std::size_t N>
T ReadAt(const std::uint8_t (&aData)[N], std::size_t nOffset) {
  // Subtracting from N avoids the wrap that nOffset + sizeof(T) could have near the top of size_t.
  // For a 1108-byte image and a 4-byte value the last accepted offset is 1104. The memcpy below
  // allows unaligned offsets.
  if (nOffset > N - sizeof(T)) return 0;
  T v;
  std::memcpy(&v, aData + nOffset, sizeof v);
  return v;
}

// The presets of one half (the constructor's step 2).
void PresetHalf(TMasterDevice& dev, int h) {
  TDspImage& img = dev.aDspImage[h];
  // The old pointer is overwritten without being freed, so this may run only on a record under
  // construction; a live one would leak its table.
  dev.apOutPdoDesc[h] = nullptr;
  dev.anOutPdoCount[h] = 0;
  // This wipes the whole half, so every preset of the image has to come after it.
  std::memset(&img, 0, sizeof img);
  img.CmdIdx = 0;
  img.nInImageSize = PDO_IMAGE_SIZE;
  img.nOutImageSize = PDO_IMAGE_SIZE;
  img.nFlags |= DSPF_LOST;
  LatchList_Init(&dev.aLatchList[h], h, &img);
  for (TDspAxisEntry& axis : img.aAxes) axis.nStatus |= AXS_PRESET_MASK;
  for (int e = 0; e < DSP_CLIENT_ENTRIES; ++e) {
    img.aClientEntries[e].nPreset = e < 8 ? DSP_CLIENT_PRESET_LOW : DSP_CLIENT_PRESET_HIGH;
  }
  img.nFlags |= DSPF_REFRESH_AL | DSPF_CLIENT_BIT9;
  for (TSlaveStatusEntry& slave : img.aSlaves) slave.nStatus |= SLVS_AL_FELL_TO_0;
  img.nModelMarker = DSP_MODEL_MARKER;
  // The flags word ends at 0x2A0: bits 5, 7 and 9. Plain updates are enough here because
  // GetDspImage hands out no record until all are built.
  img.nFlags &= ~DSPF_CLIENT_BIT6;
}

}  // namespace

constinit TMasterDevice (&g_masterDevices)[MAX_MASTER_DEVICES] = s_storage.aDevices;

// ---------------------------------------------------------------------------

std::uint16_t TMasterStatusImage::U16At(std::size_t nOffset) const { return ReadAt<std::uint16_t>(aData, nOffset); }
std::uint32_t TMasterStatusImage::U32At(std::size_t nOffset) const { return ReadAt<std::uint32_t>(aData, nOffset); }
std::uint16_t TMasterStatsImage::U16At(std::size_t nOffset) const { return ReadAt<std::uint16_t>(aData, nOffset); }
std::uint32_t TMasterStatsImage::U32At(std::size_t nOffset) const { return ReadAt<std::uint32_t>(aData, nOffset); }

void ApplyIoBitRequest(std::uint8_t* pOutImage, std::uint32_t nBitAddr, std::uint32_t nValue) {
  const std::uint32_t nByte = nBitAddr & IOREQ_BYTE_MASK;
  const std::uint32_t nBit = (nBitAddr >> IOREQ_BIT_SHIFT) % 32;
  // Address 0x00230005 gives byte 5 and bit 35 % 32 = 3, so the mask is 0x08. The byte field
  // reaches 16383, hence the check against the image size.
  if (pOutImage == nullptr || nByte >= PDO_IMAGE_SIZE || nBit >= 8) return;
  const std::uint8_t mask = static_cast<std::uint8_t>(1u << nBit);
  if (nValue != 0) {
    pOutImage[nByte] = static_cast<std::uint8_t>(pOutImage[nByte] | mask);
  } else {
    pOutImage[nByte] = static_cast<std::uint8_t>(pOutImage[nByte] & ~mask);
  }
}

void FreeOutPdoDescriptors(TOutPdoDescriptor* pTable, std::uint32_t nCount) {
  if (pTable == nullptr) return;
  for (std::uint32_t i = 0; i < nCount; ++i) {
    // All eight entries are visited whatever nUnitCount says, so an unused entry must hold null.
    // Buffers and table must come from new[].
    for (TOutPdoInitEntry& e : pTable[i].aEntries) {
      delete[] e.pUserValue;
      e.pUserValue = nullptr;
    }
  }
  delete[] pTable;
}

// ---------------------------------------------------------------------------

TMasterDevice::TMasterDevice() : DevId(-1), nDisconnectCount(0), nControlMode(0) {
  for (int h = 0; h < DSP_HALF_COUNT; ++h) {
    PresetHalf(*this, h);
    anOutLength[h] = 0;
    anInLength[h] = 0;
    anHeartbeatUs[h] = 0;
    anDatagramRate[h] = 0;
  }
  std::memset(aOutImage, 0, sizeof aOutImage);
  std::memset(aInImage, 0, sizeof aInImage);
  DspFlags_SetLink(aDspImage[0], 0);
  std::memset(&StatusImage, 0, sizeof StatusImage);
  std::memset(&StatsImage, 0, sizeof StatsImage);
  std::memset(&IoRequest, 0, sizeof IoRequest);
}

TMasterDevice::~TMasterDevice() { ResetMasterDevice(this); }

void ResetMasterDevice(TMasterDevice* pDevice) {
  if (pDevice == nullptr) return;
  // Only the latch lists and output tables are released; the device id, images and flags keep
  // their values.
  for (int h = 0; h < DSP_HALF_COUNT; ++h) LatchList_Clear(&pDevice->aLatchList[h]);
  // Under the tables' own lock: a library thread may be walking them.
  FreeOutPdoTables(pDevice);
}

// Being recursive, it lets a thread that already holds it call FreeOutPdoTables.
std::recursive_mutex g_outPdoDescLock;

void FreeOutPdoTables(TMasterDevice* pDev) {
  if (pDev == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(g_outPdoDescLock);
  for (int h = 0; h < DSP_HALF_COUNT; ++h) {
    FreeOutPdoDescriptors(pDev->apOutPdoDesc[h], pDev->anOutPdoCount[h]);
    // Clearing pointer and count under the same lock makes a repeated call harmless, such as a
    // reset followed by the destructor.
    pDev->apOutPdoDesc[h] = nullptr;
    pDev->anOutPdoCount[h] = 0;
  }
}

void MasterDevices_SetInUseCheck(bool (*pfnInUse)()) { s_pfnInUse.store(pfnInUse); }

void MasterDevices_Construct() {
  if (s_bConstructed) return;
  for (TMasterDevice& dev : s_storage.aDevices) new (&dev) TMasterDevice();
  // Set only after the last constructor has finished, so a thread that reads true sees complete
  // records. It also precedes the registration below, whose accessor returns null until then.
  s_bConstructed = true;
  MemLog_SetFlagsWordAccess(&Device0FlagsWord);
}

void MasterDevices_Destroy() {
  if (!s_bConstructed) return;
  bool (*pfnInUse)() = s_pfnInUse.load();
  if (pfnInUse != nullptr && pfnInUse()) {
    // The application object outlived its shut-down because a thread of it
    // runs on; that thread may still use the records.
    Dlog_Print("Device records kept: the application object still exists\n");
    // The constructed flag stays true, so the records remain usable and a later call can try
    // again.
    return;
  }
  // The log loses its accessor first, then lookups start returning null, and only then are the
  // records destroyed.
  MemLog_SetFlagsWordAccess(nullptr);
  s_bConstructed = false;
  for (int i = MAX_MASTER_DEVICES - 1; i >= 0; --i) s_storage.aDevices[i].~TMasterDevice();
}

bool MasterDevices_IsConstructed() { return s_bConstructed; }

TDspImage* GetDspImage(int nDevId, int* pnErr) {
  if (!IsValidDevId(nDevId) || !s_bConstructed) {
    if (pnErr) *pnErr = ERR_NO_DSP_IMAGE;
    return nullptr;
  }
  if (pnErr) *pnErr = 0;
  return &g_masterDevices[nDevId].aDspImage[g_curDspIdx];
}

bool IsDeviceActive(int nId) {
  const TDspImage* pImage = GetDspImage(nId);
  return pImage != nullptr && (DspFlags_Load(*pImage) & DSPF_ACTIVE) != 0;
}

int CountActiveDevices() {
  int n = 0;
  for (int id = 0; id < MAX_MASTER_DEVICES; ++id) n += IsDeviceActive(id) ? 1 : 0;
  // Ids are read one after another, so the sum is not a snapshot if flags change meanwhile.
  return n;
}

// ---------------------------------------------------------------------------
// The flags word is changed by several threads (heartbeat, SharedMemoryThread,
// MainTaskThread, mirroring, the memory log): every change is one atomic step.

std::uint32_t DspFlags_Load(const TDspImage& image) {
  // The const_cast only satisfies atomic_ref; nothing is written. Acquire pairs with the releasing
  // updates below.
  return std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(image.nFlags)).load(std::memory_order_acquire);
}

void DspFlags_Set(TDspImage& image, std::uint32_t nBits) {
  std::atomic_ref<std::uint32_t>(image.nFlags).fetch_or(nBits, std::memory_order_acq_rel);
}

void DspFlags_Clear(TDspImage& image, std::uint32_t nBits) {
  std::atomic_ref<std::uint32_t>(image.nFlags).fetch_and(~nBits, std::memory_order_acq_rel);
}

void DspFlags_SetLink(TDspImage& image, std::uint32_t nLink) {
  std::atomic_ref<std::uint32_t> flags(image.nFlags);
  std::uint32_t old = flags.load(std::memory_order_relaxed);
  const std::uint32_t link = nLink & DSPF_LINK_MASK;
  // Both link bits change in one step, so no reader sees a half-replaced value: 0x2A8 with link 1
  // becomes 0x2A9. A failed exchange reloads old, keeping other threads' bits.
  while (!flags.compare_exchange_weak(old, (old & ~DSPF_LINK_MASK) | link, std::memory_order_acq_rel)) {
  }
}

std::uint16_t DspSlaveCount_Load(const TDspImage& image) { return Record_Load(image.SlaveCount); }

void DspSlaveCount_Store(TDspImage& image, std::uint16_t nCount) { Record_Store(image.SlaveCount, nCount); }

void SlaveStatus_Update(TSlaveStatusEntry& slave, std::uint32_t nMask, std::uint32_t nBits) {
  std::atomic_ref<std::uint32_t> word(slave.nStatus);
  std::uint32_t old = word.load(std::memory_order_relaxed);
  // Nothing is written when the masked bits already match. With mask 0xFF0 and bits 0x80,
  // 0x00010040 becomes 0x00010080 and the station address survives. After a failed exchange both
  // conditions are tested again on the fresh value.
  while ((old & nMask) != (nBits & nMask) &&
         !word.compare_exchange_weak(old, (old & ~nMask) | (nBits & nMask), std::memory_order_acq_rel)) {
  }
}
