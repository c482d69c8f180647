// posix_spawn-based child processes.
#include "Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

// The environment of this process, passed unchanged to every child started by posix_spawn.
extern char** environ;

namespace Process {

std::optional<int> Start(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workdir, const StartOptions& options) {
  // The strings in all must outlive posix_spawn, because argv holds pointers into their buffers;
  // argv[0] is the program path itself and the list ends with nullptr as exec requires.
  std::vector<std::string> all;
  all.push_back(program);
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The change of folder happens in the child before exec, so this process keeps its own working
  // folder.
  if (!workdir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
  if (options.onlyStandardHandles) {
    // Descriptor 0 is reopened on /dev/null; then every descriptor from 3 upward is closed in the
    // child, whatever its close-on-exec flag.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  }
  if (!options.outputFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, options.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The dup2 must come after the open of descriptor 1, so that standard error shares the same
    // open file and offset and the two outputs interleave instead of overwriting each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (options.ownProcessGroup) {
    // Group 0 makes the child's own pid its group id, which is what lets KillGroup reach the group
    // as -pid.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  }
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno, so it is copied into errno for
  // LastErrorText.
  if (rc != 0) {
    errno = rc;
    return std::nullopt;
  }
  return static_cast<int>(pid);
}

bool StartDetached(const std::string& program, const std::vector<std::string>& args,
                   const std::string& workdir) {
  const auto pid = Start(program, args, workdir);
  if (!pid) return false;
  ReapInBackground(*pid);
  return true;
}

void ReapInBackground(int pid) {
  // The detached thread blocks until the child ends so that it does not linger as a zombie; the
  // status is thrown away.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

bool KillGroup(int pid) {
  // Without this check, kill(-0) and kill(0) would signal this process's own group, and -1 would
  // reach every process allowed.
  if (pid <= 0) return false;
  // The group may be gone already while its leader is still a zombie waiting to be reaped.
  const bool group = ::kill(-pid, SIGKILL) == 0 || errno == ESRCH;
  const bool leader = ::kill(pid, SIGKILL) == 0 || errno == ESRCH;
  return group && leader;
}

namespace {

// False only when waitpid itself fails; with WNOHANG a child still running gives r == 0, true and
// done false. A child ended by SIGKILL (9) gets exitCode 137.
bool Reap(int pid, int options, int& exitCode, bool& done) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, options);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return false;
  done = r == pid;
  if (done) exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

}  // namespace

WaitResult Wait(int pid, std::optional<std::chrono::milliseconds> timeout, int& exitCode) {
  bool done = false;
  if (!timeout) return Reap(pid, 0, exitCode, done) && done ? WaitResult::Exited : WaitResult::Failed;

  // A pidfd becomes readable when the process ends: no polling loop needed.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // Failed when the kernel gives no descriptor, for instance when no such process exists.
  if (pidfd < 0) return WaitResult::Failed;
  pollfd pfd{pidfd, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + *timeout;
  int pr;
  for (;;) {
    // The time left is recomputed on each pass, so an interrupted poll does not stretch the
    // deadline; once the deadline has passed the wait is 0.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pr = poll(&pfd, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (pr < 0 && errno == EINTR) continue;
    break;
  }
  close(pidfd);
  if (pr == 0) return WaitResult::TimedOut;
  if (pr < 0) return WaitResult::Failed;
  // A readable pidfd means the child has ended, so this blocking reap returns at once.
  return Reap(pid, 0, exitCode, done) && done ? WaitResult::Exited : WaitResult::Failed;
}

std::string LastErrorText() { return std::strerror(errno); }

bool Terminate(int pid) {
  // ESRCH means the process is already gone, but it may still be a zombie that needs reaping.
  if (kill(pid, SIGKILL) != 0 && errno != ESRCH) return false;
  int code = 0;
  bool done = false;
  return Reap(pid, 0, code, done);
}

}  // namespace Process
