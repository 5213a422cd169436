// Process-data datagrams: each input first watches a few input bits in the
// latch lists, then is a script of datagrams from the address of the device
// whose id they carry (or from elsewhere), handed to the UDP socket's handler
// as its watch thread hands them.
#include "daemon/IoDatagram.h"
#include "daemon/TaviBoxEcatDaemon.h"
#include "fuzz_support.h"
#include "record/DiLatchList.h"
#include "record/MasterDevice.h"

namespace {

constexpr int kMaxLatchAdds = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::StartDaemon(false);
  fuzz::Reader r(data, size);
  const int nAdds = r.U8() % (kMaxLatchAdds + 1);
  for (int i = 0; i < nAdds; ++i) {
    const int dev = r.U8() % MAX_MASTER_DEVICES;
    const std::uint32_t code = r.U32();
    LatchList_Access(&g_masterDevices[dev].aLatchList[g_curDspIdx], LATCH_GROUP_DAEMON, code, true,
                     [&](TDiLatchEntry& e) { e.Filter = static_cast<std::uint16_t>(code >> 24); });
  }
  CDaemonServers& servers = theApp.m_servers;
  while (!r.Empty()) {
    const std::uint8_t how = r.U8();
    const std::vector<std::uint8_t> d = r.Bytes(r.U16() % (kIoDatagramMax + 64));
    SockAddrIn sender;
    sender.family = SOCK_FAMILY_INET;
    sender.port = static_cast<std::uint16_t>(how << 8);
    const int id = d.empty() ? 0 : d[0];
    if ((how & 1) == 0 || !IoDeviceAddressValue(servers.MasterIp(), id, &sender.addr)) sender.addr = 0x0100007Fu;
    OnIoDatagram(&servers.UdpSocket(), d.data(), static_cast<int>(d.size()), sender);
  }
  for (int dev = 0; dev < MAX_MASTER_DEVICES; ++dev) LatchList_Clear(&g_masterDevices[dev].aLatchList[g_curDspIdx]);
  return 0;
}
