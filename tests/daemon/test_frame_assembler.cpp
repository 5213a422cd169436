// The control-frame encoder and the length-driven reassembler, fed bytes
// directly: every case must give the same frames whatever the chunking.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "daemon/ControlFrame.h"
#include "support/test_client.h"

namespace {

using namespace tavitest;

// Result of one FeedAll run. Frames and drops are kept in two separate lists, so each keeps its
// own order but the interleaving of a drop with the frames around it is not recorded.
struct Collected {
  std::vector<Bytes> frames;
  std::vector<FrameDrop> drops;  // noise left out
};

// Returns true from both callbacks so that the assembler goes on to the end of the stream. It
// holds a reference, so the Collected must outlive the sink.
class CollectSink final : public IFrameSink {
 public:
  explicit CollectSink(Collected& out) : m_out(out) {}
  bool OnFrame(const std::uint8_t* p, int n) override {
    // Copies the payload, so a collected frame does not depend on p staying valid after the
    // callback.
    m_out.frames.emplace_back(p, p + n);
    return true;
  }
  bool OnFrameDrop(FrameDrop why, std::uint32_t) override {
    if (why != FrameDrop::Noise) m_out.drops.push_back(why);
    return true;
  }

 private:
  Collected& m_out;
};

enum class Chunking { Whole, ByteByByte, Pairs, Random };
const char* ChunkingName(Chunking c) {
  switch (c) {
    case Chunking::Whole: return "whole";
    case Chunking::ByteByByte: return "byte by byte";
    case Chunking::Pairs: return "two bytes at a time";
    case Chunking::Random: return "random chunks";
  }
  return "?";
}

// Feeds the stream to a fresh assembler, so no bytes carry over between runs. The fixed default
// seed makes the random chunks the same in every run.
Collected FeedAll(const Bytes& stream, Chunking how, unsigned seed = 1) {
  Collected out;
  CollectSink sink(out);
  CFrameAssembler asmb;
  std::mt19937 rng(seed);
  std::size_t i = 0;
  while (i < stream.size()) {
    // Starts from everything that is left, which is the Whole case; the other modes only shorten
    // it. Taking the minimum keeps the last chunk inside the stream: five bytes in pairs go in as
    // 2, 2 and 1.
    std::size_t n = stream.size() - i;
    if (how == Chunking::ByteByByte) n = 1;
    if (how == Chunking::Pairs) n = std::min<std::size_t>(2, n);
    if (how == Chunking::Random) n = std::min<std::size_t>(1 + rng() % 97, n);
    asmb.Feed(stream.data() + i, n, sink);
    i += n;
  }
  return out;
}

Bytes Repeat(std::uint8_t b, std::size_t n) { return Bytes(n, b); }
// Builds a length field by hand, for streams whose announced length does not fit what follows:
// 1466 becomes BA 05 00 00.
Bytes Le32(std::uint32_t v) {
  Bytes b;
  Put32(b, v);
  return b;
}
// The checksum is the byte before the closing ETX. XOR with a non-zero value is sure to change it,
// while length and trailer stay valid, so the checksum is the only reason to refuse the frame.
// Needs at least two bytes; even an empty payload's frame has seven.
Bytes WithBadChecksum(Bytes f) {
  f[f.size() - 2] ^= 0x5A;
  return f;
}
// A time-out of 1000 ms is E8 03 on the wire: ETX bytes inside a payload.
const Bytes kEtxPayload = {0x01, 0x00, 0x00, 0x00, 0xF4, 0x01, 0x00, 0x00, 0xE8, 0x03, 0x03, 0x02, 0x03};

// A byte stream with the payloads and the drops it must give, each in order of arrival.
struct ReassemblyCase {
  const char* name;
  Bytes stream;
  std::vector<Bytes> frames;
  std::vector<FrameDrop> drops;
};

// After a refused candidate the search resumes inside it, not behind it, so a frame that begins
// within the refused bytes is still delivered. In the STX run, "first request" has length 13, so
// the three stray bytes read the lengths 0x0D020202, 0x000D0202 and 0x0D02, all above the limit:
// three BadLength drops, then the frame. With the plausible length 10, the ETX position falls on
// the second "r" of "first request", which gives BadTrailer before the rescan finds the whole
// frame.
std::vector<ReassemblyCase> Cases() {
  const Bytes a = Text("first request");
  const Bytes b = Text("second");
  const Bytes big(kFrameMaxPayload, 0xA5);
  return {
      {"one frame", Frame(a), {a}, {}},
      {"ETX bytes inside the payload", Frame(kEtxPayload), {kEtxPayload}, {}},
      {"two frames back to back", Cat({Frame(a), Frame(b)}), {a, b}, {}},
      {"noise before a frame", Cat({Text("garbage\x03\x03 noise"), Frame(a)}), {a}, {}},
      {"stray STX with a hostile length before a frame", Cat({Bytes{0x02, 0xFF, 0xFF, 0x00, 0x00}, Frame(a)}),
       {a}, {FrameDrop::BadLength}},
      {"bad checksum then a good frame", Cat({WithBadChecksum(Frame(a)), Frame(b)}), {b}, {FrameDrop::BadChecksum}},
      {"length 0xFFFFFFFF then a good frame", Cat({Bytes{0x02}, Le32(0xFFFFFFFFu), Text("xx"), Frame(b)}), {b},
       {FrameDrop::BadLength}},
      {"ETX one byte late then a good frame",
       Cat({Bytes{0x02}, Le32(3), Bytes{0x10, 0x20, 0x30, 0x60, 0x00, 0x03}, Frame(b)}), {b},
       {FrameDrop::BadTrailer}},
      {"empty payload", Frame({}), {Bytes{}}, {}},
      {"largest payload", Frame(big), {big}, {}},
      {"length 1466 refused",
       Cat({Bytes{0x02}, Le32(kFrameMaxPayload + 1), Repeat(0x11, kFrameMaxPayload + 3), Frame(a)}), {a},
       {FrameDrop::BadLength}},
      {"stray STX with a plausible length swallows the start of a good frame",
       Cat({Bytes{0x02}, Le32(10), Frame(a), Frame(b)}), {a, b}, {FrameDrop::BadTrailer}},
      {"1472 bytes without a complete frame, then a good frame",
       Cat({Bytes{0x02}, Le32(kFrameMaxPayload), Repeat(0x11, kFrameMaxPayload + 2), Frame(b)}), {b},
       {FrameDrop::BadTrailer}},
      {"a run of STX bytes before a frame", Cat({Bytes{0x02, 0x02, 0x02}, Frame(a), Frame(b)}), {a, b},
       {FrameDrop::BadLength, FrameDrop::BadLength, FrameDrop::BadLength}},
      {"frame hidden in a bad frame's payload is found on the rescan",
       Cat({WithBadChecksum(Frame(Cat({Text("ab"), Frame(b), Text("cd")}))), Frame(a)}), {b, a},
       {FrameDrop::BadChecksum}},
  };
}

// The expected lists do not depend on the chunking, so a frame split at any of the tried places
// must give the same result as one fed whole.
TEST(ControlFrameAssembler, ReassemblesEveryCaseWhateverTheChunking) {
  for (const ReassemblyCase& c : Cases()) {
    for (Chunking how : {Chunking::Whole, Chunking::ByteByByte, Chunking::Pairs, Chunking::Random}) {
      SCOPED_TRACE(std::string(c.name) + ", " + ChunkingName(how));
      const Collected got = FeedAll(c.stream, how);
      EXPECT_EQ(got.frames, c.frames);
      EXPECT_EQ(got.drops, c.drops);
    }
  }
}

TEST(ControlFrameAssembler, RandomStreamsOfFramesAndNoiseLoseNoFrame) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Bytes stream;
    std::vector<Bytes> expected;
    for (int k = 0; k < 60; ++k) {
      if (rng() % 3 == 0) {  // noise without STX
        Bytes noise(1 + rng() % 40);
        for (auto& x : noise) {
          x = static_cast<std::uint8_t>(rng());
          // An STX in the noise could open a false candidate and cause a drop, and the test
          // expects none. Payloads keep their STX bytes, since the length carries the assembler
          // past them.
          if (x == kFrameStx) x = kFrameEtx;
        }
        stream.insert(stream.end(), noise.begin(), noise.end());
      }
      Bytes payload(rng() % (kFrameMaxPayload + 1));
      for (auto& x : payload) x = static_cast<std::uint8_t>(rng());
      const Bytes f = Frame(payload);
      stream.insert(stream.end(), f.begin(), f.end());
      expected.push_back(payload);
    }
    // The round number is the seed, so each round cuts its stream differently.
    const Collected got = FeedAll(stream, Chunking::Random, static_cast<unsigned>(round));
    EXPECT_EQ(got.frames.size(), expected.size());
    // EXPECT_TRUE keeps a failure short; EXPECT_EQ would print the payload bytes.
    EXPECT_TRUE(got.frames == expected);
    EXPECT_TRUE(got.drops.empty());
  }
}

// A false from OnFrame must end the Feed call with false, with the second frame undelivered and
// nothing left buffered.
TEST(ControlFrameAssembler, StoppingSinkDiscardsTheRest) {
  struct FirstOnly final : IFrameSink {
    int frames = 0;
    bool OnFrame(const std::uint8_t*, int) override {
      ++frames;
      return false;
    }
    bool OnFrameDrop(FrameDrop, std::uint32_t) override { return true; }
  } sink;
  CFrameAssembler asmb;
  // The last two bytes start an incomplete frame, which would otherwise wait in the buffer for
  // more input.
  const Bytes stream = Cat({Frame(Text("one")), Frame(Text("two")), Bytes{0x02, 0x05}});
  EXPECT_FALSE(asmb.Feed(stream.data(), stream.size(), sink));
  EXPECT_EQ(sink.frames, 1);
  EXPECT_EQ(asmb.Buffered(), 0);
}

TEST(ControlFrameEncoding, WritesTheWireFormatAndRefusesOversizePayloads) {
  struct Case {
    Bytes payload;
    Bytes frame;
  };
  // The checksum is the low byte of the payload sum alone, without STX or length: FF + 02 = 0x101
  // gives 01, and 300 bytes of 01 give 0x12C, so 2C.
  const Case cases[] = {
      {{}, {0x02, 0, 0, 0, 0, 0x00, 0x03}},
      {{0xFF, 0x02}, {0x02, 2, 0, 0, 0, 0xFF, 0x02, 0x01, 0x03}},
      {Bytes(300, 0x01), Cat({Bytes{0x02, 0x2C, 0x01, 0, 0}, Bytes(300, 0x01), Bytes{0x2C, 0x03}})},
  };
  for (const Case& c : cases) {
    std::uint8_t out[kFrameMaxBytes];
    const int n = EncodeFrame(c.payload.data(), c.payload.size(), out, sizeof out);
    ASSERT_EQ(n, static_cast<int>(c.frame.size()));
    EXPECT_EQ(Bytes(out, out + n), c.frame);
  }
  // The eight spare bytes leave room for the oversize frame, so the first -1 comes from the
  // payload limit and not from the buffer size.
  std::uint8_t out[kFrameMaxBytes + 8];
  const Bytes tooBig(kFrameMaxPayload + 1, 0);
  EXPECT_EQ(EncodeFrame(tooBig.data(), tooBig.size(), out, sizeof out), -1);
  const Bytes fits(kFrameMaxPayload, 0);
  EXPECT_EQ(EncodeFrame(fits.data(), fits.size(), out, kFrameMaxBytes - 1), -1) << "output too small";
  EXPECT_EQ(EncodeFrame(fits.data(), fits.size(), out, kFrameMaxBytes), kFrameMaxBytes);
}

TEST(ControlFrameEncoding, ChecksumMatchesAPlainSumAtEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  Bytes data(kFrameMaxBytes + 32);
  for (auto& x : data) x = static_cast<std::uint8_t>(rng());
  for (std::size_t offset = 0; offset < 17; ++offset) {
    // Steps through each length up to 64, then in strides of 37 to the end of the data. With the
    // offsets 0 to 16, short and long runs start at every position within a 16-byte block.
    for (std::size_t n = 0; n + offset <= data.size(); n += (n < 64 ? 1 : 37)) {
      unsigned sum = 0;
      for (std::size_t i = 0; i < n; ++i) sum += data[offset + i];
      ASSERT_EQ(FrameChecksum8(data.data() + offset, n), sum & 0xFF) << "offset " << offset << " length " << n;
    }
  }
}

}  // namespace
