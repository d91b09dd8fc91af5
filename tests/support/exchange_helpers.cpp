/*
 * Builds arguments, expected texts and loopback conditions for tests that talk to a peer, and
 * reads descriptors under a time limit. Deadlines are fixed points on the steady clock: readAll
 * repeats readSome, which asks msLeft for the remaining time before every poll, so neither retries
 * nor many small reads extend the total wait.
 */
#include "exchange_helpers.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

std::string errorText(const std::string& text) { return "<r_error>" + text + "</r_error>"; }

std::string testName(std::string name) {
  for (char& ch : name) {
    if (ch == '-' || ch == '.') ch = '_';
  }
  return name;
}

int closedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which lets the kernel pick a free one; getsockname then tells which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  close(fd);
  return ntohs(addr.sin_port);
}

std::string bulkPattern(size_t size) {
  std::string text(size, '\0');
  // The letters start at index 1: index 26 is 'z' and index 27 is 'a' again.
  for (size_t i = 0; i < size; ++i) text[i] = i == 0 ? '<' : static_cast<char>('a' + (i - 1) % 26);
  return text;
}

std::vector<std::string> serverArgs(const std::string& mode,
                                       const std::vector<std::string>& extra,
                                       const std::string& cert) {
  std::vector<std::string> args = {"--mode", mode,
                                   "--cert", pkiPath(cert + ".pem"),
                                   "--key", pkiPath(cert + ".key"),
                                   "--ca", pkiPath("ca.pem"), "--quiet"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

void TestCaEnvironment::SetUp() { setenv("SSL_CERT_FILE", pkiPath("ca.pem").c_str(), 1); }

int msLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Never negative, because poll takes a negative timeout as waiting without limit.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool readSome(int fd, std::string& text, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, msLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    // 0 means the deadline passed. A hangup makes poll return a positive count, and the read below
    // then finds the end.
    if (ready <= 0) return false;
    char chunk[4096];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    text.append(chunk, static_cast<size_t>(got));
    return true;
  }
}

bool readAll(int fd, std::string& text, std::chrono::steady_clock::time_point deadline) {
  while (readSome(fd, text, deadline)) {
  }
  // readSome returns false for the end and for the deadline alike, so the clock decides which it
  // was.
  return std::chrono::steady_clock::now() < deadline;
}
