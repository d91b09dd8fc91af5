/*
 * Spawns a child program and keeps one thread copying its output pipe into log_, while the
 * constructor waits on that log until a port shows up. The reading thread and the callers share
 * log_ and logEnded_ under mutex_; pid_ and status_ have no lock, so one thread at a time should
 * stop or wait for the child. stop(), waitForExit() and logAtExit() go through reap(), which
 * records the status and then joins the reader, so the log is complete when a status comes back.
 * The reader's descriptors stay open until that join.
 */
#include "server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(5);
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// An exit code of 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
int shellStatus(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

}  // namespace

ServerProcess::ServerProcess(std::string program, std::vector<std::string> args,
                             PortFinder findPort) {
  argv_.push_back(std::move(program));
  argv_.insert(argv_.end(), args.begin(), args.end());

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("ServerProcess: pipe2: " + std::string(std::strerror(errno)));
  }
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int error = errno;
    close(out[0]);
    close(out[1]);
    throw std::runtime_error("ServerProcess: pipe2: " + std::string(std::strerror(error)));
  }

  // The child gets /dev/null as input, the pipe for both outputs, and no
  // other descriptor: whatever the test process holds open, with or
  // without close-on-exec, stays out of the server.
  SpawnSetup setup;
  // Actions run in the order added: the pipe must be copied onto 1 and 2 before closefrom drops
  // descriptors 3 and up.
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&setup.actions, out[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // A clean signal state: the test process may block or ignore signals
  // that the server relies on.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (auto& arg : argv_) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, argv_[0].c_str(), &setup.actions, &setup.attr,
                              argv.data(), environ);
  // With this copy of the write end open, the pipe would not reach its end when the child dies.
  close(out[1]);
  logFd_ = out[0];
  // posix_spawnp returns the error number instead of setting errno. A throwing constructor runs no
  // destructor, so the descriptors are closed by hand.
  if (rc != 0) {
    pid_ = -1;
    closeFd(logFd_);
    closeFd(wake_[0]);
    closeFd(wake_[1]);
    throw std::runtime_error("ServerProcess: cannot start " + describe() + ": " +
                             std::strerror(rc));
  }
  // Lets drain() stop at an empty pipe instead of blocking. Only the read end changes, so the
  // child's writes still block normally.
  fcntl(logFd_, F_SETFL, O_NONBLOCK);

  std::string failure;
  try {
    reader_ = std::thread(&ServerProcess::readLog, this);
  } catch (const std::system_error& e) {
    failure = std::string("has no thread to read its output: ") + e.what();
  }
  if (failure.empty()) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    for (;;) {
      // The finder runs with mutex_ held and must not call log(). 0 means wait for more; -1 or
      // 70000 fails at once. Looking before testing logEnded_ accepts a port printed just before
      // the output ended.
      const int found = findPort(log_);
      if (found > 0 && found <= 65535) {
        port_ = found;
        break;
      }
      if (found != 0) {
        failure = "announced no usable port";
      } else if (logEnded_) {
        failure = "ended its output before announcing a port";
      } else if (logGrew_.wait_until(lock, deadline) == std::cv_status::timeout) {
        failure = "did not announce a port within 10 s";
      }
      if (!failure.empty()) break;
    }
  }
  if (!failure.empty()) {
    // The lock is released by now, as stop() joins the reading thread, which needs mutex_ to
    // finish.
    const int status = stop();
    const std::string text = "ServerProcess: " + describe() + " " + failure +
                             " (exit status " + std::to_string(status) + "); its output:\n" +
                             log();
    closeFd(logFd_);
    closeFd(wake_[0]);
    closeFd(wake_[1]);
    throw std::runtime_error(text);
  }
}

ServerProcess::~ServerProcess() {
  stop();
  finishLog();
  closeFd(logFd_);
  closeFd(wake_[0]);
  closeFd(wake_[1]);
}

std::string ServerProcess::describe() const {
  std::string text;
  for (const auto& arg : argv_) text += (text.empty() ? "" : " ") + arg;
  return text;
}

// The reading thread: appends whatever the pipe has to the log until the
// pipe ends, or until woken, which drains what is left without waiting.
void ServerProcess::readLog() {
  auto drain = [this] {
    char chunk[4096];
    for (;;) {
      const ssize_t got = read(logFd_, chunk, sizeof chunk);
      if (got > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        log_.append(chunk, static_cast<size_t>(got));
        logGrew_.notify_all();
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      return got == 0 || errno != EAGAIN;  // true: nothing more will come
    }
  };
  for (;;) {
    pollfd fds[2] = {{logFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // An interrupted poll leaves both revents at 0 and goes round again.
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    // Ends the loop even without end-of-file, since a descendant of the child may still hold the
    // pipe open.
    if (fds[1].revents != 0) {
      drain();
      break;
    }
    if (fds[0].revents != 0 && drain()) break;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  logEnded_ = true;
  logGrew_.notify_all();
}

// Ends the reading thread once the child is gone; what the child wrote
// before it ended is all in the pipe by then.
void ServerProcess::finishLog() {
  // Not joinable when the thread never started or was joined before, so repeated calls do nothing.
  if (!reader_.joinable()) return;
  const char byte = 'x';
  const ssize_t ignored = write(wake_[1], &byte, 1);
  (void)ignored;
  reader_.join();
}

std::string ServerProcess::log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

bool ServerProcess::reap(bool block) {
  // A child can be waited for once, so the stored status answers later calls.
  if (status_) return true;
  int waitStatus = 0;
  for (;;) {
    const pid_t done = waitpid(pid_, &waitStatus, block ? 0 : WNOHANG);
    if (done == pid_) {
      status_ = shellStatus(waitStatus);
      break;
    }
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) {
      // Someone else reaped it (or it was never ours); nothing is left.
      status_ = -1;
      break;
    }
    return false;
  }
  finishLog();
  return true;
}

int ServerProcess::stop() {
  // kill() with 0 or -1 would signal a whole process group or nearly every process.
  if (pid_ <= 0) return -1;
  if (reap(false)) return *status_;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (reap(false)) return *status_;
    std::this_thread::sleep_for(kPollInterval);
  }
  kill(pid_, SIGKILL);
  // Blocks until the child is gone and leaves status_ set, which the dereference below relies on.
  reap(true);
  return *status_;
}

std::optional<int> ServerProcess::waitForExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checked before the deadline, so a zero timeout still looks once.
    if (reap(false)) return status_;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::string ServerProcess::logAtExit(std::chrono::milliseconds timeout) {
  if (!waitForExit(timeout)) {
    const int status = stop();
    // Locked only after stop(), whose join needs the mutex free, and released before log() locks
    // it again.
    std::lock_guard<std::mutex> lock(mutex_);
    log_ += "\n[still running after " + std::to_string(timeout.count()) +
            " ms; stopped, exit status " + std::to_string(status) + "]\n";
  }
  return log();
}
