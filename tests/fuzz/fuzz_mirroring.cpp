// Mirroring of device commands and answers into the device record: each input
// is a script of commands and answers (any record, half, header and data),
// mixed with the application commands that read and write the
// output-initialisation entries those commands build.
#include "daemon/AppCmd.h"
#include "daemon/CmdMirror.h"
#include "fuzz_support.h"
#include "record/MasterDevice.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::StartDaemon(false);
  fuzz::Reader r(data, size);
  while (!r.Empty()) {
    const std::uint8_t what = r.U8();
    const int devId = (what >> 2) % MAX_MASTER_DEVICES;
    TMasterDevice* pDev = &g_masterDevices[devId];
    pDev->DevId.store((what & 0x80) != 0 ? devId : -1);  // a record with an id is synchronised at once
    const int dspIdx = static_cast<int>(r.U8()) - 1;  // -1 .. 254: the halves and beyond
    DaemonCmdHeader head{};
    r.Fill(&head, sizeof head);
    const std::vector<std::uint8_t> body = r.Bytes(r.U16() % 1600);
    switch (what & 3) {
      case 0:
        MirrorDspCommand(pDev, dspIdx, head, body.data(), body.size());
        break;
      case 1:
        MirrorDspAnswer(pDev, dspIdx, head, body.data(), body.size());
        break;
      default: {
        TAppCmdAnswer answer;
        AppCmd_Execute(pDev, body.data(), body.size(), &answer);
        break;
      }
    }
  }
  return 0;
}
