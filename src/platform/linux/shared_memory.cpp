/*
 * Owns at most one mapping of a named shared-memory object. Open stores the descriptor, view, name
 * and size only on success, and Close hands them back to the holder protocol.
 */
#include "platform/shared_memory.h"

#include <cerrno>

#include "platform/linux/shm_holder.h"

namespace plat {

SharedMemory::~SharedMemory() { Close(); }

int SharedMemory::Open(const std::string& name, std::size_t size, bool* created) {
  if (created != nullptr) *created = false;
  if (IsOpen()) return -EBUSY;
  detail::HeldShm held;
  const int rc = detail::OpenHeldShm(name, size, nullptr, &held);
  if (rc != 0) return rc;
  m_name = name;
  m_fd = held.fd;
  m_pView = held.view;
  m_nSize = size;
  if (created != nullptr) *created = held.fresh;
  return 0;
}

void SharedMemory::Close() {
  // Makes a repeated Close, or the destructor after one, do nothing.
  if (m_fd < 0) return;
  detail::HeldShm held;
  held.fd = m_fd;
  held.view = m_pView;
  detail::CloseHeldShm(m_name, m_nSize, &held);
  m_fd = -1;
  m_pView = nullptr;
  m_nSize = 0;
  m_name.clear();
}

}  // namespace plat
