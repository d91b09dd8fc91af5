#include "test_server.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace {

// A port number as text: 1 to 65535, else -1.
int portNumber(const std::string& digits) {
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  const int port = std::atoi(digits.c_str());
  return port <= 65535 ? port : -1;
}

// The complete lines of the output so far.
std::vector<std::string> lines(const std::string& log) {
  std::vector<std::string> found;
  for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
    found.push_back(log.substr(at, end - at));
  }
  return found;
}

// cv_test_server prints its port alone on a line of standard output; its
// log lines on standard error all start with its name.
int testServerPort(const std::string& log) {
  for (const std::string& line : lines(log)) {
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
      return portNumber(line);
    }
  }
  return 0;
}

// s_server announces "ACCEPT 127.0.0.1:PORT" (or "ACCEPT [::1]:PORT").
int opensslPort(const std::string& log) {
  const std::string lead = "ACCEPT ";
  for (const std::string& line : lines(log)) {
    if (line.compare(0, lead.size(), lead) != 0) continue;
    const size_t colon = line.rfind(':');
    return colon == std::string::npos ? -1 : portNumber(line.substr(colon + 1));
  }
  return 0;
}

std::vector<std::string> opensslArgs(std::vector<std::string> options, const std::string& host) {
  if (std::find(options.begin(), options.end(), "-quiet") != options.end()) {
    throw std::invalid_argument("OpensslServer: -quiet hides the ACCEPT line with the port");
  }
  const std::string address = host.find(':') == std::string::npos ? host : "[" + host + "]";
  std::vector<std::string> args = {"s_server", "-accept", address + ":0"};
  args.insert(args.end(), options.begin(), options.end());
  return args;
}

}  // namespace

// The server ends with the test process, even when that dies before it can
// stop the server.
static std::vector<std::string> withExitWithParent(std::vector<std::string> args) {
  args.push_back("--exit-with-parent");
  return args;
}

TestServer::TestServer(std::vector<std::string> args)
    : ServerProcess(CV_TEST_SERVER_PATH, withExitWithParent(std::move(args)), testServerPort) {}

OpensslServer::OpensslServer(std::vector<std::string> options, const std::string& host)
    : ServerProcess("openssl", opensslArgs(std::move(options), host), opensslPort) {}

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
