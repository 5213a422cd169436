/*
 * Runs a function in a forked process and keeps parent and child in step through two pipes, one
 * for each direction, with a single byte per signal. Start has to succeed first; then Ready
 * answers to WaitReady and Go to WaitGo. The stored pid stands for a child not yet reaped, so it
 * goes back to -1 as soon as waitpid has collected it.
 */
#include "child.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace platformtest {

void Child::Link::Ready() const {
  const char c = 'R';
  [[maybe_unused]] ssize_t n = ::write(toParent, &c, 1);
}

bool Child::Link::WaitGo() const {
  char c = 0;
  ssize_t n;
  do {
    n = ::read(fromParent, &c, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

Child::~Child() {
  if (m_pid > 0) Kill();
  if (m_fromChild >= 0) ::close(m_fromChild);
  if (m_toChild >= 0) ::close(m_toChild);
}

bool Child::Start(const std::function<int(const Link&)>& body) {
  int up[2];
  int down[2];
  if (::pipe(up) != 0) return false;
  if (::pipe(down) != 0) {
    ::close(up[0]);
    ::close(up[1]);
    return false;
  }
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::close(up[0]);
    ::close(down[1]);
    const int rc = body(Link{up[1], down[0]});
    ::_exit(rc);
  }
  ::close(up[1]);
  ::close(down[0]);
  m_pid = pid;
  m_fromChild = up[0];
  m_toChild = down[1];
  return true;
}

bool Child::WaitReady(int timeoutMs) const {
  // If the child ends without a signal, its pipe end closes and poll still returns 1; the read
  // then gives 0 bytes, so the result is false before the time-out.
  pollfd p{m_fromChild, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) != 1) return false;
  char c = 0;
  return ::read(m_fromChild, &c, 1) == 1 && c == 'R';
}

void Child::Go() const {
  const char c = 'G';
  [[maybe_unused]] ssize_t n = ::write(m_toChild, &c, 1);
}

void Child::Kill() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGKILL);
  while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  m_pid = -1;
}

int Child::WaitExit(int timeoutMs) {
  if (m_pid <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
      m_pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // A time-out leaves m_pid set, so a later WaitExit, Kill or the destructor can still reap the
    // child.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace platformtest
