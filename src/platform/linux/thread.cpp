#include "platform/thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "platform/debug_output.h"

namespace plat {
namespace {

// Below the interrupt threads of a real-time kernel (50), above everything else.
constexpr int kHighestFifoPriority = 49;
constexpr int kNiceMin = -20;
constexpr int kNiceMax = 19;
constexpr int kNiceLimitBase = 20;  // RLIMIT_NICE r allows nice values down to 20 - r

std::once_flag g_normalLogOnce;

bool TryFifo() {
  int prio = sched_get_priority_max(SCHED_FIFO);
  if (prio > kHighestFifoPriority) prio = kHighestFifoPriority;
  rlimit rl{};
  const bool limited = getrlimit(RLIMIT_RTPRIO, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY;
  sched_param sp{};
  sp.sched_priority = prio;
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0) return true;
  // Without CAP_SYS_NICE the soft limit caps the priority we may ask for.
  if (!limited || rl.rlim_cur == 0) return false;
  sp.sched_priority = static_cast<int>(rl.rlim_cur < static_cast<rlim_t>(prio) ? rl.rlim_cur : prio);
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0;
}

// Lowers the calling thread's nice value as far as allowed; true when lowered.
bool TryNice() {
  const id_t tid = static_cast<id_t>(::gettid());
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, tid);
  if (current == -1 && errno != 0) return false;
  if (setpriority(PRIO_PROCESS, tid, kNiceMin) == 0) return current > kNiceMin;
  rlimit rl{};
  if (getrlimit(RLIMIT_NICE, &rl) != 0 || rl.rlim_cur == 0) return false;
  int lowest = kNiceLimitBase - static_cast<int>(rl.rlim_cur > 40 ? 40 : rl.rlim_cur);
  if (lowest < kNiceMin) lowest = kNiceMin;
  if (lowest > kNiceMax || lowest >= current) return false;
  return setpriority(PRIO_PROCESS, tid, lowest) == 0;
}

}  // namespace

bool SetCurrentThreadPriority(ThreadPriority priority) {
  if (priority == ThreadPriority::Normal) {
    sched_param sp{};
    const bool ok = pthread_setschedparam(pthread_self(), SCHED_OTHER, &sp) == 0;
    setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 0);
    return ok;
  }
  if (TryFifo() || TryNice()) return true;
  std::call_once(g_normalLogOnce, [] {
    DebugOutput("Thread priority: no real-time or lower nice value allowed; running at normal priority\n");
  });
  return false;
}

struct Thread::Completion {
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  // The body waits for this until Start has stored the thread handle, so that
  // a body that looks at its own Thread object never sees it half set.
  std::condition_variable released;
  bool go = false;
};

Thread::~Thread() {
  if (!m_thread.joinable()) return;
  if (HasEnded()) {
    m_thread.join();
  } else {
    m_thread.detach();  // never destroy a joinable thread; it keeps its own state
  }
}

bool Thread::Start(std::function<void()> body, ThreadPriority priority) {
  if (m_thread.joinable() || !body) return false;
  auto done = std::make_shared<Completion>();
  try {
    m_thread = std::thread([done, priority, fn = std::move(body)] {
      {
        std::unique_lock<std::mutex> lock(done->lock);
        done->released.wait(lock, [&done] { return done->go; });
      }
      if (priority != ThreadPriority::Normal) SetCurrentThreadPriority(priority);
      fn();
      std::lock_guard<std::mutex> lock(done->lock);
      done->done = true;
      done->ended.notify_all();
    });
  } catch (const std::system_error&) {
    DebugOutput("Thread: cannot start a thread\n");
    return false;
  }
  m_done = done;
  {
    std::lock_guard<std::mutex> lock(done->lock);
    done->go = true;
  }
  done->released.notify_all();
  return true;
}

bool Thread::WaitForEnd(std::uint32_t timeoutMs) {
  if (!m_thread.joinable()) return true;
  if (m_thread.get_id() == std::this_thread::get_id()) return false;  // it runs: we are it
  {
    std::unique_lock<std::mutex> lock(m_done->lock);
    if (timeoutMs == 0xFFFFFFFFu) {
      m_done->ended.wait(lock, [this] { return m_done->done; });
    } else if (!m_done->ended.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                       [this] { return m_done->done; })) {
      return false;
    }
  }
  m_thread.join();
  return true;
}

bool Thread::HasEnded() const {
  if (!m_done) return false;
  std::lock_guard<std::mutex> lock(m_done->lock);
  return m_done->done;
}

void Thread::Detach() {
  if (m_thread.joinable()) m_thread.detach();
}

}  // namespace plat
