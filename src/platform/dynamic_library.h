// Dynamic libraries (the Windows LoadLibrary, GetProcAddress and FreeLibrary).
//
// A library is loaded with all its symbols bound at once and kept private to
// its user (dlopen with RTLD_NOW | RTLD_LOCAL); a file name without "/" is
// looked up along the loader's search path. Exports are found by name.
#pragma once

#include <string>

namespace plat {

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  ~DynamicLibrary();  // frees a loaded library
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // Loads the library (freeing one loaded before). False, with one log line,
  // when it cannot be loaded.
  bool Load(const std::string& fileName);
  void Free();
  bool IsLoaded() const { return m_handle != nullptr; }

  // The address of an exported symbol; null when it is missing or nothing is
  // loaded.
  void* FindSymbol(const char* name) const;

 private:
  void* m_handle = nullptr;
};

}  // namespace plat
