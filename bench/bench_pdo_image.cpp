// Cost of the emulated cycle's process-image copies, which run on the 1 ms
// timer thread every cycle: the output copy from the device record and the
// publish step (plain input units, then the motion block with one actual
// position update and one status record per active axis).
#include <benchmark/benchmark.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "firmware/ecat/EcatNet.h"
#include "firmware/ecat/PdoImage.h"
#include "firmware/ecat/ServoAxis.h"
#include "firmware/ecat/SlavePdoMap.h"
#include "firmware/motion/MotAxis.h"
#include "record/MasterDevice.h"

namespace {

std::vector<std::uint8_t> MapObj(std::uint16_t pdo, const std::vector<std::uint32_t>& entries) {
  std::vector<std::uint8_t> v(PdoMapObj_Size(static_cast<std::uint8_t>(entries.size())));
  v[0] = static_cast<std::uint8_t>(pdo);
  v[1] = static_cast<std::uint8_t>(pdo >> 8);
  v[2] = static_cast<std::uint8_t>(entries.size());
  std::memcpy(v.data() + PDO_MAP_OBJ_HEAD, entries.data(), 4 * entries.size());
  return v;
}

// nAxes single-axis drives with controlword, target and statusword, actual
// position mapped (24-byte records), 8 plain units each way (64 bytes out, 32 in) and one motion
// input unit after them.
void BuildNetwork(std::uint16_t nAxes) {
  MasterDevices_Construct();
  EcatNet_Init();
  TSysConfig cfg{};
  cfg.CycleTimeUs = 1000;
  cfg.SlaveCount = nAxes;
  cfg.OutUnitCount = 9;
  cfg.InUnitCount = 9;
  EcatNet_ApplySysConfig(cfg);
  std::lock_guard<std::recursive_mutex> lock(g_netCfgLock);
  for (std::uint8_t u = 0; u < 8; ++u) {
    g_outUnits[u] = TPdoUnit{1, {0, 0, 0}, static_cast<std::uint16_t>(1024 + 64 * u), 64};
    g_inUnits[u] = TPdoUnit{1, {0, 0, 0}, static_cast<std::uint16_t>(10000 + 32 * u), 32};
  }
  g_outUnits[8] = TPdoUnit{PDO_UNIT_MOTION, {0, 0, 0}, 0, static_cast<std::uint16_t>(6 * nAxes)};
  g_inUnits[8] = TPdoUnit{PDO_UNIT_MOTION, {0, 0, 0}, 10256, static_cast<std::uint16_t>(4 + 24 * nAxes)};
  const auto rx = MapObj(0x1600, {0x60400010, 0x607A0020});
  const auto tx = MapObj(0x1A00, {0x60410010, 0x60640020});
  for (std::uint16_t s = 0; s < nAxes; ++s) {
    TSlaveConfig& slave = g_slaves[s];
    slave.VendorId = 0x66F;
    slave.StationAddr = static_cast<std::uint16_t>(s + 1);
    slave.TypeBits = 1u << SLAVE_KIND_SHIFT;
    slave.PdoArea[0] = TPdoArea{6u * s, 6, 0, 0, 0, PDO_DIR_OUT, 1, {}};
    slave.PdoArea[1] = TPdoArea{10000u + 1024 + 6u * s, 6, 0, 0, 0, PDO_DIR_IN, 1, {}};
    const std::uint8_t assign[] = {2, 1, 0x00, 0x16, 3, 1, 0x00, 0x1A};
    slave.SmPdoAssignCount = 2;
    std::memcpy(slave.SmPdoAssign, assign, sizeof(assign));
    SlvMap_AddRxPdo(&g_escdList, s, reinterpret_cast<const TPdoMapObj*>(rx.data()));
    SlvMap_AddTxPdo(&g_escdList, s, reinterpret_cast<const TPdoMapObj*>(tx.data()));
  }
  Servo_BuildAxisMap();
  MotAxis_BuildActiveAxisList();
}

void BM_CopyOutFromDevice(benchmark::State& state) {
  BuildNetwork(static_cast<std::uint16_t>(state.range(0)));
  for (auto _ : state) {
    PdoImage_CopyOutFromDevice();
    benchmark::DoNotOptimize(g_outPdoImage);
  }
}
BENCHMARK(BM_CopyOutFromDevice)->Arg(4)->Arg(64);

void BM_PublishInToDevice(benchmark::State& state) {
  BuildNetwork(static_cast<std::uint16_t>(state.range(0)));
  for (auto _ : state) {
    PdoImage_PublishInToDevice();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PublishInToDevice)->Arg(4)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
