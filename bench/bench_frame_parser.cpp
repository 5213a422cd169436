// The control-frame reassembler fed a long stream of valid frames of mixed
// sizes in chunks of random length, side by side with a plain copy of the same
// stream in the same chunks. Goal: the parser's bytes per second at least 0.3
// times the copy's (see the "vs_copy" counter of BM_ParserAgainstCopy).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "daemon/ControlFrame.h"

namespace {

constexpr std::size_t kStreamBytes = 8u << 20;  // 8 MiB of frames
constexpr int kMinPayload = 8;
constexpr std::size_t kMaxChunk = 4096;  // one receive of a watch thread

struct Stream {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> chunks;  // lengths, summing to bytes.size()
  std::size_t frames = 0;
};

const Stream& TestStream() {
  static const Stream s = [] {
    Stream out;
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> size(kMinPayload, kFrameMaxPayload);
    std::vector<std::uint8_t> payload;
    std::uint8_t frame[kFrameMaxBytes];
    while (out.bytes.size() < kStreamBytes) {
      payload.resize(static_cast<std::size_t>(size(rng)));
      for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
      const int n = EncodeFrame(payload.data(), payload.size(), frame, sizeof frame);
      out.bytes.insert(out.bytes.end(), frame, frame + n);
      ++out.frames;
    }
    std::uniform_int_distribution<std::size_t> chunk(1, kMaxChunk);
    for (std::size_t left = out.bytes.size(); left > 0;) {
      const std::size_t c = std::min(chunk(rng), left);
      out.chunks.push_back(c);
      left -= c;
    }
    return out;
  }();
  return s;
}

class CountingSink final : public IFrameSink {
 public:
  bool OnFrame(const std::uint8_t* p, int n) override {
    ++frames;
    bytes += static_cast<std::size_t>(n);
    benchmark::DoNotOptimize(p);
    return true;
  }
  bool OnFrameDrop(FrameDrop, std::uint32_t) override {
    ++drops;
    return true;
  }
  std::size_t frames = 0;
  std::size_t bytes = 0;
  std::size_t drops = 0;
};

void ParseOnce(const Stream& s, CFrameAssembler& asmb, CountingSink& sink) {
  const std::uint8_t* p = s.bytes.data();
  for (std::size_t c : s.chunks) {
    asmb.Feed(p, c, sink);
    p += c;
  }
}

void CopyOnce(const Stream& s, std::uint8_t* buf) {
  const std::uint8_t* p = s.bytes.data();
  for (std::size_t c : s.chunks) {
    std::memcpy(buf, p, c);
    benchmark::DoNotOptimize(buf);
    benchmark::ClobberMemory();
    p += c;
  }
}

void BM_FrameParser(benchmark::State& state) {
  const Stream& s = TestStream();
  CFrameAssembler asmb;
  CountingSink sink;
  for (auto _ : state) ParseOnce(s, asmb, sink);
  if (sink.drops != 0 || sink.frames != s.frames * static_cast<std::size_t>(state.iterations()))
    state.SkipWithError("the parser lost or dropped frames");
  state.SetBytesProcessed(static_cast<std::int64_t>(s.bytes.size()) * state.iterations());
  state.counters["frames"] = benchmark::Counter(static_cast<double>(sink.frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrameParser)->Unit(benchmark::kMillisecond);

void BM_PlainCopy(benchmark::State& state) {
  const Stream& s = TestStream();
  std::vector<std::uint8_t> buf(kMaxChunk);
  for (auto _ : state) CopyOnce(s, buf.data());
  state.SetBytesProcessed(static_cast<std::int64_t>(s.bytes.size()) * state.iterations());
  state.counters["frames"] = benchmark::Counter(static_cast<double>(s.frames * state.iterations()),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond);

// Both in each iteration, timed by hand: vs_copy is the parser's throughput as
// a fraction of the copy's (goal: at least 0.3).
void BM_ParserAgainstCopy(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const Stream& s = TestStream();
  std::vector<std::uint8_t> buf(kMaxChunk);
  CFrameAssembler asmb;
  CountingSink sink;
  double parseSeconds = 0;
  double copySeconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    CopyOnce(s, buf.data());
    const auto t1 = Clock::now();
    ParseOnce(s, asmb, sink);
    const auto t2 = Clock::now();
    copySeconds += std::chrono::duration<double>(t1 - t0).count();
    const double parse = std::chrono::duration<double>(t2 - t1).count();
    parseSeconds += parse;
    state.SetIterationTime(parse);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(s.bytes.size()) * state.iterations());
  state.counters["vs_copy"] = parseSeconds > 0 ? copySeconds / parseSeconds : 0;
}
BENCHMARK(BM_ParserAgainstCopy)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
