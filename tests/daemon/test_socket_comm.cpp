// CSocketComm over real sockets on 127.0.0.1: the listener that becomes its
// connection, events, address-prefix datagrams, stops and reuse.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "capturing_log.h"
#include "daemon/SocketComm.h"
#include "support/test_client.h"
#include "support/test_env.h"

namespace {

using namespace tavitest;

// Records what the watch thread reports. OnReceive can be made to block.
class ProbeSocket final : public CSocketComm {
 public:
  // Release comes first because the watch thread may be parked in OnReceive, and a stop that waits
  // for it would get nowhere. Both calls belong in this destructor: once it returns, the mutex,
  // the vectors and these overrides are gone, and the thread must not touch them.
  ~ProbeSocket() override {
    Release();
    StopForDestruction();
  }
  // Stores the chunk before it waits, so a test that sees the chunk knows the callback has been
  // entered. The wait gives up the mutex while it sleeps, which lets Chunks() and Release() run
  // against a blocked callback.
  void OnReceive(const std::uint8_t* p, int n) override {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_chunks.emplace_back(p, p + n);
    }
    std::unique_lock<std::mutex> lock(m_lock);
    m_cv.wait(lock, [this] { return !m_block; });
  }
  // A null address is stored as an empty SockAddrIn rather than skipped, which keeps m_events and
  // m_eventAddrs the same length: index i means the same event in both.
  void OnSocketEvent(int e, const SockAddrIn* a) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.push_back(e);
    m_eventAddrs.push_back(a ? *a : SockAddrIn{});
  }
  void BlockReceives() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_block = true;
  }
  // Harmless when nothing is blocked, so a test may call it and the destructor may call it again.
  void Release() {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_block = false;
    }
    m_cv.notify_all();
  }
  // Returns a copy, as do the other getters, because the watch thread can grow the vector as soon
  // as the lock is dropped.
  std::vector<int> Events() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_events;
  }
  std::vector<SockAddrIn> EventAddrs() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_eventAddrs;
  }
  std::vector<Bytes> Chunks() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_chunks;
  }
  // Joins the chunks in arrival order, since TCP keeps no message boundaries and one send may
  // arrive in pieces. It takes no lock itself: Chunks() does, and std::mutex can't be locked twice
  // by one thread.
  Bytes AllData() const {
    Bytes all;
    for (const Bytes& c : Chunks()) all.insert(all.end(), c.begin(), c.end());
    return all;
  }

 private:
  // Guards every field below; mutable so that the const getters can lock it.
  mutable std::mutex m_lock;
  std::condition_variable m_cv;
  bool m_block = false;
  std::vector<int> m_events;
  std::vector<SockAddrIn> m_eventAddrs;
  std::vector<Bytes> m_chunks;
};

// Server mode is set before the open, and the thread starts only if the open succeeded. A false
// result does not tell which of the two steps failed.
bool OpenServer(CSocketComm& s, int port, int type) {
  s.SetServerMode(true);
  const std::string service = std::to_string(port);
  return s.OpenSocket("127.0.0.1", service.c_str(), SOCK_FAMILY_INET, type, 0) && s.StartWatchThread();
}

bool OpenListener(CSocketComm& s, int port) { return OpenServer(s, port, SOCK_TYPE_STREAM); }

// A datagram object on 127.0.0.1:port that puts each sender before its data.
bool OpenUdpWithPrefix(CSocketComm& s, int port) {
  // Set before OpenServer starts the watch thread, so even the first datagram is delivered with
  // its prefix.
  s.SetAddressPrefix(true);
  return OpenServer(s, port, SOCK_TYPE_DGRAM);
}

// Connects the client to the listener and waits for the accept event.
bool ConnectAccepted(const ProbeSocket& server, TcpClient& client, int port) {
  // A successful connect only shows that the kernel finished the handshake; the accept is reported
  // later by the watch thread. The count must be exactly 1, so the server passed in must have no
  // earlier events.
  return client.Connect(port) && WaitFor([&] { return server.Events().size() == 1; });
}

TEST(SockAddrIn, SetAddrStoresNetworkOrderAndRefusesWhatDoesNotResolve) {
  struct Case {
    const char* host;
    const char* service;
    bool ok;
    std::uint8_t octets[4];
    int port;
  };
  // The failures cover a port one above the 16-bit limit, an empty service, an unknown host, and
  // the all-zero address, which SetAddr reports as false although it parses.
  const Case cases[] = {
      {"127.0.0.1", "55000", true, {127, 0, 0, 1}, 55000},
      {"192.168.1.100", "56001", true, {192, 168, 1, 100}, 56001},
      {"255.255.255.255", "1", true, {255, 255, 255, 255}, 1},
      {"127.0.0.1", "65536", false, {}, 0},
      {"127.0.0.1", "", false, {}, 0},
      {"no-such-host.invalid", "55000", false, {}, 0},
      {"0.0.0.0", "0", false, {}, 0},  // null address and port
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + ":" + c.service);
    SockAddrIn a;
    ASSERT_EQ(a.SetAddr(c.host, c.service), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(a.IsNull()) << "an unresolved address must not become the wildcard";
      continue;
    }
    // Looks at the raw bytes because this layout is also what travels as the datagram prefix. Port
    // 55000 is 0xD6D8, so raw[2] is 0xD6 and raw[3] is 0xD8, while the family has its low byte
    // first.
    std::uint8_t raw[16];
    std::memcpy(raw, &a, sizeof raw);
    EXPECT_EQ(raw[0] | (raw[1] << 8), 2) << "family";
    EXPECT_EQ((raw[2] << 8) | raw[3], c.port) << "port in network order";
    EXPECT_EQ(std::memcmp(raw + 4, c.octets, 4), 0) << "the dotted octets in order";
    EXPECT_EQ(a.PortHost(), c.port);
    EXPECT_EQ(a.IpText(), std::to_string(c.octets[0]) + "." + std::to_string(c.octets[1]) + "." +
                              std::to_string(c.octets[2]) + "." + std::to_string(c.octets[3]));
  }
  SockAddrIn x, y;
  ASSERT_TRUE(x.SetAddr("127.0.0.1", "80"));
  ASSERT_TRUE(y.SetAddr("127.0.0.1", "80"));
  y.zero[3] = 9;  // only the first 8 bytes count
  EXPECT_TRUE(x == y);
  ASSERT_TRUE(y.SetAddr("127.0.0.1", "81"));
  EXPECT_FALSE(x == y);
  // Either direction passes; what counts is that two unequal addresses are never equivalent under
  // operator<, as an ordered container would need.
  EXPECT_TRUE(x < y || y < x);
}

TEST(SocketCommNames, PortsAndHostsResolveWithoutTheNetwork) {
  struct PortCase {
    const char* service;
    bool ok;
    std::uint16_t port;
  };
  // Leading digits are enough, so "54000abc" gives 54000. Service "0" succeeds with port 0, which
  // the one-argument overload cannot tell from a failure.
  const PortCase ports[] = {
      {"55000", true, 55000}, {"0", true, 0},       {"65535", true, 65535},       {"54000abc", true, 54000},
      {"65536", false, 0},    {"", false, 0},       {"no-such-service-x", false, 0}, {"99999999999", false, 0},
  };
  for (const PortCase& c : ports) {
    SCOPED_TRACE(std::string("service '") + c.service + "'");
    // Starts at 1 so that a failing call has to write the 0 checked below; a value left untouched
    // would show.
    std::uint16_t port = 1;
    EXPECT_EQ(CSocketComm::ResolvePort(c.service, &port), c.ok);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(CSocketComm::ResolvePort(c.service), c.port);
  }
  struct HostCase {
    const char* host;
    bool ok;
    std::uint32_t addr;  // host order
  };
  const HostCase hosts[] = {
      {"255.255.255.255", true, 0xFFFFFFFFu},
      {"127.0.0.1", true, 0x7F000001u},
      {"192.168.1.107", true, 0xC0A8016Bu},
      {"localhost", true, 0x7F000001u},
      {"no-such-host.invalid", false, 0},
  };
  for (const HostCase& c : hosts) {
    SCOPED_TRACE(c.host);
    std::uint32_t addr = 1;
    EXPECT_EQ(CSocketComm::ResolveHost(c.host, &addr), c.ok);
    EXPECT_EQ(addr, c.addr);
  }
  char name[300];
  ASSERT_TRUE(CSocketComm::GetLocalHostName(name, sizeof name));
  EXPECT_GT(std::strlen(name), 0u);
  // One byte has room for the terminator only.
  EXPECT_FALSE(CSocketComm::GetLocalHostName(name, 1)) << "a name longer than the buffer is refused";
  EXPECT_FALSE(CSocketComm::GetLocalHostName(nullptr, 10));
}

TEST(SocketCommNames, AdapterListsAppendAndAFilterThatMatchesNothingAddsNothing) {
  std::vector<std::string> ips = {"kept"};
  ASSERT_TRUE(CSocketComm::GetLocalIPList(ips));
  ASSERT_GE(ips.size(), 1u);
  EXPECT_EQ(ips[0], "kept") << "the list is not cleared first";
  // Starts after the "kept" entry and may not run at all on a machine with nothing but loopback.
  for (std::size_t i = 1; i < ips.size(); ++i) {
    in_addr a{};
    EXPECT_EQ(::inet_pton(AF_INET, ips[i].c_str(), &a), 1) << ips[i];
    EXPECT_NE(ips[i], "127.0.0.1") << "the loopback adapter is left out";
  }
  std::vector<std::string> macs = {"kept"};
  // A filter without a match still returns true, so callers must look at the list and not at the
  // result.
  ASSERT_TRUE(CSocketComm::GetMacList(macs, "no adapter has this address"));
  EXPECT_EQ(macs, std::vector<std::string>{"kept"});
  macs.clear();
  ASSERT_TRUE(CSocketComm::GetMacList(macs, ""));
  for (const std::string& m : macs) {
    // Six two-digit groups and five colons make 17 characters, with colons at 2, 5, 8, 11 and 14.
    EXPECT_EQ(m.size(), 17u) << m;
    for (std::size_t i = 2; i < m.size(); i += 3) EXPECT_EQ(m[i], ':') << m;
  }
  // Needs a real adapter address to filter by, so it is skipped where only loopback exists.
  if (ips.size() > 1) {
    std::vector<std::string> one;
    ASSERT_TRUE(CSocketComm::GetMacList(one, ips[1]));
    EXPECT_EQ(one.size(), 1u) << "only the first adapter whose address contains the filter";
  }
}

TEST(SocketCommTcp, ListenerBecomesTheConnectionAndReportsItsEvents) {
  const int port = FreeTcpPort();
  ProbeSocket server;
  ASSERT_TRUE(OpenListener(server, port));
  EXPECT_TRUE(server.IsListening());

  TcpClient client;
  ASSERT_TRUE(ConnectAccepted(server, client, port));
  EXPECT_EQ(server.Events()[0], SOCK_EVT_ACCEPTED);
  EXPECT_FALSE(server.IsListening());
  EXPECT_TRUE(server.IsOpen());

  TcpClient second;
  EXPECT_FALSE(second.Connect(port)) << "the object's listening socket must be closed after the accept";

  // The accepted socket's peer is the client's own end, so the ports must match. The address is
  // kept for comparison with the one in the loss event.
  SockAddrIn peer;
  ASSERT_TRUE(server.GetPeerName(peer));
  EXPECT_EQ(peer.PortHost(), client.LocalPort());

  ASSERT_TRUE(client.Send(Text("hello, daemon")));
  ASSERT_TRUE(WaitFor([&] { return server.AllData() == Text("hello, daemon"); }));

  client.Close();
  ASSERT_TRUE(WaitFor([&] { return server.Events().size() == 2; }));
  EXPECT_EQ(server.Events()[1], SOCK_EVT_CONNECTION_LOST);
  EXPECT_EQ(server.EventAddrs()[1].PortHost(), peer.PortHost()) << "the lost peer's address comes with the event";
  // Polled, because the event is reported from the watch thread before that thread has ended.
  EXPECT_TRUE(WaitFor([&] { return !server.IsThreadRunning(); }));
}

TEST(SocketCommTcp, OwnStopWakesTheWatchThreadAndReportsNothing) {
  struct Phase {
    const char* name;
    bool connect;
  };
  for (const Phase phase : {Phase{"listening", false}, Phase{"connected", true}}) {
    SCOPED_TRACE(phase.name);
    const int port = FreeTcpPort();
    ProbeSocket server;
    ASSERT_TRUE(OpenListener(server, port));
    TcpClient client;
    if (phase.connect) {
      ASSERT_TRUE(ConnectAccepted(server, client, port));
    }
    // 0 while listening, 1 once the accept has been reported.
    const std::size_t eventsBefore = server.Events().size();
    server.StopSocket();
    EXPECT_FALSE(server.IsOpen());
    EXPECT_FALSE(server.IsThreadRunning()) << "the stop waits for the woken thread";
    EXPECT_TRUE(server.IsReusable());
    // An event that should not come can't be waited for, so a late one gets 50 ms to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(server.Events().size(), eventsBefore) << "an end caused by our own stop is not an event";
    if (phase.connect) {
      EXPECT_TRUE(client.WaitClosedByPeer(2000));
    }
    // In the connected phase the server closes first, so its old connection may linger in
    // TIME_WAIT; binding the same port has to work regardless.
    ASSERT_TRUE(OpenListener(server, port)) << "the stopped object opens again on the same port";
  }
}

TEST(SocketCommTcp, BusyWatchThreadKeepsTheObjectFromBeingReused) {
  const int port = FreeTcpPort();
  ProbeSocket server;
  ASSERT_TRUE(OpenListener(server, port));
  TcpClient client;
  ASSERT_TRUE(ConnectAccepted(server, client, port));
  // Must precede the send, or OnReceive could return before the flag is set and the thread would
  // never be busy.
  server.BlockReceives();
  ASSERT_TRUE(client.Send(Text("x")));
  ASSERT_TRUE(WaitFor([&] { return server.Chunks().size() == 1; }));  // inside OnReceive now

  server.StopSocket();  // gives up waiting after a while
  EXPECT_FALSE(server.IsOpen());
  EXPECT_TRUE(server.IsThreadRunning());
  EXPECT_FALSE(server.IsReusable());
  EXPECT_FALSE(OpenListener(server, port)) << "no reuse while the old thread may still act on the object";

  server.Release();
  // The thread leaves OnReceive only after the release and then still has to finish, so reuse
  // becomes possible a little later.
  ASSERT_TRUE(WaitFor([&] { return server.IsReusable(); }));
  EXPECT_TRUE(OpenListener(server, port));
  // Still just the accept: neither the delayed end of the old thread nor the reopening has added
  // an event.
  EXPECT_EQ(server.Events().size(), 1u);
}

TEST(SocketCommTcp, ClosedPeerNeverKillsTheProcessAndClosedObjectsFail) {
  const int port = FreeTcpPort();
  ProbeSocket server;
  ASSERT_TRUE(OpenListener(server, port));
  TcpClient client;
  ASSERT_TRUE(ConnectAccepted(server, client, port));
  ::shutdown(client.Fd(), SHUT_RDWR);
  client.Close();
  const Bytes block(4096, 0x55);
  int last = 0;
  // The first sends may succeed because the kernel only buffers them until the peer's reset
  // arrives. The loop ends at the first negative result, or after 200 blocks of 4096 bytes.
  for (int i = 0; i < 200 && last >= 0; ++i) last = server.SendData(block.data(), static_cast<int>(block.size()), 100);
  EXPECT_EQ(last, -1) << "sending into a closed connection fails instead of raising SIGPIPE";

  server.StopSocket();
  std::uint8_t buf[16];
  SockAddrIn a;
  // After the stop each call must report failure by its return value, including a restart of the
  // watch thread without an open socket.
  EXPECT_EQ(server.SendData(buf, sizeof buf, 0), -1);
  EXPECT_EQ(server.ReceiveData(buf, sizeof buf, 0), -1);
  EXPECT_FALSE(server.GetPeerName(a));
  EXPECT_FALSE(server.StartWatchThread());
  EXPECT_FALSE(server.WaitReadable(0));
}

TEST(SocketCommUdp, AddressPrefixCarriesSendersAndZeroLengthIsAnEvent) {
  const int port = FreeUdpPort();
  ProbeSocket udp;
  ASSERT_TRUE(OpenUdpWithPrefix(udp, port));

  UdpPeer a, b;
  ASSERT_TRUE(a.IsBound() && b.IsBound());
  ASSERT_TRUE(a.SendTo(port, Text("from a")));
  ASSERT_TRUE(WaitFor([&] { return udp.Chunks().size() == 1; }));
  const Bytes first = udp.Chunks()[0];
  // 16 bytes of sender address, then the 6 bytes of "from a".
  ASSERT_EQ(first.size(), 16u + 6u);
  SockAddrIn sender;
  std::memcpy(&sender, first.data(), 16);
  EXPECT_EQ(sender.PortHost(), a.Port());
  EXPECT_EQ(sender.IpText(), "127.0.0.1");
  EXPECT_EQ(Bytes(first.begin() + 16, first.end()), Text("from a"));

  // Sent from b, so that the peer list can show that a sender is remembered even when its datagram
  // holds no data.
  ASSERT_TRUE(b.SendTo(port, Bytes{}));
  ASSERT_TRUE(WaitFor([&] { return !udp.Events().empty(); }));
  EXPECT_EQ(udp.Events()[0], SOCK_EVT_ZERO_LENGTH);
  EXPECT_EQ(udp.Chunks().size(), 1u) << "an empty datagram brings no data";
  ASSERT_EQ(udp.Peers().size(), 2u);
  EXPECT_EQ(udp.Peers()[0].PortHost(), b.Port()) << "latest sender first";

  // Send to one destination, then to all known peers.
  Bytes out(16);
  SockAddrIn to;
  ASSERT_TRUE(to.SetAddr("127.0.0.1", std::to_string(a.Port()).c_str()));
  // Outgoing buffers use the same layout as incoming ones: a 16-byte address, here the
  // destination, followed by the payload.
  std::memcpy(out.data(), &to, 16);
  const Bytes payload = Text("reply");
  out.insert(out.end(), payload.begin(), payload.end());
  // The result leaves out the prefix: 21 bytes go in and 5 are reported.
  EXPECT_EQ(udp.SendData(out.data(), static_cast<int>(out.size()), -1), static_cast<int>(payload.size()));
  Bytes got;
  ASSERT_TRUE(a.Receive(2000, &got));
  EXPECT_EQ(got, payload);

  // The broadcast address selects all known peers. The port given is a's, yet b receives too, so
  // each peer is reached at its own port.
  ASSERT_TRUE(to.SetAddr("255.255.255.255", std::to_string(a.Port()).c_str()));
  std::memcpy(out.data(), &to, 16);
  EXPECT_EQ(udp.SendData(out.data(), static_cast<int>(out.size()), -1), static_cast<int>(payload.size()));
  for (UdpPeer* p : {&a, &b}) {
    ASSERT_TRUE(p->Receive(2000, &got)) << "every known peer gets the payload";
    EXPECT_EQ(got, payload);
  }
  EXPECT_EQ(udp.SendData(out.data(), 15, -1), -1) << "a buffer shorter than the prefix is refused";
}

TEST(SocketCommUdp, DatagramLargerThanTheBufferIsDroppedWholeAndTheNextOneArrives) {
  const int port = FreeUdpPort();
  ProbeSocket udp;
  ASSERT_TRUE(OpenUdpWithPrefix(udp, port));
  UdpPeer device;
  struct Case {
    std::size_t size;
    bool delivered;
  };
  // Covers both sides of the limit: one byte over is dropped, exactly full is delivered. Each
  // oversized datagram is followed by one that fits, which shows that the thread keeps receiving
  // after a drop.
  const Case cases[] = {{CSocketComm::kRxDataBytes + 1, false}, {CSocketComm::kRxDataBytes, true},
                        {20000, false}, {3, true}};
  std::size_t expected = 0;
  for (const Case& c : cases) {
    // The fill byte is the size cut to 8 bits, 20000 giving 32 and 3 giving 3, so contents as well
    // as lengths tell the datagrams apart.
    ASSERT_TRUE(device.SendTo(port, Bytes(c.size, static_cast<std::uint8_t>(c.size))));
    expected += c.delivered ? 1 : 0;
  }
  // Accepts more than expected so that a wrongly delivered datagram does not stall the wait; the
  // exact count is checked after the pause.
  ASSERT_TRUE(WaitFor([&] { return udp.Chunks().size() >= expected; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::vector<Bytes> got = udp.Chunks();
  ASSERT_EQ(got.size(), expected);
  // Counts delivered cases only, so got[k] pairs with the k-th case that fits, in sending order.
  std::size_t k = 0;
  for (const Case& c : cases) {
    if (!c.delivered) continue;
    SCOPED_TRACE(c.size);
    EXPECT_EQ(Bytes(got[k].begin() + 16, got[k].end()), Bytes(c.size, static_cast<std::uint8_t>(c.size)));
    ++k;
  }
  EXPECT_TRUE(udp.Events().empty()) << "a dropped datagram is not a failed receive";
}

}  // namespace
