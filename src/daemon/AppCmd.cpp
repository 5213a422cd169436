// Application commands (see AppCmd.h).
#include "daemon/AppCmd.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "daemon/CmdMirror.h"
#include "daemon/Peers.h"
#include "daemon/TaviBoxEcatDaemon.h"
#include "firmware/cmd/FirmwareEmul.h"
#include "record/DiLatchList.h"

namespace {

// Keeps the low four bits of a state byte: 0x18 becomes 8.
constexpr std::uint8_t kAlStateMask = 0x0F;

// The arguments of one request, addressed by request offset (the view starts
// at the message type, request offset 4).
class TArgs {
 public:
  // A null pointer forces the length to 0, so every later read fails its range check before the
  // pointer is used.
  TArgs(const std::uint8_t* p, std::size_t n) : m_p(p), m_n(p != nullptr ? n : 0) {}
  bool U32(std::size_t reqOffset, std::uint32_t* pOut) const {
    // Offsets count from the request's start, the view from offset 4. A field at +8 occupies view
    // bytes 4 to 7 and so needs a view of at least 8 bytes. On false, *pOut keeps its old value.
    if (reqOffset < kViewStart || reqOffset - kViewStart + sizeof(std::uint32_t) > m_n) return false;
    // Copied bytewise because the view may start at an address not aligned for 32-bit access.
    std::memcpy(pOut, m_p + (reqOffset - kViewStart), sizeof(*pOut));
    return true;
  }
  // Bytes from a request offset on that arrived (0 when none), and where.
  std::size_t BytesFrom(std::size_t reqOffset, const std::uint8_t** ppOut) const {
    // When nothing arrived at that offset, *ppOut is left as it was, so callers must look at the
    // count first.
    if (reqOffset < kViewStart || reqOffset - kViewStart >= m_n) return 0;
    *ppOut = m_p + (reqOffset - kViewStart);
    return m_n - (reqOffset - kViewStart);
  }

 private:
  static constexpr std::size_t kViewStart = 4;
  const std::uint8_t* m_p;
  std::size_t m_n;
};

// Zeroing the length matters: DispatchAppCommand takes a length of 0 as the sign to send a
// status-only reply.
void Status(TAppCmdAnswer* pAns, std::int32_t nStatus) {
  pAns->bAnswered = true;
  pAns->nStatus = nStatus;
  pAns->nDataLen = 0;
}

void StatusData(TAppCmdAnswer* pAns, std::int32_t nStatus, const void* pData, std::size_t nLen) {
  // Data that does not fit is never cut; the caller's status is dropped and the answer becomes the
  // bare error.
  if (nLen > sizeof(pAns->aData)) {
    Status(pAns, ERR_REPLY_TOO_LONG);
    return;
  }
  Status(pAns, nStatus);
  if (nLen > 0) std::memcpy(pAns->aData, pData, nLen);
  // Must follow the Status call, which resets the length to 0.
  pAns->nDataLen = nLen;
}

void StatusU32(TAppCmdAnswer* pAns, std::int32_t nStatus, std::uint32_t v) { StatusData(pAns, nStatus, &v, sizeof(v)); }

// DspIdx at +8: 0 or 1.
bool ReadDspIdx(const TArgs& args, int* pIdx) {
  std::uint32_t v = 0;
  // Compared while still unsigned, so 0xFFFFFFFF is refused instead of turning into index -1.
  if (!args.U32(8, &v) || v >= static_cast<std::uint32_t>(DSP_HALF_COUNT)) return false;
  *pIdx = static_cast<int>(v);
  return true;
}

// ---- output-initialisation entries (types 701 to 704); g_outPdoDescLock held ----

// Entry e of slave s at +12 / +16 of the half at +8; null when it does not exist.
TOutPdoInitEntry* FindOutPdoEntry(TMasterDevice* pDev, int x, const TArgs& args) {
  std::uint32_t s = 0, e = 0;
  if (!args.U32(12, &s) || !args.U32(16, &e)) return nullptr;
  // Only the low 16 bits select the slave and the low 8 the entry, so a slave argument of 0x10002
  // addresses slave 2.
  s &= 0xFFFFu;
  e &= 0xFFu;
  TOutPdoDescriptor* pTable = pDev->apOutPdoDesc[x];
  if (pTable == nullptr || s >= pDev->anOutPdoCount[x]) return nullptr;
  TOutPdoDescriptor& desc = pTable[s];
  // Checked against both the descriptor's own count and the array's capacity, so a count larger
  // than the array cannot lead past its end.
  if (e >= desc.nUnitCount || e >= static_cast<std::uint32_t>(OUT_PDO_DESC_ENTRIES)) return nullptr;
  return &desc.aEntries[e];
}

// The entry keeps the low byte of the mode argument, so the decision is taken
// on that byte too: a mode of 258 is the user-value mode 2, and its entry gets
// its value like any other entry set to 2.
void SetInitMode(TOutPdoInitEntry& entry, std::uint32_t nModeArg) {
  const auto nMode = static_cast<std::uint8_t>(nModeArg & 0xFFu);
  // Setting the mode an entry already has changes nothing, so user bytes written earlier survive a
  // repeated request.
  if (nMode == entry.nInitMode) return;
  delete[] entry.pUserValue;
  entry.pUserValue = nullptr;
  // The trailing () zeroes the buffer, so bytes not yet written read back as 0. A failed
  // allocation leaves null, which CheckUserValue later reports as ERR_APPCMD_NO_USER_VALUE.
  if (nMode == OUTPDO_INIT_USER) entry.pUserValue = new (std::nothrow) std::uint8_t[entry.nSize]();
  entry.nInitMode = nMode;
}

// The checks of 703 and 704 on an existing entry: 0 or the refusal.
std::int32_t CheckUserValue(const TOutPdoInitEntry& entry, std::uint32_t nOffset) {
  if (entry.nInitMode != OUTPDO_INIT_USER) return ERR_APPCMD_NOT_USER_MODE;
  if (entry.pUserValue == nullptr) return ERR_APPCMD_NO_USER_VALUE;
  // Passing this check guarantees nSize - nOffset is at least 1, which the subtractions in
  // ExecOutPdo rely on to not wrap.
  if (nOffset >= entry.nSize) return ERR_APPCMD_NO_OUTPDO;
  return 0;
}

// Fields every type 701-704 reads beyond the entry's key.
bool OutPdoFieldsPresent(std::uint32_t nType, const TArgs& args) {
  // Receives values only to test that the fields arrived; ExecOutPdo reads them again.
  std::uint32_t v = 0;
  switch (nType) {
    case APPCMD_OUTPDO_SET_MODE:
      return args.U32(20, &v);
    case APPCMD_OUTPDO_WRITE_VALUE:
      return args.U32(20, &v) && args.U32(24, &v);
    case APPCMD_OUTPDO_READ_VALUE:
      return args.U32(20, &v);
    default:
      return true;
  }
}

void ExecOutPdo(TMasterDevice* pDev, std::uint32_t nType, const TArgs& args, TAppCmdAnswer* pAns) {
  int x = 0;
  std::uint32_t s = 0, e = 0;
  // Length is judged before the table is consulted, so a short request gets LIBERR_BAD_REQUEST
  // even when its entry does not exist.
  if (!ReadDspIdx(args, &x) || !args.U32(12, &s) || !args.U32(16, &e) || !OutPdoFieldsPresent(nType, args)) {
    Status(pAns, LIBERR_BAD_REQUEST);
    return;
  }
  // Held until return, because pEntry points into the shared table and its value buffer can be
  // freed by a mode change.
  std::lock_guard<std::recursive_mutex> lock(g_outPdoDescLock);
  TOutPdoInitEntry* pEntry = FindOutPdoEntry(pDev, x, args);
  if (pEntry == nullptr) {
    Status(pAns, ERR_APPCMD_NO_OUTPDO);
    return;
  }
  std::uint32_t nArg20 = 0, nArg24 = 0;
  // The results may be ignored: required fields were checked above, and a field the type does not
  // carry leaves its 0.
  args.U32(20, &nArg20);
  args.U32(24, &nArg24);
  const std::uint32_t nOffset = nArg20 & 0xFFu;
  std::int32_t nErr = 0;
  switch (nType) {
    case APPCMD_OUTPDO_SET_MODE:
      SetInitMode(*pEntry, nArg20);
      Status(pAns, 0);
      return;
    case APPCMD_OUTPDO_GET_MODE:
      StatusU32(pAns, 0, pEntry->nInitMode);
      return;
    case APPCMD_OUTPDO_WRITE_VALUE: {
      if ((nErr = CheckUserValue(*pEntry, nOffset)) != 0) break;
      const std::uint8_t* pValue = nullptr;
      const std::size_t nArrived = args.BytesFrom(OUTPDO_VALUE_BYTES_OFFSET, &pValue);
      // The count is clipped to the room left: with an entry of 8 bytes, offset 6 and a count of
      // 4, two bytes are written and only those two need to have arrived.
      const std::size_t nWrite = std::min<std::size_t>(nArg24 & 0xFFu, pEntry->nSize - nOffset);
      if (nArrived < nWrite) {
        Status(pAns, LIBERR_BAD_REQUEST);  // short request: nothing of it is written
        return;
      }
      if (nWrite > 0) std::memcpy(pEntry->pUserValue + nOffset, pValue, nWrite);
      Status(pAns, 0);
      return;
    }
    default:  // APPCMD_OUTPDO_READ_VALUE
      if ((nErr = CheckUserValue(*pEntry, nOffset)) != 0) break;
      // Returns everything from the offset to the entry's end; offset 6 of 8 bytes gives 2.
      StatusData(pAns, 0, pEntry->pUserValue + nOffset, pEntry->nSize - nOffset);
      return;
  }
  // Reached only through the breaks above, with the refusal from CheckUserValue.
  Status(pAns, nErr);
}

// ---- latch lists (types 880 to 889) ----

bool LatchNeedsArg16(std::uint32_t nType) {
  return nType == APPCMD_LATCH_SET_FILTER || nType == APPCMD_LATCH_GET_COUNT || nType == APPCMD_LATCH_SET_INVERT;
}

// Takes the input's present level as the latched state and restarts the count. The caller holds
// the list's lock.
void LatchRefresh(TMasterDevice* pDev, int x, TDiLatchEntry& entry) {
  const std::uint32_t nInSize = LatchList_InputSize(&pDev->aLatchList[x]);
  entry.Latched = LatchEntry_ReadBit(&entry, pDev->aInImage[x], nInSize);
  entry.OnCount = 0;
}

// Commands that change or read one entry; pAns gets status and data.
void ExecLatchEntry(TMasterDevice* pDev, int x, std::uint32_t nType, std::uint32_t nCode, std::uint32_t nArg16,
                    TAppCmdAnswer* pAns) {
  TDiLatchList* pList = &pDev->aLatchList[x];
  // One lock spans the lookup and the last use of pEntry, so the change or read applies to the
  // entry that was found.
  std::lock_guard<std::recursive_mutex> guard(pList->csLock);
  TDiLatchEntry* pEntry = LatchList_FindEntry(pList, LATCH_GROUP_DAEMON, nCode);
  const std::int32_t nFound = pEntry != nullptr ? 0 : ERR_APPCMD_NO_LATCH;
  switch (nType) {
    case APPCMD_LATCH_SET_FILTER:
      // Only the low 16 bits are stored: 70000 becomes 4464.
      if (pEntry != nullptr) pEntry->Filter = static_cast<std::uint16_t>(nArg16);
      return Status(pAns, nFound);
    case APPCMD_LATCH_GET_FILTER:
      // A missing entry still answers status 0, with value 0; APPCMD_LATCH_EXISTS tells the two
      // cases apart.
      return StatusU32(pAns, 0, pEntry != nullptr ? pEntry->Filter : 0u);
    case APPCMD_LATCH_GET_COUNT: {
      const std::uint32_t nCount = pEntry != nullptr ? pEntry->OnCount : 0u;
      // Read and clear happen under the same lock: with a count of 5 and argument 1 the answer is
      // 5 and 0 remains. Only the argument's low byte counts, so 256 does not clear.
      if (pEntry != nullptr && (nArg16 & 0xFFu) != 0 && nCount > 0) pEntry->OnCount = 0;
      return StatusU32(pAns, nFound, nCount);
    }
    case APPCMD_LATCH_REFRESH:
      if (pEntry != nullptr) LatchRefresh(pDev, x, *pEntry);
      return Status(pAns, nFound);
    case APPCMD_LATCH_SET_INVERT:
      if (pEntry != nullptr) pEntry->Invert = static_cast<std::uint8_t>(nArg16);
      return Status(pAns, nFound);
    case APPCMD_LATCH_GET_INVERT: {
      const std::uint8_t nInvert = pEntry != nullptr ? pEntry->Invert : 0;
      return StatusData(pAns, 0, &nInvert, 1);
    }
    default:  // APPCMD_LATCH_EXISTS
      return StatusU32(pAns, 0, pEntry != nullptr ? 1u : 0u);
  }
}

void ExecLatch(TMasterDevice* pDev, std::uint32_t nType, const TArgs& args, TAppCmdAnswer* pAns) {
  int x = 0;
  std::uint32_t nCode = 0, nArg16 = 0;
  // The field at +16 is demanded only from the types that use it; for the others nArg16 stays 0.
  if (!ReadDspIdx(args, &x) || !args.U32(12, &nCode) || (LatchNeedsArg16(nType) && !args.U32(16, &nArg16))) {
    Status(pAns, LIBERR_BAD_REQUEST);
    return;
  }
  TDiLatchList* pList = &pDev->aLatchList[x];
  if (nType == APPCMD_LATCH_ADD) {
    Status(pAns, LatchList_FindOrAdd(pList, LATCH_GROUP_DAEMON, nCode) != nullptr ? 0 : ERR_APPCMD_NO_LATCH);
  } else if (nType == APPCMD_LATCH_REMOVE) {
    // Answers 0 whether or not the entry existed.
    LatchList_Remove(pList, LATCH_GROUP_DAEMON, nCode);
    Status(pAns, 0);
  } else {
    ExecLatchEntry(pDev, x, nType, nCode, nArg16, pAns);
  }
}

// ---- the types without an action of their own ----

enum class TPlain { None, Status0, Status0Zero32, NoAnswer };

// NoAnswer and None differ: the first ends the command silently, the second sends AppCmd_Execute
// on to the types with an action.
TPlain PlainKind(std::uint32_t nType) {
  switch (nType) {
    case 1:
    case 4:
    case 23:
    case 30:
    case 50:
    case 52:
    case 53:
    case 70:
    case 90:
    case 110:
    case 120:
    case 151:
    case 152:
    case 153:
    case 790:
    case 791:
    case 800:
    case 802:
    case 803:
    case 804:
    case 805:
    case 806:
    case 811:
    case 850:
    case 851:
      return TPlain::Status0;
    case 3:
    case 51:
    case 812:
      return TPlain::Status0Zero32;
    case 40:
    case 80:
    case 100:
    case 130:
    case 140:
    case 142:
    case 150:
    case 801:
      return TPlain::NoAnswer;
    default:
      return TPlain::None;
  }
}

bool IsOutPdoType(std::uint32_t t) { return t >= APPCMD_OUTPDO_SET_MODE && t <= APPCMD_OUTPDO_READ_VALUE; }
// 888 lies inside the range but is excluded, so it ends unanswered instead of reaching the default
// case of ExecLatchEntry.
bool IsLatchType(std::uint32_t t) { return t >= APPCMD_LATCH_ADD && t <= APPCMD_LATCH_EXISTS && t != 888; }

}  // namespace

void AppCmd_Execute(TMasterDevice* pDev, const std::uint8_t* pArgs, std::size_t nArgsLen, TAppCmdAnswer* pAnswer) {
  if (pAnswer == nullptr) return;
  // Cleared before any early return, so bad input and unknown types both leave the answer marked
  // as not given; nStatus is then not set.
  pAnswer->bAnswered = false;
  pAnswer->nDataLen = 0;
  std::uint32_t nType = 0;
  if (pDev == nullptr || pArgs == nullptr || nArgsLen < sizeof(nType)) return;
  std::memcpy(&nType, pArgs, sizeof(nType));
  // The view includes the type itself, which is why TArgs offsets start at 4.
  const TArgs args(pArgs, nArgsLen);
  switch (PlainKind(nType)) {
    case TPlain::Status0:
      return Status(pAnswer, 0);
    case TPlain::Status0Zero32:
      return StatusU32(pAnswer, 0, 0);
    case TPlain::NoAnswer:
      return;
    case TPlain::None:
      break;
  }
  if (nType == APPCMD_VERSION) {
    StatusData(pAnswer, 0, kDaemonVersionBlock, sizeof(kDaemonVersionBlock));
  } else if (nType == APPCMD_AL_STATE) {
    const std::uint8_t nState = GetDeviceALState(pDev);
    StatusData(pAnswer, 0, &nState, 1);
  } else if (IsOutPdoType(nType)) {
    ExecOutPdo(pDev, nType, args, pAnswer);
  } else if (IsLatchType(nType)) {
    ExecLatch(pDev, nType, args, pAnswer);
  }
}

void DispatchAppCommand(TMasterDevice* pDev, CSocketManager* pSock, const std::uint8_t* pArgs, std::size_t nArgsLen) {
  TAppCmdAnswer answer;
  AppCmd_Execute(pDev, pArgs, nArgsLen, &answer);
  // No reply at all is sent for an unanswered command.
  if (!answer.bAnswered) return;
  if (answer.nDataLen == 0) {
    SendStatusReply(pSock, answer.nStatus);
  } else {
    SendDataReply(pSock, answer.nStatus, answer.aData, answer.nDataLen);
  }
}

std::uint8_t GetDeviceALState(const TMasterDevice* pDev) {
  // The construction test comes first so that theApp is not touched before it exists. In
  // simulation the state comes from g_netState, and pDev may be null.
  if (App_IsConstructed() && theApp.GetRunMode() == RUN_MODE_SIMULATION) {
    return static_cast<std::uint8_t>(g_netState.load() & kAlStateMask);
  }
  if (pDev == nullptr) return 0;
  // Outside simulation the state is the low four bits of the status image's first byte.
  return static_cast<std::uint8_t>(pDev->StatusImage.aData[0] & kAlStateMask);
}
