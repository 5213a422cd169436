// Library requests in both run modes: each input is a script of requests, the
// first byte choosing RUNTIME or SIMULATION, handed to the request router as
// the library server hands it a verified frame. In SIMULATION the device
// commands run in the emulation; their time-outs are kept short so that a
// command the emulation keeps waiting costs little.
#include <algorithm>

#include "daemon/LibRequest.h"
#include "daemon/SocketManager.h"
#include "daemon/TaviBoxEcatDaemon.h"
#include "fuzz_support.h"

namespace {

constexpr std::uint16_t kMaxTimeoutMs = 50;
constexpr std::size_t kTimeoutOffset = 12 + 8;  // the header's time-out in a type 500 request

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::StartDaemon(true);
  fuzz::Reader r(data, size);
  const int mode = (r.U8() & 1) != 0 ? RUN_MODE_SIMULATION : RUN_MODE_RUNTIME;
  if (theApp.GetRunMode() != mode) theApp.SetRunMode(mode);
  static CSocketManager s_unconnected;  // answers go nowhere: the relay's own work is what counts
  while (!r.Empty()) {
    std::vector<std::uint8_t> req = r.Bytes(r.U16() % 1600);
    std::uint32_t type = 0;
    if (req.size() >= 8) std::memcpy(&type, req.data() + 4, sizeof type);
    if (type == 500 && req.size() >= kTimeoutOffset + 2) {
      std::uint16_t t = 0;
      std::memcpy(&t, req.data() + kTimeoutOffset, sizeof t);
      t = std::min(t, kMaxTimeoutMs);
      std::memcpy(req.data() + kTimeoutOffset, &t, sizeof t);
    }
    OnLibraryRequest(&s_unconnected, req.data(), req.size());
  }
  return 0;
}
