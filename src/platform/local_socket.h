// The client end of a local stream connection (the Windows named pipe), on a
// Unix stream socket "$XDG_RUNTIME_DIR/<prefix><name>".
//
// Every call is bounded by its time-out, so a silent or stuck peer can never
// hold up the caller: connecting waits for a full listener's queue at most that
// long, a send that the peer does not drain fails after it, and so does a
// receive that gets nothing. Sends use MSG_NOSIGNAL: a peer that went away is a
// failed send, never a signal that ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

// The socket path for a system pipe name: "$XDG_RUNTIME_DIR/" + prefix + name;
// "" when there is no runtime folder (the connection is then never made: a
// shared folder such as /tmp would let anyone pose as the peer).
std::string LocalSocketPath(const std::string& pipeName);

// Connects to the stream socket at path within timeoutMs. Returns the
// descriptor, or a negative errno code (-ENOENT nobody listens there,
// -ECONNREFUSED the listener is gone, -ETIMEDOUT its queue stayed full,
// -ENAMETOOLONG / -EINVAL for a path that cannot be a socket address).
int LocalSocketConnect(const std::string& path, std::uint32_t timeoutMs);

// Sends all size bytes within timeoutMs in total. False on a time-out, a
// closed peer or any other failure (the connection should then be closed).
bool LocalSocketSend(int fd, const void* data, std::size_t size, std::uint32_t timeoutMs);

// Receives at most size bytes, waiting at most timeoutMs for the first ones.
// Returns the count received (> 0), 0 at the end of the stream, or a negative
// errno code (-ETIMEDOUT when nothing came in time).
long LocalSocketReceive(int fd, void* out, std::size_t size, std::uint32_t timeoutMs);

// Closes the descriptor (nothing for a negative one).
void LocalSocketClose(int fd);

}  // namespace plat
