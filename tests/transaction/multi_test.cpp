// Batches (cvssl_multi_*): many exchanges from one thread. Each item keeps
// the single call's contract: its own outcome, whole replies or a failure
// with the bytes that came, delivery certainty, its own limit within the
// batch's, and no request sent twice. Real servers on loopback; the test
// server counts the requests it reads.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "counting_server.h"
#include "cvssl/cvssl.h"
#include "exchange_helpers.h"
#include "test_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct OptionsFree {
  void operator()(cvssl_options* o) const { cvssl_options_free(o); }
};
using OptionsPtr = std::unique_ptr<cvssl_options, OptionsFree>;

struct MultiFree {
  void operator()(cvssl_multi* m) const { cvssl_multi_free(m); }
};
using MultiPtr = std::unique_ptr<cvssl_multi, MultiFree>;

OptionsPtr optionsFor(const std::string& certFile, long timeoutMs) {
  OptionsPtr o(cvssl_options_new());
  EXPECT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_CERT_FILE, certFile.c_str()), CVSSL_OK);
  EXPECT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_CA_FILE, pkiPath("ca.pem").c_str()),
            CVSSL_OK);
  EXPECT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_TIMEOUT_MS, timeoutMs), CVSSL_OK);
  return o;
}

// One item's outcome, copied out of the batch.
struct Outcome {
  int code = -1;
  std::string body;
  bool resumed = false;
  int phase = -1;
  int requestSent = -1;
  int mayHaveArrived = -1;
  std::string partial;
  std::string message;
};

Outcome outcomeOf(const cvssl_multi* multi, size_t index) {
  Outcome out;
  const cvssl_reply* reply = nullptr;
  cvssl_failure failure{};
  failure.size = sizeof failure;
  out.code = cvssl_multi_result(multi, index, &reply, &failure);
  if (out.code == CVSSL_OK) {
    size_t len = 0;
    const unsigned char* body = cvssl_reply_body(reply, &len);
    out.body.assign(reinterpret_cast<const char*>(body), len);
    out.resumed = cvssl_reply_resumed(reply) == 1;
  } else {
    EXPECT_EQ(reply, nullptr);
    out.phase = failure.phase;
    out.requestSent = failure.request_sent;
    out.mayHaveArrived = failure.may_have_arrived;
    out.message = failure.message;
    if (failure.partial_reply != nullptr) {
      out.partial.assign(reinterpret_cast<const char*>(failure.partial_reply),
                         failure.partial_reply_len);
    }
  }
  return out;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class MultiTest : public ::testing::Test {
 protected:
  void SetUp() override { fdsBefore_ = openFdCount(); }
  void TearDown() override { EXPECT_EQ(openFdCount(), fdsBefore_) << "descriptor left open"; }
  int fdsBefore_ = 0;
};

// Good, silent, refused and cutting servers and unusable credentials in one
// batch: each item its own outcome, the silent one at its own limit while
// the others finish, and every server read each request at most once.
TEST_F(MultiTest, MixedBatchGivesEachItemItsOwnOutcome) {
  const std::string reply = "<reply status=\"ok\" id=\"7\">whole</reply>";
  {
    CountingServer good("fixed", {"--reply", reply});
    CountingServer silent("silent", {});
    CountingServer cut("cut-fin", {"--reply", reply});
    const int refused = closedPort();

    const OptionsPtr usual = optionsFor(pkiPath("client.pem"), 5000);
    const OptionsPtr shortLimit = optionsFor(pkiPath("client.pem"), 700);
    const OptionsPtr missing = optionsFor("/nonexistent/client.pem", 5000);
    MultiPtr multi(cvssl_multi_new());
    ASSERT_NE(multi, nullptr);
    struct Item {
      const cvssl_options* options;
      int port;
    };
    const Item items[] = {
        {usual.get(), good.port()},    {shortLimit.get(), silent.port()},
        {usual.get(), refused},        {usual.get(), cut.port()},
        {missing.get(), good.port()},  {usual.get(), good.port()},
    };
    const std::string request = "<request/>";
    for (size_t i = 0; i < std::size(items); ++i) {
      size_t index = 99;
      ASSERT_EQ(cvssl_multi_add(multi.get(), items[i].options, "127.0.0.1", items[i].port,
                                request.data(), request.size(), &index),
                CVSSL_OK);
      EXPECT_EQ(index, i);
    }
    EXPECT_EQ(cvssl_multi_count(multi.get()), std::size(items));

    const auto start = Clock::now();
    ASSERT_EQ(cvssl_multi_run(multi.get(), 10000, 8), CVSSL_OK);
    EXPECT_LT(secondsSince(start), 4.0) << "the silent server held the batch";

    const Outcome first = outcomeOf(multi.get(), 0);
    EXPECT_EQ(first.code, CVSSL_OK) << first.message;
    EXPECT_EQ(first.body, reply);

    const Outcome quiet = outcomeOf(multi.get(), 1);
    EXPECT_EQ(quiet.code, CVSSL_E_TIMEOUT);
    EXPECT_EQ(quiet.phase, CVSSL_PHASE_READ);
    EXPECT_EQ(quiet.requestSent, CVSSL_REQUEST_ALL);
    EXPECT_EQ(quiet.mayHaveArrived, 1);

    const Outcome nobody = outcomeOf(multi.get(), 2);
    EXPECT_EQ(nobody.code, CVSSL_E_CONNECT);
    EXPECT_EQ(nobody.requestSent, CVSSL_REQUEST_NONE);
    EXPECT_EQ(nobody.mayHaveArrived, 0);

    const Outcome cutOff = outcomeOf(multi.get(), 3);
    EXPECT_EQ(cutOff.code, CVSSL_E_REPLY_TRUNCATED);
    EXPECT_EQ(cutOff.partial, reply.substr(0, reply.size() / 2));
    EXPECT_EQ(cutOff.mayHaveArrived, 1);

    const Outcome noKey = outcomeOf(multi.get(), 4);
    EXPECT_EQ(noKey.code, CVSSL_E_CREDENTIALS);
    EXPECT_EQ(noKey.requestSent, CVSSL_REQUEST_NONE);
    EXPECT_EQ(noKey.mayHaveArrived, 0);

    const Outcome last = outcomeOf(multi.get(), 5);
    EXPECT_EQ(last.code, CVSSL_OK) << last.message;
    EXPECT_EQ(last.body, reply);

    // An outcome may be asked again; the partial reply lives with the batch.
    EXPECT_EQ(outcomeOf(multi.get(), 3).partial, cutOff.partial);

    EXPECT_EQ(good.requests(), 2);
    EXPECT_EQ(silent.requests(), 1);
    EXPECT_EQ(cut.requests(), 1);
  }
}

// Exchanges overlap: eight replies that each come after 600 ms all arrive
// within a batch limit of 2.5 s at concurrency 8 (one after another they
// would need 4.8 s). At concurrency 1 the same limit ends the batch early:
// items it never started fail with nothing sent and never reach the server.
TEST_F(MultiTest, ItemsRunAtOnceUpToTheCapWithinTheBatchLimit) {
  const OptionsPtr options = optionsFor(pkiPath("client.pem"), 5000);
  const std::string request = "<request/>";
  for (const int cap : {8, 1}) {
    CountingServer slow("delay", {"--delay-ms", "600"});
    MultiPtr multi(cvssl_multi_new());
    for (int i = 0; i < 8; ++i) {
      ASSERT_EQ(cvssl_multi_add(multi.get(), options.get(), "127.0.0.1", slow.port(),
                                request.data(), request.size(), nullptr),
                CVSSL_OK);
    }
    ASSERT_EQ(cvssl_multi_run(multi.get(), 2500, cap), CVSSL_OK);
    int ok = 0, notStarted = 0, cutByLimit = 0;
    for (size_t i = 0; i < 8; ++i) {
      const Outcome out = outcomeOf(multi.get(), i);
      if (out.code == CVSSL_OK) {
        EXPECT_EQ(out.body, kOkReply);
        ++ok;
      } else {
        EXPECT_EQ(out.code, CVSSL_E_TIMEOUT) << out.message;
        if (out.requestSent == CVSSL_REQUEST_NONE) {
          EXPECT_EQ(out.mayHaveArrived, 0);
          ++notStarted;
        } else {
          EXPECT_EQ(out.mayHaveArrived, 1);
          ++cutByLimit;
        }
      }
    }
    if (cap == 8) {
      EXPECT_EQ(ok, 8);
      EXPECT_EQ(slow.requests(), 8);
    } else {
      EXPECT_GE(ok, 2);
      EXPECT_LE(ok, 4);
      EXPECT_GE(notStarted, 3);
      EXPECT_EQ(slow.requests(), ok + cutByLimit) << "only started items reach the server";
    }
  }
}

// Items share the kept sessions: after a first exchange, every item of a
// batch resumes, also those that offer the same session at once; a batch
// runs again after more items are added.
TEST_F(MultiTest, ItemsShareSessionsAndRunAgainAfterMoreAreAdded) {
  CountingServer server("fixed", {});
  const OptionsPtr options = optionsFor(pkiPath("client.pem"), 5000);
  MultiPtr multi(cvssl_multi_new());
  const std::string request = "<request/>";
  auto addSome = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(cvssl_multi_add(multi.get(), options.get(), "localhost", server.port(),
                                request.data(), request.size(), nullptr),
                CVSSL_OK);
    }
  };
  addSome(1);
  ASSERT_EQ(cvssl_multi_run(multi.get(), -1, 4), CVSSL_OK);
  EXPECT_EQ(outcomeOf(multi.get(), 0).code, CVSSL_OK);
  addSome(12);
  const cvssl_reply* reply = nullptr;
  EXPECT_EQ(cvssl_multi_result(multi.get(), 5, &reply, nullptr), CVSSL_E_BAD_OPTION)
      << "not run yet";
  ASSERT_EQ(cvssl_multi_run(multi.get(), -1, 4), CVSSL_OK);
  int resumed = 0;
  for (size_t i = 1; i < 13; ++i) {
    const Outcome out = outcomeOf(multi.get(), i);
    EXPECT_EQ(out.code, CVSSL_OK) << out.message;
    resumed += out.resumed ? 1 : 0;
  }
  EXPECT_EQ(resumed, 12);
  EXPECT_EQ(server.requests(), 13);
}

TEST_F(MultiTest, WrongArgumentsAreRefused) {
  const OptionsPtr options = optionsFor(pkiPath("client.pem"), 1000);
  MultiPtr multi(cvssl_multi_new());
  EXPECT_EQ(cvssl_multi_add(multi.get(), nullptr, "127.0.0.1", 1, "x", 1, nullptr),
            CVSSL_E_BAD_OPTION);
  EXPECT_EQ(cvssl_multi_add(multi.get(), options.get(), "127.0.0.1", 1, nullptr, 1, nullptr),
            CVSSL_E_BAD_OPTION);
  EXPECT_EQ(cvssl_multi_add(nullptr, options.get(), "127.0.0.1", 1, "x", 1, nullptr),
            CVSSL_E_BAD_OPTION);
  for (const int cap : {0, -1, 1025}) {
    EXPECT_EQ(cvssl_multi_run(multi.get(), 1000, cap), CVSSL_E_BAD_OPTION) << cap;
  }
  EXPECT_EQ(cvssl_multi_run(nullptr, 1000, 1), CVSSL_E_BAD_OPTION);
  const cvssl_reply* reply = nullptr;
  EXPECT_EQ(cvssl_multi_result(multi.get(), 0, &reply, nullptr), CVSSL_E_BAD_OPTION);
  EXPECT_EQ(cvssl_multi_run(multi.get(), 1000, 1), CVSSL_OK) << "an empty batch";
  EXPECT_EQ(cvssl_multi_count(multi.get()), 0u);

  // A host that names nothing and a port out of range are the items' own
  // failures, as in cvssl_send.
  ASSERT_EQ(cvssl_multi_add(multi.get(), options.get(), "", 443, "x", 1, nullptr), CVSSL_OK);
  ASSERT_EQ(cvssl_multi_add(multi.get(), options.get(), "127.0.0.1", 70000, "x", 1, nullptr),
            CVSSL_OK);
  EXPECT_EQ(cvssl_multi_run(multi.get(), 1000, 2), CVSSL_OK);
  EXPECT_EQ(outcomeOf(multi.get(), 0).code, CVSSL_E_RESOLVE);
  EXPECT_EQ(outcomeOf(multi.get(), 1).code, CVSSL_E_CONNECT);
  EXPECT_EQ(cvssl_multi_result(multi.get(), 2, &reply, nullptr), CVSSL_E_BAD_OPTION);
  cvssl_multi_free(nullptr);
}

}  // namespace
