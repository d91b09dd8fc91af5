// cv_send under conditions of real deployments: host names in the forms
// URLs and resolvers use, callers that share one buffer for request and
// reply, threads cancelled in the middle of a call, peers that keep the
// connection busy without replying, and servers that answer before the
// request is complete.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cvssl/cvssl.h"
#include "exchange_helpers.h"
#include "test_server.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

const auto* const kTestCa = ::testing::AddGlobalTestEnvironment(new TestCaEnvironment);

class DeploymentTest : public OneServerTest<TestServer> {
 protected:
  TestServer& start(std::vector<std::string> args) { return startServer(std::move(args)); }
};

// The test server's certificate names localhost, 127.0.0.1 and ::1.
struct HostForm {
  const char* name;
  const char* listen;
  const char* host;
};

void PrintTo(const HostForm& form, std::ostream* os) { *os << '"' << form.host << '"'; }

class HostFormTest : public DeploymentTest,
                     public ::testing::WithParamInterface<HostForm> {};

TEST_P(HostFormTest, ReachesTheServerAndVerifiesItsCertificate) {
  const HostForm& form = GetParam();
  int port = start(serverArgs("echo", {"--host", form.listen})).port();
  const BufferedReply out = sendWithBuffer("<form/>", "client.pem", form.host, port, 2048, 5000);
  EXPECT_EQ(out.text(), "<form/>") << form.host;
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, HostFormTest,
    ::testing::Values(HostForm{"trailing_dot", "127.0.0.1", "localhost."},
                      HostForm{"bracketed_v6", "::1", "[::1]"},
                      // Interface 1 is the loopback interface. (The C library
                      // takes interface names as zones of link-local
                      // addresses only.)
                      HostForm{"v6_with_zone", "::1", "::1%1"},
                      HostForm{"bracketed_v6_with_zone", "::1", "[::1%1]"}),
    [](const ::testing::TestParamInfo<HostForm>& p) { return std::string(p.param.name); });

TEST_F(DeploymentTest, HostFormsThatNameNothingFailToResolve) {
  int port = start(serverArgs("echo")).port();
  for (const char* host : {"", ".", "[]"}) {
    const BufferedReply out = sendWithBuffer("<x/>", "client.pem", host, port, 2048, 2000);
    EXPECT_EQ(out.text(), errorText("Failed to resolve host")) << "host '" << host << "'";
  }
}

// C callers often pass one buffer as request and reply.
TEST_F(DeploymentTest, RequestAndReplyInOneBuffer) {
  int port = start(serverArgs("echo")).port();
  char buf[512] = "<overlap n=\"1\"/>";
  char* returned = cv_send_timeout(buf, pkiPath("client.pem").c_str(), "localhost", port, buf,
                                   sizeof buf, 3000);
  EXPECT_EQ(returned, buf);
  EXPECT_STREQ(buf, "<overlap n=\"1\"/>");
  // The request inside the buffer, not at its start.
  char shifted[512] = {};
  std::snprintf(shifted + 100, sizeof shifted - 100, "<shifted/>");
  cv_send_timeout(shifted + 100, pkiPath("client.pem").c_str(), "localhost", port, shifted,
                  sizeof shifted, 3000);
  EXPECT_STREQ(shifted, "<shifted/>");
}

struct CancelledCall {
  int port;
  std::string pem;
};

void* callAndWait(void* arg) {
  const auto* call = static_cast<CancelledCall*>(arg);
  char reply[2048] = {};
  cv_send_timeout("<wait/>", call->pem.c_str(), "localhost", call->port, reply, sizeof reply,
                  20000);
  return nullptr;
}

// pthread_cancel of a thread waiting inside the call ends that thread; the
// process lives on and the call's socket is closed.
TEST_F(DeploymentTest, CancelledCallEndsItsThreadOnly) {
  int port = start(serverArgs("silent")).port();
  CancelledCall call{port, pkiPath("client.pem")};
  // Warm the kept context, so that the descriptor count compares like with
  // like.
  sendWithBuffer("<x/>", "client.pem", "localhost", port, 2048, 200);
  const int fdsBefore = openFdCount();
  for (int i = 0; i < 3; ++i) {
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, callAndWait, &call), 0);
    std::this_thread::sleep_for(milliseconds(300));
    const auto cancelled = steady_clock::now();
    ASSERT_EQ(pthread_cancel(thread), 0);
    void* result = nullptr;
    ASSERT_EQ(pthread_join(thread, &result), 0);
    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_LT(steady_clock::now() - cancelled, milliseconds(2000));
  }
  EXPECT_EQ(openFdCount(), fdsBefore) << "descriptor left open by a cancelled call";
  // The library still works in this process.
  int echo = start(serverArgs("echo")).port();
  EXPECT_EQ(sendWithBuffer("<after/>", "client.pem", "localhost", echo, 2048, 3000).text(),
            "<after/>");
}

// A TLS 1.3 server that streams session tickets and never replies: records
// keep arriving (a backlog made over 1.9 s comes at once), but the call ends
// at its limit all the same.
TEST_F(DeploymentTest, StreamOfRecordsWithoutReplyEndsAtTheLimit) {
  int port = start(serverArgs("tickets-flood", {"--tls-min", "1.3", "--delay-ms", "1900"})).port();
  const auto begin = steady_clock::now();
  const BufferedReply out = sendWithBuffer("<x/>", "client.pem", "localhost", port, 2048, 2000);
  const auto elapsed = std::chrono::duration_cast<milliseconds>(steady_clock::now() - begin);
  EXPECT_EQ(out.text(), errorText("SSL read failed. Error=2"));
  EXPECT_GE(elapsed.count(), 1900);
  EXPECT_LT(elapsed.count(), 2300);
}

// A server that answers after the first 16 KiB of a 20 MB request and reads
// no more: the reply ends the writing.
TEST_F(DeploymentTest, ReplyBeforeTheRequestIsWrittenEndsTheWriting) {
  int port = start(serverArgs("reply-early", {"--bytes", "16384", "--reply", "<early/>"})).port();
  const std::string request = "<big>" + std::string(20 * 1024 * 1024, 'x') + "</big>";
  const auto begin = steady_clock::now();
  const BufferedReply out = sendWithBuffer(request, "client.pem", "localhost", port, 2048, 3000);
  const auto elapsed = std::chrono::duration_cast<milliseconds>(steady_clock::now() - begin);
  EXPECT_EQ(out.text(), "<early/>");
  EXPECT_LT(elapsed.count(), 1500);
}

// fork while another thread is in the middle of calls (handshakes, name
// lookups): every child's own first call works. A child stuck on a lock
// that the other thread held at fork time is killed after 10 s.
TEST_F(DeploymentTest, ChildrenForkedDuringBusyCallsMakeTheirOwnCalls) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "children of a threaded process can hang in the sanitizer's allocator";
#endif
  int port = start(serverArgs("echo")).port();
  std::atomic<bool> stop{false};
  std::atomic<int> busyCalls{0};
  std::thread busy([&] {
    while (!stop.load()) {
      sendWithBuffer("<busy/>", "client.pem", "localhost", port, 2048, 3000);
      ++busyCalls;
    }
  });
  constexpr int kChildren = 40;
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    std::this_thread::sleep_for(milliseconds(3 + i % 5));
    const pid_t pid = fork();
    if (pid == 0) {
      const std::string reply =
          sendWithBuffer("<child/>", "client.pem", "localhost", port, 2048, 5000).text();
      if (reply != "<child/>") {
        // What the child got, for the failure below.
        const cvssl_failure* why = cv_last_failure();
        std::fprintf(stderr, "child %d got %s (%s)\n", static_cast<int>(getpid()), reply.c_str(),
                     why != nullptr ? why->message : "no failure recorded");
      }
      _exit(reply == "<child/>" ? 0 : 1);
    }
    if (pid < 0) break;
    children.push_back(pid);
  }
  stop = true;
  busy.join();
  EXPECT_GT(busyCalls.load(), 0);
  ASSERT_EQ(children.size(), static_cast<size_t>(kChildren));

  int ok = 0, failed = 0, hung = 0;
  const auto giveUp = steady_clock::now() + std::chrono::seconds(10);
  for (pid_t pid : children) {
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    if (done == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ++hung;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      ++ok;
    } else {
      ++failed;
    }
  }
  EXPECT_EQ(hung, 0) << "children stuck on a lock held at fork time";
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(ok, kChildren);
}

}  // namespace
