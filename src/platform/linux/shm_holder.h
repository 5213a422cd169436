// Internal to the platform layer: the holder protocol that gives a POSIX
// shared-memory object the lifetime of a Windows named object.
//
// Every process that uses the object keeps a shared flock on its descriptor.
// An opener that gets the exclusive flock at once knows that nobody holds the
// object: it is new, or stale (left by processes that died), and the opener
// sets it up afresh (zeroed, then `init` on the mapping) before it takes its
// shared flock. Whoever gets the exclusive flock at close is the last holder and
// unlinks the name.
#pragma once

#include <cstddef>
#include <string>

namespace plat::detail {

struct HeldShm {
  int fd = -1;
  void* view = nullptr;
  bool fresh = false;  // set up afresh by this open (new or stale)
};

// Called on a fresh, zeroed mapping while the exclusive flock is held.
using ShmInit = void (*)(void* view);

// Opens or creates `name` (leading "/") with exactly `size` bytes, mode 0600,
// maps it read-write and holds the shared flock. Returns 0 or a negative errno
// code: -EINVAL for a bad name or a size mismatch, -ETIMEDOUT when the object
// stays locked by an opener that never finishes.
int OpenHeldShm(const std::string& name, std::size_t size, ShmInit init, HeldShm* out);

// Unmaps `size` bytes (unless the view is null), unlinks the name when this was
// the last holder, and closes the descriptor.
void CloseHeldShm(const std::string& name, std::size_t size, HeldShm* held);

}  // namespace plat::detail
