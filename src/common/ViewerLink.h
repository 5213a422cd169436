// The connection to the log viewer (the Windows named pipe
// "\\\\.\\pipe\\TaviECAT_LogViewer"), on the platform's local stream socket.
// The viewer reads NUL-terminated lines and answers each with one byte. Every
// wait is bounded, so a silent or stuck viewer can never hold up a writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace viewerlink {

// The viewer's socket path ("" when the system has no runtime folder).
std::string ViewerPath();
// Connects to the socket at path within timeoutMs; the descriptor or -1.
int Connect(const std::string& path, std::uint32_t timeoutMs);
// Sends all bytes within timeoutMs; false on failure, time-out or a closed peer.
bool SendAll(int fd, const void* data, std::size_t size, std::uint32_t timeoutMs);
// Reads one acknowledge byte within timeoutMs; false on failure, time-out or end of stream.
bool ReadAck(int fd, std::uint32_t timeoutMs);
void Close(int fd);

}  // namespace viewerlink
