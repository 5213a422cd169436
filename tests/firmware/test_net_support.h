// Helpers for the tests of the emulated network: a fixture that starts the
// network afresh, builders for slave records and PDO mapping objects, and a
// MainTaskThread stand-in that runs the command engine's background passes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <vector>

#include "firmware/cmd/DspCmd.h"
#include "firmware/dspcmd_support.h"
#include "firmware/ecat/EcatNet.h"
#include "firmware/ecat/PdoImage.h"
#include "firmware/ecat/ServoAxis.h"
#include "firmware/ecat/SlavePdoMap.h"
#include "firmware/motion/MotAxis.h"
#include "record/MasterDevice.h"

namespace nettest {

// A CiA 402 mapping entry: object index << 16 | subindex << 8 | bit length.
constexpr std::uint32_t Entry(std::uint16_t index, std::uint8_t bits, std::uint8_t sub = 0) {
  return std::uint32_t{index} << 16 | std::uint32_t{sub} << 8 | bits;
}

// A PDO mapping object as the add-PDO command carries it (4 + 4n bytes).
inline std::vector<std::uint8_t> MapObj(std::uint16_t pdoIndex, std::initializer_list<std::uint32_t> entries) {
  std::vector<std::uint8_t> v(PdoMapObj_Size(static_cast<std::uint8_t>(entries.size())));
  v[0] = static_cast<std::uint8_t>(pdoIndex);
  v[1] = static_cast<std::uint8_t>(pdoIndex >> 8);
  v[2] = static_cast<std::uint8_t>(entries.size());
  std::size_t pos = PDO_MAP_OBJ_HEAD;
  for (std::uint32_t e : entries) {
    std::memcpy(&v[pos], &e, 4);
    pos += 4;
  }
  return v;
}

inline const TPdoMapObj* AsObj(const std::vector<std::uint8_t>& v) {
  return reinterpret_cast<const TPdoMapObj*>(v.data());
}

// A drive slave record: kind 1, one output area at outOffset and one input
// area at the biased 10000 + inOffset, and the SM-PDO assignment given as
// {sync manager, {pdo indexes}} groups.
struct TSmAssign {
  std::uint8_t sm;
  std::vector<std::uint16_t> pdos;
};

inline TSlaveConfig DriveSlave(std::uint16_t station, std::uint32_t vendor, std::uint16_t outOffset,
                               std::uint16_t outSize, std::uint16_t inOffset, std::uint16_t inSize,
                               const std::vector<TSmAssign>& assign, std::uint32_t kind = 1) {
  TSlaveConfig s{};
  s.VendorId = vendor;
  s.StationAddr = station;
  s.TypeBits = kind << SLAVE_KIND_SHIFT;
  s.PdoArea[0].ImageOffset = outOffset;
  s.PdoArea[0].Size = outSize;
  s.PdoArea[0].Direction = PDO_DIR_OUT;
  s.PdoArea[0].Valid = 1;
  s.PdoArea[1].ImageOffset = 10000u + inOffset;
  s.PdoArea[1].Size = inSize;
  s.PdoArea[1].Direction = PDO_DIR_IN;
  s.PdoArea[1].Valid = 1;
  std::size_t pos = 0;
  for (const TSmAssign& a : assign) {
    s.SmPdoAssign[pos++] = a.sm;
    s.SmPdoAssign[pos++] = static_cast<std::uint8_t>(a.pdos.size());
    for (std::uint16_t p : a.pdos) {
      s.SmPdoAssign[pos++] = static_cast<std::uint8_t>(p);
      s.SmPdoAssign[pos++] = static_cast<std::uint8_t>(p >> 8);
    }
    ++s.SmPdoAssignCount;
  }
  return s;
}

// Replaces slave k of the running configuration (as command 9 does).
inline void PutSlave(std::uint16_t k, const TSlaveConfig& slave) {
  std::lock_guard<std::recursive_mutex> lock(g_netCfgLock);
  ASSERT_LT(k, g_sysConfig.SlaveCount);
  g_slaves[k] = slave;
}

inline void AddRx(std::uint16_t slave, const std::vector<std::uint8_t>& obj) {
  ASSERT_TRUE(SlvMap_AddRxPdo(&g_escdList, slave, AsObj(obj)));
}
inline void AddTx(std::uint16_t slave, const std::vector<std::uint8_t>& obj) {
  ASSERT_TRUE(SlvMap_AddTxPdo(&g_escdList, slave, AsObj(obj)));
}

// A system configuration with the given counts and cycle.
inline TSysConfig SysConfig(std::uint16_t slaves, std::uint8_t outUnits, std::uint8_t inUnits,
                            std::uint32_t cycleUs = 1000, std::initializer_list<std::uint16_t> aux = {0, 0, 0, 0}) {
  TSysConfig c{};
  c.CycleTimeUs = cycleUs;
  c.SlaveCount = slaves;
  c.OutUnitCount = outUnits;
  c.InUnitCount = inUnits;
  int t = 0;
  for (std::uint16_t n : aux) c.AuxTableSize[t++] = n;
  return c;
}

template <typename T>
T ReadLe(const std::uint8_t* p) {
  T v{};
  std::memcpy(&v, p, sizeof(T));
  return v;
}

inline std::uint8_t* DevOutImage() { return g_masterDevices[g_simDevIdx].aOutImage[g_curDspIdx]; }
inline std::uint8_t* DevInImage() { return g_masterDevices[g_simDevIdx].aInImage[g_curDspIdx]; }

// Starts the network as the emulation's start-up does, with clean images and
// the active-axis list of the default network.
class NetFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    MasterDevices_Construct();
    DspCmd_InitPendingList();
    std::memset(g_outPdoImage, 0, sizeof(g_outPdoImage));
    std::memset(g_inPdoImage, 0, sizeof(g_inPdoImage));
    std::memset(DevOutImage(), 0, PDO_IMAGE_SIZE);
    std::memset(DevInImage(), 0, PDO_IMAGE_SIZE);
    EcatNet_Init();
    MotFw_InstallEcatHooks();
    MotAxis_BuildActiveAxisList();
  }
};

// The MainTaskThread's part in the command engine: one background pass per
// millisecond under an application lock.
class BackgroundPasses {
 public:
  BackgroundPasses() {
    m_thread = std::thread([this] {
      while (!m_stop.load()) {
        {
          std::lock_guard<std::recursive_mutex> lock(m_appLock);
          DspCmd_ProcessPending();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~BackgroundPasses() {
    m_stop.store(true);
    m_thread.join();
    DspCmd_ProcessPending();  // frees what the last pass finished
  }
  BackgroundPasses(const BackgroundPasses&) = delete;
  BackgroundPasses& operator=(const BackgroundPasses&) = delete;

 private:
  std::recursive_mutex m_appLock;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// Sends one command as a library connection does and returns the answer.
inline PciCmd Exec(std::uint16_t cmdId, const std::vector<std::uint8_t>& data, std::uint16_t objIdx = 0,
                   std::uint16_t timeoutMs = 3000) {
  PciCmd item = dspcmdtest::MakeItem(cmdId, timeoutMs, data, 0, 7, objIdx);
  DspCmd_ExecuteSync(&item);
  return item;
}

template <typename T>
std::vector<std::uint8_t> Bytes(const T& record) {
  std::vector<std::uint8_t> v(sizeof(T));
  std::memcpy(v.data(), &record, sizeof(T));
  return v;
}

}  // namespace nettest
