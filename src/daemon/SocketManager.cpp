// CSocketManager: control frames over a CSocketComm, the request/answer
// exchange with a master device, and the log lines of a connection.
#include "daemon/SocketManager.h"

#include <cstdio>
#include <cstring>

#include "common/Utils.h"
#include "daemon/LogList.h"
#include "platform/clock.h"
#include "platform/debug_output.h"

// Sends and reads control frames on the socket of the base class, and passes received chunks and
// socket events to registered callbacks. Transact holds this process-wide lock while SendFrame
// writes the request and ReceiveFrame feeds the reply to the frame parser until an AnswerSink
// settles the outcome. Direct reads are refused while the watch thread reads the socket, because
// both would take bytes from the same stream. The lock is recursive, so a thread already holding
// it can enter Transact again.
std::recursive_mutex g_transactLock;

namespace {

// FlushInput discards at most this much per call, so a peer that floods the
// connection cannot hold the asking thread.
constexpr int kMaxFlushBytes = 1 << 20;

inline constexpr char kChecksumErrorLine[] = "Checksum Error : Invalid Control Message";

}  // namespace

// Collects the first valid answer frame of a master exchange.
class CSocketManager::AnswerSink final : public IFrameSink {
 public:
  enum class Outcome { Waiting, Received, BadChecksum, TooLong };

  AnswerSink(CSocketManager& owner, std::uint8_t* pOut, int nCapacity)
      : m_owner(owner), m_pOut(pOut), m_nCapacity(nCapacity) {}

  // Both paths return false because the outcome is then settled; OnFrameDrop returns true where
  // the search for an answer may go on.
  bool OnFrame(const std::uint8_t* pPayload, int nLen) override {
    // An answer larger than the caller's buffer is refused whole, never cut short; one of exactly
    // nCapacity bytes fits.
    if (nLen > m_nCapacity) {
      char line[96];
      std::snprintf(line, sizeof line, "Answer of %d bytes refused: the buffer holds %d", nLen, m_nCapacity);
      m_owner.AppendLog(line);
      m_outcome = Outcome::TooLong;
      return false;
    }
    // An empty payload skips the copy but still counts as Received, with length 0.
    if (nLen > 0) std::memcpy(m_pOut, pPayload, static_cast<std::size_t>(nLen));
    m_nLen = nLen;
    m_outcome = Outcome::Received;
    return false;
  }

  bool OnFrameDrop(FrameDrop why, std::uint32_t value) override {
    // A bad checksum ends the exchange at once, so ReceiveFrame fails without waiting out its
    // time.
    if (why == FrameDrop::BadChecksum) {
      m_owner.AppendLog(kChecksumErrorLine);
      m_outcome = Outcome::BadChecksum;
      return false;
    }
    // Noise is passed over silently and does not use up the single log line.
    if (why != FrameDrop::Noise && !m_bDropLogged) {
      // One line per exchange: a device that streams stray bytes cannot flood the log.
      m_bDropLogged = true;
      char line[96];
      std::snprintf(line, sizeof line, "Answer frame dropped (%s, length %u)", FrameDropName(why), value);
      m_owner.AppendLog(line);
    }
    return true;
  }

  Outcome GetOutcome() const { return m_outcome; }
  int Length() const { return m_nLen; }

 private:
  CSocketManager& m_owner;
  std::uint8_t* m_pOut;
  int m_nCapacity;
  int m_nLen = 0;
  bool m_bDropLogged = false;
  Outcome m_outcome = Outcome::Waiting;
};

CSocketManager::CSocketManager() : m_pRxBuf(new std::uint8_t[kFrameMaxBytes]) {}

// The watch thread may be inside this class's overrides, so it is stopped before the members they
// use are destroyed.
CSocketManager::~CSocketManager() { StopForDestruction(); }

// ---------------------------------------------------------------------------
// The rx buffer

bool CSocketManager::AppendRx(const std::uint8_t* pData, int n) {
  // Comparing with the remaining space avoids overflow in m_nRxCount + n. With 10 bytes free, 11
  // are refused and nothing is stored.
  if (n < 0 || n > kFrameMaxBytes - m_nRxCount || (n > 0 && pData == nullptr)) return false;
  if (n > 0) std::memcpy(m_pRxBuf.get() + m_nRxCount, pData, static_cast<std::size_t>(n));
  m_nRxCount += n;
  return true;
}

int CSocketManager::RxAvailable() const {
  return m_nRxRead > m_nRxCount ? ctmERR_RX_INDEX : m_nRxCount - m_nRxRead;
}

void CSocketManager::ResetRx() {
  m_nRxCount = 0;
  m_nRxRead = 0;
}

// Gives what is there, up to n: with count 10, read index 7 and n 5, it copies 3 bytes and the
// next call returns 0. An index error from RxAvailable is negative and also reads as 0.
int CSocketManager::ReadRx(std::uint8_t* pOut, int n) {
  const int avail = RxAvailable();
  if (avail <= 0 || n <= 0 || pOut == nullptr) return 0;
  const int take = n < avail ? n : avail;
  std::memcpy(pOut, m_pRxBuf.get() + m_nRxRead, static_cast<std::size_t>(take));
  m_nRxRead += take;
  return take;
}

// ---------------------------------------------------------------------------
// Frame helpers

std::uint8_t CSocketManager::Checksum8(const std::uint8_t* pData, int n) {
  return n > 0 ? FrameChecksum8(pData, static_cast<std::size_t>(n)) : 0;
}

int CSocketManager::CheckFrameChecksum(const std::uint8_t* pBuf, int from, int to, std::uint8_t expected) {
  // The range excludes to, so from == to is an empty range, whose checksum is 0.
  if (from < 0 || to < from) return ctmERR_CHECKSUM;
  return Checksum8(pBuf + from, to - from) == expected ? 0 : ctmERR_CHECKSUM;
}

int CSocketManager::BuildFrame(const std::uint8_t* pPayload, int nLen, std::uint8_t* pOut) {
  // Checked before the cast, which would turn a negative length into a huge size.
  if (nLen < 0) return -1;
  return EncodeFrame(pPayload, static_cast<std::size_t>(nLen), pOut, kFrameMaxBytes);
}

// ---------------------------------------------------------------------------
// Sending and receiving

bool CSocketManager::SendFrame(const std::uint8_t* pPayload, int nLen) {
  if (!IsOpen()) return false;
  if (nLen < 0 || nLen > kFrameMaxPayload) {
    char line[80];
    std::snprintf(line, sizeof line, "Control frame of %d bytes refused: at most %d fit", nLen, kFrameMaxPayload);
    AppendLog(line);
    return false;
  }
  // Discards leftover input, such as a late answer to an earlier request, which ReceiveFrame could
  // otherwise take for the answer to this one.
  FlushInput();
  ResetRx();
  std::uint8_t frame[kFrameMaxBytes];
  const int n = BuildFrame(pPayload, nLen, frame);
  return n > 0 && WriteNow(frame, n) == n;
}

// With a wait of 0, a socket that is not writable right now gives 0, which SendFrame reports as
// failure.
int CSocketManager::WriteNow(const std::uint8_t* pData, int n) { return SendData(pData, n, 0); }

void CSocketManager::FlushInput() {
  if (IsReadInThread()) return;
  std::uint8_t sink[kRxDataBytes];
  for (int flushed = 0; flushed < kMaxFlushBytes;) {
    bool timedOut = false;
    const int r = ReceiveData(sink, sizeof sink, 0, &timedOut);
    if (r <= 0) return;
    flushed += r;
  }
}

int CSocketManager::ReadBytes(std::uint8_t* pOut, int n, int ms) {
  if (IsReadInThread()) return ctmERR_READ_IN_THREAD;
  if (pOut == nullptr || n <= 0) return 0;
  const CUseGuard inUse(*this);
  const std::uint32_t start = GetTickMs();
  int got = 0;
  while (got < n) {
    // Unsigned subtraction stays right when the tick counter wraps: start 0xFFFFFFF0 and now 0x10
    // give 32.
    const std::uint32_t elapsed = GetTickMs() - start;
    if (ms >= 0 && elapsed >= static_cast<std::uint32_t>(ms)) break;
    // A long wait is cut into slices of at most kMaxByteWaitMs; a slice that times out only leads
    // back to the deadline test. A negative ms sets no deadline.
    int wait = ms < 0 ? kMaxByteWaitMs : ms - static_cast<int>(elapsed);
    if (wait > kMaxByteWaitMs) wait = kMaxByteWaitMs;
    bool timedOut = false;
    const int r = ReceiveData(pOut + got, n - got, wait, &timedOut);
    if (r > 0) {
      got += r;
      continue;
    }
    // A socket closed by a stop is not reported as lost. Bytes already read are still returned, so
    // callers must compare the result with n.
    if (!timedOut && IsOpen()) {
      const SockAddrIn peer = GetPeerAddr();
      OnSocketEvent(SOCK_EVT_CONNECTION_LOST, &peer);
      break;
    }
    if (!timedOut) break;
  }
  return got;
}

bool CSocketManager::ReceiveFrame(std::uint8_t* pOut, int nCapacity, int* pLen, int ms) {
  if (pLen != nullptr) *pLen = 0;
  if (IsReadInThread() || pOut == nullptr || nCapacity < 0) return false;
  const CUseGuard inUse(*this);
  ResetRx();
  m_frame.Reset();
  AnswerSink sink(*this, pOut, nCapacity);
  const std::uint32_t start = GetTickMs();
  std::uint8_t chunk[kFrameMaxBytes];
  // A negative ms fails at once here, whereas ReadBytes takes it as no limit.
  while (ms >= 0 && !IsTimeOut(start, static_cast<std::uint32_t>(ms))) {
    const int wait = ms - static_cast<int>(GetTickMs() - start);
    bool timedOut = false;
    // Time can pass between the loop test and the subtraction: ms 100 with 101 elapsed gives -1,
    // which ReceiveData would take as a wait without limit, hence the clamp to 0.
    const int r = ReceiveData(chunk, sizeof chunk, wait > 0 ? wait : 0, &timedOut);
    if (r <= 0) {
      if (timedOut) continue;
      if (IsOpen()) {
        const SockAddrIn peer = GetPeerAddr();
        OnSocketEvent(SOCK_EVT_CONNECTION_LOST, &peer);
      }
      return false;
    }
    // The parser keeps its state between chunks, so a frame may arrive in pieces.
    m_frame.Feed(chunk, static_cast<std::size_t>(r), sink);
    if (sink.GetOutcome() == AnswerSink::Outcome::Waiting) continue;
    m_frame.Reset();
    if (sink.GetOutcome() != AnswerSink::Outcome::Received) return false;
    if (pLen != nullptr) *pLen = sink.Length();
    return true;
  }
  return false;
}

int CSocketManager::Transact(const std::uint8_t* pRequest, int nLen, std::uint8_t* pAnswer, int nAnswerCap,
                             int* pAnswerLen, int ms) {
  if (pAnswerLen != nullptr) *pAnswerLen = 0;
  if (IsReadInThread()) return ctmERR_READ_IN_THREAD;
  std::lock_guard<std::recursive_mutex> lock(g_transactLock);
  // Held across both steps, since the guard inside ReceiveFrame alone would leave a gap after the
  // send in which the object could be reused.
  const CUseGuard inUse(*this);  // the answer is read on the connection the request went to
  if (!SendFrame(pRequest, nLen)) return ctmERR_SEND_FRAME;
  // Time-out, lost connection, bad checksum and oversized answer all give this one code.
  if (!ReceiveFrame(pAnswer, nAnswerCap, pAnswerLen, ms)) return ctmERR_RECV_FRAME;
  return 0;
}

// ---------------------------------------------------------------------------
// Callbacks

void CSocketManager::OnReceive(const std::uint8_t* pBuf, int nLen) {
  if (!m_dataCallback || pBuf == nullptr || nLen <= 0) return;
  if (!IsAddressPrefix()) {
    m_dataCallback(this, pBuf, nLen, SockAddrIn{});
    return;
  }
  // In prefix mode 20 bytes mean 16 of sender address and 4 of payload; exactly 16 still reach the
  // callback, with length 0.
  if (nLen < kAddrPrefixBytes) return;
  SockAddrIn sender;
  std::memcpy(&sender, pBuf, kAddrPrefixBytes);
  m_dataCallback(this, pBuf + kAddrPrefixBytes, nLen - kAddrPrefixBytes, sender);
}

void CSocketManager::OnSocketEvent(int nEvent, const SockAddrIn*) {
  if (m_eventHandler) m_eventHandler(nEvent, this);
}

// ---------------------------------------------------------------------------
// Logging

void CSocketManager::AppendLog(const std::string& text) {
  const plat::LocalTime t = plat::GetLocalTime();
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "[%d-%02d-%02d %02d:%02d:%02d:%03d] ", t.year, t.month, t.day, t.hour,
                t.minute, t.second, t.millisecond);
  std::string line = prefix + text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // Loaded once, so the test and the call use the same pointer even if another thread changes it
  // between them.
  ILogList* pList = m_pLogList.load();
  if (pList != nullptr) {
    pList->AppendLine(line);
  } else {
    line += '\n';
    plat::DebugOutput(line);
  }
}

void CSocketManager::LogReceived(const std::uint8_t* pData, int nLen, const SockAddrIn& sender) {
  std::string text;
  if (!sender.IsNull()) {
    char head[48];
    std::snprintf(head, sizeof head, "%u.%u.%u.%u (%d)>\r\n", sender.Octet(0), sender.Octet(1), sender.Octet(2),
                  sender.Octet(3), sender.PortHost());
    text = head;
  }
  for (int i = 0; pData != nullptr && i < nLen; ++i) {
    const char c = static_cast<char>(pData[i]);
    // Bytes from 0x80 up become dots whether char is signed or not: 0x41 0x00 0xFF is logged as
    // "A..".
    text += (c >= 0x20 && c < 0x7F) || c == '\r' || c == '\n' || c == '\t' ? c : '.';
  }
  AppendLog(text);
}

// ---------------------------------------------------------------------------
// Per-connection fields

SockAddrIn CSocketManager::GetPeerAddr() const {
  std::lock_guard<std::mutex> lock(m_peerLock);
  return m_peerAddr;
}

void CSocketManager::SetPeerAddr(const SockAddrIn& addr) {
  std::lock_guard<std::mutex> lock(m_peerLock);
  m_peerAddr = addr;
}

SockAddrIn CSocketManager::FetchPeerAddr() {
  SockAddrIn addr;
  GetPeerName(addr);
  SetPeerAddr(addr);
  return addr;
}

std::string CSocketManager::PeerPrefix() const {
  const SockAddrIn a = GetPeerAddr();
  char text[32];
  std::snprintf(text, sizeof text, "[%d.%d.%d.%d:%d] ", a.Octet(0), a.Octet(1), a.Octet(2), a.Octet(3),
                a.PortHost());
  return text;
}
