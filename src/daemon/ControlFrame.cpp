// The control frame: encoder, checksum and the length-driven reassembler.
#include "daemon/ControlFrame.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Assembles the value byte by byte, so p needs no alignment and the host's byte order does not
// matter. Bytes 05 01 00 00 give 0x105 = 261.
std::uint32_t LoadLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Checks a whole candidate: frame[0] is STX, L is at most kFrameMaxPayload and
// L + 7 bytes are present. The trailer is looked at before the sum is made.
bool VerifyFrame(const std::uint8_t* frame, std::uint32_t len, FrameDrop& why) {
  // With len 3 the payload fills indexes 5 to 7, the checksum is at 8 and ETX at 9.
  if (frame[kFrameHeaderBytes + len + 1] != kFrameEtx) {
    why = FrameDrop::BadTrailer;
    return false;
  }
  if (FrameChecksum8(frame + kFrameHeaderBytes, len) != frame[kFrameHeaderBytes + len]) {
    why = FrameDrop::BadChecksum;
    return false;
  }
  return true;
}

}  // namespace

std::uint8_t FrameChecksum8(const std::uint8_t* pData, std::size_t n) {
  // May wrap on huge inputs without harm: 256 divides 2^32, so the low byte stays right.
  std::uint32_t sum = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sums of absolute differences against zero: eight bytes summed per lane,
  // four independent sums per 64 bytes so the additions do not wait on each other.
  const __m128i zero = _mm_setzero_si128();
  __m128i acc[4] = {zero, zero, zero, zero};
  const auto sad16 = [&](std::size_t at) {
    return _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pData + at)), zero);
  };
  // For n = 100 this loop takes 64 bytes, the next one 32 and the byte loop the last 4.
  for (; i + 64 <= n; i += 64) {
    for (std::size_t k = 0; k < 4; ++k) acc[k] = _mm_add_epi64(acc[k], sad16(i + 16 * k));
  }
  for (; i + 16 <= n; i += 16) acc[0] = _mm_add_epi64(acc[0], sad16(i));
  const __m128i total = _mm_add_epi64(_mm_add_epi64(acc[0], acc[1]), _mm_add_epi64(acc[2], acc[3]));
  // The low 32 bits of each 64-bit lane are enough, since only the low byte of the sum is
  // returned.
  sum = static_cast<std::uint32_t>(_mm_cvtsi128_si32(total)) +
        static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(total, 8)));
#endif
  for (; i < n; ++i) sum += pData[i];
  return static_cast<std::uint8_t>(sum & 0xFFu);
}

int EncodeFrame(const std::uint8_t* pPayload, std::size_t nLen, std::uint8_t* pOut, std::size_t nOutCap) {
  // The payload limit is tested first, so the addition after it cannot wrap.
  if (nLen > static_cast<std::size_t>(kFrameMaxPayload) || nLen + kFrameOverhead > nOutCap) return -1;
  if (nLen > 0 && pPayload == nullptr) return -1;
  pOut[0] = kFrameStx;
  pOut[1] = static_cast<std::uint8_t>(nLen & 0xFF);
  pOut[2] = static_cast<std::uint8_t>((nLen >> 8) & 0xFF);
  // The limit 1465 (0x05B9) fits in two bytes, so the upper half of the length field is zero.
  pOut[3] = 0;
  pOut[4] = 0;
  // An empty payload may come with a null pointer; it encodes as 02 00 00 00 00 00 03.
  if (nLen > 0) std::memcpy(pOut + kFrameHeaderBytes, pPayload, nLen);
  pOut[kFrameHeaderBytes + nLen] = FrameChecksum8(pPayload, nLen);
  pOut[kFrameHeaderBytes + nLen + 1] = kFrameEtx;
  return static_cast<int>(nLen + kFrameOverhead);
}

const char* FrameDropName(FrameDrop why) {
  switch (why) {
    case FrameDrop::Noise: return "noise";
    case FrameDrop::BadLength: return "bad length";
    case FrameDrop::BadChecksum: return "bad checksum";
    case FrameDrop::BadTrailer: return "missing ETX";
  }
  return "?";
}

bool CFrameAssembler::Feed(const std::uint8_t* pData, std::size_t n, IFrameSink& sink) {
  for (;;) {
    // A held candidate gets the new bytes first. FillCandidate advances pData and n, so whatever
    // it leaves is handled by a later pass of the loop.
    if (m_have > 0) {
      FrameDrop why = FrameDrop::Noise;
      switch (FillCandidate(pData, n, why)) {
        case Fill::NeedMore:
          return true;
        case Fill::Complete: {
          const std::uint32_t len = LoadLe32(m_buf + 1);
          // Cleared before the sink runs, so a stop leaves no partial frame; the payload itself
          // stays in m_buf during the call.
          m_have = 0;
          if (!sink.OnFrame(m_buf + kFrameHeaderBytes, static_cast<int>(len))) return false;
          break;
        }
        case Fill::Failed: {
          // Everything after the failed STX is scanned again.
          const std::uint32_t len = LoadLe32(m_buf + 1);
          if (!Drop(sink, why, len)) return false;
          const std::size_t rest = static_cast<std::size_t>(m_have) - 1;
          // The rescan may hold a new candidate in m_buf, so its source has to lie elsewhere. Each
          // failure leaves at least one byte fewer, which ends the loop.
          std::memcpy(m_scratch, m_buf + 1, rest);
          m_have = 0;
          if (!ScanDirect(m_scratch, rest, sink)) return false;
          break;
        }
      }
      continue;
    }
    if (n == 0) return true;
    // With nothing held, the scan uses up the whole chunk: it delivers, drops or holds every byte.
    const bool goOn = ScanDirect(pData, n, sink);
    return goOn;
  }
}

// Adds bytes to the held candidate until it is complete or proved bad.
CFrameAssembler::Fill CFrameAssembler::FillCandidate(const std::uint8_t*& p, std::size_t& n, FrameDrop& why) {
  if (m_have < kFrameHeaderBytes) {
    const std::size_t take = std::min(n, static_cast<std::size_t>(kFrameHeaderBytes - m_have));
    std::memcpy(m_buf + m_have, p, take);
    m_have += static_cast<int>(take);
    p += take;
    n -= take;
    if (m_have < kFrameHeaderBytes) return Fill::NeedMore;
  }
  const std::uint32_t len = LoadLe32(m_buf + 1);
  // Tested before any payload is stored, which keeps total within the 1472 bytes of m_buf.
  if (len > static_cast<std::uint32_t>(kFrameMaxPayload)) {
    why = FrameDrop::BadLength;
    return Fill::Failed;
  }
  const std::size_t total = len + kFrameOverhead;
  // A held candidate is always shorter than its total, so this cannot wrap. With len 10 and 5
  // bytes held, at most 12 are taken.
  const std::size_t take = std::min(n, total - static_cast<std::size_t>(m_have));
  std::memcpy(m_buf + m_have, p, take);
  m_have += static_cast<int>(take);
  p += take;
  n -= take;
  if (static_cast<std::size_t>(m_have) < total) return Fill::NeedMore;
  return VerifyFrame(m_buf, len, why) ? Fill::Complete : Fill::Failed;
}

// Scans bytes that are not part of a held candidate; frames lying whole in
// them are delivered in place, a frame cut at the end is held.
bool CFrameAssembler::ScanDirect(const std::uint8_t* p, std::size_t n, IFrameSink& sink) {
  std::size_t i = 0;
  while (i < n) {
    const void* found = std::memchr(p + i, kFrameStx, n - i);
    if (found == nullptr) return Drop(sink, FrameDrop::Noise, static_cast<std::uint32_t>(n - i));
    const std::size_t s = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - p);
    if (s > i && !Drop(sink, FrameDrop::Noise, static_cast<std::uint32_t>(s - i))) return false;
    const std::size_t avail = n - s;
    // Even a lone STX at the end of the chunk is held, as its length may arrive next.
    if (avail < static_cast<std::size_t>(kFrameHeaderBytes)) {
      Hold(p + s, avail);
      return true;
    }
    const std::uint32_t len = LoadLe32(p + s + 1);
    if (len > static_cast<std::uint32_t>(kFrameMaxPayload)) {
      if (!Drop(sink, FrameDrop::BadLength, len)) return false;
      // Only the STX is skipped, because a real frame may begin within the bytes just read as a
      // length.
      i = s + 1;
      continue;
    }
    const std::size_t total = len + kFrameOverhead;
    if (avail < total) {
      Hold(p + s, avail);
      return true;
    }
    FrameDrop why = FrameDrop::Noise;
    if (!VerifyFrame(p + s, len, why)) {
      if (!Drop(sink, why, len)) return false;
      i = s + 1;
      continue;
    }
    if (!sink.OnFrame(p + s + kFrameHeaderBytes, static_cast<int>(len))) {
      m_have = 0;
      return false;
    }
    // Jumps over the whole frame, so a 0x02 inside its payload is not taken for a start.
    i = s + total;
  }
  return true;
}

bool CFrameAssembler::Drop(IFrameSink& sink, FrameDrop why, std::uint32_t value) {
  // When the sink goes on, m_have stays untouched; Feed still needs it to size the rescan.
  if (sink.OnFrameDrop(why, value)) return true;
  m_have = 0;
  return false;
}

void CFrameAssembler::Hold(const std::uint8_t* p, std::size_t n) {
  // Both callers pass fewer bytes than a full frame, so n fits m_buf.
  std::memcpy(m_buf, p, n);
  m_have = static_cast<int>(n);
}
