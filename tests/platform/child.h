// A forked child process for tests that need a second process: it reports
// "ready" through a pipe, can be told to go on, and can be killed.
#pragma once

#include <sys/types.h>

#include <functional>

namespace platformtest {

class Child {
 public:
  // What the child body may do to talk to the parent.
  struct Link {
    int toParent;
    int fromParent;
    void Ready() const;       // tells the parent it reached its checkpoint
    bool WaitGo() const;      // waits until the parent says go (or closes)
  };

  Child() = default;
  ~Child();  // kills and reaps a child that still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Forks; the child runs body and exits with its result. False when fork failed.
  bool Start(const std::function<int(const Link&)>& body);

  // Waits up to timeoutMs for the child's Ready(); false on time-out or exit.
  bool WaitReady(int timeoutMs) const;
  void Go() const;

  void Kill();  // SIGKILL and reap
  // Waits up to timeoutMs for the end; returns the exit code, or -1.
  int WaitExit(int timeoutMs);
  pid_t Pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  int m_fromChild = -1;
  int m_toChild = -1;
};

}  // namespace platformtest
