// Client key files: the certificates after the first one in a key file go
// to the server as the client's chain (never the root); a key file that is
// replaced while calls run is taken whole from one version, never mixed
// with another; and a child forked while other threads are inside calls
// makes calls of its own.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <openssl/objects.h>
#include <openssl/x509.h>

#include "cvssl/cvssl.h"
#include "test_files.h"
#include "exchange_helpers.h"
#include "test_server.h"

// AddressSanitizer's allocator is not prepared for fork in a threaded
// process: a child can find its locks held by a thread of the parent.
#if defined(__SANITIZE_ADDRESS__)
#define CV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CV_ADDRESS_SANITIZER 1
#endif
#endif

namespace {

using Clock = std::chrono::steady_clock;
using Args = std::vector<std::string>;

const std::string kHandshakeRefused = errorText("Unable to connect to SSL server. SSL_Error=1");
const std::string kReadFailed = errorText("SSL read failed. Error=1");
const std::string kKeyFileFailed = errorText("Cannot find/load cert/key file.");

// s_server -rev sends each line back reversed.
const char kRequest[] = ">olleh<\n";
const std::string kReversed = "<hello>\n";

constexpr int kCallTimeoutMs = 10000;
constexpr auto kServerTimeout = std::chrono::seconds(10);

const auto* const kTestCa = ::testing::AddGlobalTestEnvironment(new TestCaEnvironment);


// `openssl s_server` for one connection, answering with -rev, requiring a
// client certificate that chains to the test CA alone, and logging every
// handshake message it gets (-msg).
// OpenSSL 3.2 and later compress certificates in TLS 1.3 when both sides
// can; the server is then told to take them plain, so that its log shows the
// names sent.
bool serverCanRefuseCompressedCertificates() {
  static const bool can = [] {
    FILE* help = popen("openssl s_server -help 2>&1", "r");
    if (help == nullptr) return false;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, help)) > 0) text.append(buf, n);
    pclose(help);
    return text.find("-no_rx_cert_comp") != std::string::npos;
  }();
  return can;
}

Args oneConnectionServer(const std::string& version) {
  Args args = {"-naccept", "1", "-rev", "-Verify", "1", "-verify_return_error",
               "-CAfile", pkiPath("ca.pem"), "-cert", pkiPath("server.pem"),
               "-key", pkiPath("server.key"), "-msg", version};
  if (serverCanRefuseCompressedCertificates()) args.push_back("-no_rx_cert_comp");
  return args;
}

unsigned hexValue(char c) {
  return static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
}

// The bytes of the last Certificate handshake message s_server received,
// as its -msg dump shows them: the header line "<<< TLS 1.x, Handshake
// [length ...], Certificate", then lines of hexadecimal pairs.
std::vector<unsigned char> receivedCertificateMessage(const std::string& log) {
  std::vector<unsigned char> bytes;
  std::istringstream lines(log);
  std::string line;
  bool inMessage = false;
  while (std::getline(lines, line)) {
    const bool header = line.rfind("<<< ", 0) == 0 && line.size() > 13 &&
                        line.compare(line.size() - 13, 13, ", Certificate") == 0;
    if (header) {
      bytes.clear();
      inMessage = true;
      continue;
    }
    if (!inMessage) continue;
    if (line.rfind("    ", 0) != 0) {
      inMessage = false;
      continue;
    }
    std::istringstream pairs(line);
    std::string pair;
    while (pairs >> pair) {
      if (pair.size() != 2) break;
      bytes.push_back(static_cast<unsigned char>(hexValue(pair[0]) * 16 + hexValue(pair[1])));
    }
  }
  return bytes;
}

size_t readLength(const std::vector<unsigned char>& b, size_t& at, size_t width) {
  size_t value = 0;
  for (size_t i = 0; i < width; ++i) value = value * 256 + (at < b.size() ? b[at++] : 0);
  return value;
}

// The common names of the certificates a Certificate message carries, in
// the order sent. TLS 1.3 adds a request context before the list and
// extensions after each certificate.
std::vector<std::string> certificateNames(const std::vector<unsigned char>& msg, bool tls13) {
  std::vector<std::string> names;
  size_t at = 4;  // message type and length
  if (msg.size() < at || msg[0] != 11) return {"<no Certificate message>"};
  if (tls13) {
    const size_t contextSize = readLength(msg, at, 1);
    at += contextSize;
  }
  const size_t listSize = readLength(msg, at, 3);
  const size_t end = at + listSize;
  while (at < end && at < msg.size()) {
    const size_t size = readLength(msg, at, 3);
    if (at + size > msg.size()) return {"<cut short>"};
    const unsigned char* der = msg.data() + at;
    X509* cert = d2i_X509(nullptr, &der, static_cast<long>(size));
    char name[256] = "<unreadable>";
    if (cert != nullptr) {
      X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
      X509_free(cert);
    }
    names.emplace_back(name);
    at += size;
    if (tls13) {
      const size_t extensionsSize = readLength(msg, at, 2);
      at += extensionsSize;
    }
  }
  return names;
}

// Puts `from` in place at `to` in one step, as a new version of the file:
// a hard link under a temporary name, renamed over `to`. `to` always names
// one complete file, and each of two sources keeps its identity.
void linkInPlace(const std::string& from, const std::string& to) {
  const std::string temporary = to + ".next";
  unlink(temporary.c_str());
  if (link(from.c_str(), temporary.c_str()) != 0 || rename(temporary.c_str(), to.c_str()) != 0) {
    throw std::runtime_error(std::string("cannot switch the key file: ") + std::strerror(errno));
  }
}

std::string send(const std::string& pem, int port, int timeoutMs = kCallTimeoutMs) {
  return sendWithBuffer(kRequest, pem, "localhost", port, 4096, timeoutMs).text();
}

// Every test checks that the process holds no more descriptors afterwards.
class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override { fdsBefore_ = openFdCount(); }
  void TearDown() override { EXPECT_EQ(openFdCount(), fdsBefore_) << "descriptor left open"; }

 private:
  int fdsBefore_ = 0;
};

// ---------------------------------------------------------------------------
// Chains. The server trusts the test CA (the root) alone; what the client
// sent is read from the server's dump of the Certificate message.

struct ChainCase {
  const char* name;
  const char* pem;
  bool accepted;  // whether the server can complete the chain to its root
  std::vector<std::string> sent;  // the common names sent, leaf first
  const char* issuer = "";  // with `accepted`: the leaf's issuer as the server verified it
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class ClientChainTest : public KeyFileTest,
                        public ::testing::WithParamInterface<std::tuple<ChainCase, const char*>> {};

TEST_P(ClientChainTest, SendsTheChainWithoutTheRoot) {
  const ChainCase& c = std::get<0>(GetParam());
  const std::string version = std::get<1>(GetParam());
  std::string reply;
  std::string log;
  {
    OpensslServer server(oneConnectionServer(version));
    reply = send(c.pem, server.port());
    log = server.logAtExit(kServerTimeout);
  }
  const std::string refused = version == "-tls1_2" ? kHandshakeRefused : kReadFailed;
  EXPECT_EQ(reply, c.accepted ? kReversed : refused) << log;
  EXPECT_EQ(certificateNames(receivedCertificateMessage(log), version == "-tls1_3"), c.sent)
      << log;
  if (c.accepted) {
    // The server's verification went from the leaf through its issuer.
    // OpenSSL 3.0 writes "O = CV Test, CN = ...", later versions "O=CV Test, CN=...".
    EXPECT_TRUE(log.find(std::string("depth=1 O = CV Test, CN = ") + c.issuer) != std::string::npos ||
                log.find(std::string("depth=1 O=CV Test, CN=") + c.issuer) != std::string::npos)
        << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, ClientChainTest,
    ::testing::Combine(
        ::testing::Values(
            ChainCase{"leaf_and_intermediate", "client-chain.pem", true,
                      {"CV Test Chain Client", "CV Test Intermediate CA"},
                      "CV Test Intermediate CA"},
            ChainCase{"leaf_intermediate_and_root", "client-chain-root.pem", true,
                      {"CV Test Chain Client", "CV Test Intermediate CA"},
                      "CV Test Intermediate CA"},
            // The chain cannot be completed here: the file is still loaded and
            // the leaf goes out alone, for a server that might have the rest.
            ChainCase{"leaf_without_its_issuer", "client-chain-leaf.pem", false,
                      {"CV Test Chain Client"}},
            // Issued by the root, which the client trusts too: the root is
            // still never sent.
            ChainCase{"leaf_of_the_root", "client.pem", true, {"CV Test Client"}, "CV Test CA"}),
        ::testing::Values("-tls1_2", "-tls1_3")),
    [](const ::testing::TestParamInfo<std::tuple<ChainCase, const char*>>& p) {
      return testName(std::string(std::get<0>(p.param).name) + std::get<1>(p.param));
    });

// ---------------------------------------------------------------------------
// Key files replaced while calls run.

TEST_F(KeyFileTest, RotationByRenameNeverFailsACall) {
  // Every millisecond a fresh copy of one of two valid key files (different
  // keys, both accepted) is renamed over the key file. The path always
  // names a complete file, so no call may fail.
  TestServer server(serverArgs("fixed"));
  TempDir dir;
  const std::string keyFile = dir.path("client.pem");
  const std::string versions[2] = {fileText(pkiPath("client.pem")),
                                   fileText(pkiPath("client-second.pem"))};
  writeFile(keyFile, versions[0]);

  std::atomic<bool> stop{false};
  std::thread rotator([&] {
    const std::string next = dir.path("client.pem.next");
    for (unsigned n = 1; !stop.load(); ++n) {
      writeFile(next, versions[n % 2]);
      rename(next.c_str(), keyFile.c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  constexpr int kThreads = 3;
  constexpr int kCallsPerThread = 500;
  // The bound scales with this machine: three times what the calls take at
  // the pace of a few calls made alone (a loaded machine gets more time),
  // and never under 20 s.
  const auto paceStart = Clock::now();
  constexpr int kPaceCalls = 5;
  for (int i = 0; i < kPaceCalls; ++i) {
    sendWithBuffer("<request/>", keyFile, "localhost", server.port(), 4096, kCallTimeoutMs);
  }
  const auto perCall = (Clock::now() - paceStart) / kPaceCalls;
  const auto bound = std::max<Clock::duration>(std::chrono::seconds(20),
                                               perCall * kThreads * kCallsPerThread * 3);
  const auto deadline = Clock::now() + bound;
  std::atomic<int> calls{0};
  std::atomic<int> failures{0};
  std::vector<std::string> firstFailure(kThreads);
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCallsPerThread && Clock::now() < deadline; ++i) {
        const std::string reply =
            sendWithBuffer("<request/>", keyFile, "localhost", server.port(), 4096,
                           kCallTimeoutMs).text();
        ++calls;
        if (reply == kOkReply) continue;
        ++failures;
        std::string& first = firstFailure[static_cast<size_t>(t)];
        if (first.empty()) first = reply;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  stop = true;
  rotator.join();

  EXPECT_EQ(calls.load(), kThreads * kCallsPerThread)
      << "the calls did not finish in "
      << std::chrono::duration_cast<std::chrono::milliseconds>(bound).count() << " ms ("
      << std::chrono::duration_cast<std::chrono::microseconds>(perCall).count()
      << " us a call alone)";
  EXPECT_EQ(failures.load(), 0) << "first failures: " << firstFailure[0] << " | "
                                << firstFailure[1] << " | " << firstFailure[2];
}

// The last n lines of a log, for a failure message.
std::string lastLines(const std::string& log, int n) {
  size_t pos = log.size();
  for (int i = 0; i <= n && pos != std::string::npos && pos > 0; ++i) pos = log.rfind('\n', pos - 1);
  return pos == std::string::npos ? log : log.substr(pos + 1);
}

TEST_F(KeyFileTest, SwitchingBetweenTwoClientsAlwaysUsesTheCurrentOne) {
  // The key file is switched back and forth between client A (of the test
  // CA, which the server accepts) and client B (of another CA, refused) by
  // hard link and rename, while two threads make calls that load it. Then
  // the switching stops; the next call must present the client the file
  // holds now, never a context made from the other one under its identity.
  TestServer server(serverArgs("fixed"));
  TempDir dir;
  const std::string a = dir.path("a.pem");
  const std::string b = dir.path("b.pem");
  writeFile(a, fileText(pkiPath("client.pem")));
  writeFile(b, fileText(pkiPath("client-otherca.pem")));
  const std::string keyFile = dir.path("client.pem");
  linkInPlace(a, keyFile);
  // The loading calls stop at connect: nothing listens on this port.
  const int nowhere = closedPort();

#ifdef CV_ADDRESS_SANITIZER
  constexpr int kRounds = 50;  // the sanitizer makes each round several times slower
#else
  constexpr int kRounds = 150;
#endif
  // Bounded in time too, by a bound that scales with this machine: after
  // the first round, three times the first round's span for every round,
  // and never under 20 s.
  auto deadline = Clock::now() + std::chrono::seconds(20);
  const auto started = Clock::now();
  int rounds = 0;
  int keyFileFailures = 0;
  std::vector<std::string> wrong;
  unsigned seed = 1;
  for (; rounds < kRounds && Clock::now() < deadline; ++rounds) {
    std::atomic<bool> stop{false};
    std::atomic<int> failed{0};
    bool holdsA = true;
    std::thread switcher([&] {
      while (!stop.load()) {
        holdsA = !holdsA;
        linkInPlace(holdsA ? a : b, keyFile);
        // A short, varying dwell: tens of microseconds, a context load's span.
        seed = seed * 1103515245u + 12345u;
        std::this_thread::sleep_for(std::chrono::microseconds((seed >> 16) % 200));
      }
    });
    std::vector<std::thread> loaders;
    for (int t = 0; t < 2; ++t) {
      loaders.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          if (send(keyFile, nowhere, 1000) == kKeyFileFailed) ++failed;
        }
      });
    }
    for (auto& loader : loaders) loader.join();
    stop = true;
    switcher.join();
    keyFileFailures += failed.load();

    const std::string reply = sendWithBuffer("<request/>", keyFile, "localhost", server.port(),
                                             4096, kCallTimeoutMs).text();
    const bool accepted = reply == kOkReply;
    const bool refused = reply == kHandshakeRefused || reply == kReadFailed;
    if (holdsA ? !accepted : !refused) {
      const cvssl_failure* why = cv_last_failure();
      wrong.push_back(std::string(holdsA ? "A" : "B") + " in place, got " + reply +
                      (why != nullptr ? std::string(" (") + why->message + ")" : std::string()) +
                      "; server: " + lastLines(server.log(), 3));
    }
    if (rounds == 0) {
      deadline = std::max(deadline, started + (Clock::now() - started) * kRounds * 3);
    }
  }

  EXPECT_EQ(rounds, kRounds) << "the rounds did not finish in time: "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(
                                    Clock::now() - started).count()
                             << " ms for " << rounds << " rounds";
  EXPECT_EQ(keyFileFailures, 0) << "calls that could not load a complete key file";
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " calls presented the wrong client, first: "
                             << wrong.front();
}

// ---------------------------------------------------------------------------
// Paths that name no key file fail at once, before any connection.

TEST_F(KeyFileTest, WhatIsNoKeyFileFailsAtOnce) {
  TempDir dir;
  const std::string folder = dir.path("folder.pem");
  const std::string fifo = dir.path("fifo.pem");
  const std::string big = dir.path("big.pem");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A valid key file followed by more than 1 MiB of text outside any PEM
  // block, which a reader would skip: too big to be a key file at all.
  writeFile(big, fileText(pkiPath("client.pem")) +
                     std::string(1 << 20, 'x').replace(0, 1, "\n") + "\n");
  const int nowhere = closedPort();

  for (const std::string& path : {folder, fifo, big}) {
    std::string reply;
    std::atomic<bool> done{false};
    std::thread call([&] {
      reply = send(path, nowhere, 1000);
      done = true;
    });
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!done.load() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool finished = done.load();
    if (!finished) {
      // A reader waiting for a writer to open the FIFO: give it one that
      // writes nothing, so that the call can end.
      const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) close(writer);
    }
    call.join();
    EXPECT_TRUE(finished) << path << ": still waiting after 5 s";
    EXPECT_EQ(reply, kKeyFileFailed) << path;
  }
}

// ---------------------------------------------------------------------------
// fork while other threads are inside calls.

TEST_F(KeyFileTest, ChildForkedDuringCallsMakesItsOwnCall) {
#ifdef CV_ADDRESS_SANITIZER
  GTEST_SKIP() << "children of a threaded process can hang in the sanitizer's allocator";
#endif
  // A thread keeps making calls with a key file that is not there: each
  // spends its time on the context cache (under its lock) and ends there,
  // before anything is seeded, looked up or sent. Forty children are forked
  // meanwhile; each makes one call with a 5 s bound and reports its reply.
  // A child stuck on a lock that the thread held at fork time is killed
  // after 10 s. The children call an address, so that no name lookup is
  // involved.
  TestServer server(serverArgs("fixed"));
  // One whole call first, as a process that has used the library before it
  // forks: the TLS library then has every algorithm it needs set up, and a
  // child never has to change that shared state.
  ASSERT_EQ(sendWithBuffer("<request/>", "client.pem", "127.0.0.1", server.port(), 4096,
                           kCallTimeoutMs).text(),
            kOkReply);
  std::atomic<bool> stop{false};
  std::atomic<int> busyCalls{0};
  std::thread busy([&] {
    while (!stop.load()) {
      sendWithBuffer("<request/>", "no-such-key-file.pem", "127.0.0.1", server.port(), 4096,
                     1000);
      ++busyCalls;
    }
  });

  struct Child {
    pid_t pid;
    int out;
    std::string reply;
    bool ended = false;
  };
  constexpr int kChildren = 40;
  std::vector<Child> children;
  for (int i = 0; i < kChildren; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) break;
    const pid_t pid = fork();
    if (pid == 0) {
      close(out[0]);
      const std::string reply = sendWithBuffer("<request/>", "client.pem", "127.0.0.1",
                                               server.port(), 4096, 5000).text();
      const char* p = reply.data();
      size_t left = reply.size();
      while (left > 0) {
        const ssize_t n = write(out[1], p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
      }
      _exit(reply == kOkReply ? 0 : 1);
    }
    close(out[1]);
    if (pid < 0) {
      close(out[0]);
      break;
    }
    children.push_back(Child{pid, out[0], "", false});
  }
  stop = true;
  busy.join();

  const auto deadline = Clock::now() + std::chrono::seconds(10);
  int hung = 0;
  std::vector<std::string> failed;
  for (Child& child : children) {
    child.ended = readAll(child.out, child.reply, deadline);
    close(child.out);
    if (!child.ended) {
      kill(child.pid, SIGKILL);
      ++hung;
    }
    int status = 0;
    while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (child.ended && child.reply != kOkReply) failed.push_back(child.reply);
  }

  ASSERT_EQ(static_cast<int>(children.size()), kChildren) << "fork or pipe2 failed";
  EXPECT_GT(busyCalls.load(), kChildren) << "the busy thread hardly ran";
  EXPECT_EQ(hung, 0) << "children still inside their call after 10 s";
  EXPECT_TRUE(failed.empty()) << failed.size() << " children failed, first: " << failed.front();
}

}  // namespace
