// Firmware commands with the 1 ms cycle running: each input is a script of
// device commands (any header, any data) given straight to the emulation's
// command engine, as the relay does in SIMULATION. Time-outs are kept short.
#include <algorithm>
#include <cstdlib>

#include "daemon/TaviBoxEcatDaemon.h"
#include "firmware/cmd/DspCmd.h"
#include "fuzz_support.h"

namespace {

constexpr std::uint16_t kMaxTimeoutMs = 50;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::StartDaemon(true);
  if (theApp.GetRunMode() != RUN_MODE_SIMULATION) theApp.SetRunMode(RUN_MODE_SIMULATION);
  fuzz::Reader r(data, size);
  while (!r.Empty()) {
    DaemonCmdHeader head{};
    r.Fill(&head, sizeof head);
    head.TimeoutMs = std::min(head.TimeoutMs, kMaxTimeoutMs);
    const std::vector<std::uint8_t> payload = r.Bytes(r.U16() % (PCICMD_PAYLOAD_SIZE + 64));
    PciCmd item;
    PciCmd_FromRequest(&item, head, payload.data(), payload.size());
    DspCmd_ExecuteSync(&item);
    if (PciCmd_AnswerLen(item) > PCICMD_PAYLOAD_SIZE) std::abort();
  }
  return 0;
}
