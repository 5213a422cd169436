// CSocketManager: a CSocketComm that speaks control frames (ControlFrame.h)
// and carries the per-connection settings and the log list of the servers.
//
// Library connections are the answering side: their watch thread hands every
// chunk to the data callback (the servers' OnLibraryFrame), which reassembles
// frames with this object's FrameAssembler(). Master connections are the
// asking side: the watch thread only accepts (read-in-thread flag clear) and
// the thread that needs an answer calls Transact, which sends a frame and reads
// the answer on the same connection under g_transactLock.
//
// g_transactLock serialises every exchange with a master device, one-way sends
// included, across all master connections. The servers' control lock may be
// taken while it is held (a lost connection found by ReadBytes stops the
// socket), never the other way round. Nothing holding it waits for the user
// interface: AppendLog hands the line to an ILogList that never blocks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "daemon/ControlFrame.h"
#include "daemon/SocketComm.h"

class ILogList;

// Serialises every request/answer exchange with a master device.
extern std::recursive_mutex g_transactLock;

class CSocketManager : public CSocketComm {
 public:
  // Every chunk from OnReceive: (this socket, data, length, sender). In
  // address-prefix mode the data start after the 16-byte address, which is
  // given as sender; otherwise the sender is all zero.
  using DataCallback = std::function<void(CSocketManager*, const std::uint8_t*, int, const SockAddrIn&)>;
  // Socket events (SOCK_EVT_*) of this object; the servers' ProcessSocketEvent.
  using EventHandler = std::function<int(int, CSocketManager*)>;

  static constexpr int kDefaultRxTimeoutMs = 3000;
  // The longest wait for one byte inside ReadBytes, as the answer reader had it.
  static constexpr int kMaxByteWaitMs = 3000;

  CSocketManager();
  ~CSocketManager() override;

  // ---- the rx buffer (kFrameMaxBytes) ----
  // Appends n bytes; false, nothing stored, when they would not fit.
  bool AppendRx(const std::uint8_t* pData, int n);
  // Count minus read index, or ctmERR_RX_INDEX when the index is ahead.
  int RxAvailable() const;
  void ResetRx();
  // Copies at most n bytes from the read index on and advances it.
  int ReadRx(std::uint8_t* pOut, int n);

  // ---- frame helpers ----
  static std::uint8_t Checksum8(const std::uint8_t* pData, int n);
  // 0 when Checksum8 of bytes [from, to) equals expected, else ctmERR_CHECKSUM.
  static int CheckFrameChecksum(const std::uint8_t* pBuf, int from, int to, std::uint8_t expected);
  // The frame of payload into out (kFrameMaxBytes); its length, or -1 when the
  // payload exceeds kFrameMaxPayload.
  static int BuildFrame(const std::uint8_t* pPayload, int nLen, std::uint8_t* pOut);

  // ---- sending and receiving ----
  // Flushes waiting input (sockets not read in their thread), builds the frame
  // and sends every byte. False when closed, when nLen is outside 0..1465, or
  // when not every byte went out.
  bool SendFrame(const std::uint8_t* pPayload, int nLen);
  // SendData without waiting for writability to start.
  int WriteNow(const std::uint8_t* pData, int n);
  // Discards bytes waiting on a socket not read by its watch thread.
  void FlushInput();
  // Reads up to n bytes within ms; the count read, or ctmERR_READ_IN_THREAD on
  // a socket read by its watch thread. A failed read on a socket that is still
  // open reports SOCK_EVT_CONNECTION_LOST.
  int ReadBytes(std::uint8_t* pOut, int n, int ms);
  // Waits up to ms for one valid frame and copies its payload into out (room
  // for nCapacity bytes); *pLen gets its length. False on time-out, on a bad
  // checksum ("Checksum Error : Invalid Control Message" to the log), on a
  // frame larger than nCapacity, on a stop meanwhile, or on a socket read by
  // its watch thread.
  bool ReceiveFrame(std::uint8_t* pOut, int nCapacity, int* pLen, int ms);
  // Under g_transactLock: SendFrame, then ReceiveFrame into answer. Returns 0,
  // ctmERR_SEND_FRAME, ctmERR_RECV_FRAME, or ctmERR_READ_IN_THREAD at once on
  // a socket read by its watch thread. The object stays in use (CUseGuard)
  // until it returns: a stop in between fails the exchange, and the object is
  // not opened again for another connection before the exchange has ended.
  int Transact(const std::uint8_t* pRequest, int nLen, std::uint8_t* pAnswer, int nAnswerCap, int* pAnswerLen,
               int ms);

  // ---- callbacks (set before the watch thread starts) ----
  void OnReceive(const std::uint8_t* pBuf, int nLen) override;
  void OnSocketEvent(int nEvent, const SockAddrIn* pAddr) override;
  void SetDataCallback(DataCallback cb) { m_dataCallback = std::move(cb); }
  void SetEventHandler(EventHandler handler) { m_eventHandler = std::move(handler); }

  // ---- logging ----
  // Where AppendLog writes; null sends the lines to the debug output.
  void SetLogListBox(ILogList* pList) { m_pLogList.store(pList); }
  ILogList* GetLogListBox() const { return m_pLogList.load(); }
  // Prefixes the local time "[%d-%02d-%02d %02d:%02d:%02d:%03d] " and hands the
  // line (trailing line ends removed) to the log list without waiting.
  void AppendLog(const std::string& text);
  // Logs received bytes as text, after "%u.%u.%u.%u (%d)>\r\n" when the sender
  // is not null.
  void LogReceived(const std::uint8_t* pData, int nLen, const SockAddrIn& sender);

  // ---- per-connection fields ----
  // The connected peer as last fetched; FetchPeerAddr refreshes it.
  SockAddrIn GetPeerAddr() const;
  void SetPeerAddr(const SockAddrIn& addr);
  SockAddrIn FetchPeerAddr();
  // "[%d.%d.%d.%d:%d] " of the stored peer address (port in host order).
  std::string PeerPrefix() const;

  void SetUdpMarker(int marker) { m_nUdp.store(marker); }
  int GetUdpMarker() const { return m_nUdp.load(); }
  void SetRxTimeout(int ms) { m_nRxTimeout.store(ms); }
  int GetRxTimeout() const { return m_nRxTimeout.load(); }
  void SetRetryCount(int n) { m_nRetry.store(n); }
  int GetRetryCount() const { return m_nRetry.load(); }
  // The device id the heartbeat bound to this master connection, -1 when none.
  void SetDevId(int id) { m_nDevId.store(id); }
  int GetDevId() const { return m_nDevId.load(); }

  // The library-side reassembler: touched by this socket's watch thread only.
  CFrameAssembler& FrameAssembler() { return m_frame; }

 private:
  class AnswerSink;

  mutable std::mutex m_peerLock;  // guards m_peerAddr
  SockAddrIn m_peerAddr;
  std::atomic<int> m_nUdp{0};
  std::unique_ptr<std::uint8_t[]> m_pRxBuf;  // kFrameMaxBytes
  int m_nRxCount = 0;
  int m_nRxRead = 0;
  std::atomic<int> m_nRxTimeout{kDefaultRxTimeoutMs};
  std::atomic<int> m_nRetry{0};
  std::atomic<int> m_nDevId{-1};
  std::atomic<ILogList*> m_pLogList{nullptr};
  DataCallback m_dataCallback;
  EventHandler m_eventHandler;
  CFrameAssembler m_frame;
};
