#include "test_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(5);
constexpr auto kPollInterval = std::chrono::milliseconds(10);

std::string describe(const std::vector<std::string>& args) {
  std::string text = CV_TEST_SERVER_PATH;
  for (const auto& arg : args) text += " " + arg;
  return text;
}

int shellStatus(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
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

TestServer::TestServer(std::vector<std::string> args) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("TestServer: pipe2: ") + std::strerror(errno));
  }

  // The child gets /dev/null as input, the pipe as output, our standard
  // error for its log, and no other descriptor: whatever the test process
  // holds open, with or without close-on-exec, stays out of the server.
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out[1], 1);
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

  std::vector<std::string> argvText;
  argvText.reserve(args.size() + 1);
  argvText.push_back(CV_TEST_SERVER_PATH);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argvText) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const int rc = posix_spawn(&pid_, CV_TEST_SERVER_PATH, &setup.actions, &setup.attr,
                             argv.data(), environ);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    pid_ = -1;
    throw std::runtime_error("TestServer: cannot start " + describe(args) + ": " +
                             std::strerror(rc));
  }
  stdoutFd_ = out[0];

  // The first line of output is the port number.
  std::string line;
  std::string failure;
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (failure.empty() && line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failure = "did not report its port within 10 s";
      break;
    }
    pollfd pfd{stdoutFd_, POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) failure = std::string("poll: ") + std::strerror(errno);
    if (ready <= 0) continue;
    char chunk[64];
    const ssize_t got = read(stdoutFd_, chunk, sizeof chunk);
    if (got > 0) {
      line.append(chunk, static_cast<size_t>(got));
    } else if (got == 0) {
      failure = "ended its output before reporting a port";
    } else if (errno != EINTR) {
      failure = std::string("read: ") + std::strerror(errno);
    }
  }
  if (failure.empty()) {
    line.resize(line.find('\n'));
    char* end = nullptr;
    const long port = std::strtol(line.c_str(), &end, 10);
    if (line.empty() || *end != '\0' || port < 1 || port > 65535) {
      failure = "reported \"" + line + "\" instead of a port number";
    } else {
      port_ = static_cast<int>(port);
    }
  }
  if (!failure.empty()) {
    const int status = stop();
    close(stdoutFd_);
    stdoutFd_ = -1;
    throw std::runtime_error("TestServer: " + describe(args) + " " + failure +
                             " (exit status " + std::to_string(status) + ")");
  }
}

TestServer::~TestServer() {
  stop();
  if (stdoutFd_ >= 0) close(stdoutFd_);
}

bool TestServer::reap(bool block) {
  if (status_) return true;
  int waitStatus = 0;
  for (;;) {
    const pid_t done = waitpid(pid_, &waitStatus, block ? 0 : WNOHANG);
    if (done == pid_) {
      status_ = shellStatus(waitStatus);
      return true;
    }
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) {
      // Someone else reaped it (or it was never ours); nothing is left.
      status_ = -1;
      return true;
    }
    return false;
  }
}

int TestServer::stop() {
  if (pid_ <= 0) return -1;
  if (reap(false)) return *status_;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (reap(false)) return *status_;
    std::this_thread::sleep_for(kPollInterval);
  }
  kill(pid_, SIGKILL);
  reap(true);
  return *status_;
}

std::optional<int> TestServer::waitForExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (reap(false)) return status_;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::string pkiPath(const std::string& name) {
  return std::string(CV_TEST_PKI_DIR) + "/" + name;
}

int openFdCount() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  const int own = dirfd(dir);
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (std::atoi(entry->d_name) == own) continue;
    ++count;
  }
  closedir(dir);
  return count;
}
