// The daemon's settings and its three servers, with real clients, master
// devices and datagrams on 127.0.0.1 and a temporary settings file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capturing_log.h"
#include "common/LibCfg.h"
#include "daemon/Servers.h"
#include "support/debug_capture.h"
#include "support/test_client.h"
#include "support/test_env.h"

namespace {

using namespace tavitest;

// The servers ask for the run mode through the callback that Make installs. Write puts
// SimulationMode=0 into the settings file in both modes, so a simulation case gets its mode from
// this value and not from the file.
constexpr int kRuntime = 0;
constexpr int kSimulation = 1;

// What the library router would see: payloads by socket index, in order.
class RecordingRouter {
 public:
  // The index is taken while the frame is handled, so it tells which of the server's socket
  // objects served the connection.
  struct Seen {
    int index;
    Bytes payload;
  };
  // Stands in for the request handler: it records the frame, waits if a test has called
  // Block(true), then answers with "re:" before the payload. The frame is recorded before the
  // wait, so a test can see that a request has arrived while its answer is still held back.
  void Handle(CDaemonServers& servers, CSocketManager* pSock, const std::uint8_t* p, int n) {
    Bytes payload(p, p + n);
    {
      // A unique_lock, because the wait below must release the mutex. Otherwise Block(false) could
      // not clear the flag and SeenFrames could not read while a handler is held.
      std::unique_lock<std::mutex> lock(m_lock);
      m_seen.push_back({servers.LibrarySocketIndex(pSock), payload});
      m_cv.wait(lock, [this] { return !m_block; });
    }
    // The lock has ended with the block above, so sending does not hold up a test that reads the
    // records.
    const Bytes reply = Cat({Text("re:"), payload});
    const bool sent = pSock->SendFrame(reply.data(), static_cast<int>(reply.size()));
    std::lock_guard<std::mutex> lock(m_lock);
    // Becomes false when the connection was stopped while the request was held. Entries are in the
    // order the sends ended, which can differ from the order in m_seen when several connections
    // are busy.
    m_replies.push_back(sent);
  }
  void Block(bool on) {
    {
      // The lock is confined to this block, so a woken handler does not find the mutex still held
      // by the notifying thread.
      std::lock_guard<std::mutex> lock(m_lock);
      m_block = on;
    }
    m_cv.notify_all();
  }
  // Returns a copy made under the lock, so a test can walk through it while server threads add
  // further frames.
  std::vector<Seen> SeenFrames() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_seen;
  }
  std::vector<Bytes> Payloads() {
    std::vector<Bytes> out;
    for (const Seen& s : SeenFrames()) out.push_back(s.payload);
    return out;
  }
  std::vector<bool> Replies() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_replies;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  // Guarded by m_lock like the two lists below. While true, a handler stays in Handle after
  // recording its frame and sends nothing.
  bool m_block = false;
  std::vector<Seen> m_seen;
  std::vector<bool> m_replies;
};

// Keys and values for the sections [CONTROL_MSG_COMM] and [IO_MSG_COMM]. A key left out of the map
// is left out of the file, and the tests use that to reach the daemon's defaults.
struct SettingsFile {
  std::map<std::string, std::string> control;
  std::map<std::string, std::string> io;
};

// Fixture with one CDaemonServers object on freshly chosen ports, a capturing log and the
// recording router as request handler. SetUp loads the settings but starts no server; a test
// starts what it needs. A test that changes the settings calls Write and then Make, since the file
// is read in Make.
class ServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings path is cached per process, and this test has a configuration directory of its
    // own, so a path kept from an earlier test would point to the wrong file.
    LibCfg_ResetPathCache();
    ::mkdir((env.ConfigDir() + "/TAVRIDE").c_str(), 0700);
    libPort = std::to_string(FreeTcpPort());
    // Nothing reserves the first port while the second is being searched, so both searches can
    // give the same number. The loop repeats until the two servers have different ports.
    do masterPort = std::to_string(FreeTcpPort());
    while (masterPort == libPort);
    // UDP has its own port space, so these two are compared with each other and not with the TCP
    // ports.
    inPort = std::to_string(FreeUdpPort());
    do outPort = std::to_string(FreeUdpPort());
    while (outPort == inPort);
    Write(LoopbackSettings());
    Make();
  }
  void TearDown() override {
    // The servers go first, while the log, the router and the settings directory they use still
    // exist.
    servers.reset();
    LibCfg_ResetPathCache();
  }
  // Sets the addresses and ports only; the receive timeouts and the retry count are absent and
  // therefore keep their defaults.
  SettingsFile LoopbackSettings() const {
    return {{{"DAEMON_IP", "127.0.0.1"}, {"DAEMON_PORT_L", libPort}, {"DAEMON_PORT_M", masterPort}},
            {{"MASTER_IP", "127.0.0.1"}, {"IN_PORT", inPort}, {"OUT_PORT", outPort}}};
  }
  std::string Path() const { return env.ConfigDir() + "/TAVRIDE/TaviEcatLibCfg.ini"; }
  void Write(const SettingsFile& f) {
    std::string text = "[LIB_TUNES]\nSimulationMode=0\n[CONTROL_MSG_COMM]\n";
    for (const auto& [k, v] : f.control) text += k + "=" + v + "\n";
    text += "[IO_MSG_COMM]\n";
    for (const auto& [k, v] : f.io) text += k + "=" + v + "\n";
    ASSERT_TRUE(tavitest::WriteFile(Path(), text));
  }
  // Replaces the servers with a new object that has read the current file. The fixture's log and
  // router are kept, so their counts run on across calls within one test.
  void Make(int mode = kRuntime) {
    // Destroys the old object before the new one is built. The assignment alone would build the
    // new one first, and both would exist for a moment.
    servers.reset();
    servers = std::make_unique<CDaemonServers>();
    servers->SetLogList(&log);
    runMode = mode;
    servers->SetRunModeSource([this] { return runMode.load(); });
    // The lambda looks up servers when a frame arrives, so the index recorded by the router comes
    // from the object that is current then.
    servers->SetLibraryFrameHandler([this](CSocketManager* s, const std::uint8_t* p, int n) {
      router.Handle(*servers, s, p, n);
    });
    ASSERT_TRUE(servers->LoadSettings());
  }
  // Connects a library client and waits until the server has logged it.
  TcpClient ConnectLibrary(int nthConnection) {
    // After an accept another object has to take over listening, so a connect right after the
    // previous one could meet the gap. EXPECT is used because ASSERT cannot appear in a function
    // that returns a value.
    EXPECT_TRUE(WaitFor([&] {
      const CSocketManager* l = servers->LibraryListener();
      return l != nullptr && l->IsListening();
    }));
    TcpClient c;
    EXPECT_TRUE(c.Connect(std::stoi(libPort))) << "connection " << nthConnection << " errno " << errno;
    // nthConnection counts the connections logged in the whole test, not those now open. A stop
    // and restart does not set it back: after twelve clients, the first one following a restart is
    // number 13.
    EXPECT_TRUE(log.WaitCount("Library Connected", nthConnection));
    return c;
  }

  tavitest::IsolatedEnv env;
  daemontest::CapturingLog log;
  RecordingRouter router;
  // Atomic, because the servers may ask for the mode from another thread than the one that runs
  // the test.
  std::atomic<int> runMode{kRuntime};
  std::string libPort, masterPort, inPort, outPort;
  // Declared last and so destroyed first, before the log, router and run mode that its callbacks
  // refer to.
  std::unique_ptr<CDaemonServers> servers;
};

// ---------------------------------------------------------------------------
// Settings

TEST_F(ServersTest, SettingsDefaultsOverridesAndBounds) {
  // One settings file and the values expected from it. writeFile false means that no file exists
  // at all, which differs from a file without keys.
  struct Case {
    const char* name;
    bool writeFile;
    SettingsFile file;
    TDaemonSettings expect;
  };
  const TDaemonSettings defaults;
  TDaemonSettings partial = defaults;
  partial.daemonIp = "192.168.1.253";
  partial.daemonPortM = "5000";
  partial.rxTimeoutM = 2000;
  partial.outPort = "35041";
  // The bounds do not act alike: 99999999 ms is cut to the maximum and 1000 retries to the highest
  // count, but the negative timeout -5 falls back to the default instead of a minimum.
  TDaemonSettings bounded = defaults;
  bounded.rxTimeoutL = DSET_MAX_RX_TIMEOUT_MS;
  bounded.rxTimeoutM = DSET_DEFAULT_RX_TIMEOUT_M;
  bounded.commRetryNum = DSET_MAX_RETRY;
  TDaemonSettings retry2 = defaults;
  retry2.commRetryNum = 2;
  const Case cases[] = {
      {"no settings file", false, {}, defaults},
      {"some keys set", true,
       {{{"DAEMON_IP", "192.168.1.253"}, {"DAEMON_PORT_M", "5000"}, {"RX_TIMEOUT_M", "2000"}},
        {{"OUT_PORT", "35041"}}},
       partial},
      {"values out of bounds", true,
       {{{"RX_TIMEOUT_L", "99999999"}, {"RX_TIMEOUT_M", "-5"}, {"COMM_RETRY_NUM", "1000"}}, {}}, bounded},
      {"retry count", true, {{{"COMM_RETRY_NUM", "2"}}, {}}, retry2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp and the previous case have left a file behind; without this the case without a file
    // would read it.
    std::remove(Path().c_str());
    if (c.writeFile) Write(c.file);
    Make();
    const TDaemonSettings s = servers->Settings();
    EXPECT_EQ(s.daemonIp, c.expect.daemonIp);
    EXPECT_EQ(s.daemonPortL, c.expect.daemonPortL);
    EXPECT_EQ(s.daemonPortM, c.expect.daemonPortM);
    EXPECT_EQ(s.rxTimeoutL, c.expect.rxTimeoutL);
    EXPECT_EQ(s.rxTimeoutM, c.expect.rxTimeoutM);
    EXPECT_EQ(s.commRetryNum, c.expect.commRetryNum);
    EXPECT_EQ(s.masterIp, c.expect.masterIp);
    EXPECT_EQ(s.inPort, c.expect.inPort);
    EXPECT_EQ(s.outPort, c.expect.outPort);
    // Reading the values is not enough, they must reach the socket objects: the L timeout goes to
    // the library sockets, the M timeout to the master sockets and the retry count to both.
    for (int i = 0; i < CDaemonServers::kSocketsPerServer; ++i) {
      EXPECT_EQ(servers->LibrarySocket(i)->GetRxTimeout(), c.expect.rxTimeoutL);
      EXPECT_EQ(servers->MasterSocket(i)->GetRxTimeout(), c.expect.rxTimeoutM);
      EXPECT_EQ(servers->MasterSocket(i)->GetRetryCount(), c.expect.commRetryNum);
      EXPECT_EQ(servers->LibrarySocket(i)->GetRetryCount(), c.expect.commRetryNum);
    }
    // The listener index is 0 even before a start, so an index alone does not show that a server
    // listens.
    EXPECT_EQ(servers->LibraryListenerIndex(), 0);
    EXPECT_EQ(servers->MasterListenerIndex(), 0);
  }
  // The cases above compare with a default-built TDaemonSettings and would follow a changed
  // default unnoticed. These literals pin the defaults themselves.
  EXPECT_EQ(defaults.daemonIp, "127.0.0.1");
  EXPECT_EQ(defaults.daemonPortL, "55000");
  EXPECT_EQ(defaults.daemonPortM, "54000");
  EXPECT_EQ(defaults.inPort, "56000");
  EXPECT_EQ(defaults.outPort, "56001");
  EXPECT_EQ(defaults.masterIp, "127.0.0.1");
}

TEST_F(ServersTest, MasterIpDefaultsDifferBeforeAndAfterTheUdpStartAndSimulationForcesLoopback) {
  // The last two fields give the addresses in force after the starts. A null masterIpAfterStart
  // marks the case in which the library server cannot start and the master server is therefore not
  // started either.
  struct Case {
    const char* name;
    int mode;
    const char* fileDaemonIp;
    bool libraryStarts;
    const char* daemonIp;
    const char* masterIpAfterStart;
  };
  const Case cases[] = {
      {"runtime, loopback", kRuntime, "127.0.0.1", true, "127.0.0.1", "192.168.1.100"},
      {"runtime, address not on this machine", kRuntime, "192.0.2.1", false, "192.0.2.1", nullptr},
      {"simulation, address not on this machine", kSimulation, "192.0.2.1", true, "127.0.0.1", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsFile f = LoopbackSettings();
    f.control["DAEMON_IP"] = c.fileDaemonIp;
    // Without this key the default decides. It is loopback after loading in both modes, and in
    // runtime it changes when the master server starts.
    f.io.erase("MASTER_IP");
    Write(f);
    Make(c.mode);
    EXPECT_EQ(servers->MasterIp(), "127.0.0.1") << "start-up default";
    EXPECT_EQ(servers->StartLibraryServer(), c.libraryStarts);
    EXPECT_EQ(servers->DaemonIp(), c.daemonIp);
    if (!c.libraryStarts) {
      // StartLibraryServer alone has not written the failure line; StartAllServers does, so
      // exactly one is expected. The UDP socket opens with the master server, and its being closed
      // shows that the start ended at the library server.
      EXPECT_FALSE(servers->StartAllServers());
      EXPECT_EQ(log.Count(std::string("[") + c.daemonIp + "] Library Server Sockets Start Failed."), 1);
      EXPECT_FALSE(servers->UdpSocket().IsOpen()) << "the master server is not tried";
    }
    if (c.masterIpAfterStart != nullptr) {
      EXPECT_TRUE(servers->StartMasterServer());
      EXPECT_EQ(servers->MasterIp(), c.masterIpAfterStart);
    }
    // The next case uses the same ports, so they must be given back here.
    servers->StopAllServers();
  }
}

// ---------------------------------------------------------------------------
// Library server

TEST_F(ServersTest, LibraryClientIsLoggedServedAndAnsweredAndANewListenerStarts) {
  ASSERT_TRUE(servers->StartLibraryServer());
  EXPECT_EQ(servers->LibraryListenerIndex(), 0);
  TcpClient client = ConnectLibrary(1);
  // The client's local port is the peer port as the server sees it. A port left in network byte
  // order would show up as a different number in the log line.
  EXPECT_EQ(log.Count("[127.0.0.1:" + std::to_string(client.LocalPort()) + "] Library Connected"), 1)
      << "the peer's address with its port in host order";
  // Accepting turns listening object 0 into the client's connection, and object 1 takes over as
  // listener.
  ASSERT_TRUE(WaitFor([&] { return servers->LibraryListenerIndex() == 1; }));
  EXPECT_TRUE(servers->LibraryListener()->IsListening());

  ASSERT_TRUE(client.Send(Frame(Text("request one"))));
  EXPECT_EQ(client.Receive(3000, Frame(Text("re:request one")).size()), Frame(Text("re:request one")));
  ASSERT_EQ(router.SeenFrames().size(), 1u);
  EXPECT_EQ(router.SeenFrames()[0].index, 0);

  client.Close();
  ASSERT_TRUE(log.WaitCount("Library Disconnected", 1));
  EXPECT_TRUE(WaitFor([&] { return !servers->LibrarySocket(0)->IsOpen(); }));
  // Matches a part of a line, so this covers start, stop and failure messages alike: serving and
  // losing one client must write none of them.
  EXPECT_EQ(log.Count("Library Server"), 0);
}

// Sends awkward byte streams and checks which payloads reach the router. A frame is 0x02, a
// four-byte length with the low byte first, the payload, a checksum byte and 0x03. A broken frame
// must cost itself and not the good one behind it.
TEST_F(ServersTest, FramesAreReassembledOnALibraryConnection) {
  struct Case {
    const char* name;
    Bytes stream;
    std::size_t chunk;  // bytes per send
    std::vector<Bytes> expect;
  };
  const Bytes a = Text("TLibRequest a");
  const Bytes b = Text("TLibRequest b");
  // Holds 0x03 in the middle and as its last byte. A reader that ended a frame at the first 0x03
  // instead of going by the length would cut it short.
  const Bytes etx = {0x00, 0x00, 0x00, 0x00, 0xF4, 0x01, 0x00, 0x00, 0xE8, 0x03, 0x00, 0x00, 0x03};
  Bytes badSum = Frame(a);
  // The checksum is the last byte but one, just before the closing 0x03; payload and length stay
  // intact.
  badSum[badSum.size() - 2] ^= 0x33;
  // In the last case the length bytes B9 05 00 00 give 1465, the largest payload allowed. The 1467
  // bytes of 0x11 after them fill the payload, the checksum and the place of the closing 0x03,
  // which does not match. With the 5 header bytes that makes 1472 bytes to be dropped before the
  // good frame.
  const Case cases[] = {
      {"split byte by byte", Frame(a), 1, {a}},
      {"ETX inside the payload", Frame(etx), 4096, {etx}},
      {"two frames in one send", Cat({Frame(a), Frame(b)}), 4096, {a, b}},
      {"noise before a frame", Cat({Text("\x03noise\x03"), Frame(b)}), 4096, {b}},
      {"bad checksum then a good frame", Cat({badSum, Frame(b)}), 4096, {b}},
      {"length 0xFFFFFFFF then a good frame", Cat({Bytes{0x02, 0xFF, 0xFF, 0xFF, 0xFF}, Frame(a)}), 4096, {a}},
      {"two frames in chunks of three", Cat({Frame(etx), Frame(b)}), 3, {etx, b}},
      {"1472 bytes without a complete frame, then a good frame",
       Cat({Bytes{0x02, 0xB9, 0x05, 0x00, 0x00}, Bytes(kFrameMaxPayload + 2, 0x11), Frame(b)}), 700, {b}},
  };
  ASSERT_TRUE(servers->StartLibraryServer());
  int connected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The router keeps the payloads of the earlier cases, so this case is judged by what comes
    // after this count.
    const std::size_t before = router.Payloads().size();
    TcpClient client = ConnectLibrary(++connected);
    ASSERT_TRUE(client.SendInChunks(c.stream, c.chunk));
    // The wait ends as soon as enough payloads are there and would not notice a surplus; the pause
    // and the exact comparison below catch one.
    ASSERT_TRUE(WaitFor([&] { return router.Payloads().size() >= before + c.expect.size(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // nothing more may come
    const std::vector<Bytes> all = router.Payloads();
    EXPECT_EQ(std::vector<Bytes>(all.begin() + static_cast<long>(before), all.end()), c.expect);
    // Every answer arrives, none for a dropped frame.
    Bytes answers;
    for (const Bytes& p : c.expect) answers = Cat({answers, Frame(Cat({Text("re:"), p}))});
    EXPECT_EQ(client.Receive(3000, answers.size()), answers);
  }
}

// Sends 3000 stray start bytes, three frames with a wrong checksum and one good frame in a single
// stream. The good frame must be answered, the trace must count the strays exactly, and the number
// of trace lines must stay small.
TEST_F(ServersTest, HostileBytesCostAFewTraceLinesAndNeverTheFrameAfterThem) {
  DebugCapture trace;
  ASSERT_TRUE(servers->StartLibraryServer());
  TcpClient client = ConnectLibrary(1);
  constexpr int kStrayStx = 3000;
  constexpr int kBadFrames = 3;
  // A stray start reads the next four bytes as its length, mostly 0x02020202. The last one takes
  // in the start of the first bad frame and reads 02 09 00 00, which is 0x0902 or 2306 and still
  // above the limit of 1465. So all 3000 are rejected, and rejecting one must skip a single byte
  // or a real start would be lost.
  Bytes stream(kStrayStx, 0x02);  // each a start whose length is far too large
  for (int i = 0; i < kBadFrames; ++i) {
    Bytes bad = Frame(Text("corrupt " + std::to_string(i)));
    bad[bad.size() - 2] ^= 0x40;
    stream = Cat({stream, bad});
  }
  const Bytes good = Text("the request after the noise");
  ASSERT_TRUE(client.Send(Cat({stream, Frame(good)})));
  EXPECT_EQ(client.Receive(3000, Frame(Cat({Text("re:"), good})).size()), Frame(Cat({Text("re:"), good})));
  EXPECT_EQ(router.Payloads(), std::vector<Bytes>{good});

  // The lines of a chunk are written once the whole chunk is through.
  const auto countBadLengths = [&] {
    // Adds up the second number of the matching trace lines, because the stream may arrive in
    // several chunks and its count is then spread over several lines. A line that does not yield
    // all three numbers is left out.
    int n = 0;
    for (const std::string& l : trace.Lines("Control Message dropped: ")) {
      unsigned noise = 0, lengths = 0, trailers = 0;
      if (std::sscanf(l.substr(l.find("dropped: ")).c_str(),
                      "dropped: %u bytes outside a frame, %u bad lengths, %u without ETX", &noise, &lengths,
                      &trailers) == 3)
        n += static_cast<int>(lengths);
    }
    return n;
  };
  // The answer can reach the client before the trace lines are written, so the test waits for them
  // here.
  EXPECT_TRUE(WaitFor([&] {
    return countBadLengths() >= kStrayStx && !trace.Lines("Checksum Error : Invalid Control Message").empty();
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(countBadLengths(), kStrayStx) << "every stray start is counted once";
  const std::vector<std::string> dropped = trace.Lines("Control Message dropped: ");
  const std::size_t checksumLines = trace.Lines("Checksum Error : Invalid Control Message").size();
  EXPECT_GE(checksumLines, 1u);
  EXPECT_LE(checksumLines, static_cast<std::size_t>(kBadFrames));
  EXPECT_LE(dropped.size(), 8u) << "one line per received chunk, not one per stray byte";
}

// A frame on the client's connection is answered (the connection is served).
bool Served(const TcpClient& c, const std::string& text) {
  // Compares the first bytes that arrive with the expected answer, so an answer to an earlier
  // request arriving first would fail as well.
  if (!c.Send(Frame(Text(text)))) return false;
  const Bytes want = Frame(Text("re:" + text));
  return c.Receive(kReplyWaitMs, want.size()) == want;
}

// Not answered within a short wait, and not closed or reset by the daemon.
bool IgnoredButOpen(const TcpClient& c, const std::string& text) {
  if (!c.Send(Frame(Text(text)))) return false;
  // Silence alone could also mean a closed connection, so the second check tells an ignored client
  // from a dropped one.
  return c.Receive(300).empty() && !c.WaitClosedByPeer(50);
}

// A server has ten socket objects. The listening one turns into the connection it accepts, and a
// free object becomes the new listener. The tenth connection leaves no free object, so the
// listener pointer stays on it, and requests on the object the pointer names are not served. The
// test follows the pointer from object 9 to 4 and then to 6 as served clients close.
TEST_F(ServersTest, NineConnectionsAreServedTheTenthIsIgnoredAndAFreedObjectListensAgain) {
  ASSERT_TRUE(servers->StartLibraryServer());
  std::vector<TcpClient> clients;
  for (int i = 1; i <= 9; ++i) clients.push_back(ConnectLibrary(i));
  ASSERT_TRUE(WaitFor([&] { return servers->LibraryListenerIndex() == 9; }));
  for (std::size_t i = 0; i < clients.size(); ++i) EXPECT_TRUE(Served(clients[i], "c" + std::to_string(i)));
  std::set<int> indexes;
  for (const auto& s : router.SeenFrames()) indexes.insert(s.index);
  EXPECT_EQ(indexes, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));

  TcpClient tenth = ConnectLibrary(10);
  EXPECT_EQ(servers->LibraryListenerIndex(), 9) << "the listener pointer stays on the tenth connection";
  EXPECT_FALSE(servers->LibraryListener()->IsListening());
  EXPECT_TRUE(IgnoredButOpen(tenth, "ignored"));
  EXPECT_EQ(router.SeenFrames().size(), 9u) << "the tenth connection's requests are not served";
  // The system completes a TCP connect for a listening port before the program accepts it, so this
  // connect succeeds although no object is free to take it.
  TcpClient eleventh;
  ASSERT_TRUE(eleventh.Connect(std::stoi(libPort))) << "the port stays open: the connection waits in its queue";
  EXPECT_FALSE(log.WaitCount("Library Connected", 11, 200));
  EXPECT_FALSE(servers->StartLibraryServer()) << "no object is free";

  // A served connection ends: its object listens again at once and takes the
  // waiting connection, which now holds the listener pointer; the tenth
  // connection is served like the others.
  clients[4].Close();
  ASSERT_TRUE(log.WaitCount("Library Connected", 11));
  ASSERT_TRUE(WaitFor([&] { return servers->LibraryListenerIndex() == 4; }));
  // The tenth client's earlier request was ignored. The answer to "tenth" must be the first thing
  // it receives, so the ignored request is not answered late.
  EXPECT_TRUE(Served(tenth, "tenth"));
  EXPECT_TRUE(IgnoredButOpen(eleventh, "eleventh ignored"));
  // Once more, and a new client is served through the freed object.
  clients[6].Close();
  ASSERT_TRUE(WaitFor([&] {
    const CSocketManager* l = servers->LibraryListener();
    return servers->LibraryListenerIndex() == 6 && l->IsListening();
  }));
  EXPECT_TRUE(Served(eleventh, "eleventh"));
  // Takes object 6 and fills the ten objects again: seven of the first nine clients, the tenth,
  // the eleventh and this one. The pointer therefore stays on 6.
  TcpClient twelfth = ConnectLibrary(12);
  EXPECT_EQ(servers->LibraryListenerIndex(), 6);
  for (std::size_t i : {0u, 8u}) EXPECT_TRUE(Served(clients[i], "still " + std::to_string(i)));

  servers->StopLibraryServer();
  EXPECT_EQ(log.Count("[127.0.0.1] Library Server Socket Stopped."), 1);
  // The two are clients[4] and clients[6], which closed by themselves.
  EXPECT_EQ(log.Count("Library Disconnected"), 2) << "our own stop reports no lost connection";
  for (std::size_t i : {0u, 8u}) EXPECT_TRUE(clients[i].WaitClosedByPeer(3000));
  TcpClient refused;
  EXPECT_FALSE(refused.Connect(std::stoi(libPort))) << "a stopped server does not listen";
  ASSERT_TRUE(servers->StartLibraryServer());
  TcpClient again = ConnectLibrary(13);
  EXPECT_TRUE(Served(again, "after restart"));
}

// Ten clients that connect in the same moment: each connection waits in the
// port's queue until an object takes it, so none is reset or refused; nine are
// served and the tenth is the ignored one.
TEST_F(ServersTest, TenClientsConnectingAtOnceAreAllAcceptedAndNoneIsReset) {
  ASSERT_TRUE(servers->StartLibraryServer());
  std::vector<TcpClient> clients(CDaemonServers::kSocketsPerServer);
  // Connects without waiting for the log between clients, unlike ConnectLibrary, so that
  // connections pile up in the port's queue.
  for (TcpClient& c : clients) ASSERT_TRUE(c.Connect(std::stoi(libPort)));
  ASSERT_TRUE(log.WaitCount("Library Connected", 10));
  ASSERT_TRUE(WaitFor([&] { return servers->LibraryListenerIndex() == 9; }));
  // The queue hands the connections out in the order they came.
  for (std::size_t i = 0; i + 1 < clients.size(); ++i) EXPECT_TRUE(Served(clients[i], "c" + std::to_string(i))) << i;
  EXPECT_TRUE(IgnoredButOpen(clients[9], "tenth"));
  EXPECT_EQ(log.Count("Library Disconnected"), 0);
}

// Two clients connecting and closing in a quick rhythm: every connection is
// accepted and answered, none is reset by a listener that goes away.
TEST_F(ServersTest, ConnectAndCloseChurnResetsNoConnection) {
  ASSERT_TRUE(servers->StartLibraryServer());
  // Two threads with 60 rounds make 120 connections on ten objects, so objects must be freed and
  // reused many times over.
  constexpr int kRounds = 60;
  std::atomic<int> failures{0};
  auto churn = [&](int who) {
    for (int r = 0; r < kRounds; ++r) {
      TcpClient c;
      // Failures are counted and checked after the join. A failed connect skips the exchange and
      // counts once.
      if (!c.Connect(std::stoi(libPort)) || !Served(c, std::to_string(who) + ":" + std::to_string(r))) ++failures;
      c.Close();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  std::thread a(churn, 0), b(churn, 1);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(log.WaitCount("Library Connected", 2 * kRounds));
  EXPECT_TRUE(log.WaitCount("Library Disconnected", 2 * kRounds));
  ASSERT_TRUE(WaitFor([&] {
    const CSocketManager* l = servers->LibraryListener();
    return l != nullptr && l->IsListening();
  }));
}

TEST_F(ServersTest, StartingAServerThatListensIsASuccessfulNoOp) {
  ASSERT_TRUE(servers->StartLibraryServer());
  ASSERT_TRUE(servers->StartMasterServer());
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(servers->StartLibraryServer());
    EXPECT_TRUE(servers->StartMasterServer());
    EXPECT_TRUE(servers->StartAllServers());
  }
  EXPECT_EQ(servers->LibraryListenerIndex(), 0);
  EXPECT_EQ(servers->MasterListenerIndex(), 0);
  // Counts the open TCP objects of both servers. A repeated start that opened a second listener
  // would raise the sum above 2; the UDP socket is not part of it.
  int open = 0;
  for (int i = 0; i < CDaemonServers::kSocketsPerServer; ++i)
    open += servers->LibrarySocket(i)->IsOpen() + servers->MasterSocket(i)->IsOpen();
  EXPECT_EQ(open, 2) << "one listener per server";
  EXPECT_EQ(log.Count("All Server Sockets Started."), 3);
  TcpClient client = ConnectLibrary(1);
}

TEST_F(ServersTest, StoppedConnectionWithABusyRequestNeverAnswersTheNextClient) {
  ASSERT_TRUE(servers->StartLibraryServer());
  TcpClient a = ConnectLibrary(1);
  // Set before the request is sent, so the handler is sure to be held. Once the frame shows up in
  // SeenFrames, the handler has recorded it and cannot answer before Block(false).
  router.Block(true);
  ASSERT_TRUE(a.Send(Frame(Text("slow"))));
  ASSERT_TRUE(WaitFor([&] { return router.SeenFrames().size() == 1; }));

  servers->StopLibraryServer();
  ASSERT_TRUE(servers->StartLibraryServer());
  // The held handler still has a pointer to object 0 and will send through it. If client B were
  // put on that object, the answer to "slow" would go to B.
  EXPECT_NE(servers->LibraryListenerIndex(), 0) << "the busy object is not reused";
  TcpClient b = ConnectLibrary(2);
  router.Block(false);
  ASSERT_TRUE(WaitFor([&] { return router.Replies().size() == 1; }));
  EXPECT_FALSE(router.Replies()[0]) << "the late answer cannot be sent on a stopped connection";
  ASSERT_TRUE(b.Send(Frame(Text("fast"))));
  const Bytes expect = Frame(Text("re:fast"));
  // Asks for one byte more than the answer has, so Receive goes on waiting for a surplus instead
  // of returning as soon as the expected bytes are there.
  EXPECT_EQ(b.Receive(3000, expect.size() + 1), expect) << "B gets its own answer and nothing else";
  EXPECT_NE(router.SeenFrames()[1].index, 0);
}

TEST_F(ServersTest, FramesWithoutARouterAreDroppedWithALogLine) {
  // Takes away the router that Make installed; the server must cope with an empty handler.
  servers->SetLibraryFrameHandler(nullptr);
  ASSERT_TRUE(servers->StartLibraryServer());
  TcpClient c = ConnectLibrary(1);
  ASSERT_TRUE(c.Send(Frame(Text("nobody listens"))));
  EXPECT_TRUE(log.WaitCount("dropped: no request handler", 1));
  EXPECT_TRUE(c.Receive(200).empty());
}

// ---------------------------------------------------------------------------
// Master server and UDP socket

TEST_F(ServersTest, MasterServerStartsOnlyWithItsUdpSocket) {
  {
    // Holds the UDP port until the end of this block; the start after the block finds it free
    // again.
    UdpPeer squatter(std::stoi(inPort));
    ASSERT_TRUE(squatter.IsBound());
    EXPECT_FALSE(servers->StartMasterServer()) << "the UDP port is taken";
    // The TCP listener is up although the start returned false, and the later successful start
    // still finds it at index 0.
    EXPECT_TRUE(servers->MasterListener()->IsListening());
    EXPECT_FALSE(servers->StartAllServers());
    EXPECT_EQ(log.Count("[127.0.0.1] Master Server Sockets Start Failed."), 1);
  }
  EXPECT_TRUE(servers->StartMasterServer());
  EXPECT_TRUE(servers->UdpSocket().IsOpen());
  EXPECT_EQ(servers->MasterListenerIndex(), 0);
}

TEST_F(ServersTest, MasterConnectionsLookupsAndStopAll) {
  ASSERT_TRUE(servers->StartAllServers());
  EXPECT_EQ(log.Count("[127.0.0.1] All Server Sockets Started."), 1);
  TcpClient device;
  ASSERT_TRUE(device.Connect(std::stoi(masterPort)));
  ASSERT_TRUE(log.WaitCount("Master Device Connected", 1));
  EXPECT_EQ(log.Count("[127.0.0.1:" + std::to_string(device.LocalPort()) + "] Master Device Connected"), 1);
  ASSERT_TRUE(WaitFor([&] { return servers->MasterListenerIndex() == 1; }));

  struct Lookup {
    int bindIndex;
    int id;
    int found;
  };
  ASSERT_TRUE(servers->SetMasterSocketDevId(0, 3));
  ASSERT_TRUE(servers->SetMasterSocketDevId(1, 5));  // the listener
  // Both calls are out of range: objects run from 0 to 9 and device ids from 0 to 7.
  EXPECT_FALSE(servers->SetMasterSocketDevId(10, 1));
  EXPECT_FALSE(servers->SetMasterSocketDevId(2, 8));
  // Id 3 is found on its connection. Id 5 is bound to the listening object and does not count, -1
  // and 8 are no device ids, and 4 is bound to nothing. Unbound objects also hold -1, so a search
  // for -1 must not match one of them.
  const Lookup lookups[] = {{0, 3, 0}, {1, 5, -1}, {-1, -1, -1}, {-1, 8, -1}, {-1, 4, -1}};
  for (const Lookup& l : lookups) EXPECT_EQ(servers->FindMasterSocketByDevId(l.id), l.found) << "id " << l.id;
  EXPECT_EQ(servers->GetMasterSocketDevId(0), 3);
  EXPECT_EQ(servers->GetMasterSocketDevId(-1), -1);
  EXPECT_EQ(servers->GetMasterSocketDevId(10), -1);

  // A request/answer exchange through the bound connection.
  std::thread dev([&] {
    // The device answers from its own thread because Transact blocks the test's thread until the
    // answer is there. It answers just the exact request; otherwise Transact would run into its
    // timeout.
    const Bytes req = device.Receive(3000, Frame(Text("HEARTBEAT")).size());
    if (req == Frame(Text("HEARTBEAT"))) device.Send(Frame(Cat({Text("HEARTBEAT"), Bytes{3}})));
  });
  std::uint8_t answer[32];
  int len = 0;
  const Bytes hb = Text("HEARTBEAT");
  EXPECT_EQ(servers->MasterSocket(0)->Transact(hb.data(), 9, answer, sizeof answer, &len, 3000), 0);
  dev.join();
  // Transact hands over the payload without the frame around it: the 9 bytes of the text and the
  // id, 10 in all.
  EXPECT_EQ(Bytes(answer, answer + len), Cat({hb, Bytes{3}}));

  servers->StopAllServers();
  EXPECT_EQ(log.Count("[127.0.0.1] All Server Sockets Stopped."), 1);
  EXPECT_TRUE(device.WaitClosedByPeer(3000));
  for (int i = 0; i < CDaemonServers::kSocketsPerServer; ++i) {
    EXPECT_FALSE(servers->MasterSocket(i)->IsOpen());
    EXPECT_FALSE(servers->LibrarySocket(i)->IsOpen());
    // A stop also removes the bindings, including the one set on the listener above.
    EXPECT_EQ(servers->GetMasterSocketDevId(i), -1);
  }
  EXPECT_FALSE(servers->UdpSocket().IsOpen());
  ASSERT_TRUE(servers->StartAllServers()) << "the servers start again after a stop";
  TcpClient again;
  EXPECT_TRUE(again.Connect(std::stoi(masterPort)));
}

// Holds a master exchange in the middle of its receive step, restarts the server and connects a
// second device. The held exchange must then fail without reading the second device's bytes. The
// gate blocks the thread that logs the chosen line until Release, which makes this timing
// repeatable.
TEST_F(ServersTest, ExchangeCutByARestartNeverReachesTheNextMasterConnection) {
  daemontest::GateLog gate(log, "Answer frame dropped");
  servers->SetLogList(&gate);
  const int port = std::stoi(masterPort);
  ASSERT_TRUE(servers->StartMasterServer());
  TcpClient first;
  ASSERT_TRUE(first.Connect(port));
  ASSERT_TRUE(log.WaitCount("Master Device Connected", 1));
  ASSERT_TRUE(WaitFor([&] { return servers->MasterListenerIndex() == 1; }));

  // The exchange on object 0 stops inside the log line of a broken answer.
  std::atomic<int> code{1};
  Bytes answer;
  std::thread asker([&] {
    const Bytes hb = Text("HEARTBEAT");
    std::uint8_t ans[64];
    int len = 0;
    // The 20 s limit is far longer than the steps below, so the exchange ends through the stop and
    // not through its own timeout.
    code = servers->MasterSocket(0)->Transact(hb.data(), static_cast<int>(hb.size()), ans, sizeof ans, &len, 20000);
    answer.assign(ans, ans + len);
  });
  ASSERT_EQ(first.Receive(5000, Frame(Text("HEARTBEAT")).size()), Frame(Text("HEARTBEAT")));
  Bytes broken = Frame(Text("HB"));
  // Overwrites the closing 0x03. The frame is dropped, and the log line about it is where the gate
  // holds the exchange.
  broken.back() = 0x00;
  ASSERT_TRUE(first.Send(broken));
  ASSERT_TRUE(gate.WaitHeld());

  servers->StopMasterServer();
  ASSERT_TRUE(servers->StartMasterServer());
  const int next = servers->MasterListenerIndex();
  EXPECT_NE(next, 0) << "the object of the exchange in flight is not opened for another connection";
  TcpClient second;
  ASSERT_TRUE(second.Connect(port));
  ASSERT_TRUE(log.WaitCount("Master Device Connected", 2));
  // Puts a complete, valid frame on the new connection before anyone has asked. The held exchange
  // would take it as its answer if it read from there, and the later exchange must discard it.
  ASSERT_TRUE(second.Send(Frame(Text("not your answer"))));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  gate.Release();
  asker.join();
  EXPECT_EQ(code.load(), ctmERR_RECV_FRAME);
  EXPECT_TRUE(answer.empty()) << "the cut exchange reads nothing of the next connection";
  ASSERT_TRUE(servers->MasterSocket(next)->IsOpen()) << "and reports no loss on it";

  std::thread dev([&] {
    if (second.Receive(5000, Frame(Text("HEARTBEAT")).size()) == Frame(Text("HEARTBEAT")))
      second.Send(Frame(Text("yours")));
  });
  std::uint8_t ans[64];
  int len = 0;
  const Bytes hb = Text("HEARTBEAT");
  // Must return "yours", although "not your answer" was received on this connection earlier.
  EXPECT_EQ(servers->MasterSocket(next)->Transact(hb.data(), 9, ans, sizeof ans, &len, 5000), 0);
  dev.join();
  EXPECT_EQ(Bytes(ans, ans + len), Text("yours")) << "stale bytes are flushed before the request";
  servers->StopAllServers();
  // The gate is local to this test, while the servers live until TearDown. They are stopped first
  // and then given the fixture's log, so no pointer to the gate remains.
  servers->SetLogList(&log);
}

TEST_F(ServersTest, TheTenthMasterConnectionLeavesNoListenerAndIsNeverLookedUp) {
  ASSERT_TRUE(servers->StartMasterServer());
  const int port = std::stoi(masterPort);
  std::vector<TcpClient> devices;
  for (int i = 1; i <= CDaemonServers::kSocketsPerServer; ++i) {
    // Waits until the next object listens before connecting, so device i ends up on object i - 1
    // and the indexes below are known.
    ASSERT_TRUE(WaitFor([&] { return servers->MasterListener() != nullptr && servers->MasterListener()->IsListening(); }));
    devices.emplace_back();
    ASSERT_TRUE(devices.back().Connect(port)) << "device " << i;
    ASSERT_TRUE(log.WaitCount("Master Device Connected", i));
  }
  EXPECT_EQ(servers->MasterListenerIndex(), 9) << "the listener pointer stays on the tenth connection";
  EXPECT_GE(log.Count("[127.0.0.1] Master Server Socket is not available."), 1);
  TcpClient eleventh;
  ASSERT_TRUE(eleventh.Connect(port)) << "the port stays open: the connection waits in its queue";
  EXPECT_FALSE(servers->StartMasterServer());
  EXPECT_FALSE(log.WaitCount("Master Device Connected", 11, 200));

  // Object 8 holds an ordinary connection and object 9 the one the listener pointer stays on. Both
  // are bound, but a look-up finds only the first.
  ASSERT_TRUE(servers->SetMasterSocketDevId(8, 6));
  ASSERT_TRUE(servers->SetMasterSocketDevId(9, 4));
  EXPECT_EQ(servers->FindMasterSocketByDevId(6), 8);
  EXPECT_EQ(servers->FindMasterSocketByDevId(4), -1) << "the listener's connection is not served";

  // A connection the heartbeat gives up: its object listens again and takes
  // the waiting connection.
  servers->StopMasterSocket(2);
  EXPECT_TRUE(devices[2].WaitClosedByPeer(3000));
  EXPECT_TRUE(servers->StartMasterServer());
  ASSERT_TRUE(log.WaitCount("Master Device Connected", 11));
  EXPECT_EQ(servers->MasterListenerIndex(), 2);
  EXPECT_FALSE(eleventh.WaitClosedByPeer(100));
  EXPECT_EQ(servers->FindMasterSocketByDevId(4), 9) << "the tenth connection no longer holds the listener";

  servers->StopMasterServer();
  EXPECT_EQ(log.Count("[127.0.0.1] Master Server Socket Stopped."), 1);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    // This device's connection was already closed by StopMasterSocket above.
    if (i == 2) continue;
    EXPECT_TRUE(devices[i].WaitClosedByPeer(3000)) << i;
  }
  EXPECT_TRUE(eleventh.WaitClosedByPeer(3000));
  TcpClient twelfth;
  EXPECT_FALSE(twelfth.Connect(port)) << "a stopped server does not listen";
  ASSERT_TRUE(servers->StartMasterServer());
  EXPECT_EQ(servers->MasterListenerIndex(), 0);
  EXPECT_TRUE(twelfth.Connect(port)) << "a restart listens again";
}

TEST_F(ServersTest, ANewMasterConnectionInheritsNoBinding) {
  ASSERT_TRUE(servers->StartMasterServer());
  TcpClient first;
  ASSERT_TRUE(first.Connect(std::stoi(masterPort)));
  ASSERT_TRUE(log.WaitCount("Master Device Connected", 1));
  ASSERT_TRUE(servers->SetMasterSocketDevId(0, 2));
  servers->StopMasterSocket(0);
  EXPECT_EQ(servers->FindMasterSocketByDevId(2), -1);
  EXPECT_TRUE(first.WaitClosedByPeer(3000));
  EXPECT_TRUE(servers->StartMasterServer());
  // Checked again after the start, because a binding that survived in the object could come back
  // when the server runs again.
  EXPECT_EQ(servers->FindMasterSocketByDevId(2), -1);
}

TEST_F(ServersTest, DatagramsReachTheIoHandlerWithTheirSender) {
  std::mutex lock;
  std::vector<std::pair<Bytes, int>> got;
  servers->SetIoDatagramHandler([&](CSocketManager* s, const std::uint8_t* p, int n, const SockAddrIn& from) {
    EXPECT_EQ(s, &servers->UdpSocket());
    std::lock_guard<std::mutex> g(lock);
    // The sender's port is kept in host order so that it can be compared with the port of the
    // sending peer.
    got.emplace_back(Bytes(p, p + n), from.PortHost());
  });
  ASSERT_TRUE(servers->StartMasterServer());
  UdpPeer device;
  const Bytes datagram = {0x03, 0x10, 0xAA, 0xBB};
  ASSERT_TRUE(device.SendTo(std::stoi(inPort), datagram));
  // An empty datagram is valid in UDP and does arrive. The handler must not be called for it, so
  // one entry is expected from two sends.
  ASSERT_TRUE(device.SendTo(std::stoi(inPort), Bytes{}));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(lock);
    return !got.empty();
  }));
  // Gives the empty datagram time to come through; the wait above already ends with the first one.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard<std::mutex> g(lock);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, datagram);
  EXPECT_EQ(got[0].second, device.Port());
  EXPECT_EQ(log.Count("Zero Length Message"), 0) << "the UDP socket's events are ignored";
}

TEST_F(ServersTest, DatagramsWithoutAHandlerAreDroppedWithALogLine) {
  ASSERT_TRUE(servers->StartMasterServer());
  UdpPeer device;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(device.SendTo(std::stoi(inPort), Bytes{0x01, 0x10}));
  EXPECT_TRUE(log.WaitCount("dropped: no datagram handler", 1));
  // The log line can appear after the first of the five datagrams; the pause lets the others
  // arrive before the lines are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(log.Count("dropped: no datagram handler"), 1) << "one line, not one per datagram";
}

}  // namespace
