/*
 * Thin wrapper that puts the log viewer's pipe name on the platform's local stream sockets; a
 * caller gets the path, connects, then alternates SendAll and ReadAck on the descriptor until
 * Close.
 */
#include "common/ViewerLink.h"

#include "platform/local_socket.h"

namespace viewerlink {
namespace {

constexpr const char* kViewerPipeName = "TaviECAT_LogViewer";

}  // namespace

std::string ViewerPath() { return plat::LocalSocketPath(kViewerPipeName); }

int Connect(const std::string& path, std::uint32_t timeoutMs) {
  const int fd = plat::LocalSocketConnect(path, timeoutMs);
  // Folds every negative result into -1, so callers have one failure value.
  return fd >= 0 ? fd : -1;
}

bool SendAll(int fd, const void* data, std::size_t size, std::uint32_t timeoutMs) {
  return plat::LocalSocketSend(fd, data, size, timeoutMs);
}

bool ReadAck(int fd, std::uint32_t timeoutMs) {
  char ack = 0;
  return plat::LocalSocketReceive(fd, &ack, 1, timeoutMs) == 1;
}

void Close(int fd) { plat::LocalSocketClose(fd); }

}  // namespace viewerlink
