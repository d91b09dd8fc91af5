// cv_send against broken and hostile peers on loopback: one row per fault.
// Each row must give its step's exact text (or the reply), return within the
// time limit plus half a second, and leave the descriptor count as it was.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "exchange_helpers.h"
#include "cvssl/cvssl.h"
#include "test_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kLimitMs = 1500;
constexpr auto kSlack = milliseconds(500);
constexpr char kHost[] = "127.0.0.1";
constexpr int kReplySize = 2048;

const auto* const kTestCa = ::testing::AddGlobalTestEnvironment(new TestCaEnvironment);

struct Descriptor {
  int fd = -1;
  explicit Descriptor(int f) : fd(f) {}
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
};

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

uint16_t boundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  return ntohs(addr.sin_port);
}

// A listening socket that never accepts, with its accept queue full: Linux
// drops further SYNs, so a new connect() neither succeeds nor fails until
// the client gives up.
class FullBacklogListener {
 public:
  FullBacklogListener() : listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr = loopback(0);
    if (bind(listener_.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_.fd, 0) != 0) {
      return;
    }
    port_ = boundPort(listener_.fd);
    addr = loopback(static_cast<uint16_t>(port_));
    // Connect until one connection stays unanswered; that one proves the
    // queue is full.
    for (int i = 0; i < 16 && !full_; ++i) {
      fillers_.push_back(
          std::make_unique<Descriptor>(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)));
      int fd = fillers_.back()->fd;
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) continue;
      if (errno != EINPROGRESS) return;
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 300) == 0) full_ = true;
    }
  }

  bool full() const { return full_; }
  int port() const { return port_; }

 private:
  Descriptor listener_;
  std::vector<std::unique_ptr<Descriptor>> fillers_;
  int port_ = 0;
  bool full_ = false;
};

enum class Peer { kTestServer, kRefused, kFullBacklog };

struct FaultCase {
  const char* name;
  Peer peer;
  std::vector<std::string> serverArgs;  // mode and extras for the test server
  size_t requestBytes;                  // 0: a short request
  std::string expected;
  bool runsToTheLimit;  // the peer stalls; only the time limit ends the call
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> rawServer(const std::string& mode) {
  return {"--mode", mode, "--quiet"};
}

std::string requestOf(size_t bytes) {
  if (bytes == 0) return "<request/>";
  std::string request(bytes, 'q');
  request[0] = '<';
  return request;
}

struct Outcome {
  std::string text;
  Clock::duration elapsed;
  bool terminated;
};

Outcome sendTo(int port, const std::string& request) {
  auto begin = Clock::now();
  const BufferedReply reply = sendWithBuffer(request, "client.pem", kHost, port, kReplySize,
                                             kLimitMs);
  auto elapsed = Clock::now() - begin;
  EXPECT_EQ(reply.returned, reply.buffer.data());
  return {reply.text(), elapsed, reply.buffer.back() == '\0'};
}

class FaultMatrixTest : public ::testing::TestWithParam<FaultCase> {
 protected:
  // Starts the row's peer and returns the port to send to.
  int startPeer(const FaultCase& c) {
    switch (c.peer) {
      case Peer::kRefused:
        return closedPort();
      case Peer::kFullBacklog:
        backlog_ = std::make_unique<FullBacklogListener>();
        if (!backlog_->full()) return 0;
        return backlog_->port();
      case Peer::kTestServer:
        server_ = std::make_unique<TestServer>(c.serverArgs);
        return server_->port();
    }
    return 0;
  }

  // One call against the row's peer, with every row's checks.
  void runRow(const FaultCase& c) {
    const int port = startPeer(c);
    ASSERT_NE(port, 0) << "could not set up the peer";
    const std::string request = requestOf(c.requestBytes);
    const int fdsBefore = openFdCount();
    const Outcome out = sendTo(port, request);
    EXPECT_EQ(openFdCount(), fdsBefore) << "descriptor left open";
    EXPECT_TRUE(out.terminated);
    EXPECT_EQ(out.text, c.expected);
    const auto ms = std::chrono::duration_cast<milliseconds>(out.elapsed);
    EXPECT_LT(out.elapsed, milliseconds(kLimitMs) + kSlack) << ms.count() << " ms";
    if (c.runsToTheLimit) {
      EXPECT_GE(out.elapsed, milliseconds(kLimitMs)) << "ended before the limit: " << ms.count();
    } else {
      EXPECT_LT(out.elapsed, milliseconds(kLimitMs)) << "waited for the limit: " << ms.count();
    }
    RecordProperty("elapsed_ms", std::to_string(ms.count()));
  }

  std::unique_ptr<TestServer> server_;
  std::unique_ptr<FullBacklogListener> backlog_;
};

TEST_P(FaultMatrixTest, GivesTheStepTextInTime) { runRow(GetParam()); }

const std::string kConnectFailed = errorText("Unable to connect to server. connect() returned=-1");

std::string handshakeFailed(int status) {
  return errorText("Unable to connect to SSL server. SSL_Error=" + std::to_string(status));
}
std::string readFailed(int status) {
  return errorText("SSL read failed. Error=" + std::to_string(status));
}

// Close-early: the server ends the connection right after the handshake,
// while the client is still writing a request of several MiB.
constexpr size_t kLargeRequest = size_t{8} << 20;

INSTANTIATE_TEST_SUITE_P(
    Peers, FaultMatrixTest,
    ::testing::Values(
        FaultCase{"refused", Peer::kRefused, {}, 0, kConnectFailed, false},
        FaultCase{"full_backlog", Peer::kFullBacklog, {}, 0, kConnectFailed, true},
        // The handshake waits for a ServerHello that never comes.
        FaultCase{"raw_silent", Peer::kTestServer, rawServer("raw-silent"), 0,
                  handshakeFailed(SSL_ERROR_WANT_READ), true},
        // An end of stream without close_notify counts as a failed system
        // call, in the handshake as in the read loop.
        FaultCase{"raw_close", Peer::kTestServer, rawServer("raw-close"), 0,
                  handshakeFailed(SSL_ERROR_SYSCALL), false},
        FaultCase{"raw_reset", Peer::kTestServer, rawServer("raw-reset"), 0,
                  handshakeFailed(SSL_ERROR_SYSCALL), false},
        FaultCase{"raw_text", Peer::kTestServer, rawServer("raw-text"), 0,
                  handshakeFailed(SSL_ERROR_SSL), false},
        FaultCase{"raw_alert", Peer::kTestServer, rawServer("raw-alert"), 0,
                  handshakeFailed(SSL_ERROR_SSL), false},
        // Only the first read is needed: a server that keeps the
        // connection open after its reply does not hold the caller.
        FaultCase{"hold", Peer::kTestServer, serverArgs("hold"), 0, kOkReply, false},
        // The first read delivers one character ("<"): too short a reply.
        FaultCase{"drip", Peer::kTestServer, serverArgs("drip"), 0, readFailed(SSL_ERROR_NONE),
                  false},
        // The half that arrived before the reset is the first read's data.
        FaultCase{"reset_mid", Peer::kTestServer, serverArgs("reset-mid", {"--no-tickets"}), 0,
                  kOkReply.substr(0, kOkReply.size() / 2), false},
        // One record is read, cut to the buffer; the other 256 MiB are not.
        FaultCase{"flood", Peer::kTestServer, serverArgs("flood"), 0,
                  bulkPattern(kReplySize - 1), false},
        FaultCase{"close_early", Peer::kTestServer, serverArgs("close-early"), kLargeRequest,
                  readFailed(SSL_ERROR_SYSCALL), false},
        FaultCase{"close_early_tls12", Peer::kTestServer,
                  serverArgs("close-early", {"--tls-max", "1.2"}), kLargeRequest,
                  readFailed(SSL_ERROR_SYSCALL), false}),
    [](const ::testing::TestParamInfo<FaultCase>& p) { return std::string(p.param.name); });

// The same peer in front of a TLS client that writes through a plain socket
// BIO, as a client without any guard would: with SIGPIPE blocked, the signal
// is left pending. Returns whether it was.
bool unguardedWriterGetsSigpipe(int port, const std::string& request) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_use_PrivateKey_file(ctx, pkiPath("client.pem").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_certificate_file(ctx, pkiPath("client.pem").c_str(), SSL_FILETYPE_PEM);
  SSL* ssl = SSL_new(ctx);
  Descriptor fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = loopback(static_cast<uint16_t>(port));
  bool pending = false;
  if (connect(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      SSL_set_fd(ssl, fd.fd) == 1 && SSL_connect(ssl) == 1) {
    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
    sigset_t set;
    sigpending(&set);
    pending = sigismember(&set, SIGPIPE) == 1;
    if (pending) {
      sigset_t pipeOnly;
      sigemptyset(&pipeOnly);
      sigaddset(&pipeOnly, SIGPIPE);
      const timespec now{0, 0};
      sigtimedwait(&pipeOnly, nullptr, &now);
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return pending;
}

// A server that goes away while the client writes must cost the caller an
// error text, never the process: SIGPIPE's default action is to terminate,
// which would end this test binary and fail it in ctest. Under TLS 1.2 the
// server's close arrives as an orderly TCP close before the client's first
// write, so a later write meets a closed pipe (EPIPE), the case in which
// the kernel raises SIGPIPE.
TEST(FaultSigpipe, CloseWhileWritingLeavesTheProcessAlive) {
  TestServer server(serverArgs("close-early", {"--tls-max", "1.2"}));
  const std::string request = requestOf(size_t{4} << 20);

  // First show that this peer does raise SIGPIPE against an unguarded
  // writer; the race between the server's close and the first write can
  // hide it now and then, never ten times running.
  sigset_t pipeOnly, previousMask;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipeOnly, &previousMask), 0);
  bool raised = false;
  for (int i = 0; i < 10 && !raised; ++i) raised = unguardedWriterGetsSigpipe(server.port(), request);
  EXPECT_TRUE(raised) << "the peer never made a plain writer meet a closed pipe";

  // Now the library, with SIGPIPE deliverable and at its default action.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  struct sigaction previous{};
  ASSERT_EQ(sigaction(SIGPIPE, &dfl, &previous), 0);
  ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &pipeOnly, nullptr), 0);

  const int fdsBefore = openFdCount();
  int failures = 0;
  for (int i = 0; i < 100; ++i) {
    const Outcome out = sendTo(server.port(), request);
    if (out.text != readFailed(SSL_ERROR_SYSCALL)) {
      ++failures;
      ADD_FAILURE() << "call " << i << ": " << out.text;
    }
    ASSERT_LT(out.elapsed, milliseconds(kLimitMs) + kSlack) << "call " << i;
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(openFdCount(), fdsBefore) << "descriptor left open";

  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
