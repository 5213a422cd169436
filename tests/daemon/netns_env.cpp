/*
 * Forks a child that enters its own network namespace, builds the test link there and runs the
 * body, while the parent collects the results through a pipe. In the child a gtest listener turns
 * each failed or skipped test part into one binary record; the parent decodes the records as they
 * arrive, raises the failures as its own and keeps the skip reason. End of stream on the pipe
 * tells the parent that the child is done, and a deadline kills a child that hangs. Afterwards the
 * parent reaps the child and removes its leftover shared-memory objects.
 */
#include "netns_env.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace tavitest {
namespace {

constexpr char kRecordFailure = 'F';
constexpr char kRecordSkip = 'S';
// The largest record is 1 + 4 + 4 + 256 + 4 + 3000 = 3269 bytes, under the 4096 of PIPE_BUF on
// Linux, so its write to the pipe is atomic.
constexpr std::size_t kMaxText = 3000;  // keeps one record below PIPE_BUF

// Uses the host's byte order, which is enough because both ends of the pipe are the same program
// on one machine.
void PutU32(std::string& s, std::uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }

// One record is written with one write(2), so records of several threads never mix.
void WriteRecord(int fd, char kind, const std::string& file, int line, const std::string& text) {
  std::string f = file.substr(0, 256);
  std::string t = text.substr(0, kMaxText);
  std::string rec(1, kind);
  PutU32(rec, static_cast<std::uint32_t>(line));
  PutU32(rec, static_cast<std::uint32_t>(f.size()));
  rec += f;
  PutU32(rec, static_cast<std::uint32_t>(t.size()));
  rec += t;
  ssize_t ignored = write(fd, rec.data(), rec.size());
  (void)ignored;
}

class ForwardFailures : public testing::EmptyTestEventListener {
 public:
  explicit ForwardFailures(int fd) : m_fd(fd) {}
  void OnTestPartResult(const testing::TestPartResult& r) override {
    if (r.skipped()) {
      WriteRecord(m_fd, kRecordSkip, "", 0, r.message());
    } else if (r.failed()) {
      WriteRecord(m_fd, kRecordFailure, r.file_name() ? r.file_name() : "", r.line_number(), r.message());
    }
  }

 private:
  int m_fd;
};

bool WriteProcFile(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// Enters a new network namespace: directly when privileged, else inside a new
// user namespace that maps the caller to root.
std::string EnterNamespace() {
  if (unshare(CLONE_NEWNET) == 0) return "";
  // Kept because the second unshare may overwrite errno; the message shows both errors.
  int firstErr = errno;
  // The ids must be read before unshare: in a user namespace without a mapping, getuid and getgid
  // return the overflow id.
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    return std::string("cannot create a network namespace: ") + std::strerror(firstErr) + " / " +
           std::strerror(errno);
  }
  // An unprivileged process may write gid_map only after setgroups has been denied, so this comes
  // first.
  WriteProcFile("/proc/self/setgroups", "deny");
  // With uid 1000 the text is "0 1000 1": id 0 inside stands for id 1000 outside, for a range of
  // one id.
  if (!WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    return "cannot map the user into the new user namespace";
  }
  return "";
}

// Runs `ip` with the arguments; true when it exits 0.
bool RunIp(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string prog = "ip";
  argv.push_back(prog.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const char* paths[] = {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"};
  // Stays -1 when none of the paths is executable, so a missing tool counts as a failure.
  int rc = -1;
  for (const char* p : paths) {
    if (access(p, X_OK) != 0) continue;
    rc = posix_spawn(&pid, p, nullptr, nullptr, argv.data(), environ);
    break;
  }
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string SetUpLinks() {
  if (!RunIp({"link", "set", "lo", "up"})) return "the ip command is not available";
  if (!RunIp({"link", "add", "tavi0", "type", "veth", "peer", "name", "tavi1"})) {
    return "veth links cannot be created in a network namespace here";
  }
  bool ok = RunIp({"addr", "add", std::string(kNetnsDaemonIp) + "/24", "dev", "tavi0"});
  for (int n = 0; ok && n < kNetnsDeviceCount; ++n) {
    ok = RunIp({"addr", "add", NetnsDeviceIp(n) + "/24", "dev", "tavi1"});
  }
  ok = ok && RunIp({"link", "set", "tavi0", "up"}) && RunIp({"link", "set", "tavi1", "up"});
  return ok ? "" : "the addresses of the test link could not be set";
}

// Leaves only by _exit, so the forked copy never returns into the parent's test run and runs no
// exit handlers. A set-up failure becomes a skip record, and the exit status is 0 even when
// assertions failed, because those travel as records.
[[noreturn]] void RunChild(int fd, const std::function<void()>& body) {
  std::string why = EnterNamespace();
  if (why.empty()) why = SetUpLinks();
  if (!why.empty()) {
    WriteRecord(fd, kRecordSkip, "", 0, why);
    _exit(0);
  }
  testing::UnitTest::GetInstance()->listeners().Append(new ForwardFailures(fd));
  body();
  _exit(0);
}

// pos must not lie beyond the end of buf, or the unsigned subtraction would wrap.
bool TakeU32(const std::string& buf, std::size_t& pos, std::uint32_t& v) {
  if (buf.size() - pos < 4) return false;
  std::memcpy(&v, buf.data() + pos, 4);
  pos += 4;
  return true;
}

// Decodes complete records from the front of buf; leaves a partial one there.
void DecodeRecords(std::string& buf, NetnsOutcome& out) {
  std::size_t pos = 0;
  for (;;) {
    // Parsing advances the copy p, and pos moves only after a whole record, so a break leaves the
    // partial record for the next call. A record with no file name and the text "abc" takes 1 + 4
    // + 4 + 0 + 4 + 3 = 16 bytes.
    std::size_t p = pos;
    std::uint32_t line = 0, flen = 0, tlen = 0;
    if (buf.size() - p < 1) break;
    char kind = buf[p++];
    if (!TakeU32(buf, p, line) || !TakeU32(buf, p, flen) || buf.size() - p < flen) break;
    std::string file = buf.substr(p, flen);
    p += flen;
    if (!TakeU32(buf, p, tlen) || buf.size() - p < tlen) break;
    std::string text = buf.substr(p, tlen);
    p += tlen;
    pos = p;
    if (kind == kRecordSkip) {
      out.skipped = true;
      out.skipReason = text;
    } else {
      ADD_FAILURE_AT(file.empty() ? "netns" : file.c_str(), static_cast<int>(line))
          << "[in the network namespace] " << text;
    }
  }
  buf.erase(0, pos);
}

// Removes the shared-memory objects that carry this test's object prefix and
// returns their names. The daemon in the child removes its own objects when it
// shuts down; whatever is left here was left behind (or the child was killed).
std::vector<std::string> RemoveLeftoverSharedObjects() {
  std::vector<std::string> left;
  const char* prefix = std::getenv("TAVI_OBJECT_PREFIX");
  if (prefix == nullptr || *prefix == '\0') return left;  // never touch objects of other runs
  const std::size_t n = std::strlen(prefix);
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return left;
  while (const dirent* e = readdir(dir)) {
    if (std::strncmp(e->d_name, prefix, n) == 0) left.emplace_back(e->d_name);
  }
  closedir(dir);
  // Unlinked only after the listing is complete, so this loop does not change the directory while
  // readdir walks it.
  for (const std::string& name : left) unlink(("/dev/shm/" + name).c_str());
  return left;
}

}  // namespace

std::string NetnsDeviceIp(int devId) { return "192.0.2." + std::to_string(100 + devId); }

NetnsOutcome RunInNetworkNamespace(const std::function<void()>& body, int timeoutSec) {
  NetnsOutcome out;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return out;
  }
  // Unflushed stdio buffers would be copied into the child and could be printed twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return out;
  }
  if (pid == 0) {
    close(fds[0]);
    RunChild(fds[1], body);
  }
  // The parent must drop its own write end, or read would never report end of stream.
  close(fds[1]);
  std::string buf;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
  bool timedOut = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char chunk[4096];
    ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    DecodeRecords(buf, out);
  }
  close(fds[0]);
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) {
    ADD_FAILURE() << "the body run in the network namespace did not end within " << timeoutSec << " s";
  } else if (WIFSIGNALED(status)) {
    ADD_FAILURE() << "the body run in the network namespace died by signal " << WTERMSIG(status);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the body run in the network namespace exited with " << WEXITSTATUS(status);
  }
  // The namespace and its links went with the child; its shared memory is on
  // the machine's /dev/shm and must be gone too.
  const std::vector<std::string> left = RemoveLeftoverSharedObjects();
  // A killed or crashed child had no chance to clean up, so its leftovers are removed without a
  // second failure.
  if (!timedOut && WIFEXITED(status) && !left.empty()) {
    std::string names;
    for (const std::string& name : left) names += " " + name;
    ADD_FAILURE() << "shared-memory objects left behind by the body run in the network namespace:" << names;
  }
  // CI runs as root, where namespaces are always possible: there a skip would
  // only hide that these tests did not run.
  const char* ci = std::getenv("CI");
  if (out.skipped && ci != nullptr && std::strcmp(ci, "true") == 0) {
    ADD_FAILURE() << "the network namespace could not be set up under CI: " << out.skipReason;
    // Cleared so that TAVI_IN_NETNS does not turn the failure just raised into a skip.
    out.skipped = false;
  }
  return out;
}

}  // namespace tavitest
