// The library server over TCP: one connection per input carries the input's
// bytes in chunks of a size the input chooses, then a version request. The
// daemon must stay up and keep serving; its answers are whole frames.
#include <chrono>
#include <thread>

#include "fuzz_support.h"
#include "support/test_client.h"

namespace {

constexpr int kConnectMs = 3000;
constexpr int kAnswerMs = 200;
constexpr std::uint32_t kVersionRequest = 5;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::StartDaemon(false);
  fuzz::Reader r(data, size);
  const std::size_t chunk = 1 + r.U16() % 2048;
  const std::vector<std::uint8_t> bytes = r.Rest();
  tavitest::TcpClient client;
  if (!client.ConnectRetry(fuzz::LibraryPort(), kConnectMs)) std::abort();  // the server went deaf
  client.SendInChunks(bytes, chunk);
  client.SendFrame(tavitest::AppRequest(0, kVersionRequest));
  // Whatever the bytes asked for is answered before the version request; a
  // held partial frame may swallow the request, which then goes unanswered.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerMs);
  while (std::chrono::steady_clock::now() < end && client.ReadFrame(kAnswerMs).has_value()) {
  }
  return 0;
}
