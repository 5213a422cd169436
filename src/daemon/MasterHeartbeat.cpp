#include "daemon/MasterHeartbeat.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/Dlog.h"
#include "common/Utils.h"
#include "daemon/ClientShm.h"
#include "daemon/CmdMirror.h"
#include "daemon/IoDatagram.h"
#include "daemon/Peers.h"
#include "daemon/Servers.h"
#include "daemon/SocketManager.h"
#include "daemon/TaviBoxEcatDaemon.h"
#include "record/DaemonCmdHeader.h"
#include "record/MasterDevice.h"

namespace {

constexpr int kMasterSockets = CDaemonServers::kSocketsPerServer;
constexpr int kAlChangeBlocks = (DSP_MAX_SLAVES + MASTER_SLAVES_PER_BLOCK - 1) / MASTER_SLAVES_PER_BLOCK;
constexpr std::uint8_t kAlStateMask = 0x0F;
constexpr std::uint8_t kAlInit0 = 0;  // no state: the slave is gone
constexpr std::uint8_t kAlOp = 8;     // operational

// The id a connection asked for last but was refused, so the refusal is logged
// once per episode (MainTaskThread only).
int g_refusedId[kMasterSockets] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

CDaemonServers& Servers() { return theApp.m_servers; }

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

bool IsListenerSocket(const CSocketManager* pSock) {
  return pSock == Servers().MasterListener() || pSock->IsListening();
}

// An open connection that is not the listener.
bool IsLiveConnection(const CSocketManager* pSock) { return pSock != nullptr && pSock->IsOpen() && !IsListenerSocket(pSock); }

// The record side of an unbinding: not active, link 0, DevId -1.
void UnbindRecord(int nDevId) {
  TMasterDevice& dev = g_masterDevices[nDevId];
  TDspImage& img = dev.aDspImage[g_curDspIdx];
  DspFlags_Clear(img, DSPF_ACTIVE);
  DspFlags_SetLink(img, 0);
  dev.DevId.store(-1);
}

// Master socket index holding nDevId other than nExcept, or -1.
int FindHolder(int nDevId, int nExcept) {
  for (int j = 0; j < kMasterSockets; ++j) {
    if (j != nExcept && Servers().GetMasterSocketDevId(j) == nDevId) return j;
  }
  return -1;
}

std::array<std::uint8_t, MASTER_SLAVE_POLL_REQUEST_LEN> BuildPollRequest(int nDspIdx, std::uint16_t nCmdId,
                                                                          std::uint32_t nArg) {
  std::array<std::uint8_t, MASTER_SLAVE_POLL_REQUEST_LEN> req{};
  const std::uint32_t dspIdx = static_cast<std::uint32_t>(nDspIdx);
  DaemonCmdHeader head{};
  head.CmdId = nCmdId;
  head.TimeoutMs = MASTER_SLAVE_POLL_TIMEOUT_MS;
  head.DataLen = sizeof(std::uint32_t);
  std::memcpy(&req[0], &dspIdx, 4);
  std::memcpy(&req[MASTER_WIRE_HEADER_OFFSET], &head, sizeof head);
  std::memcpy(&req[MASTER_WIRE_DATA_OFFSET], &nArg, 4);
  return req;
}

// One poll exchange: 0 with the answer's first data word, or the exchange's
// code (an answer too short to carry the word counts as no valid answer).
int PollExchange(CSocketManager* pSock, int nDspIdx, std::uint16_t nCmdId, std::uint32_t nArg,
                 std::uint32_t* pValue) {
  const auto req = BuildPollRequest(nDspIdx, nCmdId, nArg);
  std::uint8_t ans[kFrameMaxPayload];
  int nAns = 0;
  const int rc = pSock->Transact(req.data(), static_cast<int>(req.size()), ans, sizeof ans, &nAns,
                                 pSock->GetRxTimeout());
  if (rc != 0) return rc;
  if (nAns < static_cast<int>(MASTER_SLAVE_POLL_REQUEST_LEN)) return ctmERR_RECV_FRAME;
  std::memcpy(pValue, &ans[MASTER_WIRE_DATA_OFFSET], 4);
  return 0;
}

// The four AL bytes of group g into slaves 4g..4g+3 below nSlaves. A slave that
// leaves the operational state gets its outputs reinitialised first (outside
// the shared-memory mutex: the initialisation takes its own lock).
void ApplyGroupStates(TMasterDevice* pDev, int nDspIdx, int nBoundId, int g, std::uint32_t nBytes, int nSlaves) {
  TDspImage& img = pDev->aDspImage[nDspIdx];
  const int k0 = g * MASTER_SLAVES_PER_GROUP;
  const int nCount = std::min(MASTER_SLAVES_PER_GROUP, nSlaves - k0);
  std::uint8_t olds[MASTER_SLAVES_PER_GROUP] = {};
  for (int j = 0; j < nCount; ++j) {
    const std::uint32_t word = std::atomic_ref<std::uint32_t>(img.aSlaves[k0 + j].nStatus).load();
    olds[j] = static_cast<std::uint8_t>((word & SLVS_AL_MASK) >> SLVS_AL_SHIFT);
    const std::uint8_t now = static_cast<std::uint8_t>(nBytes >> (8 * j));
    if ((olds[j] & kAlStateMask) == kAlOp && (now & kAlStateMask) != kAlOp) InitSlaveOutPdo(pDev, nDspIdx, k0 + j);
  }
  CShmWriteLock lock;
  TShmDeviceBlock* pBlk = (lock.Held() && nDspIdx == g_curDspIdx) ? GetShmBlock(nBoundId) : nullptr;
  for (int j = 0; j < nCount; ++j) {
    TSlaveStatusEntry& slave = img.aSlaves[k0 + j];
    const std::uint8_t now = static_cast<std::uint8_t>(nBytes >> (8 * j));
    if (now != olds[j]) SlaveStatus_Update(slave, SLVS_AL_MASK, static_cast<std::uint32_t>(now) << SLVS_AL_SHIFT);
    if ((now & kAlStateMask) == (olds[j] & kAlStateMask)) continue;
    std::uint32_t bit = 0;
    if ((now & kAlStateMask) == kAlInit0) bit = SLVS_AL_FELL_TO_0;
    if ((now & kAlStateMask) == kAlOp) bit = SLVS_REACHED_OP;
    if (bit == 0) continue;
    SlaveStatus_Update(slave, bit, bit);
    if (pBlk != nullptr) SlaveStatus_Update(pBlk->DspImage.aSlaves[k0 + j], bit, bit);
  }
}

void LogHeartbeatFailure(CSocketManager& sock, int nCode, const std::string& prefix) {
  const int d = sock.GetDevId();
  if (!IsValidDevId(d)) return;
  const unsigned us = g_masterDevices[d].anHeartbeatUs[g_curDspIdx].load();
  if (nCode == ctmERR_SEND_FRAME) {
    sock.AppendLog(Format("[DevId : %d, %s] HEARTBEAT Message Send Failed : %u us\r\n", d, prefix.c_str(), us));
  } else if (nCode == ctmERR_RECV_FRAME) {
    sock.AppendLog(Format("[DevId : %d, %s] HEARTBEAT Message Receive Failed : %u us\r\n", d, prefix.c_str(), us));
  }
}

// The master server is down by our own side's stop: neither its listener nor
// the UDP socket is open (a lost peer closes neither).
bool MasterServerStopped() {
  const CSocketManager* pListener = Servers().MasterListener();
  const bool bListening = pListener != nullptr && pListener->IsOpen() && pListener->IsListening();
  return !bListening && !Servers().UdpSocket().IsOpen();
}

// Every try failed: the device nDevId (if any) is lost, the connection closed
// and the master server made to listen again. The connection is stopped first:
// that waits for a server stop in progress, and when such a stop is what made
// the tries fail, the device is unbound quietly and the server stays stopped.
void LoseConnection(int nIndex, CSocketManager& sock, int nDevId) {
  g_refusedId[nIndex] = -1;
  Servers().StopMasterSocket(nIndex);
  if (MasterServerStopped()) {
    if (IsValidDevId(nDevId) && FindHolder(nDevId, nIndex) < 0) UnbindRecord(nDevId);
    return;
  }
  if (IsValidDevId(nDevId)) {
    TMasterDevice& dev = g_masterDevices[nDevId];
    TDspImage& img = dev.aDspImage[g_curDspIdx];
    DspFlags_Clear(img, DSPF_ACTIVE);
    DspFlags_Set(img, DSPF_LOST);
    DspFlags_SetLink(img, 0);
    dev.DevId.store(-1);
    dev.nDisconnectCount.fetch_add(1);
    sock.AppendLog(Format("[DevId : %d] Master Device Disconnected\r\n", nDevId));
  }
  Servers().SetMasterSocketDevId(nIndex, -1);
  Servers().StartMasterServer();
}

// A valid answer naming nDevId on master socket nIndex.
void BindConnection(int nIndex, CSocketManager& sock, int nDevId, std::int64_t stamp, const std::string& prefix) {
  const int old = sock.GetDevId();
  if (old != nDevId && IsValidDevId(old)) {
    UnbindRecord(old);
    Servers().SetMasterSocketDevId(nIndex, -1);
  }
  const int holder = FindHolder(nDevId, nIndex);
  if (holder >= 0) {
    if (IsLiveConnection(Servers().MasterSocket(holder))) {
      if (g_refusedId[nIndex] != nDevId) {
        sock.AppendLog(Format("[DevId : %d, %s] HEARTBEAT Answer Refused : the id is bound to another master "
                              "connection\r\n", nDevId, prefix.c_str()));
      }
      g_refusedId[nIndex] = nDevId;
      return;
    }
    Servers().SetMasterSocketDevId(holder, -1);  // a stale binding of a connection that is gone
  }
  g_refusedId[nIndex] = -1;
  TMasterDevice& dev = g_masterDevices[nDevId];
  TDspImage& img = dev.aDspImage[g_curDspIdx];
  Servers().SetMasterSocketDevId(nIndex, nDevId);
  dev.DevId.store(nDevId);
  dev.anHeartbeatUs[g_curDspIdx].store(GetElapsedQpc(stamp, QPC_UNIT_US));
  DspFlags_Set(img, DSPF_ACTIVE);
  DspFlags_SetLink(img, DSPF_LINK_UP);
  PollSlaveStates(&dev, &sock, g_curDspIdx);
}

// The device id of a heartbeat answer, or -1 when the answer binds nothing
// (too short, other text, or an id outside 0..7).
int AnswerDevId(const std::uint8_t* pAns, int nLen) {
  if (nLen < static_cast<int>(MASTER_HEARTBEAT_ANSWER_LEN)) return -1;
  if (std::memcmp(pAns, MASTER_HEARTBEAT_TEXT, MASTER_HEARTBEAT_LEN) != 0) return -1;
  const int d = static_cast<std::int8_t>(pAns[MASTER_HEARTBEAT_LEN]);
  return IsValidDevId(d) ? d : -1;
}

bool g_badMasterIpLogged[MAX_MASTER_DEVICES] = {};
std::string g_lastMasterIp;

// MASTER_IP does not give device nDevId an address: said once per MASTER_IP text.
void LogUnaddressable(const std::string& masterIp, int nDevId) {
  if (masterIp != g_lastMasterIp) {
    g_lastMasterIp = masterIp;
    std::fill(std::begin(g_badMasterIpLogged), std::end(g_badMasterIpLogged), false);
  }
  if (g_badMasterIpLogged[nDevId]) return;
  g_badMasterIpLogged[nDevId] = true;
  const std::string line =
      Format("[%s] MASTER_IP gives no address for Master Device %d: not probed.\r\n", masterIp.c_str(), nDevId);
  Servers().UdpSocket().AppendLog(line);
  Dlog_Print("%s", line.c_str());
}

}  // namespace

int UnbindDevicesWithoutConnection() {
  int n = 0;
  for (int d = 0; d < MAX_MASTER_DEVICES; ++d) {
    if (!IsDeviceActive(d)) continue;
    bool held = false;
    for (int j = 0; j < kMasterSockets && !held; ++j) {
      held = Servers().GetMasterSocketDevId(j) == d && IsLiveConnection(Servers().MasterSocket(j));
    }
    if (held) continue;
    UnbindRecord(d);
    ++n;
  }
  return n;
}

int ProbeInactiveDevices() {
  UnbindDevicesWithoutConnection();
  const std::string masterIp = Servers().MasterIp();
  for (int d = 0; d < MAX_MASTER_DEVICES; ++d) {
    if (IsDeviceActive(d)) continue;
    std::string address;
    if (!IoDeviceAddress(masterIp, d, &address)) {
      LogUnaddressable(masterIp, d);
      continue;
    }
    SendIoDatagram(d, address);
  }
  return CountActiveDevices();
}

int CheckMasterHeartbeat(int nIndex) {
  CSocketManager* pSock = Servers().MasterSocket(nIndex);
  if (pSock == nullptr) return 0;
  if (!pSock->IsOpen() || IsListenerSocket(pSock)) {
    g_refusedId[nIndex] = -1;  // the next connection of this object starts afresh
    const int d = pSock->GetDevId();
    if (IsValidDevId(d)) {
      if (FindHolder(d, nIndex) < 0) UnbindRecord(d);
      Servers().SetMasterSocketDevId(nIndex, -1);
    }
    return 0;
  }
  std::int64_t stamp = 0;
  GetQpcCount(&stamp);
  pSock->FetchPeerAddr();
  const std::string prefix = pSock->PeerPrefix();
  const int nTries = std::max(pSock->GetRetryCount(), 1);
  const int nBoundId = pSock->GetDevId();  // only this thread binds; a server stop may clear it meanwhile
  int rc = 0;
  for (int n = 0; n < nTries;) {
    std::uint8_t ans[kFrameMaxPayload];
    int nAns = 0;
    rc = pSock->Transact(reinterpret_cast<const std::uint8_t*>(MASTER_HEARTBEAT_TEXT),
                         static_cast<int>(MASTER_HEARTBEAT_LEN), ans, sizeof ans, &nAns, HB_TIMEOUT_MS);
    if (rc == 0) {
      const int d = AnswerDevId(ans, nAns);
      if (d >= 0) BindConnection(nIndex, *pSock, d, stamp, prefix);
      return 0;
    }
    LogHeartbeatFailure(*pSock, rc, prefix);
    ++n;
  }
  LoseConnection(nIndex, *pSock, nBoundId);
  return rc;
}

void PollSlaveStates(TMasterDevice* pDev, CSocketManager* pSock, int nDspIdx) {
  if (pDev == nullptr || pSock == nullptr || nDspIdx < 0 || nDspIdx >= DSP_HALF_COUNT) return;
  TDspImage& img = pDev->aDspImage[nDspIdx];
  const int nSlaves = std::min<int>(pDev->StatusImage.U16At(MSTAT_SLAVE_COUNT_OFFSET), DSP_MAX_SLAVES);
  std::uint32_t masks[kAlChangeBlocks] = {};
  for (int b = 0; b * MASTER_SLAVES_PER_BLOCK < nSlaves; ++b) {
    if (PollExchange(pSock, nDspIdx, MASTER_CMD_SLAVE_CHANGE_MASK, static_cast<std::uint32_t>(b), &masks[b]) != 0) {
      masks[b] = 0;
    }
  }
  const bool bAll = (DspFlags_Load(img) & DSPF_REFRESH_AL) != 0;
  const int nBoundId = pSock->GetDevId();
  constexpr int kGroupsPerBlock = MASTER_SLAVES_PER_BLOCK / MASTER_SLAVES_PER_GROUP;
  for (int g = 0; g * MASTER_SLAVES_PER_GROUP < nSlaves; ++g) {
    const bool bChanged = (masks[g / kGroupsPerBlock] >> (g % kGroupsPerBlock)) & 1u;
    if (!bAll && !bChanged) continue;
    std::uint32_t bytes = 0;
    if (PollExchange(pSock, nDspIdx, MASTER_CMD_SLAVE_AL_STATES, static_cast<std::uint32_t>(g), &bytes) != 0) continue;
    ApplyGroupStates(pDev, nDspIdx, nBoundId, g, bytes, nSlaves);
  }
  DspFlags_Clear(img, DSPF_REFRESH_AL);
}

int QueryDspValue(TMasterDevice* pDev, std::uint32_t nSelector) {
  if (pDev == nullptr) return ctmERR_INVALID_MASTER_SOCKET;
  const int d = pDev->DevId.load();
  if (!IsDeviceActive(d)) return ctmERR_INVALID_MASTER_SOCKET;
  const int i = Servers().FindMasterSocketByDevId(d);
  CSocketManager* pSock = Servers().MasterSocket(i);
  if (pSock == nullptr) return ctmERR_INVALID_MASTER_SOCKET;
  std::uint32_t value = 0;
  const int rc = PollExchange(pSock, g_curDspIdx, MASTER_CMD_QUERY_VALUE, nSelector, &value);
  if (rc == 0) pDev->nControlMode.store(static_cast<std::int32_t>(value));
  return rc;
}
