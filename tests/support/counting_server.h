// cv_test_server counting the requests it reads, for tests that check that
// no request goes out twice.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "exchange_helpers.h"
#include "test_server.h"

inline int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// cv_test_server with its log (which handshakes resumed or failed) and its
// count of the requests it read, kept in a file of this test process.
class CountingServer {
 public:
  CountingServer(const std::string& mode, std::vector<std::string> extra,
                 const std::string& cert = "server")
      : countFile_(::testing::TempDir() + "cv-counting-" + std::to_string(getpid()) + "-" +
                   std::to_string(++serial_) + ".count") {
    extra.push_back("--count-file");
    extra.push_back(countFile_);
    std::vector<std::string> args = serverArgs(mode, extra, cert);
    args.erase(std::remove(args.begin(), args.end(), "--quiet"), args.end());
    server_ = std::make_unique<TestServer>(args);
  }
  ~CountingServer() {
    server_.reset();
    std::remove(countFile_.c_str());
  }
  CountingServer(const CountingServer&) = delete;
  CountingServer& operator=(const CountingServer&) = delete;

  int port() const { return server_->port(); }

  // The requests read, once the server has stopped: no connection is left
  // that could still add one.
  int requests() {
    server_->stop();
    std::ifstream in(countFile_);
    int count = -1;
    in >> count;
    return count;
  }
  int resumedHandshakes() {
    server_->stop();
    return occurrences(server_->log(), ", resumed");
  }
  int failedHandshakes() {
    server_->stop();
    return occurrences(server_->log(), "handshake failed");
  }
  std::string log() const { return server_->log(); }

 private:
  static inline int serial_ = 0;
  const std::string countFile_;
  std::unique_ptr<TestServer> server_;
};

