// Process-data datagrams between the daemon and the standalone master devices.
//
// Output: each active device gets its output stream (the single-bit request
// block followed by the used part of the output image) at most every 2 ms from
// the SharedMemoryThread, and inactive ids get one probe a second from the
// MainTaskThread; a stream longer than one datagram is cut into segments that
// go out in turn. Input: the UDP socket's watch thread stores each device's
// status, statistics, request block and input image into its record and the
// client's shared-memory block, updates the digital-input latch list and
// counts the datagram rate.
//
// Threads: SendIoDatagram runs on the SharedMemoryThread and the MainTaskThread
// (never for the same id at once: probes go only to inactive ids); OnIoDatagram
// runs on the UDP watch thread only, which is the only writer of the record's
// input image, status, statistics and request block in RUNTIME. The request
// block and the output unit table are read and written under the
// shared-memory mutex (when one is open), as the SharedMemoryThread and the
// mirroring of configuration commands touch them under it too.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "record/MasterDevice.h"

class CSocketManager;
struct SockAddrIn;

constexpr std::size_t kIoDatagramMax = 1472;             // one UDP datagram, at most
constexpr std::size_t kIoHeaderSize = 2;                 // id byte and segment byte
constexpr std::size_t kIoBodyMax = kIoDatagramMax - kIoHeaderSize;  // 1470
constexpr std::size_t kIoImageSize = 2048;               // output and input images
constexpr std::size_t kIoRequestBlockSize = sizeof(TIoRequestBlock);
constexpr int kIoMaxSegments = 15;  // the segment count is a 4-bit field

// The UDP process-data datagram.
struct TIoDatagram {
  std::uint8_t devId;
  std::uint8_t segment;  // bits 4-7 nTotSegNum, bits 0-3 nCurSegIdx
  std::uint8_t body[kIoBodyMax];
};
static_assert(sizeof(TIoDatagram) == kIoDatagramMax);
static_assert(offsetof(TIoDatagram, segment) == 1);
static_assert(offsetof(TIoDatagram, body) == 2);

inline int IoTotSegNum(std::uint8_t segment) { return segment >> 4; }
inline int IoCurSegIdx(std::uint8_t segment) { return segment & 0x0F; }
inline std::uint8_t IoSegmentByte(int nTotSegNum, int nCurSegIdx) {
  return static_cast<std::uint8_t>(((nTotSegNum & 0x0F) << 4) | (nCurSegIdx & 0x0F));
}

// Where the body of an input segment 0 goes (body offsets).
constexpr std::size_t kInStatusA = 0;        // status image bytes 0-47
constexpr std::size_t kInStatusASize = 48;
constexpr std::size_t kInStatusB = 48;       // status image bytes 48-83
constexpr std::size_t kInStatusBSize = 36;
constexpr std::size_t kInStats = 84;         // statistics image bytes 0-47
constexpr std::size_t kInStatsSize = 48;
constexpr std::size_t kInRequest = 132;      // the record's request block
constexpr std::size_t kInImage = 144;        // input image from byte 0
constexpr std::size_t kInSeg0MinLength = kIoHeaderSize + kInImage;  // 146 bytes
constexpr std::size_t kInSeg1ImageOffset = kIoBodyMax - kInImage;   // 1326
static_assert(kInStatusB == kInStatusA + kInStatusASize && kInStats == kInStatusB + kInStatusBSize &&
              kInRequest == kInStats + kInStatsSize && kInImage == kInRequest + kIoRequestBlockSize);
static_assert(kInStatusASize + kInStatusBSize <= sizeof(TMasterStatusImage) &&
              kInStatsSize <= sizeof(TMasterStatsImage) && kInSeg1ImageOffset == 1326);

// Output segmentation of a stream of streamLen bytes (request block + L bytes of
// the output image): the number of segments, and where segment k starts and how
// long its body is. Every segment but the last carries a full 1470-byte body.
int IoOutputSegmentCount(std::size_t streamLen);
std::size_t IoOutputSegmentBodyOffset(int k);
std::size_t IoOutputSegmentBodyLength(std::size_t streamLen, int k);

// Fills `out` with segment k of the stream of device devId; returns the datagram
// length (header + body), or 0 for a k outside the stream.
std::size_t IoBuildOutputSegment(int devId, const std::uint8_t* stream, std::size_t streamLen, int k,
                                 TIoDatagram& out);

// The device's address: the base address (dotted IPv4 text) with the id added
// to its last octet. False, with no name look-up, when the base is not a dotted
// address or the last octet plus the id exceeds 255. `out` gets the dotted text.
bool IoDeviceAddress(const std::string& baseIp, int devId, std::string* out);
// The same as an IPv4 address in network byte order.
bool IoDeviceAddressValue(const std::string& baseIp, int devId, std::uint32_t* pAddrNet);

// Result codes of SendIoDatagram.
constexpr int IOERR_NONE = 0;
constexpr int IOERR_SOCKET_CLOSED = -1;   // the UDP socket is not open
constexpr int IOERR_BAD_DEVICE = -2;      // id outside 0..7
constexpr int IOERR_BAD_LENGTH = -3;      // the output length is outside 0..2048
constexpr int IOERR_BAD_ADDRESS = -4;     // the address text is not a dotted IPv4 address
constexpr int IOERR_SEND_FAILED = -5;     // the socket refused the datagram

// The output length L of an image: the end of its last output unit (0 without
// units), or -1 when the unit count exceeds the 16-entry table. SendIoDatagram
// stores it into the record's output length.
int IoOutputLength(const TDspImage& image);

// Sends one segment of device devId's output stream to the address text (a
// dotted IPv4 address; anything else is refused with one log line per device,
// never looked up as a name) and OUT_PORT, then advances the device's segment
// rotation. Nothing is sent while the UDP socket is closed. The output length
// L is stored into the record first, also when it is beyond the image (then
// nothing is sent); a unit table beyond its 16 entries leaves it as it was.
// IOERR_* result.
int SendIoDatagram(int devId, const std::string& addressText);

// The UDP socket's data callback (watch thread), registered with
// CDaemonServers::SetIoDatagramHandler. Data is the datagram without the
// address prefix; sender is the address it came from. RUNTIME only, and only
// for the daemon's UDP socket. A datagram for id n is taken only from device
// n's address (MASTER_IP plus n) or from the peer address of the master
// connection bound to n; any other is dropped with a log line (one a second
// per device). Datagrams with a bad id or segment byte are dropped with their
// log line, at most ten lines of each kind a second.
void OnIoDatagram(CSocketManager* pSock, const std::uint8_t* pData, int nLen, const SockAddrIn& sender);

// Input datagrams are counted per device in windows of this many
// performance-counter ticks (100 ms at the nominal 10 MHz).
constexpr std::int64_t kIoRateWindowTicks = 1000000;

// The largest processing time of an input datagram seen so far, in
// microseconds (the last one is the application's m_nIoProcUs).
extern std::atomic<std::uint32_t> g_maxIoProcUs;

// Input datagrams dropped because they came from a wrong address (for tests
// and the status page).
std::uint32_t IoRejectedSenderCount();
