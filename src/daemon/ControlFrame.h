// The control frame, the TCP framing of the library and master servers, and
// its reassembler.
//
// Wire format (integers little-endian):
//   +0      STX 0x02
//   +1      uint32 payload length L (at most 1465)
//   +5      L payload bytes
//   +5+L    checksum: the sum of the payload bytes modulo 256
//   +6+L    ETX 0x03
// A frame is at most 1472 bytes in all.
//
// CFrameAssembler reassembles frames from chunks of any size, driven by the
// length field: it hunts for STX, reads L, refuses L above 1465, collects the
// payload and requires the checksum and ETX at exactly the expected place. A
// candidate that fails is dropped and the scan resumes at the byte after its
// STX, so a 0x03 inside a payload never ends a frame, several frames in one
// chunk are all delivered, and noise or a bad frame never costs the frames
// that follow. A stray STX whose length field is plausible holds the bytes
// behind it until that many have arrived; the frames among them are then
// found on the rescan and delivered in order, late but never lost (the frame
// itself carries nothing that would end the wait sooner). The assembler owns
// no socket; one object belongs to one byte stream and is used by one thread
// at a time.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::uint8_t kFrameStx = 0x02;
constexpr std::uint8_t kFrameEtx = 0x03;
constexpr int kFrameHeaderBytes = 5;   // STX and the length
constexpr int kFrameOverhead = 7;      // header, checksum and ETX
constexpr int kFrameMaxBytes = 1472;
constexpr int kFrameMaxPayload = kFrameMaxBytes - kFrameOverhead;  // 1465

// The sum of n bytes modulo 256.
std::uint8_t FrameChecksum8(const std::uint8_t* pData, std::size_t n);

// Writes STX, L, the payload, the checksum and ETX into out. Returns the frame
// length (L + 7), or -1 when L exceeds 1465 or the frame does not fit outCap.
int EncodeFrame(const std::uint8_t* pPayload, std::size_t nLen, std::uint8_t* pOut, std::size_t nOutCap);

// Why bytes were dropped.
enum class FrameDrop {
  Noise,        // bytes outside any frame (value: how many)
  BadLength,    // a length above 1465 (value: the length read)
  BadChecksum,  // the checksum byte does not match (value: the length)
  BadTrailer,   // no ETX right after the checksum (value: the length)
};
const char* FrameDropName(FrameDrop why);

// Receives what the assembler finds. OnFrame's payload pointer is valid only
// during the call. Returning false from either stops the feed: the rest of the
// chunk and any partial frame are discarded.
class IFrameSink {
 public:
  virtual bool OnFrame(const std::uint8_t* pPayload, int nLen) = 0;
  virtual bool OnFrameDrop(FrameDrop why, std::uint32_t value) = 0;

 protected:
  ~IFrameSink() = default;
};

class CFrameAssembler {
 public:
  // Feeds one chunk; calls the sink for every frame completed and every drop.
  // False when the sink stopped the feed.
  bool Feed(const std::uint8_t* pData, std::size_t n, IFrameSink& sink);
  // Forgets a partial frame.
  void Reset() { m_have = 0; }
  // Bytes of a partial frame held (0 between frames).
  int Buffered() const { return m_have; }

 private:
  enum class Fill { NeedMore, Complete, Failed };
  bool ScanDirect(const std::uint8_t* p, std::size_t n, IFrameSink& sink);
  bool Drop(IFrameSink& sink, FrameDrop why, std::uint32_t value);
  Fill FillCandidate(const std::uint8_t*& p, std::size_t& n, FrameDrop& why);
  void Hold(const std::uint8_t* p, std::size_t n);

  std::uint8_t m_buf[kFrameMaxBytes];      // a partial frame, STX first
  std::uint8_t m_scratch[kFrameMaxBytes];  // bytes to scan again after a failed candidate
  int m_have = 0;
};
