// Starts a server program for a test and owns it until the test is done.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// One child process that listens on a port it chose itself and announces
// that port in its output. The constructor starts the program (looked up in
// PATH when it has no slash) with the given arguments, standard input from
// /dev/null, standard output and standard error into one pipe, no other
// descriptor of the test process, and the default disposition of SIGTERM,
// SIGINT and SIGPIPE. A thread of the object reads the pipe into the log
// all along, so the child never blocks on a full pipe. The constructor
// returns once findPort has found the port in the log; if the port does
// not come within the start bound (10 s), or the child ends first, it
// stops the child and throws std::runtime_error with the reason, the exit
// status and the log.
//
// The destructor stops the child (SIGTERM, then SIGKILL after the stop
// bound of 5 s), reaps it and closes every descriptor the object opened.
class ServerProcess {
 public:
  // The port announced in the output so far, or 0 while there is none.
  using PortFinder = std::function<int(const std::string& log)>;

  ServerProcess(std::string program, std::vector<std::string> args, PortFinder findPort);
  virtual ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Everything the child printed so far, standard output and standard
  // error interleaved as they came. Complete once the child has been
  // reaped (by stop(), waitForExit() or logAtExit()).
  std::string log() const;

  // Waits up to `timeout` for the child to end by itself (for instance
  // after its one connection) and returns its whole log; a child still
  // running then is stopped and the log says so.
  std::string logAtExit(std::chrono::milliseconds timeout);

  // Sends SIGTERM, waits (SIGKILL after 5 s) and reaps; returns the exit
  // status as a shell reports it (the exit code, or 128 + signal number).
  // Later calls return the same value.
  int stop();

  // Waits up to `timeout` for the child to end by itself and reaps it;
  // returns its status as stop() does, or nothing if it still runs.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);

 private:
  bool reap(bool block);
  void readLog();
  void finishLog();
  std::string describe() const;

  std::vector<std::string> argv_;
  pid_t pid_ = -1;
  int port_ = 0;
  int logFd_ = -1;           // read end of the child's output pipe
  int wake_[2] = {-1, -1};   // tells the reading thread to drain and end
  std::thread reader_;
  std::optional<int> status_;

  mutable std::mutex mutex_;  // guards log_ and logEnded_
  std::condition_variable logGrew_;
  std::string log_;
  bool logEnded_ = false;  // the child's output reached its end
};
