// Named shared memory (the Windows file mapping), on POSIX shared memory.
//
// Windows destroys a mapping with its last handle; POSIX keeps the object. To
// give the Windows lifetime, every process that maps the object holds a shared
// flock on its descriptor. On open, an existing object that nobody holds
// (an exclusive flock succeeds) is stale: it is treated as new and zeroed. An
// existing object of another size is refused, never mapped short. At close, the
// last holder unlinks it.
#pragma once

#include <cstddef>
#include <string>

namespace plat {

class SharedMemory {
 public:
  SharedMemory() = default;
  ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // Opens or creates the object `name` (a full POSIX name with leading "/",
  // see ShmObjectName) of exactly `size` bytes, mode 0600, and maps it
  // read-write. `created` (optional) receives true when the object was new or
  // stale and has been zeroed. Returns 0 or a negative errno-style code
  // (-EINVAL for a size mismatch).
  int Open(const std::string& name, std::size_t size, bool* created = nullptr);

  // Unmaps and closes; the last holder unlinks the object.
  void Close();

  bool IsOpen() const { return m_pView != nullptr; }
  void* Data() const { return m_pView; }
  std::size_t Size() const { return m_nSize; }

 private:
  std::string m_name;
  int m_fd = -1;
  void* m_pView = nullptr;
  std::size_t m_nSize = 0;
};

}  // namespace plat
