// Library requests and the device-command relay (see LibRequest.h).
//
// A device command, in order:
//  1. MirrorDspCommand applies its expected effect to the record (both modes,
//     one-way commands too), before anything is sent.
//  2. The image's command counter advances (65535 wraps to 1) and the new
//     value is stamped into the header's CmdIdx.
//  3. One-way (CMDF_ONEWAY): RUNTIME sends the master-wire request without
//     waiting (under g_transactLock), SIMULATION executes it; the client is
//     answered with the command number and its own data, even when nothing
//     could be sent.
//  4. Answered, RUNTIME: the device must be active (else -8) and bound to a
//     master connection (else -51004); then up to COMM_RETRY_NUM + 1 exchanges,
//     each with the connection's RX_TIMEOUT_M. An answer counts only when it is
//     at least a header long and its DataLen fits what arrived.
//  5. Answered, SIMULATION: the firmware command engine runs it to its end.
//  6. A failure is answered alone: -8, -51004, or -5020 for a failed exchange.
//  7. Otherwise the answer's data goes back with the answer's negative result
//     or else the command number as status; an answer with CMDF_DONE and
//     without CMDF_NOMIRROR is then mirrored into the record.
#include "daemon/LibRequest.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/Dlog.h"
#include "daemon/AppCmd.h"
#include "daemon/ClientShm.h"
#include "daemon/CmdMirror.h"
#include "daemon/Servers.h"
#include "daemon/SocketManager.h"
#include "daemon/TaviBoxEcatDaemon.h"
#include "firmware/cmd/DspCmd.h"

namespace {

std::atomic<CDaemonServers*> s_pServers{nullptr};

CDaemonServers* RelayServers() {
  CDaemonServers* pServers = s_pServers.load();
  if (pServers == nullptr && App_IsConstructed()) pServers = &theApp.m_servers;
  return pServers;
}

bool IsSimulation() { return App_IsConstructed() && theApp.GetRunMode() == RUN_MODE_SIMULATION; }

template <typename T>
T ReadAt(const std::uint8_t* p, std::size_t off) {
  T v{};
  std::memcpy(&v, p + off, sizeof(v));
  return v;
}

// One device command as it arrived, after the checks.
struct TDspCommand {
  int nDevId = 0;
  int nDspIdx = 0;
  DaemonCmdHeader head{};
  const std::uint8_t* pData = nullptr;
  std::size_t nDataLen = 0;
};

// The answer of an answered command.
struct TDspAnswer {
  DaemonCmdHeader headRet{};
  const std::uint8_t* pData = nullptr;
  std::size_t nDataLen = 0;
};

TDspCommand ParseDspCommand(const std::uint8_t* pPayload) {
  TDspCommand cmd;
  cmd.nDevId = static_cast<int>(ReadAt<std::uint32_t>(pPayload, offsetof(TLibDspRequest, DevId)));
  cmd.nDspIdx = static_cast<int>(ReadAt<std::uint32_t>(pPayload, offsetof(TLibDspRequest, DspIdx)));
  cmd.head = ReadAt<DaemonCmdHeader>(pPayload, offsetof(TLibDspRequest, Head));
  cmd.pData = pPayload + LIB_DSP_REQ_HEAD_SIZE;
  cmd.nDataLen = cmd.head.DataLen;
  return cmd;
}

// "<text> [DevId : %d, CmdIdx : %d, CmdId : %d]<suffix>"
std::string CmdLine(const char* szText, const TDspCommand& cmd, const char* szSuffix) {
  char szLine[192];
  std::snprintf(szLine, sizeof(szLine), "%s [DevId : %d, CmdIdx : %d, CmdId : %d]%s", szText, cmd.nDevId,
                static_cast<int>(cmd.head.CmdIdx), static_cast<int>(cmd.head.CmdId), szSuffix);
  return szLine;
}

// The master-wire request: DspIdx, the stamped header and the data.
std::size_t BuildMasterRequest(const TDspCommand& cmd, TMasterWireMsg* pMsg) {
  pMsg->DspIdx = static_cast<std::uint32_t>(cmd.nDspIdx);
  pMsg->Head = cmd.head;
  const std::size_t nData = std::min(cmd.nDataLen, MASTER_DATA_MAX);
  if (nData > 0) std::memcpy(pMsg->aData, cmd.pData, nData);
  return MASTER_REQ_HEAD_SIZE + nData;
}

bool DeviceActive(const TMasterDevice* pDev, int nDspIdx) {
  return (DspFlags_Load(pDev->aDspImage[nDspIdx]) & DSPF_ACTIVE) != 0;
}

// The master connection bound to the id, or null with the log line.
CSocketManager* FindMaster(int nDevId) {
  CDaemonServers* pServers = RelayServers();
  const int nIndex = pServers != nullptr ? pServers->FindMasterSocketByDevId(nDevId) : -1;
  CSocketManager* pMaster = nIndex >= 0 ? pServers->MasterSocket(nIndex) : nullptr;
  if (pMaster == nullptr) Dlog_Print("Cannot Find Master Device [DevId : %d]\n", nDevId);
  return pMaster;
}

void SendOneWayToMaster(TMasterDevice* pDev, const TDspCommand& cmd) {
  if (!DeviceActive(pDev, cmd.nDspIdx)) {
    Dlog_Print("%s", CmdLine("FF1 Command Send Canceled", cmd, ", Master Device is not connected.\n").c_str());
    return;
  }
  CSocketManager* pMaster = FindMaster(cmd.nDevId);
  if (pMaster == nullptr) return;
  TMasterWireMsg msg;
  const std::size_t nLen = BuildMasterRequest(cmd, &msg);
  bool bSent = false;
  {
    std::lock_guard<std::recursive_mutex> lock(g_transactLock);
    bSent = pMaster->SendFrame(reinterpret_cast<const std::uint8_t*>(&msg), static_cast<int>(nLen));
  }
  if (!bSent) Dlog_Print("%s", CmdLine("FF1 Command Send Failed", cmd, "\n").c_str());
}

void ExecuteSimulated(const TDspCommand& cmd, PciCmd* pItem) {
  PciCmd_FromRequest(pItem, cmd.head, cmd.pData, cmd.nDataLen);
  DspCmd_ExecuteSync(pItem);
}

void RelayOneWay(TMasterDevice* pDev, CSocketManager* pSock, const TDspCommand& cmd, bool bSim) {
  if (bSim) {
    PciCmd item;
    ExecuteSimulated(cmd, &item);
  } else {
    SendOneWayToMaster(pDev, cmd);
  }
  if (!SendDataReply(pSock, cmd.head.CmdIdx, cmd.pData, cmd.nDataLen)) {
    Dlog_Print("%s", CmdLine("FF1 Response Failed", cmd, "\n").c_str());
  }
}

// A master-wire answer is used only when it holds a header and its DataLen fits.
bool TakeMasterAnswer(const TMasterWireMsg& msg, int nLen, TDspAnswer* pAns) {
  if (nLen < static_cast<int>(MASTER_REQ_HEAD_SIZE) || nLen > static_cast<int>(sizeof(msg))) return false;
  const DaemonCmdHeader headRet = msg.Head;
  if (MASTER_REQ_HEAD_SIZE + headRet.DataLen > static_cast<std::size_t>(nLen)) return false;
  pAns->headRet = headRet;
  pAns->pData = msg.aData;
  pAns->nDataLen = headRet.DataLen;
  return true;
}

// Up to retry + 1 exchanges; 0 with the answer in pAnswerMsg / pAns, or the
// last failure code.
std::int32_t ExchangeWithMaster(CSocketManager* pMaster, const TDspCommand& cmd, TMasterWireMsg* pAnswerMsg,
                                TDspAnswer* pAns) {
  TMasterWireMsg req;
  const std::size_t nReqLen = BuildMasterRequest(cmd, &req);
  const int nAttempts = std::max(0, pMaster->GetRetryCount()) + 1;
  std::int32_t nCode = ctmERR_RECV_FRAME;
  for (int i = 0; i < nAttempts; ++i) {
    int nAnsLen = 0;
    nCode = pMaster->Transact(reinterpret_cast<const std::uint8_t*>(&req), static_cast<int>(nReqLen),
                              reinterpret_cast<std::uint8_t*>(pAnswerMsg), static_cast<int>(sizeof(*pAnswerMsg)),
                              &nAnsLen, pMaster->GetRxTimeout());
    if (nCode == 0 && TakeMasterAnswer(*pAnswerMsg, nAnsLen, pAns)) return 0;
    if (nCode == 0) nCode = ctmERR_RECV_FRAME;  // an answer that does not hold together
    Dlog_Print("%s", CmdLine("Command Send/Response Failed", cmd, "\n").c_str());
  }
  return nCode;
}

std::int32_t RelayToMaster(TMasterDevice* pDev, const TDspCommand& cmd, TMasterWireMsg* pAnswerMsg, TDspAnswer* pAns) {
  if (!DeviceActive(pDev, cmd.nDspIdx)) return ecERR_DEV_INACTIVE;
  CSocketManager* pMaster = FindMaster(cmd.nDevId);
  if (pMaster == nullptr) return ctmERR_INVALID_MASTER_SOCKET;
  return ExchangeWithMaster(pMaster, cmd, pAnswerMsg, pAns);
}

void AnswerFailure(CSocketManager* pSock, const TDspCommand& cmd, std::int32_t nOutcome) {
  const char* szName = "ERR_DSPCMD_ANS_TIMEOUT";
  std::int32_t nStatus = ERR_DSPCMD_ANS_TIMEOUT;
  if (nOutcome == ecERR_DEV_INACTIVE) {
    szName = "ecERR_DEV_INACTIVE";
    nStatus = nOutcome;
  } else if (nOutcome == ctmERR_INVALID_MASTER_SOCKET) {
    szName = "ctmERR_INVALID_MASTER_SOCKET";
    nStatus = nOutcome;
  }
  const std::string line = CmdLine(szName, cmd, "");
  Dlog_Print("%s\n", line.c_str());
  if (pSock != nullptr) pSock->AppendLog(line);
  SendStatusReply(pSock, nStatus);
}

void AnswerSuccess(TMasterDevice* pDev, CSocketManager* pSock, const TDspCommand& cmd, const TDspAnswer& ans) {
  const std::int32_t nStatus = ans.headRet.Result < 0 ? ans.headRet.Result : static_cast<std::int32_t>(cmd.head.CmdIdx);
  SendDataReply(pSock, nStatus, ans.pData, ans.nDataLen);
  if (CmdHead_HasFlag(ans.headRet, CMDF_DONE) && !CmdHead_HasFlag(ans.headRet, CMDF_NOMIRROR)) {
    MirrorDspAnswer(pDev, cmd.nDspIdx, ans.headRet, ans.pData, ans.nDataLen);
  }
}

}  // namespace

std::uint16_t NextCmdIdx(TDspImage& image) {
  // The SharedMemoryThread copies the counter into the block with the other
  // configuration words, under the shared-memory mutex; without the mutex
  // (none open, or not had in time) the step is still one atomic step.
  CShmWriteLock guard;
  std::atomic_ref<std::uint16_t> counter(image.CmdIdx);
  std::uint16_t nOld = counter.load();
  std::uint16_t nNew = 0;
  do {
    nNew = nOld == 0xFFFFu ? 1 : static_cast<std::uint16_t>(nOld + 1);
  } while (!counter.compare_exchange_weak(nOld, nNew));
  return nNew;
}

std::int32_t LibRequest_Check(const std::uint8_t* pPayload, std::size_t nLen, bool bSimulation) {
  if (pPayload == nullptr || nLen < LIB_REQ_HEAD_SIZE) return LIBERR_BAD_REQUEST;
  const std::uint32_t nDevId = ReadAt<std::uint32_t>(pPayload, offsetof(TLibRequest, DevId));
  if (nDevId >= static_cast<std::uint32_t>(MAX_MASTER_DEVICES)) return LIBERR_BAD_REQUEST;
  if (ReadAt<std::uint32_t>(pPayload, offsetof(TLibRequest, MsgType)) != MSG_DSP_COMMAND) return 0;
  if (nLen < LIB_DSP_REQ_HEAD_SIZE) return LIBERR_BAD_REQUEST;
  if (ReadAt<std::uint32_t>(pPayload, offsetof(TLibDspRequest, DspIdx)) >= static_cast<std::uint32_t>(DSP_HALF_COUNT)) {
    return LIBERR_BAD_REQUEST;
  }
  const auto head = ReadAt<DaemonCmdHeader>(pPayload, offsetof(TLibDspRequest, Head));
  if (LIB_DSP_REQ_HEAD_SIZE + head.DataLen > nLen) return LIBERR_BAD_REQUEST;
  if (bSimulation && head.DataLen > PCICMD_PAYLOAD_SIZE) return LIBERR_BAD_REQUEST;
  return 0;
}

void OnLibraryRequest(CSocketManager* pSock, const std::uint8_t* pPayload, std::size_t nLen) {
  const bool bSim = IsSimulation();
  if (LibRequest_Check(pPayload, nLen, bSim) != 0 || !MasterDevices_IsConstructed()) {
    std::uint32_t aHead[2] = {0xFFFFFFFFu, 0};
    if (pPayload != nullptr) std::memcpy(aHead, pPayload, std::min(nLen, sizeof(aHead)));
    Dlog_Print("Invalid Library Request [DevId : %u, MsgType : %u, Length : %zu]\n", aHead[0], aHead[1], nLen);
    SendStatusReply(pSock, LIBERR_BAD_REQUEST);
    return;
  }
  const std::uint32_t nDevId = ReadAt<std::uint32_t>(pPayload, offsetof(TLibRequest, DevId));
  DispatchDaemonRequest(&g_masterDevices[nDevId], pSock, pPayload, nLen);
}

void DispatchDaemonRequest(TMasterDevice* pDev, CSocketManager* pSock, const std::uint8_t* pPayload, std::size_t nLen) {
  if (pDev == nullptr || pPayload == nullptr || nLen < LIB_REQ_HEAD_SIZE) {
    SendStatusReply(pSock, LIBERR_BAD_REQUEST);
    return;
  }
  pDev->DevId.store(static_cast<std::int32_t>(ReadAt<std::uint32_t>(pPayload, offsetof(TLibRequest, DevId))));
  if (ReadAt<std::uint32_t>(pPayload, offsetof(TLibRequest, MsgType)) == MSG_DSP_COMMAND) {
    ExecuteDspCommand(pDev, pSock, pPayload, nLen);
  } else {
    const std::size_t nTypeOffset = offsetof(TLibRequest, MsgType);
    DispatchAppCommand(pDev, pSock, pPayload + nTypeOffset, nLen - nTypeOffset);
  }
}

void ExecuteDspCommand(TMasterDevice* pDev, CSocketManager* pSock, const std::uint8_t* pPayload, std::size_t nLen) {
  // The mode is read once: the data limit checked here is the one of the
  // path the command then takes, even when the mode switches meanwhile.
  const bool bSim = IsSimulation();
  if (pDev == nullptr || LibRequest_Check(pPayload, nLen, bSim) != 0) {
    SendStatusReply(pSock, LIBERR_BAD_REQUEST);
    return;
  }
  TDspCommand cmd = ParseDspCommand(pPayload);
  MirrorDspCommand(pDev, cmd.nDspIdx, cmd.head, cmd.pData, cmd.nDataLen);
  cmd.head.CmdIdx = NextCmdIdx(pDev->aDspImage[cmd.nDspIdx]);
  if (CmdHead_HasFlag(cmd.head, CMDF_ONEWAY)) {
    RelayOneWay(pDev, pSock, cmd, bSim);
    return;
  }
  TDspAnswer ans;
  std::int32_t nOutcome = 0;
  PciCmd item;
  TMasterWireMsg answerMsg;
  if (bSim) {
    ExecuteSimulated(cmd, &item);
    ans.headRet = item.Head;
    ans.pData = item.Payload;
    ans.nDataLen = PciCmd_AnswerLen(item);
  } else {
    nOutcome = RelayToMaster(pDev, cmd, &answerMsg, &ans);
  }
  if (nOutcome != 0) {
    AnswerFailure(pSock, cmd, nOutcome);
  } else {
    AnswerSuccess(pDev, pSock, cmd, ans);
  }
}

bool SendStatusReply(CSocketManager* pSock, std::int32_t nStatus) {
  if (pSock == nullptr) return false;
  std::uint8_t aPayload[sizeof(nStatus)];
  std::memcpy(aPayload, &nStatus, sizeof(nStatus));
  return pSock->SendFrame(aPayload, static_cast<int>(sizeof(aPayload)));
}

bool SendDataReply(CSocketManager* pSock, std::int32_t nStatus, const void* pData, std::size_t nLen) {
  if (pSock == nullptr) return false;
  if (nLen > LIB_REPLY_DATA_MAX) return SendStatusReply(pSock, ERR_REPLY_TOO_LONG);
  if (pData == nullptr) nLen = 0;
  TLibReply reply;
  reply.Status = nStatus;
  if (nLen > 0) std::memcpy(reply.aData, pData, nLen);
  return pSock->SendFrame(reinterpret_cast<const std::uint8_t*>(&reply),
                          static_cast<int>(offsetof(TLibReply, aData) + nLen));
}

void LibRequest_Register(CDaemonServers& servers) {
  s_pServers.store(&servers);
  servers.SetLibraryFrameHandler([](CSocketManager* pSock, const std::uint8_t* pPayload, int nLen) {
    OnLibraryRequest(pSock, pPayload, nLen > 0 ? static_cast<std::size_t>(nLen) : 0);
  });
}
