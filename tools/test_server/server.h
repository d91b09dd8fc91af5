// The listening side of cv_test_server: the TLS context, the accept loop
// with one thread per connection, and the connection object that a mode's
// handler works with.
#pragma once

#include <openssl/ssl.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "options.h"
#include "ssl_handles.h"

namespace cv_test_server {

// Reports a failure of the server itself on standard error and exits with 1.
[[noreturn]] void fatal(const std::string& message);

// The oldest entry of this thread's OpenSSL error queue as text; empties the
// queue so that nothing stale is left for the next call.
std::string takeSslError();

// The server context that --cert, --key, --ca, the TLS version options and
// the mode ask for.
cvssl_internal::SslCtxPtr makeContext(const Options& opt);

// A listening socket on --host and --port.
int listenOn(const Options& opt);

// The port a socket is bound to.
uint16_t boundPort(int fd);

// Writes a number and a newline to `path` through a temporary file and a
// rename, so that a reader never sees a partial number.
void writeNumberFile(const std::string& path, uint64_t number);

// The port file of --port-file, written as writeNumberFile does.
void writePortFile(const std::string& path, uint16_t port);

// Half-closes and reads until the peer closes too (or a short bound
// passes), so that input the peer sent late does not make the kernel answer
// with a reset.
void lingerAndDrain(int fd);

class Server;

// One accepted connection as a mode's handler sees it. Whatever is still
// open when it goes is closed without ceremony: no close_notify, no wait.
class Connection {
 public:
  Connection(Server& server, uint64_t id, int fd);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const Options& options() const;
  int fd() const { return fd_; }
  // The TLS connection in TLS modes, null in raw modes.
  SSL* ssl() const { return ssl_.get(); }

  // Runs the server side of the handshake; on failure logs why, closes
  // and returns false.
  bool handshake(SSL_CTX* ctx);

  // A line on standard error, unless --quiet.
  void log(const std::string& message);
  // Sleeps for ms milliseconds; returns false early when the server stops.
  bool pause(int ms);
  // True once the server has begun to stop.
  bool stopping();
  // Counts one request read on this connection (see Server::countRequest).
  void countRequest();

  // Closes at once, with a TCP reset when asked.
  void close(bool reset = false);
  // Ends in order: close_notify (TLS), a half-close and a short wait for
  // the peer's own close.
  void finish();

 private:
  Server& server_;
  const uint64_t id_;
  int fd_;  // -1 once closed
  cvssl_internal::SslPtr ssl_;
};

class Server {
 public:
  // Takes over the listening socket; signalFd reports SIGTERM and SIGINT.
  Server(Options opt, cvssl_internal::SslCtxPtr ctx, int listenFd, int signalFd);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Accepts and serves until a stop signal (or --max-conn connections),
  // then wakes every connection and joins its thread.
  void run();

  const Options& options() const { return opt_; }
  void log(uint64_t id, const std::string& message);
  bool pause(int ms);
  bool stopping();
  // Adds one to the requests read and, with --count-file, writes the new
  // total there before returning, so that a client that got any answer to
  // its request finds the request counted.
  void countRequest();
  // Closes a connection's socket, with a TCP reset when asked. The slot is
  // cleared under the lock so that stopAll() never touches a reused number.
  void closeConnection(uint64_t id, int fd, bool reset);

 private:
  struct Worker {
    std::thread thread;
    int fd = -1;  // -1 once the connection's thread has closed it
  };

  void acceptOne();
  void reapFinished();
  void stopAll();
  void serve(uint64_t id, int fd);

  const Options opt_;
  const cvssl_internal::SslCtxPtr ctx_;
  int listenFd_;
  const int signalFd_;
  int donePipe_[2] = {-1, -1};

  std::mutex mutex_;  // guards workers_[*].fd, stopping_ and logging
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::map<uint64_t, Worker> workers_;
  uint64_t accepted_ = 0;

  std::mutex countMutex_;  // guards requests_ and the count file
  uint64_t requests_ = 0;
};

}  // namespace cv_test_server
