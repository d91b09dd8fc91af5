// Helpers for tests that talk to cv_test_server over loopback.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// One running cv_test_server process. The constructor starts it with the
// given arguments and waits (at most 10 s) for the port it reports on its
// first line of output; if it does not come, the constructor throws
// std::runtime_error, which fails the test with the reason. The destructor
// stops the server with SIGTERM (SIGKILL after 5 s), reaps it and closes
// every descriptor the object opened.
class TestServer {
 public:
  explicit TestServer(std::vector<std::string> args);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Sends SIGTERM, waits and reaps; returns the exit status as a shell
  // reports it (the exit code, or 128 + signal number). Later calls return
  // the same value.
  int stop();

  // Waits up to `timeout` for the server to end by itself (--max-conn) and
  // reaps it; returns its status as stop() does, or nothing if it still runs.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);

 private:
  bool reap(bool block);

  pid_t pid_ = -1;
  int port_ = 0;
  int stdoutFd_ = -1;
  std::optional<int> status_;
};

// Full path of a file in the test PKI folder, e.g. pkiPath("client.pem").
std::string pkiPath(const std::string& name);

// Number of descriptors open in this process (entries of /proc/self/fd).
int openFdCount();

