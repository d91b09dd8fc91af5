// Whole replies and delivery. With the close framing a reply counts only
// when the server ends it with close_notify; every other end of the
// connection (a FIN after whole records or inside one, a reset, an alert)
// is a failure that hands over what came. Every failure says whether the
// request went out and may have arrived, and no call ever sends its request
// twice: the test server counts the requests it reads. cv_send keeps its
// first-read framing and its texts.
//
// The address racing tests change the resolver's files, so they run in a
// mount and network namespace of their own (ctest integrity_address_racing,
// see CMakeLists.txt) and skip elsewhere.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "cvssl/cvssl.h"
#include "counting_server.h"
#include "exchange_helpers.h"
#include "session_store.h"
#include "test_files.h"
#include "test_server.h"

namespace {

using std::chrono::milliseconds;

// The legacy calls trust the test CA through the default locations.
const auto* const kTestCa = ::testing::AddGlobalTestEnvironment(new TestCaEnvironment);

// Long enough that its halves tell apart.
const std::string kReply = "<reply status=\"ok\" id=\"4711\">the whole reply</reply>";
// What the cutting modes send before they cut: the first half.
const std::string kHalf = kReply.substr(0, kReply.size() / 2);

struct OptionsFree {
  void operator()(cvssl_options* o) const { cvssl_options_free(o); }
};
using OptionsPtr = std::unique_ptr<cvssl_options, OptionsFree>;

// Our certificate from `pem` (a file of the test PKI), the test CA, 5 s.
OptionsPtr optionsFor(const std::string& pem = "client.pem") {
  OptionsPtr o(cvssl_options_new());
  EXPECT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_CERT_FILE, pkiPath(pem).c_str()),
            CVSSL_OK);
  EXPECT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_CA_FILE, pkiPath("ca.pem").c_str()),
            CVSSL_OK);
  EXPECT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_TIMEOUT_MS, 5000), CVSSL_OK);
  return o;
}

// The failure fields of 3.1 start with values the library never writes, so
// that a field it leaves alone shows.
constexpr int kUnwritten = -7;
const unsigned char kUnwrittenPartial[] = "unwritten";

// The outcome of one cvssl_send, copied before the next call invalidates
// the failure's partial reply.
struct Outcome {
  int code = -1;
  std::string body;
  int resumed = -1;
  int cleanClose = -1;
  cvssl_failure failure{};
  std::string partial;
};

Outcome call(const cvssl_options* o, int port, const std::string& request = "<request/>",
             const char* host = "localhost") {
  Outcome out;
  out.failure.size = sizeof out.failure;
  out.failure.request_sent = kUnwritten;
  out.failure.may_have_arrived = kUnwritten;
  out.failure.partial_reply = kUnwrittenPartial;
  out.failure.partial_reply_len = sizeof kUnwrittenPartial - 1;
  cvssl_reply* reply = nullptr;
  out.code = cvssl_send(o, host, port, request.data(), request.size(), &reply, &out.failure);
  if (out.code == CVSSL_OK) {
    size_t len = 0;
    const unsigned char* body = cvssl_reply_body(reply, &len);
    out.body.assign(reinterpret_cast<const char*>(body), len);
    out.resumed = cvssl_reply_resumed(reply);
    out.cleanClose = cvssl_reply_clean_close(reply);
    cvssl_reply_free(reply);
  } else {
    EXPECT_EQ(reply, nullptr);
    if (out.failure.partial_reply != nullptr) {
      out.partial.assign(reinterpret_cast<const char*>(out.failure.partial_reply),
                         out.failure.partial_reply_len);
    }
  }
  return out;
}

// Every test checks that it leaves no descriptor open; its servers are
// gone by TearDown.
template <typename Base>
class NoLeak : public Base {
 protected:
  void SetUp() override { fdsBefore_ = openFdCount(); }
  void TearDown() override { EXPECT_EQ(openFdCount(), fdsBefore_) << "descriptor left open"; }
  int fdsBefore_ = 0;
};

std::string versionName(const std::string& version) { return "tls" + testName(version); }

// ---------------------------------------------------------------------------
// How a reply ends, under TLS 1.2 and 1.3, on a fresh and a resumed session.

enum class End {
  kWhole,      // a reply: the server's close_notify ended it
  kTruncated,  // CVSSL_E_REPLY_TRUNCATED
  kCut,        // the code of what ended it (a read failure) or REPLY_TRUNCATED
};

struct EndingRow {
  const char* name;
  const char* mode;
  bool uncleanEndsReply;  // CVSSL_OPT_UNCLEAN_CLOSE_ENDS_REPLY
  End end;
  std::string partial;  // what came before the end, for failures
  int alert;            // the alert that ended the connection, -1 for none
};

void PrintTo(const EndingRow& row, std::ostream* os) { *os << row.name; }

using EndingParam = std::tuple<EndingRow, const char*, bool>;  // row, TLS version, resumed

class ReplyEnding : public NoLeak<::testing::TestWithParam<EndingParam>> {};

TEST_P(ReplyEnding, IsAReplyOnlyWithCloseNotify) {
  const EndingRow& row = std::get<0>(GetParam());
  const std::string version = std::get<1>(GetParam());
  const bool resumed = std::get<2>(GetParam());
  std::vector<std::string> extra = {"--reply", kReply, "--tls-max", version};
  // The resumed variant first gets a whole reply, and a session, from the
  // same server.
  if (resumed) extra.insert(extra.end(), {"--fixed-first", "1"});
  CountingServer server(row.mode, extra);
  OptionsPtr o = optionsFor();
  if (row.uncleanEndsReply) {
    ASSERT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_UNCLEAN_CLOSE_ENDS_REPLY, 1), CVSSL_OK);
  }
  int calls = 0;
  if (resumed) {
    const Outcome first = call(o.get(), server.port(), "<first/>");
    ++calls;
    ASSERT_EQ(first.code, CVSSL_OK) << first.failure.message;
    EXPECT_EQ(first.body, kReply);
    EXPECT_EQ(first.resumed, 0);
    EXPECT_EQ(first.cleanClose, 1);
  }

  const Outcome out = call(o.get(), server.port());
  ++calls;
  switch (row.end) {
    case End::kWhole:
      ASSERT_EQ(out.code, CVSSL_OK) << out.failure.message;
      EXPECT_EQ(out.body, kReply);
      EXPECT_EQ(out.cleanClose, 1);
      EXPECT_EQ(out.resumed, resumed ? 1 : 0);
      break;
    case End::kTruncated:
      EXPECT_EQ(out.code, CVSSL_E_REPLY_TRUNCATED) << out.failure.message << " / " << out.body;
      break;
    case End::kCut:
      EXPECT_TRUE(out.code == CVSSL_E_READ || out.code == CVSSL_E_REPLY_TRUNCATED)
          << out.code << ": " << out.failure.message << " / " << out.body;
      EXPECT_EQ(out.failure.tls_alert, row.alert) << out.failure.tls_alert_text;
      break;
  }
  if (row.end != End::kWhole) {
    EXPECT_EQ(out.failure.code, out.code);
    EXPECT_EQ(out.failure.phase, CVSSL_PHASE_READ);
    EXPECT_EQ(out.partial, row.partial);
    EXPECT_EQ(out.failure.request_sent, CVSSL_REQUEST_ALL);
    EXPECT_EQ(out.failure.may_have_arrived, 1);
  }
  EXPECT_EQ(server.requests(), calls) << "a request was sent twice, or not at all";
  EXPECT_EQ(server.resumedHandshakes(), resumed ? 1 : 0) << server.log();
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ReplyEnding,
    ::testing::Combine(
        ::testing::Values(
            // Two records, then close_notify.
            EndingRow{"close_notify", "records", false, End::kWhole, "", -1},
            // Every byte of the reply came, but nothing says it was all.
            EndingRow{"fin_after_the_whole_reply", "whole-fin", false, End::kTruncated, kReply,
                      -1},
            EndingRow{"fin_after_whole_records", "cut-fin", false, End::kTruncated, kHalf, -1},
            // A record cut short is never the end of a reply, opt-in or not.
            EndingRow{"fin_inside_a_record", "cut-fin-record", true, End::kTruncated, kHalf, -1},
            EndingRow{"reset", "reset-mid", false, End::kCut, kHalf, -1},
            // 20: bad_record_mac.
            EndingRow{"alert", "cut-alert", false, End::kCut, kHalf, 20}),
        ::testing::Values("1.2", "1.3"), ::testing::Bool()),
    [](const ::testing::TestParamInfo<EndingParam>& p) {
      return std::string(std::get<0>(p.param).name) + "_" + versionName(std::get<1>(p.param)) +
             (std::get<2>(p.param) ? "_resumed" : "_fresh");
    });

// ---------------------------------------------------------------------------
// CVSSL_OPT_UNCLEAN_CLOSE_ENDS_REPLY: a FIN after whole records ends the
// reply too, and the reply says it was not a clean close. The library cannot
// tell a reply cut after whole records from a whole one: that is what the
// option accepts.

struct UncleanRow {
  const char* name;
  const char* mode;
  std::string body;
  int cleanClose;
};

void PrintTo(const UncleanRow& row, std::ostream* os) { *os << row.name; }

using UncleanParam = std::tuple<UncleanRow, const char*>;

class UncleanCloseEndsReply : public NoLeak<::testing::TestWithParam<UncleanParam>> {};

TEST_P(UncleanCloseEndsReply, AcceptsAFinAfterWholeRecords) {
  const UncleanRow& row = std::get<0>(GetParam());
  CountingServer server(row.mode, {"--reply", kReply, "--tls-max", std::get<1>(GetParam())});
  OptionsPtr o = optionsFor();
  ASSERT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_UNCLEAN_CLOSE_ENDS_REPLY, 1), CVSSL_OK);
  const Outcome out = call(o.get(), server.port());
  ASSERT_EQ(out.code, CVSSL_OK) << out.failure.message;
  EXPECT_EQ(out.body, row.body);
  EXPECT_EQ(out.cleanClose, row.cleanClose);
  EXPECT_EQ(server.requests(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, UncleanCloseEndsReply,
    ::testing::Combine(::testing::Values(UncleanRow{"whole_fin", "whole-fin", kReply, 0},
                                         UncleanRow{"cut_fin", "cut-fin", kHalf, 0},
                                         UncleanRow{"close_notify", "records", kReply, 1}),
                       ::testing::Values("1.2", "1.3")),
    [](const ::testing::TestParamInfo<UncleanParam>& p) {
      return std::string(std::get<0>(p.param).name) + "_" + versionName(std::get<1>(p.param));
    });

// ---------------------------------------------------------------------------
// cv_send keeps its first-read framing: one record, whatever follows it,
// and the very texts it gave before. cv_last_failure() holds the text of a
// failed call.

struct LegacyRow {
  const char* mode;
  std::vector<std::string> extra;
  std::string text;
};

void PrintTo(const LegacyRow& row, std::ostream* os) { *os << row.mode; }

class LegacyFirstRead : public NoLeak<::testing::TestWithParam<LegacyRow>> {};

TEST_P(LegacyFirstRead, GivesTheTextItAlwaysGave) {
  const LegacyRow& row = GetParam();
  std::vector<std::string> extra = {"--reply", kReply};
  extra.insert(extra.end(), row.extra.begin(), row.extra.end());
  CountingServer server(row.mode, extra);
  const BufferedReply out =
      sendWithBuffer("<legacy/>", "client.pem", "localhost", server.port(), 2048, 5000);
  EXPECT_EQ(out.returned, out.buffer.data());
  EXPECT_EQ(out.text(), row.text);
  const cvssl_failure* last = cv_last_failure();
  if (row.text.rfind("<r_error>", 0) == 0) {
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->legacy_text, out.text());
  } else {
    EXPECT_EQ(last, nullptr) << last->message;
  }
  EXPECT_EQ(server.requests(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LegacyFirstRead,
    ::testing::Values(LegacyRow{"cut-fin", {}, kHalf}, LegacyRow{"whole-fin", {}, kReply},
                      LegacyRow{"cut-fin-record", {}, kHalf}, LegacyRow{"cut-alert", {}, kHalf},
                      // Two records: the first read gets the first.
                      LegacyRow{"records", {}, kHalf},
                      LegacyRow{"close", {}, errorText("SSL read failed. Error=6")}),
    [](const ::testing::TestParamInfo<LegacyRow>& p) { return testName(p.param.mode); });

// ---------------------------------------------------------------------------
// Delivery: what each failure says about the request, and what the server
// really read.

constexpr int kAny = -100;

struct DeliveryRow {
  const char* name;
  std::vector<std::string> server;  // mode and extras; empty: a closed port
  const char* serverCert;
  const char* clientPem;
  long timeoutMs;
  int code;
  int phase;        // kAny: not checked
  int requestSent;  // kAny: not checked
  int mayHaveArrived;
  int requestsRead;
};

void PrintTo(const DeliveryRow& row, std::ostream* os) { *os << row.name; }

class Delivery : public NoLeak<::testing::TestWithParam<DeliveryRow>> {};

TEST_P(Delivery, SaysWhetherTheRequestMayHaveArrived) {
  const DeliveryRow& row = GetParam();
  std::unique_ptr<CountingServer> server;
  int port = 0;
  if (row.server.empty()) {
    port = closedPort();
  } else {
    std::vector<std::string> extra(row.server.begin() + 1, row.server.end());
    server = std::make_unique<CountingServer>(row.server[0], extra, row.serverCert);
    port = server->port();
  }
  OptionsPtr o = optionsFor(row.clientPem);
  ASSERT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_TIMEOUT_MS, row.timeoutMs), CVSSL_OK);
  const Outcome out = call(o.get(), port);
  EXPECT_EQ(out.code, row.code) << out.failure.message;
  if (row.phase != kAny) {
    EXPECT_EQ(out.failure.phase, row.phase);
  }
  if (row.requestSent != kAny) {
    EXPECT_EQ(out.failure.request_sent, row.requestSent);
  }
  EXPECT_GE(out.failure.request_sent, CVSSL_REQUEST_NONE) << "request_sent left unwritten";
  EXPECT_LE(out.failure.request_sent, CVSSL_REQUEST_ALL);
  EXPECT_EQ(out.failure.may_have_arrived, row.mayHaveArrived);
  if (server) {
    EXPECT_EQ(server->requests(), row.requestsRead);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, Delivery,
    ::testing::Values(
        DeliveryRow{"connect_refused", {}, "server", "client.pem", 5000, CVSSL_E_CONNECT,
                    CVSSL_PHASE_CONNECT, CVSSL_REQUEST_NONE, 0, 0},
        DeliveryRow{"server_certificate_refused", {"fixed"}, "server-expired", "client.pem", 5000,
                    CVSSL_E_PEER_VERIFICATION, CVSSL_PHASE_HANDSHAKE, CVSSL_REQUEST_NONE, 0, 0},
        DeliveryRow{"tls1_2_server_refuses_our_certificate", {"fixed", "--tls-max", "1.2"},
                    "server", "client-otherca.pem", 5000, CVSSL_E_CERTIFICATE_REJECTED,
                    CVSSL_PHASE_HANDSHAKE, CVSSL_REQUEST_NONE, 0, 0},
        // The refusal comes after our side of the handshake, perhaps after
        // the request went out; the server never reads it.
        DeliveryRow{"tls1_3_server_refuses_our_certificate", {"fixed", "--tls-min", "1.3"},
                    "server", "client-otherca.pem", 5000, CVSSL_E_CERTIFICATE_REJECTED, kAny,
                    kAny, 0, 0},
        DeliveryRow{"read_timeout", {"silent"}, "server", "client.pem", 500, CVSSL_E_TIMEOUT,
                    CVSSL_PHASE_READ, CVSSL_REQUEST_ALL, 1, 1},
        DeliveryRow{"closed_without_a_reply", {"close"}, "server", "client.pem", 5000,
                    CVSSL_E_NO_REPLY, CVSSL_PHASE_READ, CVSSL_REQUEST_ALL, 1, 1}),
    [](const ::testing::TestParamInfo<DeliveryRow>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// A second handshake never sends the request twice.

// The pause after a refused resumption, shortened through the library's
// hook for tests when the library has it.
template <typename Store, typename = void>
struct HasPauseHook : std::false_type {};
template <typename Store>
struct HasPauseHook<Store, std::void_t<decltype(Store::setRefusalPauseForTests(milliseconds()))>>
    : std::true_type {};

template <typename Store = cvssl_internal::SessionStore>
bool setRefusalPause(milliseconds pause) {
  if constexpr (HasPauseHook<Store>::value) {
    Store::setRefusalPauseForTests(pause);
    return true;
  } else {
    (void)pause;
    return false;
  }
}

// Puts the library's own pause back, for the tests that run after.
template <typename Store = cvssl_internal::SessionStore>
void restoreRefusalPause() {
  if constexpr (HasPauseHook<Store>::value) {
    Store::setRefusalPauseForTests(std::chrono::duration_cast<milliseconds>(Store::kRefusalPause));
  }
}

class Integrity : public NoLeak<::testing::Test> {};

// The tests of refused resumption use a certificate of their own, so that
// their refusals live in a client context (and session store) of their own.
constexpr char kRefusalPem[] = "client-second.pem";

// Three distinct requests to an echoing server: each comes back whole, and
// the server read each exactly once.
void sendThreeAndCountThem(const cvssl_options* o, CountingServer& server) {
  for (int i = 0; i < 3; ++i) {
    const std::string request = "<r n=\"" + std::to_string(i) + "\"/>";
    const Outcome out = call(o, server.port(), request);
    EXPECT_EQ(out.code, CVSSL_OK) << "call " << i << ": " << out.failure.message;
    EXPECT_EQ(out.body, request);
  }
  EXPECT_EQ(server.requests(), 3);
}

// A server that fails every resumed handshake: the library retries with a
// full handshake, and each request still reaches the server once.
TEST_F(Integrity, RetriedResumptionSendsEachRequestOnce) {
  for (const char* version : {"1.2", "1.3"}) {
    SCOPED_TRACE(std::string("TLS ") + version);
    CountingServer server("echo", {"--tls-max", version, "--refuse-resumption"});
    OptionsPtr o = optionsFor(kRefusalPem);
    sendThreeAndCountThem(o.get(), server);
    EXPECT_GE(server.failedHandshakes(), 1) << "no resumption was refused: " << server.log();
  }
}

// After a refused resumption the library offers no session for a pause,
// then offers one again: a server that failed once (lost its ticket keys,
// say) gets resumed handshakes back.
TEST_F(Integrity, ResumesAgainAfterThePauseThatFollowsARefusal) {
  ASSERT_TRUE(setRefusalPause(milliseconds(500)))
      << "cvssl_internal::SessionStore::setRefusalPauseForTests is missing";
  for (const char* version : {"1.2", "1.3"}) {
    SCOPED_TRACE(std::string("TLS ") + version);
    CountingServer server("echo", {"--tls-max", version, "--refuse-resumption-once"});
    OptionsPtr o = optionsFor(kRefusalPem);
    auto resumed = [&] {
      const Outcome out = call(o.get(), server.port());
      EXPECT_EQ(out.code, CVSSL_OK) << out.failure.message;
      return out.resumed;
    };
    EXPECT_EQ(resumed(), 0) << "a fresh server";
    EXPECT_EQ(resumed(), 0) << "the offer was refused; a full handshake followed";
    EXPECT_EQ(resumed(), 0) << "within the pause, no session is offered";
    std::this_thread::sleep_for(milliseconds(700));
    EXPECT_EQ(resumed(), 1) << "after the pause, sessions are offered again";
    EXPECT_EQ(server.requests(), 4);
    EXPECT_EQ(server.failedHandshakes(), 1) << server.log();
  }
  restoreRefusalPause();
}

// A server that renegotiates (TLS 1.2) after the request and sets no
// session id context, so that a session offered in any of its handshakes
// fails that handshake: every call gets the reply, with resumption on or
// off, and each request arrives once.
class Renegotiation : public NoLeak<::testing::TestWithParam<bool>> {};

TEST_P(Renegotiation, EveryCallGetsTheReply) {
  CountingServer server("renegotiate", {"--tls-max", "1.2", "--reply", kReply});
  OptionsPtr o = optionsFor(kRefusalPem);
  ASSERT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_SESSION_RESUMPTION, GetParam() ? 1 : 0),
            CVSSL_OK);
  for (int i = 0; i < 3; ++i) {
    const Outcome out = call(o.get(), server.port());
    EXPECT_EQ(out.code, CVSSL_OK) << "call " << i << ": " << out.failure.message;
    EXPECT_EQ(out.body, kReply) << "call " << i;
  }
  EXPECT_EQ(server.requests(), 3) << server.log();
}

INSTANTIATE_TEST_SUITE_P(Resumption, Renegotiation, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "on" : "off");
                         });

// ---------------------------------------------------------------------------
// Address racing: "localhost" resolves to ::1 and 127.0.0.1, and only the
// second address in the resolver's order has the server. The first refuses
// the connection, or takes no connection at all (its accept queue is full,
// so its SYNs go unanswered): either way each request arrives once.

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// The loopback address of a family as a socket address with a port.
sockaddr_storage loopback(int family, int port) {
  sockaddr_storage addr{};
  if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = htons(static_cast<uint16_t>(port));
  }
  return addr;
}

socklen_t lengthOf(int family) {
  return family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// A listener on the loopback address of `family` at `port` that never
// accepts, its accept queue full: a further connect neither succeeds nor
// fails.
class SilentListener {
 public:
  SilentListener(int family, int port) {
    const int listener = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    fds_.push_back(listener);
    const sockaddr_storage addr = loopback(family, port);
    const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
    if (bind(listener, sa, lengthOf(family)) != 0 || listen(listener, 0) != 0) return;
    for (int i = 0; i < 16 && !full_; ++i) {
      const int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      fds_.push_back(fd);
      if (connect(fd, sa, lengthOf(family)) == 0) continue;
      if (errno != EINPROGRESS) return;
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 300) == 0) full_ = true;
    }
  }
  ~SilentListener() {
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  bool full() const { return full_; }

 private:
  std::vector<int> fds_;
  bool full_ = false;
};

class AddressRacing : public NoLeak<::testing::TestWithParam<bool>> {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("CV_PRIVATE_NAMESPACES") == nullptr) return;
    run("ip link set lo up");
    ASSERT_EQ(overlayEtcFile("hosts", "::1 localhost\n127.0.0.1 localhost\n"), "");
    ASSERT_EQ(overlayEtcFile("nsswitch.conf", "hosts: files\n"), "");
  }
  void SetUp() override {
    NoLeak::SetUp();
    if (std::getenv("CV_PRIVATE_NAMESPACES") == nullptr) {
      GTEST_SKIP() << "needs a private network and mount namespace (ctest "
                      "integrity_address_racing)";
    }
  }
};

TEST_P(AddressRacing, EachRequestArrivesOnce) {
  const bool silentFirst = GetParam();
  // The resolver's order decides which address comes first.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  ASSERT_EQ(getaddrinfo("localhost", "443", &hints, &found), 0);
  const int first = found->ai_family;
  int families = 0;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    families |= a->ai_family == AF_INET6 ? 2 : 1;
  }
  freeaddrinfo(found);
  ASSERT_EQ(families, 3) << "localhost should resolve to ::1 and 127.0.0.1";

  CountingServer server("echo", {"--host", first == AF_INET6 ? "127.0.0.1" : "::1"});
  std::unique_ptr<SilentListener> silent;
  if (silentFirst) {
    silent = std::make_unique<SilentListener>(first, server.port());
    ASSERT_TRUE(silent->full()) << "could not fill the first address's accept queue";
  }
  OptionsPtr o = optionsFor();
  sendThreeAndCountThem(o.get(), server);
}

INSTANTIATE_TEST_SUITE_P(FirstAddress, AddressRacing, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "silent" : "refused");
                         });

}  // namespace
