// The running instance's request socket: a Unix stream socket next to the
// single-instance lock, private to the user. A second start of the program,
// which the lock refuses, asks the running instance through it to open its
// window's login.
//
// Its path is the lock file's path with ".lock" replaced by ".sock", so the
// socket always lives where the lock lives. The file is made mode 0600, and
// both ends check that the other end runs as the same user (the peer
// credentials of the connection): the lock's folder may be one that every
// user can write to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

// The socket path for a lock path ending in ".lock"; "" for any other path.
std::string InstanceSocketPath(const std::string& lockPath);

// Listens at path (non-blocking, close-on-exec) and answers the descriptor,
// or a negative errno code. Only the holder of the instance lock calls it: a
// socket file left there by an earlier holder of the same user is replaced;
// any other file in the way is left alone (-EADDRINUSE).
int InstanceSocketListen(const std::string& path);

// Takes one waiting connection: its descriptor, -EAGAIN when none waits, or
// -EPERM when its peer runs as another user (that connection is closed).
int InstanceSocketAccept(int listenFd);

// Closes the listener and removes its socket file.
void InstanceSocketStop(int listenFd, const std::string& path);

// Connects to the running instance at path and sends request, all within
// timeoutMs. 0 on success; a negative errno code otherwise (-EPERM when the
// listener runs as another user: nothing is sent to it).
int InstanceSocketSend(const std::string& path, const std::string& request, std::uint32_t timeoutMs);

// True when the peer of a connected Unix socket runs as this process's user.
bool InstancePeerIsSameUser(int fd);

}  // namespace plat
