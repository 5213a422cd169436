// The client-written shared memory: each input is a script of writes a client
// makes into the device blocks (anywhere in a block, under the mutex, as a
// careless or hostile client may), each followed by the daemon's copy between
// that block and its record in the run mode the input chooses.
#include <cstdlib>

#include "daemon/ClientShm.h"
#include "daemon/TaviBoxEcatDaemon.h"
#include "fuzz_support.h"
#include "record/MasterDevice.h"
#include "support/test_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::StartDaemon(false);
  static tavitest::ShmClient s_client;
  static const bool s_bOpen = s_client.Open();
  if (!s_bOpen) std::abort();
  fuzz::Reader r(data, size);
  while (!r.Empty()) {
    const std::uint8_t what = r.U8();
    const int dev = what % MAX_MASTER_DEVICES;
    const std::size_t offset = r.U32() % tavitest::shm::kBlockSize;
    std::vector<std::uint8_t> bytes = r.Bytes(r.U16() % 4096);
    if (bytes.size() > tavitest::shm::kBlockSize - offset) bytes.resize(tavitest::shm::kBlockSize - offset);
    if (!bytes.empty()) s_client.WriteLocked(dev, offset, bytes.data(), bytes.size());
    theApp.m_shm.Sync(dev, (what & 0x80) != 0 ? RUN_MODE_SIMULATION : RUN_MODE_RUNTIME);
  }
  return 0;
}
