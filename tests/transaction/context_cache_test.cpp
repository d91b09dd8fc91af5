// The kept client contexts under load: a slow load of credentials (a key
// behind an expensive key derivation) holds up no call whose context is
// kept, is shared by the calls that want it, ends at each call's limit and
// is kept when it fails for a wrong pass-phrase; the number of contexts
// kept holds every tenant of a round-robin by default and follows
// cvssl_set_max_contexts; a key file replaced by rename is used at the
// next call of either interface.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cvssl/cvssl.h"
#include "test_files.h"
#include "exchange_helpers.h"
#include "test_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const auto* const kTestCa = ::testing::AddGlobalTestEnvironment(new TestCaEnvironment);

struct OptionsFree {
  void operator()(cvssl_options* o) const { cvssl_options_free(o); }
};
using OptionsPtr = std::unique_ptr<cvssl_options, OptionsFree>;

// The outcome of one cvssl_send, with its wall-clock span.
struct Call {
  int code = -1;
  int phase = -1;
  bool resumed = false;
  std::string body;
  std::string message;
  Clock::time_point start;
  Clock::time_point end;
  milliseconds took() const { return std::chrono::duration_cast<milliseconds>(end - start); }
};

Call send(const cvssl_options* o, int port) {
  Call call;
  cvssl_failure failure{};
  failure.size = sizeof failure;
  cvssl_reply* reply = nullptr;
  call.start = Clock::now();
  call.code = cvssl_send(o, "localhost", port, ">olleh<\n", 8, &reply, &failure);
  call.end = Clock::now();
  call.phase = failure.phase;
  call.message = failure.message;
  if (reply != nullptr) {
    call.resumed = cvssl_reply_resumed(reply) == 1;
    size_t len = 0;
    const unsigned char* body = cvssl_reply_body(reply, &len);
    call.body.assign(reinterpret_cast<const char*>(body), len);
    cvssl_reply_free(reply);
  }
  return call;
}

OptionsPtr optionsFor(const std::string& keyFile, const std::string& passphrase = "",
                      long timeoutMs = 60000) {
  OptionsPtr o(cvssl_options_new());
  EXPECT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_CERT_FILE, keyFile.c_str()), CVSSL_OK);
  EXPECT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_CA_FILE, pkiPath("ca.pem").c_str()),
            CVSSL_OK);
  if (!passphrase.empty()) {
    EXPECT_EQ(cvssl_options_set_bytes(o.get(), CVSSL_OPT_PASSPHRASE, passphrase.data(),
                                      passphrase.size()),
              CVSSL_OK);
  }
  EXPECT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_TIMEOUT_MS, timeoutMs), CVSSL_OK);
  return o;
}

milliseconds cpuTime(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return milliseconds(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

// ---------------------------------------------------------------------------
// Slow credentials: the client key encrypted with PBKDF2 of many
// iterations, so that decrypting it takes about a second here. Each test
// loads a copy of its own (the bytes differ by a comment after the PEM
// blocks), so that no test finds a context that another one made.

constexpr int kSlowIterations = 3000000;
const char kSlowPassphrase[] = "slow-secret";

class SlowCredentialsTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const std::string key = dir_->path("slow.key");
    const std::string make = "openssl pkcs8 -topk8 -v2 aes-256-cbc -iter " +
                             std::to_string(kSlowIterations) + " -in " + pkiPath("client.key") +
                             " -passout pass:" + kSlowPassphrase + " -out " + key;
    ASSERT_EQ(std::system(make.c_str()), 0);
    slowPem_ = fileText(key) + fileText(pkiPath("client.crt"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

 protected:
  // A key file with the slow key, of bytes no other copy has.
  static std::string slowCopy(const std::string& tag) {
    const std::string path = dir_->path(tag + ".pem");
    writeFile(path, slowPem_ + "# " + tag + "\n");
    return path;
  }

  static TempDir* dir_;
  static std::string slowPem_;
};

TempDir* SlowCredentialsTest::dir_ = nullptr;
std::string SlowCredentialsTest::slowPem_;

TEST_F(SlowCredentialsTest, KeptContextDoesNotWaitForASlowLoad) {
  TestServer server(serverArgs("echo"));
  OptionsPtr warm = optionsFor(pkiPath("client.pem"));
  ASSERT_EQ(send(warm.get(), server.port()).code, CVSSL_OK);
  OptionsPtr slow = optionsFor(slowCopy("beside-a-warm-call"), kSlowPassphrase);

  Call slowCall;
  std::thread loader([&] { slowCall = send(slow.get(), server.port()); });
  // Into the slow call's load (decrypting takes far longer than this).
  std::this_thread::sleep_for(milliseconds(100));
  const Call warmCall = send(warm.get(), server.port());
  loader.join();

  ASSERT_EQ(slowCall.code, CVSSL_OK) << slowCall.message;
  ASSERT_EQ(warmCall.code, CVSSL_OK) << warmCall.message;
  EXPECT_LT(warmCall.end, slowCall.end) << "the warm call waited for the load";
  EXPECT_LT(warmCall.took().count(), slowCall.took().count() / 2)
      << "warm " << warmCall.took().count() << " ms, slow " << slowCall.took().count() << " ms";
}

TEST_F(SlowCredentialsTest, LoadLongerThanTheLimitTimesOutInTheCredentialsPhase) {
  OptionsPtr slow = optionsFor(slowCopy("short-limit"), kSlowPassphrase, 50);
  cvssl_failure failure{};
  failure.size = sizeof failure;
  cvssl_reply* reply = nullptr;
  // Nothing listens there: a call that got past its credentials would fail
  // to connect instead.
  EXPECT_EQ(cvssl_send(slow.get(), "127.0.0.1", closedPort(), "<x/>", 4, &reply, &failure),
            CVSSL_E_TIMEOUT)
      << failure.message;
  EXPECT_EQ(failure.phase, CVSSL_PHASE_CREDENTIALS);
  EXPECT_EQ(failure.request_sent, CVSSL_REQUEST_NONE);
  EXPECT_EQ(failure.may_have_arrived, 0);
  EXPECT_EQ(reply, nullptr);
}

// Four calls want the same new context at once: one load serves them all,
// so the process spends about one load's processor time, not four (the
// measure does not depend on how many cores run the loads). A fifth call,
// with a limit far shorter than the load, waits no longer than its limit.
TEST_F(SlowCredentialsTest, ConcurrentCallsShareOneLoad) {
  TestServer server(serverArgs("echo"));
  const std::string keyFile = slowCopy("shared");
  OptionsPtr slow = optionsFor(keyFile, kSlowPassphrase);
  OptionsPtr impatient = optionsFor(keyFile, kSlowPassphrase, 100);

  // One load's processor time: describing loads the credentials the same
  // way, without keeping them.
  const milliseconds oneLoadStart = cpuTime(CLOCK_THREAD_CPUTIME_ID);
  {
    cvssl_certificate_info info{};
    info.size = sizeof info;
    cvssl_failure failure{};
    failure.size = sizeof failure;
    ASSERT_EQ(cvssl_credentials_describe(slow.get(), &info, &failure), CVSSL_OK)
        << failure.message;
  }
  const milliseconds oneLoad = cpuTime(CLOCK_THREAD_CPUTIME_ID) - oneLoadStart;

  constexpr int kCalls = 4;
  std::vector<Call> calls(kCalls);
  Call waiter;
  const milliseconds processStart = cpuTime(CLOCK_PROCESS_CPUTIME_ID);
  std::vector<std::thread> threads;
  for (Call& call : calls) {
    threads.emplace_back([&] { call = send(slow.get(), server.port()); });
  }
  // Well into the shared load, which the first of the four started.
  std::this_thread::sleep_for(milliseconds(200));
  threads.emplace_back([&] { waiter = send(impatient.get(), server.port()); });
  for (auto& t : threads) t.join();
  const milliseconds spent = cpuTime(CLOCK_PROCESS_CPUTIME_ID) - processStart;

  Clock::time_point firstEnd = Clock::time_point::max();
  for (const Call& call : calls) {
    EXPECT_EQ(call.code, CVSSL_OK) << call.message;
    EXPECT_EQ(call.body, ">olleh<\n");
    if (call.end < firstEnd) firstEnd = call.end;
  }
  EXPECT_LT(spent.count(), 2 * oneLoad.count()) << "processor time of " << kCalls << " calls: " << spent.count()
                                << " ms; of one load: " << oneLoad.count() << " ms";
  EXPECT_EQ(waiter.code, CVSSL_E_TIMEOUT) << waiter.message;
  EXPECT_EQ(waiter.phase, CVSSL_PHASE_CREDENTIALS);
  EXPECT_LT(waiter.end, firstEnd) << "the call with the short limit waited for the whole load";

  // Kept: the next call finds the context.
  const Call again = send(slow.get(), server.port());
  EXPECT_EQ(again.code, CVSSL_OK) << again.message;
  EXPECT_LT(again.took().count(), calls[0].took().count() / 2);
}

TEST_F(SlowCredentialsTest, WrongPassphraseIsKeptAsAFailure) {
  const std::string keyFile = slowCopy("wrong-pass-phrase");
  OptionsPtr wrong = optionsFor(keyFile, "not-the-pass-phrase");
  const int nowhere = closedPort();
  const Call first = send(wrong.get(), nowhere);
  const Call second = send(wrong.get(), nowhere);
  EXPECT_EQ(first.code, CVSSL_E_PASSPHRASE) << first.message;
  EXPECT_EQ(second.code, CVSSL_E_PASSPHRASE) << second.message;
  EXPECT_EQ(second.message, first.message);
  EXPECT_LT(second.took().count(), first.took().count() / 4)
      << "first " << first.took().count() << " ms, second " << second.took().count() << " ms";
  // The right pass-phrase is other credentials: loaded, not refused.
  OptionsPtr right = optionsFor(keyFile, kSlowPassphrase);
  const Call third = send(right.get(), nowhere);
  EXPECT_EQ(third.code, CVSSL_E_CONNECT) << third.message;
}

// ---------------------------------------------------------------------------
// How many contexts are kept.

// Sets the number of contexts kept, and back to the default at the end.
class MaxContexts {
 public:
  explicit MaxContexts(long count) { EXPECT_EQ(cvssl_set_max_contexts(count), CVSSL_OK); }
  ~MaxContexts() { cvssl_set_max_contexts(64); }
  MaxContexts(const MaxContexts&) = delete;
  MaxContexts& operator=(const MaxContexts&) = delete;
};

// Key files of distinct tenants: copies of one client's key file that
// differ by a comment after the PEM blocks, each a context of its own.
std::vector<OptionsPtr> tenants(const TempDir& dir, const std::string& group, int count) {
  const std::string pem = fileText(pkiPath("client.pem"));
  std::vector<OptionsPtr> all;
  for (int i = 0; i < count; ++i) {
    const std::string path = dir.path(group + std::to_string(i) + ".pem");
    writeFile(path, pem + "# " + group + " tenant " + std::to_string(i) + "\n");
    all.push_back(optionsFor(path, "", 5000));
  }
  return all;
}

// One call of each tenant in turn; how many of them resumed a session.
int roundRobin(const std::vector<OptionsPtr>& all, int port) {
  int resumed = 0;
  for (const OptionsPtr& o : all) {
    const Call call = send(o.get(), port);
    EXPECT_EQ(call.code, CVSSL_OK) << call.message;
    resumed += call.resumed ? 1 : 0;
  }
  return resumed;
}

TEST(ContextCapacity, RoundRobinOfTenantsResumesUntilTheLimitIsLowered) {
  TestServer server(serverArgs("echo"));
  TempDir dir;
  constexpr int kTenants = 10;

  const std::vector<OptionsPtr> many = tenants(dir, "default", kTenants);
  EXPECT_EQ(roundRobin(many, server.port()), 0) << "first calls cannot resume";
  EXPECT_EQ(roundRobin(many, server.port()), kTenants) << "with 64 contexts kept";

  {
    MaxContexts two(2);
    const std::vector<OptionsPtr> squeezed = tenants(dir, "two", kTenants);
    roundRobin(squeezed, server.port());
    EXPECT_LT(roundRobin(squeezed, server.port()), kTenants / 2)
        << "with 2 contexts kept, most tenants lose their context before their next call";
  }
  // Back at the default: the same tenants keep their contexts again.
  const std::vector<OptionsPtr> again = tenants(dir, "again", kTenants);
  roundRobin(again, server.port());
  EXPECT_EQ(roundRobin(again, server.port()), kTenants);
}

TEST(ContextCapacity, AtLeastOneContext) {
  EXPECT_EQ(cvssl_set_max_contexts(0), CVSSL_E_BAD_OPTION);
  EXPECT_EQ(cvssl_set_max_contexts(-1), CVSSL_E_BAD_OPTION);
  EXPECT_EQ(cvssl_set_max_contexts(1), CVSSL_OK);
  EXPECT_EQ(cvssl_set_max_contexts(64), CVSSL_OK);
}

// ---------------------------------------------------------------------------
// A key file replaced by rename with another client's key: the next call
// presents the new client. The server (openssl s_server) logs the subject
// of every client certificate it verifies; a call that kept the old
// context would resume the old client's session and present none.

// The common names of the client certificates in s_server's log, in order:
// its "depth=0 ..." lines, "CN = name" (OpenSSL 3.0) or "CN=name" (later).
std::vector<std::string> clientNames(const std::string& log) {
  std::vector<std::string> names;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("depth=0 ", 0) != 0) continue;
    const size_t cn = line.rfind("CN");
    if (cn == std::string::npos) continue;
    size_t at = cn + 2;
    while (at < line.size() && (line[at] == ' ' || line[at] == '=')) ++at;
    names.push_back(line.substr(at));
  }
  return names;
}

// Waits (at most 5 s) until the server's log names `count` clients, and
// returns the names.
std::vector<std::string> waitForClients(const ServerProcess& server, size_t count) {
  const auto giveUp = Clock::now() + std::chrono::seconds(5);
  std::vector<std::string> names = clientNames(server.log());
  while (names.size() < count && Clock::now() < giveUp) {
    std::this_thread::sleep_for(milliseconds(10));
    names = clientNames(server.log());
  }
  return names;
}

enum class Interface { kLegacy, kSecond };

void PrintTo(Interface i, std::ostream* os) {
  *os << (i == Interface::kLegacy ? "cv_send" : "cvssl_send");
}

class KeyRotationTest : public ::testing::TestWithParam<Interface> {
 protected:
  // One call with the key file through the interface of the test; the
  // reply, or the failure.
  std::string call(const std::string& keyFile, int port) {
    if (GetParam() == Interface::kLegacy) {
      return sendWithBuffer(">olleh<\n", keyFile, "localhost", port, 4096, 5000).text();
    }
    OptionsPtr o(cvssl_options_new());
    cvssl_options_set_string(o.get(), CVSSL_OPT_CERT_FILE, keyFile.c_str());
    cvssl_options_set_long(o.get(), CVSSL_OPT_TIMEOUT_MS, 5000);
    // s_server keeps the connection open after its answer.
    cvssl_options_set_long(o.get(), CVSSL_OPT_REPLY_END, CVSSL_REPLY_END_FIRST_READ);
    const Call c = send(o.get(), port);
    return c.code == CVSSL_OK ? c.body : c.message;
  }
};

TEST_P(KeyRotationTest, NextCallUsesTheKeyFileRenamedInPlace) {
  OpensslServer server({"-rev", "-Verify", "1", "-verify_return_error", "-CAfile",
                        pkiPath("ca.pem"), "-cert", pkiPath("server.pem"), "-key",
                        pkiPath("server.key")});
  TempDir dir;
  const std::string keyFile = dir.path("client.pem");
  const std::string next = dir.path("client.pem.next");
  // The two versions have the same size and, once renamed, the same
  // modification time: only the file itself is new.
  std::string first = fileText(pkiPath("client.pem"));
  std::string second = fileText(pkiPath("client-second.pem"));
  const size_t size = std::max(first.size(), second.size()) + 16;
  first += "#" + std::string(size - first.size() - 2, 'a') + "\n";
  second += "#" + std::string(size - second.size() - 2, 'b') + "\n";
  writeFile(keyFile, first);

  ASSERT_EQ(call(keyFile, server.port()), "<hello>\n");
  std::vector<std::string> names = waitForClients(server, 1);
  ASSERT_EQ(names.size(), 1u) << server.log();
  EXPECT_EQ(names.back(), "CV Test Client");

  struct stat before {};
  ASSERT_EQ(stat(keyFile.c_str(), &before), 0);
  writeFile(next, second);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, next.c_str(), times, 0), 0);
  ASSERT_EQ(rename(next.c_str(), keyFile.c_str()), 0);
  struct stat after {};
  ASSERT_EQ(stat(keyFile.c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  ASSERT_EQ(call(keyFile, server.port()), "<hello>\n");
  names = waitForClients(server, 2);
  ASSERT_EQ(names.size(), 2u) << "the second call presented no certificate\n" << server.log();
  EXPECT_EQ(names.back(), "CV Test Second Client");
}

INSTANTIATE_TEST_SUITE_P(Interfaces, KeyRotationTest,
                         ::testing::Values(Interface::kLegacy, Interface::kSecond),
                         [](const ::testing::TestParamInfo<Interface>& p) {
                           return std::string(p.param == Interface::kLegacy ? "cv_send"
                                                                            : "cvssl_send");
                         });

}  // namespace
