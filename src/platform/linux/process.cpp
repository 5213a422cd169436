/*
 * Starts child programs without waiting for them and splits command lines into argument lists.
 * LaunchProcess checks the arguments, has Spawn create the child in its own session with clean
 * signal state, then leaves its exit status to a detached thread.
 */
#include "platform/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/debug_output.h"

extern char** environ;

namespace plat {
namespace {

// Signals a daemon typically ignores or blocks; the child starts with defaults.
constexpr int kDefaultSignals[] = {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Blocks a detached thread in waitpid so the child does not stay a zombie after it exits. Without
// a thread the child still runs, so the launch counts as a success.
void ReapLater(pid_t pid) {
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    DebugOutput("LaunchProcess: no thread to reap child " + std::to_string(pid) + "\n");
  }
}

int Spawn(const std::vector<std::string>& argv, const std::string& workingDir, pid_t* pid) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The argument array must end in a null pointer; the other entries borrow the strings in argv,
  // which outlive the call.
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (!workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : kDefaultSignals) sigaddset(&defaults, sig);
  // A blocked mask and ignored signals survive exec, so both are reset explicitly.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  const int rc = posix_spawnp(pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

}  // namespace

bool LaunchProcess(const std::vector<std::string>& argv, const std::string& workingDir) {
  if (argv.empty() || argv[0].empty()) return false;
  for (const std::string& a : argv) {
    // An embedded NUL would cut the argument short in c_str().
    if (a.find('\0') != std::string::npos) return false;
  }
  pid_t pid = -1;
  const int rc = Spawn(argv, workingDir, &pid);
  if (rc != 0) {
    DebugOutput("LaunchProcess: " + argv[0] + " not started (" + std::strerror(rc) + ")\n");
    return false;
  }
  ReapLater(pid);
  return true;
}

// Quotes group text and are dropped, and backslash is no escape. Thus "C:\a b\x" -n "" gives C:/a
// b/x, -n and an empty argument, which inArg preserves.
std::vector<std::string> SplitCommandLine(const std::string& commandLine) {
  std::vector<std::string> out;
  std::string current;
  bool inQuotes = false;
  bool inArg = false;
  for (char c : commandLine) {
    if (c == '"') {
      inQuotes = !inQuotes;
      inArg = true;
    } else if ((c == ' ' || c == '\t') && !inQuotes) {
      if (inArg) out.push_back(current);
      current.clear();
      inArg = false;
    } else {
      current += c;
      inArg = true;
    }
  }
  if (inArg) out.push_back(current);
  if (!out.empty()) {
    for (char& c : out[0]) {
      if (c == '\\') c = '/';
    }
  }
  return out;
}

}  // namespace plat
