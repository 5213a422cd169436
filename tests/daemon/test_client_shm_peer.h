// A stand-in for the client library's side of the client shared memory: it
// maps the blocks and takes the mutex by their names, as the client library
// does, and reads and writes raw bytes at the external offsets. It also runs a
// check in a second process (fork), so that the daemon's mapping is
// checked by someone who found it by name.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "daemon/ClientShm.h"
#include "platform/named_mutex.h"
#include "platform/object_names.h"
#include "platform/shared_memory.h"

namespace shmpeer {

// Offsets of the external format, written out as numbers on purpose: they are
// what a client library built elsewhere relies on.
constexpr std::size_t kBlockSize = 361796;
constexpr std::size_t kMappingSize = 2894368;
constexpr std::size_t kFlags = 61256;
constexpr std::size_t kInSize = 61260;
constexpr std::size_t kOutSize = 61262;
constexpr std::size_t kMarker = 100748;
constexpr std::size_t kSlaves = 2280;
constexpr std::size_t kAxes = 58568;
constexpr std::size_t kClientEntries = 61264;
constexpr std::size_t kInImage = 354740;
constexpr std::size_t kOutImage = 356788;
constexpr std::size_t kStatus = 358836;
constexpr std::size_t kStats = 359944;
constexpr std::size_t kIoRequest = 361784;

class CShmPeer {
 public:
  // Maps the mapping (creating it, as a client library that starts first
  // would) and opens the mutex. created: whether the mapping was new.
  bool Open(bool* pCreated = nullptr) {
    if (m_map.Open(plat::ShmObjectName(SHM_MAPPING_NAME), kMappingSize, pCreated) != 0) return false;
    return m_mutex.Open(plat::ShmObjectName(SHM_MUTEX_NAME)) == 0;
  }
  void Close() {
    m_mutex.Close();
    m_map.Close();
  }
  bool Lock(std::uint32_t ms = 5000) { return plat::IsAcquired(m_mutex.Lock(ms)); }
  void Unlock() { m_mutex.Unlock(); }

  std::uint8_t* At(int nBlock, std::size_t nOffset) {
    return static_cast<std::uint8_t*>(m_map.Data()) + static_cast<std::size_t>(nBlock) * kBlockSize + nOffset;
  }
  std::uint16_t U16(int nBlock, std::size_t nOffset) {
    std::uint16_t v;
    std::memcpy(&v, At(nBlock, nOffset), 2);
    return v;
  }
  std::uint32_t U32(int nBlock, std::size_t nOffset) {
    std::uint32_t v;
    std::memcpy(&v, At(nBlock, nOffset), 4);
    return v;
  }
  void SetU32(int nBlock, std::size_t nOffset, std::uint32_t v) { std::memcpy(At(nBlock, nOffset), &v, 4); }
  plat::NamedMutex& Mutex() { return m_mutex; }

 private:
  plat::SharedMemory m_map;
  plat::NamedMutex m_mutex;
};

// Runs fn in a forked child and returns its exit code (fn's result), or
// 128 + the signal that ended it.
template <class F>
int RunInChild(F&& fn) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int rc = fn();
    std::fflush(nullptr);
    _exit(rc);
  }
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace shmpeer
