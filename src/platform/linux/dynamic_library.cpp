/*
 * Owns one loaded shared library at a time: loading releases the previous one first, even if the
 * new load then fails, and destruction releases the last. Addresses from a lookup are valid only
 * while the library stays loaded.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>

#include "platform/debug_output.h"

namespace plat {

DynamicLibrary::~DynamicLibrary() { Free(); }

bool DynamicLibrary::Load(const std::string& fileName) {
  Free();
  if (fileName.empty()) return false;
  // RTLD_NOW makes an unresolved function fail here, not at its first call.
  m_handle = ::dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m_handle == nullptr) {
    const char* why = ::dlerror();
    DebugOutput("Cannot load " + fileName + ": " + (why != nullptr ? why : "unknown error") + "\n");
    return false;
  }
  return true;
}

void DynamicLibrary::Free() {
  if (m_handle == nullptr) return;
  ::dlclose(m_handle);
  m_handle = nullptr;
}

void* DynamicLibrary::FindSymbol(const char* name) const {
  if (m_handle == nullptr || name == nullptr) return nullptr;
  ::dlerror();  // a symbol may be null by itself; only the lookup's error counts
  void* address = ::dlsym(m_handle, name);
  return ::dlerror() == nullptr ? address : nullptr;
}

}  // namespace plat
