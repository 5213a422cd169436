/*
 * Gives the user interface plain functions over the daemon's application object, servers and
 * device records. Device getters go through Record or Image, which yield null for a bad id or
 * before the records exist; the getters then return a neutral value such as 0, -1 or null. Server
 * calls check that the application object exists instead. Data kept per image index is read at
 * g_curDspIdx as it stands at the time of the call, so successive calls need not see the same
 * image.
 */
#include "ui/DaemonLink.h"

#include <algorithm>

#include "common/Dlog.h"
#include "common/Utils.h"
#include "daemon/Servers.h"
#include "daemon/SocketManager.h"
#include "daemon/TaviBoxEcatDaemon.h"
#include "record/MasterDevice.h"
#include "record/PdoUnitCodec.h"

namespace uilink {
namespace {

// The bounds checks below use the uilink constants while the arrays belong to the record, so a
// mismatch has to stop the build.
static_assert(kDeviceCount == MAX_MASTER_DEVICES);
static_assert(kMaxSlaves == DSP_MAX_SLAVES);
static_assert(kMaxUnits == DSP_MAX_PDO_UNITS);
static_assert(kRunModeRuntime == RUN_MODE_RUNTIME && kRunModeSimulation == RUN_MODE_SIMULATION);
static_assert(kMasterSocketCount == CDaemonServers::kSocketsPerServer);
static_assert(kMaxAxes == DSP_MAX_AXES);
static_assert(kMaxFramePayload == kFrameMaxPayload);
static_assert(kPdoImageSize == PDO_IMAGE_SIZE);

// The result points into the global record array and is not owned by the caller.
TMasterDevice* Record(int dev) {
  if (!IsValidDevId(dev) || !MasterDevices_IsConstructed()) return nullptr;
  return &g_masterDevices[dev];
}

const TDspImage* Image(int dev) {
  TMasterDevice* rec = Record(dev);
  return rec != nullptr ? &rec->aDspImage[g_curDspIdx] : nullptr;
}

}  // namespace

int GetRunMode() { return App_IsConstructed() ? theApp.GetRunMode() : kRunModeRuntime; }

void SetRunMode(int mode) {
  if (App_IsConstructed()) theApp.SetRunMode(mode);
}

bool IsAppReady() { return App_IsConstructed(); }
// Has no guard of its own, since a reference cannot report absence: check IsAppReady or
// App_IsConstructed first.
CDaemonServers& Servers() { return theApp.m_servers; }
int CtrlProcUs() { return App_IsConstructed() ? theApp.m_nCtrlProcUs.load() : 0; }
int IoProcUs() { return App_IsConstructed() ? theApp.m_nIoProcUs.load() : 0; }

// The leading :: is essential: without it the name resolves to this very function, which would
// call itself without end. The same holds for the other wrappers that share a global name.
bool IsValidDevId(int id) { return ::IsValidDevId(id); }
bool IsDeviceActive(int id) { return MasterDevices_IsConstructed() && ::IsDeviceActive(id); }
int CountActiveDevices() { return MasterDevices_IsConstructed() ? ::CountActiveDevices() : 0; }

// Returns the id held in the record, which is not simply the argument handed back.
int DeviceDevId(int dev) {
  const TMasterDevice* rec = Record(dev);
  return rec != nullptr ? rec->DevId.load() : -1;
}

std::uint32_t DisconnectCount(int dev) {
  const TMasterDevice* rec = Record(dev);
  return rec != nullptr ? rec->nDisconnectCount.load() : 0;
}

// A 0 may be a real reading or mean that there is no record.
std::uint32_t HeartbeatUs(int dev) {
  const TMasterDevice* rec = Record(dev);
  return rec != nullptr ? rec->anHeartbeatUs[g_curDspIdx].load() : 0;
}

int SlaveCount(int dev) {
  const TDspImage* image = Image(dev);
  // The cap keeps a loop over this count within the range that the per-slave getters accept.
  return image != nullptr ? std::min<int>(DspSlaveCount_Load(*image), kMaxSlaves) : 0;
}

// Presents a slave's entry as a numbered row of words: 0 to 2 are the named fields and the rest
// run through aUnitWords, so word 3 is aUnitWords[0].
std::uint32_t SlaveStatusWord(int dev, int slave, int word) {
  const TDspImage* image = Image(dev);
  if (image == nullptr || slave < 0 || slave >= kMaxSlaves || word < 0 || word >= kSlaveStatusWords) {
    return 0;
  }
  const TSlaveStatusEntry& entry = image->aSlaves[slave];
  switch (word) {
    case 0: return Record_Load(entry.nStatus);
    case 1: return Record_Load(entry.nClientWord1);
    case 2: return Record_Load(entry.nNameWord);
    default: return Record_Load(entry.aUnitWords[word - 3]);
  }
}

int InUnitCount(int dev) {
  const TDspImage* image = Image(dev);
  return image != nullptr ? std::min<int>(Record_Load(image->InUnitCount), kMaxUnits) : 0;
}

int OutUnitCount(int dev) {
  const TDspImage* image = Image(dev);
  return image != nullptr ? std::min<int>(Record_Load(image->OutUnitCount), kMaxUnits) : 0;
}

// The index is checked against the capacity, not against InUnitCount, so callers must stop at the
// count themselves. The offset comes back in its stored form; InUnitOffsetDecode turns it into an
// image offset.
TUnitView InUnit(int dev, int index) {
  const TDspImage* image = Image(dev);
  if (image == nullptr || index < 0 || index >= kMaxUnits) return {0, 0};
  return {image->aInUnits[index].Offset, image->aInUnits[index].Size};
}

TUnitView OutUnit(int dev, int index) {
  const TDspImage* image = Image(dev);
  if (image == nullptr || index < 0 || index >= kMaxUnits) return {0, 0};
  return {image->aOutUnits[index].Offset, image->aOutUnits[index].Size};
}

std::uint32_t StatusU32(int dev, int byteOffset) {
  const TMasterDevice* rec = Record(dev);
  // The sign test must come before the cast, because -1 would become the largest size_t.
  return rec != nullptr && byteOffset >= 0 ? rec->StatusImage.U32At(static_cast<std::size_t>(byteOffset)) : 0;
}

std::uint32_t StatsU32(int dev, int byteOffset) {
  const TMasterDevice* rec = Record(dev);
  return rec != nullptr && byteOffset >= 0 ? rec->StatsImage.U32At(static_cast<std::size_t>(byteOffset)) : 0;
}

std::uint16_t StatsU16(int dev, int byteOffset) {
  const TMasterDevice* rec = Record(dev);
  return rec != nullptr && byteOffset >= 0 ? rec->StatsImage.U16At(static_cast<std::size_t>(byteOffset)) : 0;
}

std::uint32_t InputLength(int dev) {
  const TMasterDevice* rec = Record(dev);
  return rec != nullptr ? rec->anInLength[g_curDspIdx].load() : 0;
}

std::uint32_t OutputLength(int dev) {
  const TMasterDevice* rec = Record(dev);
  return rec != nullptr ? rec->anOutLength[g_curDspIdx].load() : 0;
}

void SetInputLength(int dev, std::uint32_t length) {
  TMasterDevice* rec = Record(dev);
  // Without a record the value is dropped silently. Only the slot of the current index changes.
  if (rec != nullptr) rec->anInLength[g_curDspIdx].store(length);
}

void SetOutputLength(int dev, std::uint32_t length) {
  TMasterDevice* rec = Record(dev);
  if (rec != nullptr) rec->anOutLength[g_curDspIdx].store(length);
}

// A stored 10016 gives 16. Anything below 10000 gives 0, the same result as 10000 itself. The cast
// keeps just the low 16 bits.
int InUnitOffsetDecode(int offset) {
  return Pdo_InUnitOffsetDecode(static_cast<std::uint16_t>(offset));
}
int OutUnitOffsetToImage(int offset) {
  return Pdo_OutUnitOffsetToImage(static_cast<std::uint16_t>(offset));
}

int FindMasterSocketByDevId(int id) {
  return App_IsConstructed() ? Servers().FindMasterSocketByDevId(id) : -1;
}

// Asks the live connection and, on success, also refreshes the address that MasterStoredPeer
// reports. On failure octets is left untouched.
bool MasterPeerAddress(int index, std::array<std::uint8_t, 4>* octets) {
  if (!App_IsConstructed()) return false;
  CSocketManager* sock = Servers().MasterSocket(index);
  SockAddrIn peer;
  if (sock == nullptr || octets == nullptr || !sock->GetPeerName(peer)) return false;
  // The stored address follows the connection; a dead one keeps its last.
  sock->SetPeerAddr(peer);
  for (int i = 0; i < 4; ++i) (*octets)[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(peer.Octet(i));
  return true;
}

// Reads the remembered address without asking the connection, so true means that the socket object
// exists, not that a peer is connected.
bool MasterStoredPeer(int index, std::array<std::uint8_t, 4>* octets, int* port) {
  if (!App_IsConstructed() || octets == nullptr || port == nullptr) return false;
  const CSocketManager* sock = Servers().MasterSocket(index);
  if (sock == nullptr) return false;
  const SockAddrIn peer = sock->GetPeerAddr();
  for (int i = 0; i < 4; ++i) (*octets)[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(peer.Octet(i));
  *port = peer.PortHost();
  return true;
}

int MasterTransact(int index, const std::uint8_t* request, int length, std::uint8_t* answer,
                   int answerCapacity, int* answerLength) {
  // Cleared first so that the early error returns below leave a length of 0 rather than an old
  // value.
  if (answerLength != nullptr) *answerLength = 0;
  if (!App_IsConstructed()) return ctmERR_INVALID_MASTER_SOCKET;
  CSocketManager* sock = Servers().MasterSocket(index);
  if (sock == nullptr) return ctmERR_INVALID_MASTER_SOCKET;
  // The wait limit is the socket's own receive timeout; callers cannot pass one.
  return sock->Transact(request, length, answer, answerCapacity, answerLength, sock->GetRxTimeout());
}

TNetSettings NetSettings() {
  if (!App_IsConstructed()) return TNetSettings{};
  const TDaemonSettings set = Servers().Settings();
  // The values are matched by position, so this order has to follow the members of TNetSettings.
  return {set.daemonIp, set.daemonPortL, set.daemonPortM, set.masterIp, set.inPort, set.outPort};
}

// False also covers the case where the application object does not exist yet.
bool StartLibraryServer() { return App_IsConstructed() && Servers().StartLibraryServer(); }
bool StartMasterServer() { return App_IsConstructed() && Servers().StartMasterServer(); }

void StopLibraryServer() {
  if (App_IsConstructed()) Servers().StopLibraryServer();
}

void StopMasterServer() {
  if (App_IsConstructed()) Servers().StopMasterServer();
}

int ControlMode(int dev) {
  const TMasterDevice* rec = Record(dev);
  // -1 marks a missing record.
  return rec != nullptr ? rec->nControlMode.load() : -1;
}

std::uint32_t DatagramRate(int dev) {
  const TMasterDevice* rec = Record(dev);
  return rec != nullptr ? rec->anDatagramRate[g_curDspIdx].load() : 0;
}

std::uint16_t SlaveRxErrors(int dev, int slave) {
  const TDspImage* image = Image(dev);
  if (image == nullptr || slave < 0 || slave >= kMaxSlaves) return 0;
  return Record_Load(image->aSlaveRxErrors[slave]);
}

bool AxisInStatusOffset(int dev, int axis, int* offset) {
  const TDspImage* image = Image(dev);
  // On failure offset keeps its previous value, so callers must test the result before using it.
  if (image == nullptr || offset == nullptr || axis < 0 || axis >= kMaxAxes) return false;
  *offset = Record_Load(image->aAxes[axis].nInStatusOffset);
  return true;
}

// Points straight into the record, not to a copy. The pointer stays with the index current at this
// call, so fetch it again instead of keeping it.
const std::uint8_t* OutImage(int dev) {
  const TMasterDevice* rec = Record(dev);
  return rec != nullptr ? rec->aOutImage[g_curDspIdx] : nullptr;
}

const std::uint8_t* InImage(int dev) {
  const TMasterDevice* rec = Record(dev);
  return rec != nullptr ? rec->aInImage[g_curDspIdx] : nullptr;
}

// Passing a C string to an unqualified name would convert it back to std::string and recurse here.
int ParseIntText(const std::string& text) { return ::ParseIntText(text.c_str()); }

// The fixed "%s" keeps percent signs in the text from being taken as format directives.
void DebugLine(const std::string& text) { Dlog_Print("%s", text.c_str()); }

std::string ModuleDir() { return GetModuleDir(); }

bool SetAutoRun(bool enable, const std::string& valueName, const std::string& command,
                const std::string& comment) {
  // The C strings belong to the caller's arguments and last only as long as those do.
  return ::SetAutoRun(enable, valueName.c_str(), command.c_str(), comment.c_str());
}

}  // namespace uilink
