// Handlers of the position-time commands.
#include "firmware/cmd/PtmCmd.h"

#include <cstring>

#include "firmware/cmd/CmdSupport.h"
#include "firmware/ecat/FwErrors.h"
#include "firmware/motion/PtStream.h"

namespace {

// Turns position-time requests into operations on a channel and writes their results into the
// answer. Each handler starts with Accept, directly or through RunLocked; when Accept returns
// false the item is already answered and the handler must simply return. Opening, closing and
// holding run inside RunLocked, while the appends and status reads do not take the application
// lock here. The batch append walks its record area twice, first to check all of it and then to
// queue.
constexpr std::size_t kChannelOnly = 1;
constexpr std::size_t kItemPosOffset = 8;

std::uint8_t Channel(const PciCmd* pItem) { return Cmd_Field<std::uint8_t>(pItem, 0); }

// The request's length and channel: false when the item has been answered.
bool Accept(PciCmd* pItem, std::size_t nNeed) {
  // The length comes first, since Channel reads a payload byte that this test proves present;
  // every caller asks for at least one byte.
  if (!Cmd_Has(pItem, nNeed)) {
    Cmd_Finish(pItem, false, ERR_INVALID_ARG);
    return false;
  }
  if (Channel(pItem) >= PTM_CHANNELS) {
    Cmd_Finish(pItem, true, ERR_INVALID_GROUP);
    return false;
  }
  return true;
}

// Runs fn under the application lock: opening, closing and holding bind and
// release axes, which the motion tick steps.
template <class F>
void RunLocked(PciCmd* pItem, std::size_t nNeed, F fn) {
  if (!Accept(pItem, nNeed)) return;
  std::int32_t nErr = FW_OK;
  {
    // The inner scope drops the lock before the item is answered, and a request refused by Accept
    // never waits for it.
    TFwAppLock lock;
    fn(&nErr);
  }
  Cmd_Finish(pItem, true, nErr);
}

struct TPtRecord {
  std::uint32_t nHead;
  std::size_t nOffset;  // of the first double, in the payload
  std::size_t nCount;
};

// A header of 0x3214 at o = 0 holds a time of 100, two doubles (0x10 >> 3) and the absolute bit.
// Its doubles start at payload offset 8, it takes 4 + 16 = 20 bytes, and the next header is at o =
// 20.
TPtRecord RecordAt(const PciCmd* pItem, std::size_t o) {
  const auto h = Cmd_Field<std::uint32_t>(pItem, PTREC_AREA_OFFSET + o);
  return {h, PTREC_AREA_OFFSET + o + PTREC_HEAD_SIZE, (h & PTREC_COUNT_MASK) >> PTREC_COUNT_SHIFT};
}

// Every record inside the area and the area inside the request; a PT record
// carries one double per bound axis.
bool RecordsValid(const PciCmd* pItem, std::size_t nLen, std::size_t nAxes) {
  if (PTREC_AREA_OFFSET + nLen > pItem->Head.DataLen) return false;
  for (std::size_t o = 0; o < nLen;) {
    // The header must fit before RecordAt reads it. An empty area skips the loop and is valid.
    if (o + PTREC_HEAD_SIZE > nLen) return false;
    const TPtRecord r = RecordAt(pItem, o);
    const std::size_t nSize = PTREC_HEAD_SIZE + sizeof(double) * r.nCount;
    if (o + nSize > nLen) return false;
    // Records of other kinds only have to fit. For a PT record the equal count also bounds the
    // later copy into aPos.
    if ((r.nHead & PTREC_KIND_MASK) == 0 && r.nCount != nAxes) return false;
    o += nSize;
  }
  return true;
}

std::int32_t AddRecords(const PciCmd* pItem, std::uint8_t nChannel, std::size_t nLen) {
  std::int32_t nErr = FW_OK;
  double aPos[PTM_MAX_AXES] = {};
  for (std::size_t o = 0; o < nLen;) {
    const TPtRecord r = RecordAt(pItem, o);
    if ((r.nHead & PTREC_KIND_MASK) == 0) {
      // The doubles start at multiples of four bytes, not always of eight, so they are copied out
      // rather than read in place.
      std::memcpy(aPos, pItem->Payload + r.nOffset, sizeof(double) * r.nCount);
      Ptm_AddItemPT(nChannel, static_cast<std::int32_t>(r.nHead >> PTREC_TIME_SHIFT), aPos, r.nCount,
                    (r.nHead & PTREC_ABSOLUTE) != 0, &nErr);
    }
    o += PTREC_HEAD_SIZE + sizeof(double) * r.nCount;
  }
  return nErr;
}

}  // namespace

void DspCmd_PtmBegin(PciCmd* pItem, bool /*bFirst*/) {
  RunLocked(pItem, 12, [pItem](std::int32_t* pnErr) {
    Ptm_Begin(Channel(pItem), Cmd_Field<std::uint32_t>(pItem, 4), Cmd_Field<std::uint32_t>(pItem, 8), pnErr);
  });
}

void DspCmd_PtmEnd(PciCmd* pItem, bool /*bFirst*/) {
  RunLocked(pItem, kChannelOnly, [pItem](std::int32_t* pnErr) { Ptm_End(Channel(pItem), pnErr); });
}

void DspCmd_PtmSetHold(PciCmd* pItem, bool /*bFirst*/) {
  RunLocked(pItem, 5, [pItem](std::int32_t* pnErr) {
    Ptm_SetHold(Channel(pItem), Cmd_Field<std::uint8_t>(pItem, 4) != 0 ? 1 : 0, pnErr);
  });
}

void DspCmd_PtmAddItemsPT(PciCmd* pItem, bool /*bFirst*/) {
  if (!Accept(pItem, PTREC_AREA_OFFSET)) return;
  const std::uint8_t nChannel = Channel(pItem);
  const std::size_t nRecords = Cmd_Field<std::uint8_t>(pItem, 1);
  const std::size_t nLen = Cmd_Field<std::uint16_t>(pItem, 2);
  if (!RecordsValid(pItem, nLen, Ptm_GetAxisCount(nChannel))) {
    Cmd_Finish(pItem, true, ERR_INVALID_ARG);
    return;
  }
  // With 990 points queued, a count byte of 10 passes and 11 is refused. The test stands before
  // the first append, so a refused batch leaves the queue as it was.
  if (static_cast<std::size_t>(Ptm_GetItemCount(nChannel)) + nRecords > static_cast<std::size_t>(PTM_QUEUE_MAX)) {
    Cmd_Finish(pItem, true, ERR_PTM_QUEUE_FULL);
    return;
  }
  Cmd_Finish(pItem, true, AddRecords(pItem, nChannel, nLen));
}

void DspCmd_PtmAddItemPT(PciCmd* pItem, bool /*bFirst*/) {
  if (!Accept(pItem, kItemPosOffset)) return;
  const std::uint8_t nChannel = Channel(pItem);
  const std::size_t n = Ptm_GetAxisCount(nChannel);
  // A second length test, possible only once the axis count is known: three axes need 8 + 24 = 32
  // bytes.
  if (!Cmd_Has(pItem, kItemPosOffset + sizeof(double) * n)) {
    Cmd_Finish(pItem, false, ERR_INVALID_ARG);
    return;
  }
  double aPos[PTM_MAX_AXES] = {};
  std::memcpy(aPos, pItem->Payload + kItemPosOffset, sizeof(double) * n);
  std::int32_t nErr = FW_OK;
  Ptm_AddItemPT(nChannel, Cmd_Field<std::int32_t>(pItem, 4), aPos, n, Cmd_Field<std::uint8_t>(pItem, 2) != 0, &nErr);
  Cmd_Finish(pItem, true, nErr);
}

void DspCmd_PtmRunStatus(PciCmd* pItem, bool /*bFirst*/) {
  if (!Accept(pItem, kChannelOnly)) return;
  std::int32_t nStarted = 0;
  std::int32_t nRemaining = 0;
  std::int32_t nErr = FW_OK;
  // This call must precede the next two answers, which send the counts it fills in. The fields are
  // written even when it reports an error.
  Cmd_PutAnswer(pItem, 4, Ptm_GetRunStatus(Channel(pItem), &nStarted, &nRemaining, &nErr));
  Cmd_PutAnswer(pItem, 8, nStarted);
  Cmd_PutAnswer(pItem, 12, nRemaining);
  Cmd_Finish(pItem, true, nErr);
}

void DspCmd_PtmRunStepInfo(PciCmd* pItem, bool /*bFirst*/) {
  if (!Accept(pItem, kChannelOnly)) return;
  std::int32_t nSeq = 0;
  std::int32_t nState = 0;
  std::int32_t nErr = FW_OK;
  Ptm_GetRunStepInfo(Channel(pItem), &nSeq, &nState, &nErr);
  Cmd_PutAnswer(pItem, 4, nSeq);
  Cmd_PutAnswer(pItem, 8, nState);
  Cmd_Finish(pItem, true, nErr);
}
