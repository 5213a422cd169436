// What the user interface reads and does in the daemon core: the run mode, the
// servers, the device records and the debug log. The window reads the device
// records without a lock while other threads write them and shows the values
// as it finds them: the slave words, the counts, the receive-error counters and
// the axes' input offsets are each read as one atomic step (their writers
// store them so), and every
// count and index taken from a record is checked here before it indexes
// anything.
#pragma once

#include <array>
#include <cstdint>
#include <string>

class CDaemonServers;

namespace uilink {

constexpr int kRunModeRuntime = 0;
constexpr int kRunModeSimulation = 1;
constexpr int kDeviceCount = 8;
constexpr int kMaxSlaves = 1000;
constexpr int kMaxUnits = 16;
constexpr int kMasterSocketCount = 10;
constexpr int kSlaveStatusWords = 11;

int GetRunMode();
void SetRunMode(int mode);

// True once the application object exists; Servers() needs it.
bool IsAppReady();
CDaemonServers& Servers();
// The processing times of the last library frame and the last input datagram.
int CtrlProcUs();
int IoProcUs();

bool IsValidDevId(int id);
bool IsDeviceActive(int id);
int CountActiveDevices();

// Device record dev (0..7) at the current image half. Out-of-range records
// read as an empty device.
int DeviceDevId(int dev);
std::uint32_t DisconnectCount(int dev);
std::uint32_t HeartbeatUs(int dev);
// SlaveCount of the device image, clamped to 0..kMaxSlaves.
int SlaveCount(int dev);
// Word 0..10 of a slave's status entry (0 out of range).
std::uint32_t SlaveStatusWord(int dev, int slave, int word);
// Unit counts of the image, clamped to 0..kMaxUnits.
int InUnitCount(int dev);
int OutUnitCount(int dev);
struct TUnitView {
  std::uint16_t offset;
  std::uint16_t size;
};
TUnitView InUnit(int dev, int index);
TUnitView OutUnit(int dev, int index);
// Bytes of the master status and statistics images (0 past their ends).
std::uint32_t StatusU32(int dev, int byteOffset);
std::uint32_t StatsU32(int dev, int byteOffset);
std::uint16_t StatsU16(int dev, int byteOffset);
// The process-data lengths of the current half ("Cfg. InPDO Size" / "OutPDO").
std::uint32_t InputLength(int dev);
std::uint32_t OutputLength(int dev);
void SetInputLength(int dev, std::uint32_t length);
void SetOutputLength(int dev, std::uint32_t length);

// The decoders of the unit offsets (biased input offsets, plain output ones).
int InUnitOffsetDecode(int offset);
int OutUnitOffsetToImage(int offset);

// Master connections: index 0..9 bound to the id, or -1; the peer's four
// address bytes in wire order (false when the index has no connection).
int FindMasterSocketByDevId(int id);
bool MasterPeerAddress(int index, std::array<std::uint8_t, 4>* octets);

// The peer of master connection index as last stored for it (the accept and
// each tree rebuild store it): its four address bytes in wire order and its
// port in host order. False when the index is out of range.
bool MasterStoredPeer(int index, std::array<std::uint8_t, 4>* octets, int* port);
// The largest payload of one control frame.
constexpr int kMaxFramePayload = 1465;
// One request/answer exchange with the master device on connection index
// (0..9), with that connection's receive time-out, under the transaction lock:
// 0 or the transport's negative code (-51004 for a bad index).
int MasterTransact(int index, const std::uint8_t* request, int length, std::uint8_t* answer,
                   int answerCapacity, int* answerLength);

// The daemon's network settings as last read, as texts.
struct TNetSettings {
  std::string daemonIp;
  std::string libraryPort;
  std::string masterPort;
  std::string masterIp;
  std::string inPort;
  std::string outPort;
};
TNetSettings NetSettings();
// The servers, by hand (the network page's buttons); false without the
// application object.
bool StartLibraryServer();
void StopLibraryServer();
bool StartMasterServer();
void StopMasterServer();

// Control mode of device record dev (0 REMOTE, 1 LOCAL; -1 for a bad record).
int ControlMode(int dev);
// Input datagrams of the last rate window at the current image half.
std::uint32_t DatagramRate(int dev);
// The receive-error counter of slave index slave (0 out of range).
std::uint16_t SlaveRxErrors(int dev, int slave);
// The input-image offset of axis entry axis's status record (the uint16 at
// +4 of the entry); false for an axis outside 0..kMaxAxes-1.
constexpr int kMaxAxes = 64;
bool AxisInStatusOffset(int dev, int axis, int* offset);
// The output and input process images of the current half (kPdoImageSize
// bytes each), or null for a bad record.
constexpr int kPdoImageSize = 2048;
const std::uint8_t* OutImage(int dev);
const std::uint8_t* InImage(int dev);

// Decimal, "0x" hexadecimal or decimal-point text as an integer; 0 for text
// that is not a number.
int ParseIntText(const std::string& text);

// A line of the debug log (the text as given, with its own line end).
void DebugLine(const std::string& text);

// The folder of the running program.
std::string ModuleDir();
// Registers (enable) or removes the command for start at log-on under the
// value name, with a description for the desktop; true on success.
bool SetAutoRun(bool enable, const std::string& valueName, const std::string& command,
                const std::string& comment = {});

}  // namespace uilink
