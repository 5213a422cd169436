// What the fuzz targets share: a reader that cuts an input into fields, and
// the daemon each target drives (the real application object with its servers,
// shared memory and settings isolated under a temporary folder and object
// prefix), built once per process and kept for its life.
//
// Every target is one LLVMFuzzerTestOneInput. Built with libFuzzer (clang) it
// runs a campaign (scripts/fuzz.sh); built with replay_main.cpp (any compiler,
// part of the test suite) it runs its seed corpus in corpus/<target>/ once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace fuzz {

// Takes fields off the front of an input; past the end every field reads 0
// and every byte run is empty, so any input is a valid script.
class Reader {
 public:
  Reader(const std::uint8_t* p, std::size_t n) : m_p(p), m_n(p != nullptr ? n : 0) {}
  bool Empty() const { return m_n == 0; }
  std::size_t Left() const { return m_n; }
  std::uint8_t U8() { return Take<std::uint8_t>(); }
  std::uint16_t U16() { return Take<std::uint16_t>(); }
  std::uint32_t U32() { return Take<std::uint32_t>(); }
  // Up to n bytes.
  std::vector<std::uint8_t> Bytes(std::size_t n) {
    n = std::min(n, m_n);
    std::vector<std::uint8_t> v(m_p, m_p + n);
    m_p += n;
    m_n -= n;
    return v;
  }
  std::vector<std::uint8_t> Rest() { return Bytes(m_n); }
  // Fills a record of n bytes (zero past the end of the input).
  void Fill(void* out, std::size_t n) {
    std::memset(out, 0, n);
    const std::size_t k = std::min(n, m_n);
    if (k > 0) std::memcpy(out, m_p, k);
    m_p += k;
    m_n -= k;
  }

 private:
  template <typename T>
  T Take() {
    T v{};
    const std::size_t k = std::min(sizeof(T), m_n);
    if (k > 0) std::memcpy(&v, m_p, k);
    m_p += k;
    m_n -= k;
    return v;
  }
  const std::uint8_t* m_p;
  std::size_t m_n;
};

// The daemon of this process, started at the first call: RUNTIME (library and
// master servers, shared memory, no MainTaskThread, so nothing else talks to
// the masters) or SIMULATION (as the program runs it, the emulation ready).
// One process holds one of the two. Aborts when it cannot start: a target
// without its daemon would test nothing.
void StartDaemon(bool simulation);
int LibraryPort();
int MasterPort();

}  // namespace fuzz
