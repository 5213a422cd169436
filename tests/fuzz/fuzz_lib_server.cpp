// The library server over TCP: one connection per input carries the input's
// bytes in chunks of a size the input chooses, then a version request. The
// daemon must stay up and keep serving; its answers are whole frames.
#include <algorithm>
#include <optional>

#include "daemon/AppCmd.h"
#include "fuzz_support.h"
#include "support/test_client.h"

namespace {

constexpr int kConnectMs = 3000;
constexpr int kAnswerMs = 50;
constexpr std::uint32_t kVersionRequest = 5;
constexpr std::size_t kMaxChunks = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::StartDaemon(false);
  fuzz::Reader r(data, size);
  const std::size_t asked = 1 + r.U16() % 2048;
  const std::vector<std::uint8_t> bytes = r.Rest();
  // Each chunk costs a pause of its own: at most kMaxChunks of them.
  const std::size_t chunk = std::max(asked, bytes.size() / kMaxChunks + 1);
  tavitest::TcpClient client;
  if (!client.ConnectRetry(fuzz::LibraryPort(), kConnectMs)) std::abort();  // the server went deaf
  client.SendInChunks(bytes, chunk);
  client.SendFrame(tavitest::AppRequest(0, kVersionRequest));
  // Whatever the bytes asked for is answered before the version request; a
  // held partial frame may swallow the request, which then goes unanswered.
  const auto* v = reinterpret_cast<const std::uint8_t*>(kDaemonVersionBlock);
  const tavitest::Bytes version = tavitest::ReplyBytes(0, tavitest::Bytes(v, v + sizeof kDaemonVersionBlock));
  for (;;) {
    const std::optional<tavitest::Bytes> answer = client.ReadFrame(kAnswerMs);
    if (!answer || *answer == version) break;
  }
  return 0;
}
