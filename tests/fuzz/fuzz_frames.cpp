// Control frames: the reassembler fed a byte stream in chunks of a size the
// input chooses. Every payload it delivers must be framed, byte for byte, by
// the stream it was fed, and it never holds more than one frame's bytes.
#include <cstdlib>
#include <vector>

#include "daemon/ControlFrame.h"
#include "fuzz_support.h"

namespace {

class CheckingSink final : public IFrameSink {
 public:
  explicit CheckingSink(const std::vector<std::uint8_t>& stream) : m_stream(stream) {}
  bool OnFrame(const std::uint8_t* pPayload, int nLen) override {
    if (nLen < 0 || nLen > kFrameMaxPayload) std::abort();
    std::uint8_t frame[kFrameMaxBytes];
    const int n = EncodeFrame(pPayload, static_cast<std::size_t>(nLen), frame, sizeof frame);
    if (n != nLen + kFrameOverhead) std::abort();
    if (std::search(m_stream.begin(), m_stream.end(), frame, frame + n) == m_stream.end()) std::abort();
    return true;
  }
  bool OnFrameDrop(FrameDrop why, std::uint32_t) override { return FrameDropName(why) != nullptr; }

 private:
  const std::vector<std::uint8_t>& m_stream;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader r(data, size);
  const std::size_t chunk = 1 + r.U8();
  const std::vector<std::uint8_t> stream = r.Rest();
  CFrameAssembler assembler;
  CheckingSink sink(stream);
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    assembler.Feed(stream.data() + at, std::min(chunk, stream.size() - at), sink);
    if (assembler.Buffered() < 0 || assembler.Buffered() > kFrameMaxBytes) std::abort();
  }
  return 0;
}
