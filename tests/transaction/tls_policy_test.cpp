// What the options ask of the TLS layer: the key exchange groups (a
// post-quantum one required, where OpenSSL offers them), the version range
// and cipher lists that can only narrow. Each exchange runs against
// cv_test_server, which counts the requests it reads: a refusal must come
// before any request byte.

#include <strings.h>

#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "counting_server.h"
#include "cvssl/cvssl.h"
#include "exchange_helpers.h"
#include "test_server.h"

namespace {

// Lets unique_ptr release the options through the library's own call, so an ASSERT that leaves a
// test early still frees them.
struct OptionsFree {
  void operator()(cvssl_options* o) const { cvssl_options_free(o); }
};
using OptionsPtr = std::unique_ptr<cvssl_options, OptionsFree>;

// The first OpenSSL with ML-KEM groups, and whether this process runs one.
bool openSslHasMlKem() { return OpenSSL_version_num() >= 0x30500000UL; }

// The starting point of each test: client certificate, trusted CA and time limit, with the TLS
// policy left at its defaults for the test to change. The checks are EXPECT because gtest's ASSERT
// macros return void and cannot stand in a function that returns a value.
OptionsPtr options() {
  OptionsPtr o(cvssl_options_new());
  EXPECT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_CERT_FILE, pkiPath("client.pem").c_str()),
            CVSSL_OK);
  EXPECT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_CA_FILE, pkiPath("ca.pem").c_str()),
            CVSSL_OK);
  EXPECT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_TIMEOUT_MS, 5000), CVSSL_OK);
  return o;
}

// Copies of what one call reported, so they stay readable after the reply is freed. Without a
// reply the four strings stay empty and only code and failure say anything.
struct Outcome {
  int code = -1;
  std::string body, protocol, cipher, group;
  cvssl_failure failure{};
};

Outcome send(const cvssl_options* o, int port) {
  Outcome r;
  // The struct's size goes in before the call, so that the library is told how large the caller's
  // struct is.
  r.failure.size = sizeof r.failure;
  cvssl_reply* reply = nullptr;
  const std::string request = "<ping/>";
  r.code = cvssl_send(o, "localhost", port, request.data(), request.size(), &reply, &r.failure);
  // The reply pointer, not the code, decides whether there is something to read and free.
  if (reply != nullptr) {
    size_t len = 0;
    const unsigned char* body = cvssl_reply_body(reply, &len);
    // Copied by length, so a zero byte would not cut the body short. All four copies have to be
    // made before cvssl_reply_free below.
    r.body.assign(reinterpret_cast<const char*>(body), len);
    r.protocol = cvssl_reply_protocol(reply);
    r.cipher = cvssl_reply_cipher(reply);
    r.group = cvssl_reply_group(reply);
    cvssl_reply_free(reply);
  }
  return r;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Group names as OpenSSL gives them ("x25519", "secp384r1") against the
// names a list takes.
bool sameName(const std::string& a, const std::string& b) {
  // With equal sizes the comparison covers both names whole: "x25519" matches "X25519", while
  // "X25519" (6) and "X25519MLKEM768" (14) already differ by size, so a classical group cannot
  // pass for a hybrid one by its prefix.
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// A refusal of the options: nothing reached the server.
void expectRefusedBeforeSending(const Outcome& r, CountingServer& server,
                                const std::string& messageHas) {
  EXPECT_EQ(r.code, CVSSL_E_BAD_OPTION) << r.failure.message;
  EXPECT_TRUE(has(r.failure.message, messageHas)) << r.failure.message;
  EXPECT_EQ(r.failure.request_sent, CVSSL_REQUEST_NONE);
  EXPECT_EQ(r.failure.may_have_arrived, 0);
  // The server's own count backs up what the client's failure fields claim.
  EXPECT_EQ(server.requests(), 0);
}

// These values are refused by the setter itself, so no server is needed. The last two calls use
// the setter of the wrong type: a number for the group list, a text for the version.
TEST(TlsPolicySetters, RefuseValuesOutOfRange) {
  OptionsPtr o = options();
  EXPECT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_MAX_TLS_VERSION, 0x0302), CVSSL_E_BAD_OPTION);
  EXPECT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_MAX_TLS_VERSION, 0), CVSSL_E_BAD_OPTION);
  EXPECT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_REQUIRE_PQ_GROUP, 2), CVSSL_E_BAD_OPTION);
  EXPECT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_GROUPS, 1), CVSSL_E_BAD_OPTION);
  EXPECT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_MAX_TLS_VERSION, "1.2"),
            CVSSL_E_BAD_OPTION);
}

// Options the call refuses: a version range that is empty, lists that
// OpenSSL does not take or that leave nothing level 2 allows, however they
// try to lower the level.
struct RefusedCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  cvssl_option option;  // a text option, or MAX_TLS_VERSION with min 1.3
  // Null in the version row, whose branch in the test never reads it.
  const char* value;
  const char* messageHas;
};

// gtest finds this by argument lookup and shows the row's name in its output; without it a failing
// row would be printed as raw bytes.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedOptionTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedOptionTest, FailsTheCallBeforeAnythingIsSent) {
  const RefusedCase& c = GetParam();
  // A server for each row, so the count of zero belongs to this call alone.
  CountingServer server("echo", {});
  OptionsPtr o = options();
  if (c.option == CVSSL_OPT_MAX_TLS_VERSION) {
    // Each bound is valid by itself and its setter accepts it. Only together do they leave an
    // empty range, minimum 1.3 over maximum 1.2, and that shows when the call is made.
    ASSERT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_MIN_TLS_VERSION, CVSSL_TLS_1_3), CVSSL_OK);
    ASSERT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_MAX_TLS_VERSION, CVSSL_TLS_1_2), CVSSL_OK);
  } else {
    // The setter takes even a list such as "RC4"; the refusal expected below comes from
    // cvssl_send.
    ASSERT_EQ(cvssl_options_set_string(o.get(), c.option, c.value), CVSSL_OK);
  }
  expectRefusedBeforeSending(send(o.get(), server.port()), server, c.messageHas);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, RefusedOptionTest,
    ::testing::Values(
        RefusedCase{"max_below_min", CVSSL_OPT_MAX_TLS_VERSION, nullptr,
                    "CVSSL_OPT_MAX_TLS_VERSION (TLS 1.2) is below CVSSL_OPT_MIN_TLS_VERSION"},
        RefusedCase{"null_ciphers", CVSSL_OPT_CIPHERS, "NULL", "CVSSL_OPT_CIPHERS \"NULL\""},
        RefusedCase{"anonymous", CVSSL_OPT_CIPHERS, "aNULL", "CVSSL_OPT_CIPHERS \"aNULL\""},
        RefusedCase{"rc4", CVSSL_OPT_CIPHERS, "RC4", "CVSSL_OPT_CIPHERS \"RC4\""},
        RefusedCase{"seclevel_0", CVSSL_OPT_CIPHERS, "eNULL:aNULL:@SECLEVEL=0",
                    "security level 2"},
        RefusedCase{"md5_only", CVSSL_OPT_CIPHERS, "MD5:@SECLEVEL=0", "CVSSL_OPT_CIPHERS"},
        RefusedCase{"tls13_unknown", CVSSL_OPT_TLS13_CIPHERSUITES, "TLS_NO_SUCH_SUITE",
                    "CVSSL_OPT_TLS13_CIPHERSUITES \"TLS_NO_SUCH_SUITE\""},
        RefusedCase{"unknown_group", CVSSL_OPT_GROUPS, "nosuchgroup",
                    "CVSSL_OPT_GROUPS \"nosuchgroup\""}),
    [](const ::testing::TestParamInfo<RefusedCase>& row) { return row.param.name; });

TEST(TlsPolicy, GroupsAreOfferedAsListedAndShapeTheKeptContext) {
  // One server and one options object serve both calls, so the group list is the only thing that
  // changes between them.
  CountingServer server("echo", {});
  OptionsPtr o = options();
  ASSERT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_GROUPS, "secp384r1"), CVSSL_OK);
  Outcome r = send(o.get(), server.port());
  ASSERT_EQ(r.code, CVSSL_OK) << r.failure.message;
  EXPECT_TRUE(sameName(r.group, "secp384r1")) << r.group;
  // The same credentials and trust with another list: another context.
  ASSERT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_GROUPS, "X25519"), CVSSL_OK);
  // Had this call reused the context of the first, the group would still be secp384r1 and the
  // check below would fail.
  r = send(o.get(), server.port());
  ASSERT_EQ(r.code, CVSSL_OK) << r.failure.message;
  EXPECT_TRUE(sameName(r.group, "X25519")) << r.group;
}

TEST(TlsPolicy, PostQuantumRequiredAgainstAClassicalServerSendsNothing) {
  // The server is limited to X25519, so no handshake with it can end in a post-quantum group.
  CountingServer server("echo", {"--groups", "X25519"});
  OptionsPtr o = options();
  ASSERT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_REQUIRE_PQ_GROUP, 1), CVSSL_OK);
  const Outcome r = send(o.get(), server.port());
  // An older OpenSSL fails on the option itself. From 3.5 on, the failure comes in the handshake
  // phase instead, once the group in use is known, hence the different code and phase below.
  if (!openSslHasMlKem()) {
    expectRefusedBeforeSending(r, server, "CVSSL_OPT_REQUIRE_PQ_GROUP needs OpenSSL 3.5 or newer");
    EXPECT_TRUE(has(r.failure.message, std::string("this is ") +
                                           OpenSSL_version(OPENSSL_VERSION_STRING)))
        << r.failure.message;
    // The skip comes after the checks above, so a failure among them still fails the test.
    GTEST_SKIP() << "OpenSSL " << OpenSSL_version(OPENSSL_VERSION_STRING)
                 << " has no ML-KEM groups: only the refusal of the option is checked";
  }
  EXPECT_EQ(r.code, CVSSL_E_PROTOCOL) << r.failure.message;
  EXPECT_EQ(r.failure.phase, CVSSL_PHASE_HANDSHAKE);
  // The group as OpenSSL names it ("x25519" in 3.5).
  std::string message = r.failure.message;
  // The cast to unsigned char matters: tolower is undefined for a negative char.
  for (char& c : message) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(has(message, "used x25519, not a post-quantum group")) << r.failure.message;
  EXPECT_EQ(r.failure.request_sent, CVSSL_REQUEST_NONE);
  EXPECT_EQ(r.failure.may_have_arrived, 0);
  EXPECT_EQ(server.requests(), 0);
}

TEST(TlsPolicy, PostQuantumGroupIsNegotiatedAndAccepted) {
  CountingServer server("echo", {});
  OptionsPtr o = options();
  // X25519 is listed as a second choice, so the required post-quantum group has to win over a
  // classical one that is also on offer.
  ASSERT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_GROUPS, "X25519MLKEM768:X25519"),
            CVSSL_OK);
  ASSERT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_REQUIRE_PQ_GROUP, 1), CVSSL_OK);
  const Outcome r = send(o.get(), server.port());
  if (!openSslHasMlKem()) {
    // Both options need ML-KEM here, and the message expected is the one about the group list.
    expectRefusedBeforeSending(r, server, "CVSSL_OPT_GROUPS \"X25519MLKEM768:X25519\" names an "
                                          "ML-KEM group, which needs OpenSSL 3.5 or newer");
    GTEST_SKIP() << "OpenSSL " << OpenSSL_version(OPENSSL_VERSION_STRING)
                 << " has no ML-KEM groups: only the refusal of the group list is checked";
  }
  ASSERT_EQ(r.code, CVSSL_OK) << r.failure.message;
  EXPECT_EQ(r.group, "X25519MLKEM768");
  EXPECT_EQ(r.body, "<ping/>");
  EXPECT_EQ(server.requests(), 1);
}

TEST(TlsPolicy, MaximumVersionLimitsTheProtocol) {
  CountingServer server("echo", {});
  OptionsPtr o = options();
  ASSERT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_MAX_TLS_VERSION, CVSSL_TLS_1_2), CVSSL_OK);
  Outcome r = send(o.get(), server.port());
  ASSERT_EQ(r.code, CVSSL_OK) << r.failure.message;
  EXPECT_EQ(r.protocol, "TLSv1.2");
  // For a moment the object holds minimum 1.3 with maximum 1.2. That is accepted because the range
  // is judged at the call, by which time the next line has raised the maximum.
  ASSERT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_MIN_TLS_VERSION, CVSSL_TLS_1_3), CVSSL_OK);
  ASSERT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_MAX_TLS_VERSION, CVSSL_TLS_1_3), CVSSL_OK);
  r = send(o.get(), server.port());
  ASSERT_EQ(r.code, CVSSL_OK) << r.failure.message;
  EXPECT_EQ(r.protocol, "TLSv1.3");
}

// Suites that the server would not pick first unless the client offers
// nothing else.
TEST(TlsPolicy, NarrowedCipherListsDecideTheSuite) {
  CountingServer server("echo", {});
  OptionsPtr o = options();
  // TLS 1.3 suites have an option of their own; CVSSL_OPT_CIPHERS, used further down, covers TLS
  // 1.2.
  ASSERT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_TLS13_CIPHERSUITES,
                                     "TLS_CHACHA20_POLY1305_SHA256"),
            CVSSL_OK);
  Outcome r = send(o.get(), server.port());
  ASSERT_EQ(r.code, CVSSL_OK) << r.failure.message;
  EXPECT_EQ(r.protocol, "TLSv1.3");
  EXPECT_EQ(r.cipher, "TLS_CHACHA20_POLY1305_SHA256");

  // Without this cap the two sides would settle on TLS 1.3 again and the TLS 1.2 list would decide
  // nothing. The 1.3 suite set above stays in the options but plays no part in a 1.2 handshake.
  ASSERT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_MAX_TLS_VERSION, CVSSL_TLS_1_2), CVSSL_OK);
  ASSERT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_CIPHERS, "ECDHE-RSA-AES128-GCM-SHA256"),
            CVSSL_OK);
  r = send(o.get(), server.port());
  ASSERT_EQ(r.code, CVSSL_OK) << r.failure.message;
  EXPECT_EQ(r.protocol, "TLSv1.2");
  EXPECT_EQ(r.cipher, "ECDHE-RSA-AES128-GCM-SHA256");
  // Two calls, two requests: each exchange reached the server exactly once.
  EXPECT_EQ(server.requests(), 2);
}

}  // namespace
