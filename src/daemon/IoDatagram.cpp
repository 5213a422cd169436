#include "daemon/IoDatagram.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/Dlog.h"
#include "common/Utils.h"
#include "daemon/ClientShm.h"
#include "daemon/Peers.h"
#include "daemon/Servers.h"
#include "daemon/SocketManager.h"
#include "daemon/TaviBoxEcatDaemon.h"
#include "platform/debug_output.h"
#include "record/DiLatchList.h"

// ---------------------------------------------------------------------------
// Output segmentation

int IoOutputSegmentCount(std::size_t streamLen) {
  if (streamLen <= kIoBodyMax) return 1;
  return static_cast<int>((streamLen + kIoBodyMax - 1) / kIoBodyMax);
}

std::size_t IoOutputSegmentBodyOffset(int k) { return static_cast<std::size_t>(k) * kIoBodyMax; }

std::size_t IoOutputSegmentBodyLength(std::size_t streamLen, int k) {
  const int n = IoOutputSegmentCount(streamLen);
  if (k < 0 || k >= n) return 0;
  if (k < n - 1) return kIoBodyMax;
  return streamLen - IoOutputSegmentBodyOffset(k);
}

std::size_t IoBuildOutputSegment(int devId, const std::uint8_t* stream, std::size_t streamLen, int k,
                                 TIoDatagram& out) {
  const int n = IoOutputSegmentCount(streamLen);
  if (k < 0 || k >= n || n > kIoMaxSegments) return 0;
  const std::size_t len = IoOutputSegmentBodyLength(streamLen, k);
  out.devId = static_cast<std::uint8_t>(devId);
  out.segment = IoSegmentByte(n, k);
  if (len > 0) std::memcpy(out.body, stream + IoOutputSegmentBodyOffset(k), len);
  return kIoHeaderSize + len;
}

// ---------------------------------------------------------------------------
// Device addresses

bool IoDeviceAddressValue(const std::string& baseIp, int devId, std::uint32_t* pAddrNet) {
  in_addr a{};
  if (devId < 0 || devId >= MAX_MASTER_DEVICES || inet_pton(AF_INET, baseIp.c_str(), &a) != 1) return false;
  std::uint8_t oct[4];
  std::memcpy(oct, &a.s_addr, 4);
  if (oct[3] + devId > 255) return false;
  oct[3] = static_cast<std::uint8_t>(oct[3] + devId);
  if (pAddrNet) std::memcpy(pAddrNet, oct, 4);
  return true;
}

bool IoDeviceAddress(const std::string& baseIp, int devId, std::string* out) {
  std::uint32_t addr = 0;
  if (!IoDeviceAddressValue(baseIp, devId, &addr)) return false;
  if (out) {
    std::uint8_t oct[4];
    std::memcpy(oct, &addr, 4);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", oct[0], oct[1], oct[2], oct[3]);
    *out = text;
  }
  return true;
}

int IoOutputLength(const TDspImage& image) {
  const int n = image.OutUnitCount;
  if (n == 0) return 0;
  if (n > DSP_MAX_PDO_UNITS) return -1;
  // Output unit offsets are stored as image offsets (no bias, unlike inputs).
  const TPdoUnit& last = image.aOutUnits[n - 1];
  return static_cast<int>(last.Offset) + static_cast<int>(last.Size);
}

// ---------------------------------------------------------------------------
// Output datagrams

std::atomic<std::uint32_t> g_maxIoProcUs{0};

namespace {

CDaemonServers& Servers() { return theApp.m_servers; }

// The segment each device sends next (touched only by the sends for that device).
std::atomic<int> g_segRotation[MAX_MASTER_DEVICES];
// A refused address text is said once per device until a send works again.
std::atomic<bool> g_badAddressLogged[MAX_MASTER_DEVICES];

// OUT_PORT, resolved once per text (a service name is read from the local
// service database, never from the network).
struct PortCache {
  std::mutex lock;
  std::string text;
  std::uint16_t portNet = 0;
  bool ok = false;
};
PortCache g_outPort;

bool OutPortNet(std::uint16_t* pPortNet) {
  const std::string text = Servers().OutPort();
  std::lock_guard<std::mutex> guard(g_outPort.lock);
  if (text != g_outPort.text || !g_outPort.ok) {
    std::uint16_t host = 0;
    g_outPort.text = text;
    g_outPort.ok = CSocketComm::ResolvePort(text.c_str(), &host) && host != 0;
    g_outPort.portNet = htons(host);
  }
  *pPortNet = g_outPort.portNet;
  return g_outPort.ok;
}

void LogLine(CSocketManager& sock, const std::string& line) {
  sock.AppendLog(line);
  TAVI_TRACE(line);
}

void LogBadAddressOnce(int devId, const std::string& text) {
  if (g_badAddressLogged[devId].exchange(true)) return;
  char line[160];
  std::snprintf(line, sizeof line, "Invalid Master Device Address [DevId : %d, %.40s] : datagram not sent\r\n", devId,
                text.c_str());
  Servers().UdpSocket().AppendLog(line);
  Dlog_Print("%s", line);
}

// The device's output stream (request block, then L bytes of the output
// image), taken under the shared-memory mutex so that neither the request
// block nor the unit table is seen half-written. Returns L (the stream is
// filled only when L fits the image), or -1 for a unit table beyond its 16
// entries.
int SnapshotOutputStream(TMasterDevice& dev, std::uint8_t* pStream) {
  CShmWriteLock lock;
  const int nLen = IoOutputLength(dev.aDspImage[g_curDspIdx]);
  if (nLen < 0 || nLen > static_cast<int>(kIoImageSize)) return nLen;
  std::memcpy(pStream, &dev.IoRequest, kIoRequestBlockSize);
  std::memcpy(pStream + kIoRequestBlockSize, dev.aOutImage[g_curDspIdx], static_cast<std::size_t>(nLen));
  return nLen;
}

}  // namespace

int SendIoDatagram(int devId, const std::string& addressText) {
  if (!IsValidDevId(devId)) return IOERR_BAD_DEVICE;
  CSocketManager& udp = Servers().UdpSocket();
  if (!udp.IsOpen()) return IOERR_SOCKET_CLOSED;
  TMasterDevice& dev = g_masterDevices[devId];
  std::uint8_t stream[kIoRequestBlockSize + kIoImageSize];
  const int nLen = SnapshotOutputStream(dev, stream);
  if (nLen < 0) return IOERR_BAD_LENGTH;
  dev.anOutLength[g_curDspIdx].store(static_cast<std::uint32_t>(nLen));
  if (nLen > static_cast<int>(kIoImageSize)) return IOERR_BAD_LENGTH;
  SockAddrIn dst;
  in_addr a{};
  if (inet_pton(AF_INET, addressText.c_str(), &a) != 1) {
    LogBadAddressOnce(devId, addressText);
    return IOERR_BAD_ADDRESS;
  }
  if (!OutPortNet(&dst.port)) return IOERR_SEND_FAILED;
  dst.family = SOCK_FAMILY_INET;
  dst.addr = a.s_addr;
  const std::size_t nStream = kIoRequestBlockSize + static_cast<std::size_t>(nLen);
  const int nSeg = IoOutputSegmentCount(nStream);
  const int k = g_segRotation[devId].load(std::memory_order_relaxed) % nSeg;
  g_segRotation[devId].store(k + 1 >= nSeg ? 0 : k + 1, std::memory_order_relaxed);
  alignas(8) std::uint8_t buf[SockAddrIn::Size() + kIoDatagramMax];
  std::memcpy(buf, &dst, SockAddrIn::Size());
  TIoDatagram& dg = *reinterpret_cast<TIoDatagram*>(buf + SockAddrIn::Size());
  const std::size_t nDg = IoBuildOutputSegment(devId, stream, nStream, k, dg);
  const int sent = udp.SendData(buf, static_cast<int>(SockAddrIn::Size() + nDg), -1);
  if (sent != static_cast<int>(nDg)) return IOERR_SEND_FAILED;
  g_badAddressLogged[devId].store(false, std::memory_order_relaxed);
  return IOERR_NONE;
}

// ---------------------------------------------------------------------------
// Input datagrams (UDP watch thread only)

namespace {

constexpr std::uint32_t kRejectLogIntervalMs = 1000;
// Lines about datagrams with a bad id or segment byte: at most this many of
// each kind a second, so that a flood from any host cannot swamp the log.
constexpr int kBadDatagramLinesPerSecond = 10;
constexpr std::uint32_t kBadDatagramLogWindowMs = 1000;

struct LogBudget {
  bool bStarted = false;
  std::uint32_t nWindowStartMs = 0;
  int nUsed = 0;
};
LogBudget g_badIdLog;
LogBudget g_badSegmentLog;

// True while the kind's lines of the current second are not used up.
bool TakeLogLine(LogBudget& budget) {
  const std::uint32_t now = GetTickMs();
  if (!budget.bStarted || IsTimeOutAt(budget.nWindowStartMs, kBadDatagramLogWindowMs, now)) {
    budget = LogBudget{true, now, 0};
  }
  return budget.nUsed++ < kBadDatagramLinesPerSecond;
}

std::int64_t g_rateWindowStart[MAX_MASTER_DEVICES];
std::uint32_t g_rateCount[MAX_MASTER_DEVICES];
std::uint32_t g_lastRejectLogMs[MAX_MASTER_DEVICES];
bool g_rejectLogged[MAX_MASTER_DEVICES];
std::atomic<std::uint32_t> g_rejectedSenders{0};

// The sender may speak for device devId: it is the device's own address, or
// the peer of the master connection bound to the id.
bool IsDeviceSender(int devId, const SockAddrIn& sender) {
  if (sender.addr == 0) return false;
  std::uint32_t own = 0;
  if (IoDeviceAddressValue(Servers().MasterIp(), devId, &own) && own == sender.addr) return true;
  const CSocketManager* pSock = Servers().MasterSocket(Servers().FindMasterSocketByDevId(devId));
  return pSock != nullptr && pSock->GetPeerAddr().addr == sender.addr && pSock->IsOpen();
}

void LogRejectedSender(CSocketManager& sock, int devId, const SockAddrIn& sender) {
  g_rejectedSenders.fetch_add(1, std::memory_order_relaxed);
  const std::uint32_t now = GetTickMs();
  if (g_rejectLogged[devId] && !IsTimeOutAt(g_lastRejectLogMs[devId], kRejectLogIntervalMs, now)) return;
  g_rejectLogged[devId] = true;
  g_lastRejectLogMs[devId] = now;
  char line[160];
  std::snprintf(line, sizeof line, "Udp Datagram Dropped : Master Device %d does not send from %d.%d.%d.%d:%d \r\n",
                devId, sender.Octet(0), sender.Octet(1), sender.Octet(2), sender.Octet(3), sender.PortHost());
  LogLine(sock, line);
}

// The bytes of the input image one segment carried: [nFrom, nTo).
struct TCarriedRange {
  std::uint32_t nFrom = 0;
  std::uint32_t nTo = 0;
};

// Step 4: the body into the record. False for a segment 0 too short to carry
// the blocks. pReq receives the request block of a segment 0 (else untouched),
// pCarried the input-image bytes the segment carried.
bool StoreInputSegment(TMasterDevice& dev, const std::uint8_t* pData, std::size_t nLen, TIoRequestBlock* pReq,
                       bool* pHasReq, TCarriedRange* pCarried) {
  const int nTot = IoTotSegNum(pData[1]);
  const int nIdx = IoCurSegIdx(pData[1]);
  const std::uint8_t* body = pData + kIoHeaderSize;
  std::uint8_t* image = dev.aInImage[g_curDspIdx];
  if (nTot == 1 || nIdx == 0) {
    if (nLen < kInSeg0MinLength) return false;
    std::memcpy(dev.StatusImage.aData, body + kInStatusA, kInStatusASize);
    std::memcpy(dev.StatusImage.aData + kInStatusASize, body + kInStatusB, kInStatusBSize);
    std::memcpy(dev.StatsImage.aData, body + kInStats, kInStatsSize);
    std::memcpy(pReq, body + kInRequest, kIoRequestBlockSize);
    *pHasReq = true;
    const std::size_t nImage = std::min(nLen - kInSeg0MinLength, kIoImageSize);
    std::memcpy(image, body + kInImage, nImage);
    *pCarried = {0, static_cast<std::uint32_t>(nImage)};
    return true;
  }
  const std::size_t nRoom = kIoImageSize - kInSeg1ImageOffset;
  const std::size_t nImage = std::min(nLen - kIoHeaderSize, nRoom);
  std::memcpy(image + kInSeg1ImageOffset, body, nImage);
  *pCarried = {static_cast<std::uint32_t>(kInSeg1ImageOffset), static_cast<std::uint32_t>(kInSeg1ImageOffset + nImage)};
  return true;
}

// Step 5: the record's request block, then the device's block of the client
// shared memory, under its mutex (held by the caller).
void PublishInput(int devId, TMasterDevice& dev, const TIoRequestBlock* pReq, const CShmWriteLock& lock) {
  if (pReq != nullptr) {
    const std::uint8_t ack = dev.IoRequest.nAck;
    dev.IoRequest = *pReq;
    dev.IoRequest.nAck = ack;
  }
  TShmDeviceBlock* pBlk = lock.Held() ? GetShmBlock(devId) : nullptr;
  if (pBlk == nullptr) return;
  pBlk->StatusImage = dev.StatusImage;
  pBlk->StatsImage = dev.StatsImage;
  std::memcpy(pBlk->aInImage, dev.aInImage[g_curDspIdx], kIoImageSize);
  pBlk->IoRequest.nRequest = dev.IoRequest.nRequest;
  pBlk->IoRequest.nBitAddr = dev.IoRequest.nBitAddr;
  pBlk->IoRequest.nValue = dev.IoRequest.nValue;
  dev.IoRequest.nAck = pBlk->IoRequest.nAck;
}

// Steps 7 and 8: processing time and the datagram rate.
void CountInput(int devId, TMasterDevice& dev, std::int64_t t0) {
  const std::uint32_t us = GetElapsedQpc(t0, QPC_UNIT_US);
  theApp.m_nIoProcUs.store(static_cast<std::int32_t>(us));
  if (us > g_maxIoProcUs.load(std::memory_order_relaxed)) {
    g_maxIoProcUs.store(us);
    char line[64];
    std::snprintf(line, sizeof line, "[IO Message Processing Time : %u us]\r\n", us);
    TAVI_TRACE(line);
  }
  if (t0 - g_rateWindowStart[devId] < kIoRateWindowTicks) {
    ++g_rateCount[devId];
    return;
  }
  g_rateWindowStart[devId] = t0;
  dev.anDatagramRate[g_curDspIdx].store(g_rateCount[devId]);
  g_rateCount[devId] = 0;
}

// Steps 2 and 3 and the sender check: the id of a datagram to store, or -1.
int CheckInputDatagram(CSocketManager& sock, const std::uint8_t* pData, std::size_t nLen, const SockAddrIn& sender) {
  char line[128];
  const int devId = pData[0];
  if (!IsValidDevId(devId)) {
    if (!TakeLogLine(g_badIdLog)) return -1;
    std::snprintf(line, sizeof line, "Invalid Master Device Id Received : %d \r\n", devId);
    LogLine(sock, line);
    return -1;
  }
  if (nLen < kIoHeaderSize) return -1;
  const int nTot = IoTotSegNum(pData[1]);
  const int nIdx = IoCurSegIdx(pData[1]);
  if (nTot > MASTER_MAX_INPUT_SEGMENTS || nIdx > 1) {
    if (!TakeLogLine(g_badSegmentLog)) return -1;
    std::snprintf(line, sizeof line, "Invalid Udp Datagram Reveived : nTotSegNum = %d, nCurSegIdx = %d \r\n", nTot,
                  nIdx);
    LogLine(sock, line);
    return -1;
  }
  if (!IsDeviceSender(devId, sender)) {
    LogRejectedSender(sock, devId, sender);
    return -1;
  }
  return devId;
}

}  // namespace

std::uint32_t IoRejectedSenderCount() { return g_rejectedSenders.load(); }

void OnIoDatagram(CSocketManager* pSock, const std::uint8_t* pData, int nLen, const SockAddrIn& sender) {
  if (theApp.GetRunMode() == RUN_MODE_SIMULATION) return;
  if (pSock != &Servers().UdpSocket() || pData == nullptr || nLen < 1) return;
  std::int64_t t0 = 0;
  GetQpcCount(&t0);
  const std::size_t n = static_cast<std::size_t>(nLen);
  const int devId = CheckInputDatagram(*pSock, pData, n, sender);
  if (devId < 0) return;
  TMasterDevice& dev = g_masterDevices[devId];
  TIoRequestBlock req{};
  bool bHasReq = false;
  TCarriedRange carried;
  {
    // The mirroring writes a motion state into the same input image under the
    // shared-memory mutex: the segment is stored and published under it too.
    CShmWriteLock lock;
    if (!StoreInputSegment(dev, pData, n, &req, &bHasReq, &carried)) return;
    PublishInput(devId, dev, bHasReq ? &req : nullptr, lock);
  }
  // Only the entries whose bytes this datagram carried take a sample.
  LatchList_UpdateRange(&dev.aLatchList[g_curDspIdx], dev.aInImage[g_curDspIdx], carried.nFrom, carried.nTo);
  CountInput(devId, dev, t0);
}
